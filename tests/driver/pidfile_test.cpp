// pidfile_test.cpp - the driver's process-id file: contents, its log lines
// under the level mask, the failure messages, a link at its name, and its
// removal at the end of the run.  In-process, one thread;
// standard error is captured through gtest's descriptor redirection, which
// also sees the single write() of a log line.
#include "driver/pidfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/base.h"
#include "tests/support/log_line.h"
#include "tests/support/test_support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testsupport::split_log_line;

class PidFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    g_loglevel = 2;
  }
  void TearDown() override { g_loglevel = 2; }
  testsupport::TempDir tmp_{"/tmp/quillon_pidfile_"};
  std::string dir_;
};

TEST_F(PidFile, WritesPidAndLogsOpenCloseUnderVerbose) {
  std::string path = dir_ + "/q.pid";
  { std::ofstream(path) << "stale content that is longer than a pid\n"; }
  g_loglevel = 8;
  CaptureStderr();
  EXPECT_EQ(write_pidfile(path.c_str()), 0);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(testsupport::slurp(path), std::to_string(getpid()) + "\n");
  size_t nl = err.find('\n');
  ASSERT_NE(nl, std::string::npos) << err;
  std::string opened, closed;
  ASSERT_TRUE(split_log_line(err.substr(0, nl + 1), opened)) << err;
  ASSERT_TRUE(split_log_line(err.substr(nl + 1), closed)) << err;
  // The descriptor number, the same in both lines.
  const std::string prefix = "Opened pid file " + path + ", #";
  ASSERT_EQ(opened.compare(0, prefix.size(), prefix), 0) << opened;
  std::string fd = opened.substr(prefix.size());
  EXPECT_GT(std::stoi(fd), 2);
  EXPECT_EQ(closed, "Closed pid file " + path + ", #" + fd);
}

TEST_F(PidFile, QuietAtDefaultLevel) {
  std::string path = dir_ + "/q.pid";
  CaptureStderr();
  EXPECT_EQ(write_pidfile(path.c_str()), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(PidFile, OpenAndWriteFailures) {
  std::string plain = dir_ + "/plain";
  { std::ofstream(plain) << "x"; }
  struct fail_case {
    std::string path;
    std::string expect;
  };
  const fail_case cases[] = {
      {dir_ + "/nodir/q.pid",
       "Error opening pidfile " + dir_ + "/nodir/q.pid: No such file or directory\n"},
      {plain + "/q.pid", "Error opening pidfile " + plain + "/q.pid: Not a directory\n"},
      {"/dev/full", "Error writing to pidfile /dev/full: No space left on device\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    CaptureStderr();
    EXPECT_EQ(write_pidfile(c.path.c_str()), -1);
    EXPECT_EQ(GetCapturedStderr(), c.expect);
  }
}

// A link at the pid file's name is replaced, never written through: the
// file it points to keeps its bytes, and no temporary file is left.
TEST_F(PidFile, SymlinkInItsPlaceIsNotFollowed) {
  const std::string target = dir_ + "/precious", path = dir_ + "/q.pid";
  testsupport::spit(target, "keep me\n");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(write_pidfile(path.c_str()), 0);
  EXPECT_EQ(testsupport::slurp(target), "keep me\n");
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testsupport::slurp(path), std::to_string(getpid()) + "\n");
  size_t entries = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_)) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 2u);  // precious and q.pid
  remove_pidfile();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(testsupport::slurp(target), "keep me\n");
}

// The end of the run removes the file it wrote, and only that one: a file
// another process has put at the name since stays.
TEST_F(PidFile, RemovedAtTheEndOnlyWhenStillOurs) {
  const std::string path = dir_ + "/q.pid";
  ASSERT_EQ(write_pidfile(path.c_str()), 0);
  remove_pidfile();
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_EQ(write_pidfile(path.c_str()), 0);
  const std::string other = dir_ + "/other";
  testsupport::spit(other, "4711\n");
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  remove_pidfile();
  EXPECT_EQ(testsupport::slurp(path), "4711\n");
  remove_pidfile();  // nothing written any more: nothing to do
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
