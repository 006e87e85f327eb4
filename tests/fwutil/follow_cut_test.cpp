/*
 * follow_cut_test.cpp - a reader of the stand-in forward log that meets a
 * half-written record at the end of the newest log file, which `fwlog append`
 * later cuts off before it writes on at the same offset.
 *
 * The reader runs Fwu_process in a forked child (so a reader that hangs is
 * killed at its time limit and the test fails instead of hanging), reporting
 * the record number of every change on a pipe.  The log is written by the
 * real fwlog program, the half-written record by hand.  Every wait is
 * bounded; each test works in its own temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fwutil.h"
#include "fwutil/fwl_format.h"
#include "tests/support/test_support.h"

#ifndef FWLOG_BIN
#error "FWLOG_BIN must name the fwlog program"
#endif

namespace {

using testsupport::slurp;
using testsupport::spit;

int g_report_fd = -1;  // the child's end of the pipe

int report_cb(void *, const char *, const char *, long, int, long recnum, int, const char *,
              const char *) {
  std::string line = std::to_string(recnum) + "\n";
  return write(g_report_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : -1;
}

std::string change(int recnum) {
  return R"({"op": "insert", "db": "S", "set": "T", "time": 1709622489, "recnum": )" +
         std::to_string(recnum) + R"(, "after": {"N": 7}})" + "\n";
}

const char kSchema[] =
    R"({"schema": {"db": "S", "set": "T", "items": [{"name": "N", "type": "I", "size": 4}]}})"
    "\n";

class FollowCutTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"/tmp/follow_cut."};
  std::string logdir_ = tmp_.file("fwlog");
  std::string cfg_ = tmp_.file("fw.cfg");
  std::string stat_ = tmp_.file("fw.status");
  pid_t pid_ = -1;
  int report_ = -1;  // the parent's end of the pipe

  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    spit(cfg_, "logdir = " + logdir_ + "\n");
  }
  void TearDown() override {
    if (pid_ > 0) testsupport::wait_exit(pid_, 0);
    if (report_ >= 0) close(report_);
  }

  void fwlog(const std::string &lines, const std::string &expect_err = "") {
    testsupport::Redirect io{tmp_.file("in"), tmp_.file("out"), tmp_.file("err")};
    testsupport::Result r =
        testsupport::fwlog_append(FWLOG_BIN, logdir_, tmp_.path(), io, lines, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!expect_err.empty()) {
      EXPECT_NE(r.err.find(expect_err), std::string::npos) << r.err;
    }
  }

  // Starts a reader of the log in a child process.
  void start_reader(bool synconly) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(p[0]);
      g_report_fd = p[1];
      Fwu_synconly(synconly ? 1 : 0);
      int rc = Fwu_process(report_cb, cfg_.c_str(), stat_.c_str(), nullptr);
      _exit(rc == 0 ? 0 : 1);
    }
    close(p[1]);
    report_ = p[0];
  }

  // The reader's exit status (-1: killed at the time limit) and what it
  // delivered.
  std::pair<int, std::string> finish(double seconds) {
    int status = testsupport::wait_exit(pid_, seconds);
    pid_ = -1;
    std::string got;
    char b[256];
    ssize_t n;
    while ((n = read(report_, b, sizeof b)) > 0) got.append(b, static_cast<size_t>(n));
    return {status, got};
  }

  // Waits until the status file holds `tag` (the reader has caught up).
  bool wait_status_tag(int tag) {
    std::string want = "tag " + std::to_string(tag) + "\n";
    for (int64_t end = testsupport::now_ms() + 10000; testsupport::now_ms() < end;) {
      if (slurp(stat_).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Appends the first `bytes` bytes of a change frame with a body of
  // `body_len` bytes to log file 1, as a writer that died mid-write leaves it.
  void append_half_record(uint32_t tag, size_t body_len, size_t bytes) {
    std::vector<char> frame;
    fwl::append_frame(&frame, fwl::kChange, tag, std::string(body_len, 'x'));
    ASSERT_LT(bytes, frame.size());
    int fd = open((logdir_ + "/fwlog.000001").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, frame.data(), bytes), static_cast<ssize_t>(bytes));
    close(fd);
  }
};

// Header 0, schema 1, the first change 2: the half record would be tag 3.
// A long body keeps the old frame start incomplete after the cut and the new
// append; a short one lets it run into the new bytes, where it fails its
// check.  Either way the reader must read the new records at the cut offset.
TEST_F(FollowCutTest, FollowerReadsWhatIsWrittenWhereTheHalfRecordWasCut) {
  for (size_t body_len : {1000u, 20u}) {
    SCOPED_TRACE("half record with a body of " + std::to_string(body_len));
    testsupport::TempDir sub{tmp_.file("case.")};
    logdir_ = sub.file("fwlog");
    stat_ = sub.file("fw.status");
    spit(cfg_, "logdir = " + logdir_ + "\n");
    fwlog(kSchema + change(1));
    start_reader(false);
    ASSERT_TRUE(wait_status_tag(2)) << slurp(stat_);
    append_half_record(3, body_len, 30);
    // Give the reader time to wake up and buffer the half record.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fwlog(change(2) + "{\"end\": true}\n", "removing 30 bytes of an unfinished record");
    auto [status, got] = finish(10);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, "1\n2\n");
    close(report_);
    report_ = -1;
  }
}

// -synconly stops before the half record, with the position behind the last
// whole one, and the next run delivers what was written after the cut.
TEST_F(FollowCutTest, SynconlyStopsBeforeTheHalfRecordAndResumesAfterTheCut) {
  fwlog(kSchema + change(1));
  append_half_record(3, 100, 30);
  start_reader(true);
  auto [status, got] = finish(10);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, "1\n");
  EXPECT_NE(slurp(stat_).find("tag 2\n"), std::string::npos) << slurp(stat_);
  close(report_);
  report_ = -1;

  fwlog(change(2), "removing 30 bytes of an unfinished record");
  start_reader(true);
  std::tie(status, got) = finish(10);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, "2\n");
}

}  // namespace
