// start_e2e_test.cpp - how a run starts, through the real programs: one run
// per status file (a second one refuses before it does anything, the lock
// dies with its holder, --check reports it without taking it); with --log
// every diagnostic of the run in the log, and one line there that says where
// the run starts; the log file never opened through a symbolic link;
// --mode bits that let every user write warned about; a status file on a
// full file system said once, in the log and in the metrics.
//
// Real processes: the built quillon on forward logs written by the built
// fwlog, in a temporary run directory; every wait is bounded and a process
// still running when a test ends is killed (testsupport::Child).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_run.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CaptureRun;
using testsupport::Child;
using testsupport::Result;
using testsupport::slurp;

const std::string kSchema =
    R"({"schema": {"db": "SHOP", "set": "ORDERS", "items": [{"name": "N", "type": "I", "size": 4, "count": 1}]}})"
    "\n";

std::string ins(int n) {
  return R"({"op": "insert", "db": "SHOP", "set": "ORDERS", "time": 1709622489, "recnum": )" +
         std::to_string(n) + R"(, "after": {"N": )" + std::to_string(n) + "}}\n";
}

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

size_t count_of(const std::string &s, const std::string &part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
  return n;
}

// Polls pred every 20 ms for at most ms milliseconds.
bool eventually(const std::function<bool()> &pred, int ms) {
  const int64_t end = testsupport::now_ms() + ms;
  for (;;) {
    if (pred()) return true;
    if (testsupport::now_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class RunStart : public CaptureRun {
 protected:
  RunStart() : CaptureRun("/tmp/start_e2e.") {}

  // A following quillon on pipes; null when it cannot start.  /usr/bin/env
  // executes quillon in its own process, so the pid is quillon's.
  std::unique_ptr<Child> follow(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"/usr/bin/env", "TZ=UTC"};
    for (const auto &a : quillon_args(args)) argv.push_back(a);
    auto q = std::make_unique<Child>(argv, dir_, true);
    if (q->pid() <= 0) return nullptr;
    q->close_stdin();
    return q;
  }
};

// ---- one run per status file ---------------------------------------------------

TEST_F(RunStart, ASecondRunOnTheStatusFileRefusesBeforeItDoesAnything) {
  fwlog(kSchema + ins(1));
  // --check looks at the lock and takes none: no lock file appears.
  Result check_free = quillon({"--check", "a.msg"});
  EXPECT_EQ(check_free.status, 0) << check_free.err;
  EXPECT_FALSE(fs::exists(path("fw.status.lock")));

  auto first = follow({"a.msg"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return testsupport::count_on_disk(path("a.msg")) == 1; }, 20000));
  const std::string refused =
      "Status file " + path("fw.status") + " is in use by another quillon run (process " +
      std::to_string(first->pid()) + "); only one run may follow a status file.\n";

  // Refused before it reads the log or writes a file of its own.
  Result second = quillon({"-synconly", "--log=b.log", "--metrics=b.prom", "b.msg"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, refused);
  EXPECT_FALSE(fs::exists(path("b.msg")));
  EXPECT_FALSE(fs::exists(path("b.log")));
  EXPECT_FALSE(fs::exists(path("b.prom")));
  // --check and --preflight report it, once.
  for (const char *mode : {"--check", "--preflight"}) {
    Result r = quillon({mode, "-synconly", "b.msg"});
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.err, refused) << mode;
    EXPECT_FALSE(fs::exists(path("b.msg"))) << mode;
  }

  // The lock dies with its holder: after a kill -9 the next run goes ahead.
  kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->wait_exit(20000));
  fwlog(ins(2));
  Result third = quillon({"-synconly", "b.msg"});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_GE(testsupport::count_on_disk(path("b.msg")), 1u);
}

// ---- diagnostics in the log ------------------------------------------------------

TEST_F(RunStart, WithALogEveryDiagnosticGoesThereAndTheStartIsNamed) {
  fwlog(kSchema + ins(1) + ins(2));
  // -verbose set-up lines are printed while the command line is read, before
  // the log is named.
  Result r = quillon({"-verbose", "-synconly", "c.msg", "--log=q.log"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string log = slurp(path("q.log"));
  const std::string setup = " Setup capture file c.msg header, size=62\n";
  const std::string start = " Run starts at log file 1 (the first log file; status file " +
                            path("fw.status") +
                            " holds no position), following the forward log of configuration " +
                            path("eloq.cfg") + " up to the data at hand (-synconly).\n";
  EXPECT_TRUE(contains(log, setup)) << log;
  EXPECT_EQ(count_of(log, start), 1u) << log;
  EXPECT_LT(log.find(setup), log.find(start)) << log;

  // The next run starts after the position the first one reached, written
  // as the summary writes it.
  const std::string mark = "Current position=";
  const size_t at = r.out.find(mark);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string pos = r.out.substr(at + mark.size(), r.out.find('\n', at) - at - mark.size());
  Result again = quillon({"-synconly", "c.msg", "--log=q.log"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(contains(slurp(path("q.log")), " Run starts after position " + pos +
                                                 " of status file " + path("fw.status") + ", "))
      << slurp(path("q.log"));

  // A run that ends before its log is open loses nothing: what was held
  // goes to standard error, in order.
  Result bad = quillon({"-verbose", "--log=r.log", "d.msg", "-bogus"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.err,
                       " Setup capture file d.msg header, size=62\n"
                       "Unrecognized option -bogus\n"))
      << bad.err;
  EXPECT_FALSE(fs::exists(path("r.log")));
}

// ---- safe forms ------------------------------------------------------------------

TEST_F(RunStart, TheLogIsNeverOpenedThroughASymbolicLink) {
  fwlog(kSchema + ins(1));
  testsupport::spit(path("elsewhere"), "kept\n");
  fs::create_symlink(path("elsewhere"), path("q.log"));
  Result r = quillon({"-synconly", "--log=q.log", "c.msg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot open log file q.log: it is a symbolic link; name the file itself.\n");
  EXPECT_EQ(slurp(path("elsewhere")), "kept\n");
  EXPECT_FALSE(fs::exists(path("c.msg")));  // the run did not start
}

TEST_F(RunStart, ModeBitsThatLetEveryUserWriteAreWarnedAbout) {
  fwlog(kSchema + ins(1));
  struct mode_case {
    const char *mode;
    bool warned;
  };
  for (const mode_case &c : {mode_case{"0777", true}, {"0642", true}, {"0640", false}}) {
    const std::string file = std::string("c") + c.mode + ".txt";
    Result r = quillon({"-synconly", "--mode", c.mode, "-ascii", file});
    fs::remove(path("fw.status"));  // each run reads the whole log
    EXPECT_EQ(r.status, 0) << c.mode << r.err;
    const std::string warning =
        std::string("Warning: --mode ") + c.mode + " lets every user write to the capture files.\n";
    EXPECT_EQ(r.err, c.warned ? warning : "") << c.mode;
    struct stat st {};
    ASSERT_EQ(stat(path(file).c_str(), &st), 0) << c.mode;
    EXPECT_EQ(st.st_mode & 0777, std::stoul(c.mode, nullptr, 8)) << c.mode;
  }
}

// The status file on a full file system: the library cannot save, so the
// run's changes come again with the next run; the run says so once, in the
// log, and the metrics show it.  Needs a small file system of its own: a
// tmpfs mounted in a user and mount namespace (unshare), else skipped.
TEST_F(RunStart, AFullStatusFileSystemIsSaidOnceInTheLogAndTheMetrics) {
  const std::string full = path("full");
  fs::create_directory(full);
  const std::string mount = "mount -t tmpfs -o size=64k none " + full +
                            " && dd if=/dev/zero of=" + full +
                            "/fill bs=4k 2>/dev/null; exec \"$@\"";
  Result probe = testsupport::run({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", mount, "sh",
                                   "/bin/sh", "-c", "test -s " + full + "/fill"},
                                  dir_, {path("empty"), path("p.out"), path("p.err")}, 60);
  if (probe.status != 0) GTEST_SKIP() << "no user and mount namespace here: " << probe.err;

  fwlog(kSchema + ins(1));
  std::vector<std::string> argv{"/usr/bin/unshare", "-rm",   "/bin/sh", "-c", mount, "sh",
                                "/usr/bin/env",     "TZ=UTC"};
  for (const std::string &a :
       {std::string(QUILLON_BIN), std::string("-cfg"), path("eloq.cfg"), std::string("-stat"),
        full + "/fw.status", std::string("-synconly"), std::string("--log=q.log"),
        std::string("--metrics=m.prom"), std::string("c.msg")})
    argv.push_back(a);
  Result r = testsupport::run(argv, dir_, {path("empty"), path("q.out"), path("q.err")}, 120);
  EXPECT_EQ(r.status, 1);  // the library's first save fails
  const std::string log = slurp(path("q.log"));
  EXPECT_EQ(count_of(log, "Status file " + full +
                              "/fw.status is on a full file system: the forward-log position "
                              "cannot be saved there, so the next run delivers this run's "
                              "changes again; free space on it.\n"),
            1u)
      << log;
  EXPECT_TRUE(contains(slurp(path("m.prom")), "\nquillon_status_file_full 1\n"))
      << slurp(path("m.prom"));
}

}  // namespace
