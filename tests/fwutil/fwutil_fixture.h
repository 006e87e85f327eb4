// fwutil_fixture.h - what the tests of the stand-in forward-log library
// share: a callback that records every change it is given (fields, item
// list, session), standard error caught through a file, and a fixture with
// a temporary directory holding a log written by the real fwlog program,
// its configuration and status files.
//
// One thread calls the library; fwlog runs as a real process with a time
// limit, and an alarm bounds every test that could wait.
#ifndef QUILLON_TESTS_FWUTIL_FWUTIL_FIXTURE_H_
#define QUILLON_TESTS_FWUTIL_FWUTIL_FIXTURE_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fwutil.h"
#include "fwutil/fwl_format.h"
#include "tests/support/test_support.h"

#ifndef FWLOG_BIN
#error "FWLOG_BIN must name the fwlog program"
#endif

namespace fwutil_test {

using testsupport::slurp;
using testsupport::spit;

// What the callback saw of one change.
struct Seen {
  std::string db, set;
  long time = 0;
  int op = 0;
  long recnum = 0;
  int reclen = 0;
  std::optional<std::string> before, after;
  std::vector<std::string> items;  // "NAME T size count"
  std::optional<std::string> pname, user, login, pid, info;
  std::vector<std::string> data;
};

inline std::vector<Seen> g_seen;
inline std::atomic<size_t> g_count{0};  // changes seen, readable from other threads
inline size_t g_seen_count() {
  return g_count.load();
}
inline int g_refuse_at = -1;  // 0-based index of the change to refuse (-1: accept all)
inline bool g_with_items = false;

inline std::optional<std::string> opt(const char *s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

inline int record_cb(void *, const char *db, const char *set, long t, int op, long recnum,
                     int reclen, const char *before, const char *after) {
  Seen s;
  s.db = db;
  s.set = set;
  s.time = t;
  s.op = op;
  s.recnum = recnum;
  s.reclen = reclen;
  if (before) s.before = std::string(before, static_cast<size_t>(reclen));
  if (after) s.after = std::string(after, static_cast<size_t>(reclen));
  if (g_with_items) {
    const char *name;
    int type, size, count, unused;
    while (Fwu_get_item(&name, &type, &size, &count, &unused))
      s.items.push_back(std::string(name) + " " + static_cast<char>(type) + " " +
                        std::to_string(size) + " " + std::to_string(count));
  }
  s.pname = opt(Fwu_get_session_entry("pname"));
  s.user = opt(Fwu_get_session_entry("user"));
  s.login = opt(Fwu_get_session_entry("login"));
  s.pid = opt(Fwu_get_session_entry("pid"));
  s.info = opt(Fwu_get_session_entry("info"));
  for (int i = 0; i < Fwu_get_session_elements(); i++) s.data.push_back(Fwu_get_session_data(i));
  bool refuse = static_cast<int>(g_seen.size()) == g_refuse_at;
  g_seen.push_back(std::move(s));
  g_count++;
  return refuse ? -1 : 0;
}

// Standard error of a block of code, through a file.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string &path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  std::string finish() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    return slurp(path_);
  }

 private:
  std::string path_;
  int saved_;
};

class Fwutil : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    log_ = dir_ + "/log";
    stat_ = dir_ + "/status";
    cfg_ = dir_ + "/fwutil.cfg";
    spit(cfg_, "# test log\nlogdir = " + log_ + "\n");
    g_seen.clear();
    g_count = 0;
    g_refuse_at = -1;
    g_with_items = false;
    Fwu_verbose(0);
    Fwu_synconly(1);
    alarm(60);  // no test may wait longer
  }
  void TearDown() override {
    alarm(0);
    Fwu_verbose(0);
  }

  // Runs `fwlog append` on the test log (or dir) with `lines` as input: its
  // exit status (-1 when it ran out of time, 128 + signal when killed).
  // Safe from a second thread: each run has its own numbered files.
  int fwlog(const std::string &lines, std::string *err = nullptr, const std::string &dir = "",
            double seconds = 30) {
    std::string in = dir_ + "/in." + std::to_string(counter_++);
    testsupport::Result r = testsupport::fwlog_append(
        FWLOG_BIN, dir.empty() ? log_ : dir, dir_, {in, in + ".out", in + ".err"}, lines, seconds);
    if (err) *err = r.err;
    return r.status;
  }
  std::string dump() {
    testsupport::Result r = testsupport::run(
        {FWLOG_BIN, "dump", log_}, dir_, {"/dev/null", dir_ + "/dump.txt", dir_ + "/dump.err"}, 30);
    EXPECT_EQ(r.status, 0);
    return r.out;
  }
  int process(const char *start = nullptr, std::string *err = nullptr) {
    StderrCapture cap(dir_ + "/stderr.txt");
    int rc = Fwu_process(record_cb, cfg_.c_str(), stat_.c_str(), start);
    std::string e = cap.finish();
    if (err) *err = e;
    return rc;
  }
  std::string position() {
    return std::to_string(Fwu_CurrentLogGeneration()) + "-" +
           std::to_string(Fwu_CurrentLogSequence()) + "." +
           std::to_string(Fwu_CurrentTagSequence());
  }
  std::string file(uint32_t seq) { return fwl::log_file_name(log_, seq); }

  testsupport::TempDir tmp_{"/tmp/fwutil_test."};
  std::string dir_, log_, stat_, cfg_;
  std::atomic<int> counter_{0};
};

inline const char *kSchema =
    R"({"schema": {"db": "SALES", "set": "ORDERS", "items": [{"name": "ORDNO", "type": "I", "size": 4, "count": 1}, {"name": "NAME", "type": "X", "size": 4, "count": 2}]}})"
    "\n";

inline std::string insert(int n) {
  return R"({"op": "insert", "db": "SALES", "set": "ORDERS", "time": 1000, "recnum": )" +
         std::to_string(n) + R"(, "after": {"ORDNO": )" + std::to_string(n) + "}}\n";
}

inline std::vector<long> recnums() {
  std::vector<long> r;
  for (const Seen &s : g_seen) r.push_back(s.recnum);
  return r;
}
}  // namespace fwutil_test

#endif  // QUILLON_TESTS_FWUTIL_FWUTIL_FIXTURE_H_
