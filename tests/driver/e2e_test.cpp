// e2e_test.cpp - end-to-end runs of the quillon program as a user would run
// it: real processes in a temporary working directory, forward logs written
// by the fwlog tool into ./fwlog (the library's default log directory), the
// status file ./fwutil.status, and every wait bounded.  The programs come from
// the build (QUILLON_BIN, FWLOG_BIN).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::Result;
using testsupport::slurp;
using testsupport::TempDir;

const std::string kQuillon = QUILLON_BIN;
const std::string kErr = "ERROR encountered during processing.\n";
constexpr int kTimeoutMs = 30000;

// Runs a program in cwd to its end with `input` on its standard input; it
// has finished (timed_out false) when it exited and closed its output within
// the time limit.  SIGPIPE is ignored, so a program that stops reading early
// does not end the test.
Result run_proc(const std::vector<std::string> &argv, const std::string &cwd,
                const std::string &input = "", int timeout_ms = 30000) {
  Child c(argv, cwd, true);
  c.send(input);
  c.close_stdin();
  Result r;
  r.timed_out = !(c.wait_exit(timeout_ms) && c.wait_eof(timeout_ms));
  r.status = c.status();
  r.out = c.out();
  r.err = c.err();
  return r;
}

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}
bool ends_with(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool all_digits(const std::string &s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string processed(long n) {
  return std::to_string(n) + " Eloquence forward log file records processed.\n";
}

// Forward-log lines in fwlog's JSON Lines input.
const std::string kSchema =
    R"({"schema": {"db": "SALES", "set": "ORDERS", "items": [)"
    R"({"name": "ORDNO", "type": "I", "size": 4, "count": 1},)"
    R"({"name": "NAME", "type": "X", "size": 8, "count": 1}]}})"
    "\n"
    R"({"schema": {"db": "STOCK", "set": "ITEMS", "items": [)"
    R"({"name": "ITEMNO", "type": "Z", "size": 6, "count": 1},)"
    R"({"name": "QTY", "type": "J", "size": 2, "count": 3},)"
    R"({"name": "DESCRIPTION-OF-ITEM", "type": "U", "size": 20, "count": 1}]}})"
    "\n"
    R"({"session": {"pname": "ORDERS.PROG", "user": "MGR", "login": "mgr", "pid": "4711"}})"
    "\n";

std::string change(const std::string &op, const std::string &db, const std::string &set,
                   int recnum) {
  std::string img = db == "SALES" ? R"({"ORDNO": )" + std::to_string(recnum) + "}"
                                  : R"({"ITEMNO": ")" + std::to_string(recnum) + "\"}";
  std::string line = R"({"op": )" + op + R"(, "db": ")" + db + R"(", "set": ")" + set +
                     R"(", "time": 1709622489, "recnum": )" + std::to_string(recnum);
  if (op != "\"insert\"") line += R"(, "before": )" + img;
  if (op != "\"delete\"") line += R"(, "after": )" + img;
  return line + "}\n";
}
std::string ins(int n, const std::string &db = "SALES", const std::string &set = "ORDERS") {
  return change("\"insert\"", db, set, n);
}
std::string upd(int n) {
  return change("\"update\"", "SALES", "ORDERS", n);
}
std::string del(int n) {
  return change("\"delete\"", "SALES", "ORDERS", n);
}
std::string op_code(int code, int n) {
  return change(std::to_string(code), "SALES", "ORDERS", n);
}
const std::string kEnd = "{\"end\": true}\n";

// The -showskip report, in the report's own line formats.
struct skip_row {
  std::string db, set;
  int ins, upd, del;
};
std::string skip_report(const std::vector<skip_row> &rows) {
  char line[256];
  std::string out = "\nLog records not copied to any capture file:\n";
  std::string db;
  int ti = 0, tu = 0, td = 0, ndb = 0;
  for (const auto &r : rows) {
    if (r.db != db) {
      db = r.db;
      ++ndb;
      std::snprintf(line, sizeof line, "\n    Database %-26s %8s %8s %8s %8s\n", db.c_str(),
                    "Inserts", "Updates", "Deletes", "Total");
      out += line;
    }
    std::snprintf(line, sizeof line, "      %-26s        %8d %8d %8d %8d\n", r.set.c_str(), r.ins,
                  r.upd, r.del, r.ins + r.upd + r.del);
    out += line;
    ti += r.ins;
    tu += r.upd;
    td += r.del;
  }
  if (ndb == 0) out += "\n    * No records skipped.  All records copied to a capture file.\n";
  if (ndb > 1) {
    std::snprintf(line, sizeof line, "\n    %-26s          %8d %8d %8d %8d\n",
                  "*Total skipped records*", ti, tu, td, ti + tu + td);
    out += line;
  }
  return out + "\n";
}

class QuillonRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }
  void TearDown() override {
    // A background child left following the log by a failed test is ended
    // (the directory goes with the fixture, after this).
    if (bg_child_ > 0) kill(bg_child_, SIGKILL);
  }

  void fwlog(const std::string &jsonl) {
    Result r = run_proc({FWLOG_BIN, "append", "fwlog"}, dir_, jsonl, kTimeoutMs);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  Result quillon(const std::vector<std::string> &args, const std::string &input = "") {
    std::vector<std::string> argv{kQuillon};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = run_proc(argv, dir_, input, kTimeoutMs);
    EXPECT_FALSE(r.timed_out) << "quillon did not finish";
    return r;
  }

  // The program on pipes, running in the test directory; null when it
  // cannot be started.
  std::unique_ptr<Child> start_quillon(const std::vector<std::string> &args) {
    std::vector<std::string> argv{kQuillon};
    argv.insert(argv.end(), args.begin(), args.end());
    auto q = std::make_unique<Child>(argv, dir_, true);
    if (q->pid() <= 0) q.reset();
    return q;
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  TempDir tmp_{"/tmp/quillon_e2e_"};
  std::string dir_;
  pid_t bg_child_ = -1;
};

TEST_F(QuillonRun, UsageHelpAndVersionTexts) {
  std::string help = slurp(QUILLON_HELP_FILE);
  help.replace(help.find("%s"), 2, kQuillon);
  const std::string usage =
      "Quillon - 2.21 (Linux x86)\n\nUsage: " + kQuillon +
      " [options] [captopts] capture-file\n\n  To see more help: " + kQuillon + " -help\n";
  struct text_case {
    std::vector<std::string> args;
    std::string out;
  };
  const text_case cases[] = {
      {{}, usage},
      {{"-help"}, help},
      {{"-?"}, help},
      {{"-versnum"}, "2.21\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no words)" : c.args[0]);
    Result r = quillon(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }

  // The version line, then the library's own version line.
  Result r = quillon({"-Version"});
  EXPECT_EQ(r.status, 0);
  const std::string line1 = "Quillon - 2.21 (Linux x86)\n";
  ASSERT_TRUE(starts_with(r.out, line1)) << r.out;
  std::string lib = r.out.substr(line1.size());
#ifdef QUILLON_STANDIN_FWUTIL
  EXPECT_EQ(lib, "libfwutil 1.0 (Quillon stand-in, log format 1)\n");
#else
  // A site's own library: one line of its own.
  EXPECT_TRUE(lib.size() > 1 && lib.find('\n') == lib.size() - 1) << r.out;
#endif

  // The GNU-style answers: status 0, the version line alone, or the help
  // followed by the extensions; whatever else is on the command line.
  r = quillon({"--version", "cap.msg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line1);
  EXPECT_EQ(r.err, "");
  r = quillon({"-exthdr", "--help", "-nosuch"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(starts_with(r.out, help)) << r.out;
  EXPECT_NE(r.out.find("\nExtensions (long options; the options above are unchanged):\n",
                       help.size() - 1),
            std::string::npos);
  for (const char *opt : {"--check", "--preflight", "--metrics=FILE", "--log=FILE", "--mode=MODE",
                          "--fsync", "--append", "--logpos"})
    EXPECT_NE(r.out.find(std::string("  ") + opt + " "), std::string::npos) << opt;
  EXPECT_FALSE(fs::exists(path("cap.msg")));
}

TEST_F(QuillonRun, OptionErrorsAndExitStatus) {
  fwlog(kSchema + ins(1));
  struct err_case {
    std::vector<std::string> args;
    std::string err;
    std::string out_start;
  };
  const err_case cases[] = {
      {{"-PAUSE"}, "Unrecognized option -PAUSE\n", ""},
      {{"-synconly", "-verbose"}, "No capture file specified.\n", ""},
      {{"-version", "-nosuch"}, "Unrecognized option -nosuch\n", "Quillon - 2.21 (Linux x86)\n"},
      {{"-dirty", "-bwfmt", "c.cap", "-synconly"},
       "DIRTY must only be specified with ASCII.\nDIRTY must only be specified with ASCII.\n",
       ""},
      {{"-synconly", "c.cap", "-stat", "a.st", "-stat", "b.st"},
       "Status file specified more than once.\n",
       "0 records written to capture file c.cap\n"},
      {{"-synconly", "-showskip", "-info"}, "Expecting info item.\n", ""},
      {{"-synconly", "-info", "prog", "-info", "session", "c.cap"},
       "Only one -info option may be specified for a capture file.\n",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    Result r = quillon(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(starts_with(r.out, c.out_start)) << r.out;
    EXPECT_TRUE(ends_with(r.out, kErr)) << r.out;
    EXPECT_EQ(r.out.find("records processed"), std::string::npos);
    // The log was not read and no capture file was made.
    EXPECT_FALSE(fs::exists(path("fwutil.status")));
    EXPECT_FALSE(fs::exists(path("c.cap")));
  }
}

TEST_F(QuillonRun, ShowsetsPrintsEachChangesItemList) {
  fwlog(kSchema + ins(1) + ins(2, "STOCK", "ITEMS") + del(1));
  Result r = quillon({"-synconly", "-showsets", "-showskip"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string orders =
      "***** Dataset SALES.ORDERS has 2 items\n"
      "    ORDNO            I  4  1\n"
      "    NAME             X  8  1\n";
  const std::string items =
      "***** Dataset STOCK.ITEMS has 3 items\n"
      "    ITEMNO           Z  6  1\n"
      "    QTY              J  2  3\n"
      "    DESCRIPTION-OF-I U 20  1\n";
  EXPECT_EQ(r.out, orders + items + orders + processed(3) +
                       skip_report({{"SALES", "ORDERS", 1, 0, 1}, {"STOCK", "ITEMS", 1, 0, 0}}));
}

TEST_F(QuillonRun, SynconlyShowskipCountsEveryChange) {
  fwlog(kSchema + ins(1) + ins(2) + upd(1) + del(2) + ins(7, "STOCK", "ITEMS"));
  Result r = quillon({"-synconly", "-showskip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, processed(5) +
                       skip_report({{"SALES", "ORDERS", 2, 1, 1}, {"STOCK", "ITEMS", 1, 0, 0}}));
}

TEST_F(QuillonRun, ChangesReachTheCaptureFilesByOperation) {
  fwlog(kSchema + ins(1) + upd(1) + del(1) + ins(2, "STOCK", "ITEMS"));
  Result r = quillon(
      {"-synconly", "-ascii", "-dset", "SALES:@", "out.txt", "-dset", "NONE:@", "none.cap"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, processed(4) + "3 records written to capture file out.txt\n" +
                       "0 records written to capture file none.cap\n");
  std::istringstream lines(slurp(path("out.txt")));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 3u);
  const char *codes[] = {"IP", "IU", "ID"};
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NE(got[i].find(codes[i]), std::string::npos) << got[i];
  EXPECT_FALSE(fs::exists(path("none.cap")));  // opened only at its first record
}

TEST_F(QuillonRun, VerboseShowsTheLogPosition) {
  fwlog(kSchema + ins(1) + ins(2));
  Result r = quillon({"-synconly", "-verbose", "-showskip"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = processed(2) + "Current position=";
  ASSERT_TRUE(starts_with(r.out, head)) << r.out;
  std::string pos = r.out.substr(head.size(), r.out.find('\n', head.size()) - head.size());
  size_t dash = pos.find('-'), dot = pos.find('.');
  ASSERT_TRUE(dash != std::string::npos && dot != std::string::npos && dash < dot) << pos;
  EXPECT_TRUE(all_digits(pos.substr(0, dash)) && all_digits(pos.substr(dash + 1, dot - dash - 1)) &&
              all_digits(pos.substr(dot + 1)))
      << pos;
}

TEST_F(QuillonRun, FollowModeRunsUntilTheEndMarker) {
  fwlog(kSchema + ins(1) + ins(2));
  auto q = start_quillon({"-showskip"});
  ASSERT_TRUE(q);
  q->close_stdin();
  // Following the log: the data at hand does not end the run.
  EXPECT_FALSE(q->wait_exit(300));
  fwlog(upd(1) + del(2));
  EXPECT_FALSE(q->wait_exit(300));
  fwlog(ins(3) + kEnd);
  ASSERT_TRUE(q->wait_exit(kTimeoutMs));
  ASSERT_TRUE(q->wait_eof(kTimeoutMs));
  EXPECT_EQ(q->status(), 0) << q->err();
  EXPECT_EQ(q->out(), processed(5) + skip_report({{"SALES", "ORDERS", 3, 1, 1}}));
}

TEST_F(QuillonRun, RestartContinuesFromTheStatusFile) {
  fwlog(kSchema + ins(1) + ins(2) + ins(3));
  Result r = quillon({"-synconly", "-showskip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(starts_with(r.out, processed(3))) << r.out;
  ASSERT_TRUE(fs::exists(path("fwutil.status")));

  // A clean stop delivers nothing twice.
  r = quillon({"-synconly", "-showskip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, processed(0) + skip_report({}));

  fwlog(upd(2) + del(3));
  r = quillon({"-synconly", "-showskip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, processed(2) + skip_report({{"SALES", "ORDERS", 0, 1, 1}}));

  // The status file's contents are shown by the library: the position of
  // the last change of the two batches (each batch also writes records that
  // are no change, so the tag runs ahead of the five changes).
  r = quillon({"-showstat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Status file fwutil.status: forward log position 1-1.8\n");
}

TEST_F(QuillonRun, RefusedChangeIsDeliveredAgain) {
  fwlog(kSchema + ins(1) + op_code(77, 2) + ins(3));
  const std::string refused = "Unrecognized operation: #77\n\n";

  Result r = quillon({"-synconly", "-showskip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Fwu_process() failed.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, skip_report({{"SALES", "ORDERS", 1, 0, 0}}) + kErr);

  // The next run gets the refused change again, and not the accepted one
  // before it.
  r = quillon({"-synconly", "-showskip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
  EXPECT_EQ(r.out, skip_report({}) + kErr);
}

TEST_F(QuillonRun, BackgroundRunWritesTheChildsPid) {
  fwlog(kSchema + ins(1));
  auto q = start_quillon({"-bg", "-pidfile", "q.pid", "-showskip"});
  ASSERT_TRUE(q);
  q->close_stdin();
  // The parent ends at once with status 0 while the child follows the log.
  ASSERT_TRUE(q->wait_exit(kTimeoutMs));
  EXPECT_EQ(q->status(), 0);

  std::string pid_text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pid_text = slurp(path("q.pid"));
    if (!pid_text.empty() && pid_text.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(!pid_text.empty() && all_digits(pid_text.substr(0, pid_text.size() - 1))) << pid_text;
  pid_t child = static_cast<pid_t>(std::stol(pid_text));
  ASSERT_NE(child, q->pid());
  bg_child_ = child;
  EXPECT_EQ(kill(child, 0), 0);  // still running

  fwlog(ins(2) + kEnd);
  ASSERT_TRUE(q->wait_eof(kTimeoutMs)) << "background child did not end";
  EXPECT_EQ(q->out(), processed(2) + skip_report({{"SALES", "ORDERS", 2, 0, 0}}));
  EXPECT_EQ(q->err(), "");
  bg_child_ = -1;
}

// A fork that fails is an error, not a silent end.  The failure is made by
// running as an unprivileged user whose process limit is already reached,
// which needs root to set up.
TEST_F(QuillonRun, FailedForkIsAnError) {
  const std::string prlimit = "/usr/bin/prlimit", setpriv = "/usr/bin/setpriv";
  if (geteuid() != 0 || access(prlimit.c_str(), X_OK) != 0 || access(setpriv.c_str(), X_OK) != 0)
    GTEST_SKIP() << "needs root, prlimit and setpriv";
  fwlog(kSchema + ins(1));
  fs::permissions(dir_, fs::perms::all);
  // The program must be reachable for that user at all (a build under a
  // private home directory is not).
  Result probe =
      run_proc({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", kQuillon, "-versnum"},
               dir_, "", kTimeoutMs);
  if (probe.out != "2.21\n") GTEST_SKIP() << "quillon cannot run as an unprivileged user here";
  // A sanitized build's leak check needs a thread at exit, which the same
  // limit forbids; it is not what this test is about.
  const char *asan = getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
  Result r = run_proc({prlimit, "--nproc=1", setpriv, "--reuid=65534", "--regid=65534",
                       "--clear-groups", kQuillon, "-bg", "-synconly", "-showskip"},
                      dir_, "", kTimeoutMs);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot start background process: Resource temporarily unavailable\n");
  EXPECT_EQ(r.out, skip_report({}) + kErr);
  EXPECT_FALSE(fs::exists(path("fwutil.status")));
}

TEST_F(QuillonRun, UnwritablePidFileStopsBeforeTheLog) {
  fwlog(kSchema + ins(1));
  { std::ofstream(path("plain")) << "x"; }
  struct pid_case {
    std::string name, reason;
  };
  const pid_case cases[] = {
      {"nodir/q.pid", "No such file or directory"},
      {"plain/q.pid", "Not a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = quillon({"-synconly", "-pidfile", c.name, "-showskip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error opening pidfile " + c.name + ": " + c.reason + "\n");
    EXPECT_EQ(r.out, skip_report({}) + kErr);
    EXPECT_FALSE(fs::exists(path("fwutil.status")));
  }
}

TEST_F(QuillonRun, PauseConsumesTheWholeLine) {
  auto q = start_quillon({"-pause", "-versnum"});
  ASSERT_TRUE(q);
  // A line far longer than any buffer, not yet ended: still waiting.
  ASSERT_TRUE(q->send(std::string(20000, 'x')));
  EXPECT_FALSE(q->wait_exit(300));
  ASSERT_TRUE(q->send("\nnext line\n"));
  ASSERT_TRUE(q->wait_exit(kTimeoutMs));
  ASSERT_TRUE(q->wait_eof(kTimeoutMs));
  EXPECT_EQ(q->status(), 0);
  EXPECT_EQ(q->out(), "2.21\nPress ENTER to continue...");

  // The prompt also follows an error, and the end of input answers it.
  Result r = quillon({"-pause", "-nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kErr + "Press ENTER to continue...");
}

}  // namespace
