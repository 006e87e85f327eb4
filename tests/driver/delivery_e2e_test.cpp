// delivery_e2e_test.cpp - what a run delivers when it is stopped and started
// again, and the capture-file extensions that decide what reaches the files:
// SIGTERM/SIGINT while changes flow and while the log is idle (each change
// exactly once after the restarts), --append (a text file kept, a torn last
// line cut), --mode, --fsync and one capture file named twice.
//
// Real processes: the built quillon on forward logs written by the built
// fwlog, in a temporary run directory; every wait is bounded and a quillon
// still running when a test ends is killed (testsupport::Child).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/capture_run.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CaptureRun;
using testsupport::Child;
using testsupport::count_on_disk;
using testsupport::lines_of;
using testsupport::messages_on_disk;
using testsupport::slurp;
using testsupport::spit;

const std::string kSchema =
    R"({"schema": {"db": "SHOP", "set": "ORDERS", "items": [{"name": "N", "type": "I", "size": 4, "count": 1}]}})"
    "\n";

// n inserts of SHOP:ORDERS numbered from `from`, as fwlog input.
std::string inserts(int from, int n) {
  std::string out;
  for (int i = from; i < from + n; i++) {
    out += R"({"op": "insert", "db": "SHOP", "set": "ORDERS", "time": 1709622489, "recnum": )" +
           std::to_string(i) + R"(, "after": {"N": )" + std::to_string(i) + "}}\n";
  }
  return out;
}

// The record numbers in capture records of the plain header (62 bytes) with
// -recnum (15 more) and --logpos: "recnum@position".
constexpr size_t kRecnumAt = 62, kPosAt = 77;

std::string key_of(const std::string &rec) {
  return rec.substr(kRecnumAt, 15) + "@" + rec.substr(kPosAt, 32);
}

class Delivery : public CaptureRun {
 protected:
  // fresh_status: every run reads the whole log (a status file of its own).
  explicit Delivery(bool fresh_status = false) : CaptureRun("/tmp/delivery_e2e.", fresh_status) {}

  // A following (not -synconly) quillon on pipes, returned once it has
  // written its pid file, just before its forward-log loop starts (so a
  // signal finds it running, however slowly the program starts).
  std::unique_ptr<Child> follow(const std::vector<std::string> &args) {
    std::vector<std::string> all{"-pidfile", path("q.pid")};
    all.insert(all.end(), args.begin(), args.end());
    unlink(path("q.pid").c_str());
    auto q = std::make_unique<Child>(quillon_args(all), dir_);
    int64_t deadline = testsupport::now_ms() + 10000;
    while (access(path("q.pid").c_str(), F_OK) != 0 && testsupport::now_ms() < deadline &&
           !q->wait_exit(0))
      usleep(1000);
    return q;
  }

  // Sends sig and expects a clean end: status 0 and the summary line, the
  // process gone well within its time limit (it has a change to finish and
  // a position to save, both short, however busy the machine).
  void stop(Child &q, int sig) {
    ASSERT_EQ(kill(q.pid(), sig), 0);
    ASSERT_TRUE(q.wait_exit(20000)) << "no end after the signal";
    EXPECT_EQ(q.status(), 0) << q.err();
    EXPECT_NE(q.out().find(" Eloquence forward log file records processed.\n"), std::string::npos)
        << q.out();
  }

  // Bytes of a file, 0 when it is not there.
  off_t size_of(const std::string &name) {
    struct stat st {};
    return stat(path(name).c_str(), &st) == 0 ? st.st_size : 0;
  }
};

class StopSignal : public Delivery, public testing::WithParamInterface<int> {};

// Runs that each read the log from its start.
class FreshRuns : public Delivery {
 protected:
  FreshRuns() : Delivery(true) {}
};

// Stops at random moments while a backlog flows (each a little after the
// run's first new record reached the message file), then a run to the end of
// the log, then a stop while the log is idle: after all the restarts the
// message file and the text file (kept by --append) hold every change
// exactly once, in log order.  A stop that finds the backlog already
// delivered (the test was kept off the processor while quillon ran on)
// does not count: the log is given more changes and the next run stopped,
// until enough stops came while changes flowed.
TEST_P(StopSignal, EveryChangeOnceAcrossStops) {
  const int sig = GetParam();
#ifdef QUILLON_SANITIZED
  constexpr int kBacklog = 30000;  // everything runs many times slower
#else
  constexpr int kBacklog = 200000;
#endif
  constexpr int kFlowingStops = 5, kMaxRuns = 30;
  constexpr int kFirstRecordMs = 30000;  // a run's start on a busy machine
  int changes = kBacklog;
  ASSERT_NO_FATAL_FAILURE(fwlog(kSchema + inserts(0, changes)));
  std::mt19937 rng(static_cast<unsigned>(sig) * 7919u);
  std::uniform_int_distribution<int> pause_ms(0, 60);
  const std::vector<std::string> args{"-start",  "1",        "-recnum",  "--logpos", "cap.msg",
                                      "-recnum", "--logpos", "--append", "-ascii",   "cap.txt"};
  int flowing = 0;  // stops that came before the end of the log
  for (int i = 0; i < kMaxRuns && flowing < kFlowingStops; i++) {
    SCOPED_TRACE("stop " + std::to_string(i + 1));
    const off_t before = size_of("cap.msg");
    auto q = follow(args);
    const int64_t limit = testsupport::now_ms() + kFirstRecordMs;
    // A new record: the file grew (the first run: it holds a record).
    auto grown = [&] {
      return size_of("cap.msg") > before && (before > 0 || count_on_disk(path("cap.msg")) > 0);
    };
    while (!grown() && !q->wait_exit(0)) {
      ASSERT_LT(testsupport::now_ms(), limit) << "no new record within " << kFirstRecordMs << " ms";
      usleep(1000);
    }
    ASSERT_FALSE(q->wait_exit(0)) << "the run ended by itself: " << q->err();
    usleep(static_cast<useconds_t>(pause_ms(rng)) * 1000);
    ASSERT_NO_FATAL_FAILURE(stop(*q, sig));
    if (count_on_disk(path("cap.msg")) < static_cast<size_t>(changes)) {
      flowing++;
    } else {
      ASSERT_NO_FATAL_FAILURE(fwlog(inserts(changes, kBacklog / 4)));
      changes += kBacklog / 4;
    }
  }
  EXPECT_EQ(flowing, kFlowingStops) << "too few stops came while changes flowed";

  // The rest in one run to the end of the data at hand.
  std::vector<std::string> rest{"-synconly"};
  rest.insert(rest.end(), args.begin(), args.end());
  testsupport::Result r = quillon(rest);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(count_on_disk(path("cap.msg")), static_cast<size_t>(changes));

  // Idle: caught up, waiting for the log to grow.
  auto q = follow(args);
  usleep(300 * 1000);
  stop(*q, sig);
  EXPECT_NE(q->out().find("0 Eloquence forward log file records processed.\n"), std::string::npos);

  std::vector<std::string> msgs = messages_on_disk(path("cap.msg"));
  std::vector<std::string> text = lines_of(slurp(path("cap.txt")));
  ASSERT_EQ(msgs.size(), static_cast<size_t>(changes));
  ASSERT_EQ(text.size(), static_cast<size_t>(changes));
  for (int i = 0; i < changes; i++) {
    char want[16];
    std::snprintf(want, sizeof want, "%015d", i);
    ASSERT_EQ(msgs[static_cast<size_t>(i)].substr(kRecnumAt, 15), want) << "message " << i;
    ASSERT_EQ(key_of(text[static_cast<size_t>(i)]), key_of(msgs[static_cast<size_t>(i)]))
        << "line " << i;
    if (i > 0) {
      ASSERT_LT(msgs[static_cast<size_t>(i - 1)].substr(kPosAt, 32),
                msgs[static_cast<size_t>(i)].substr(kPosAt, 32))
          << "positions rise in log order";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int> &i) {
                           return std::string(i.param == SIGTERM ? "Term" : "Int");
                         });

// SIGHUP, without a log file to reopen, does not end a run.
TEST_F(Delivery, HangUpDoesNotEndARun) {
  fwlog(kSchema + inserts(0, 3));
  auto q = follow({"-start", "1", "cap.msg"});
  const int64_t limit = testsupport::now_ms() + 30000;
  while (count_on_disk(path("cap.msg")) < 3 && !q->wait_exit(0)) {
    ASSERT_LT(testsupport::now_ms(), limit) << "the changes did not come";
    usleep(1000);
  }
  ASSERT_EQ(kill(q->pid(), SIGHUP), 0);
  EXPECT_FALSE(q->wait_exit(500)) << "ended by SIGHUP: " << q->err();
  stop(*q, SIGTERM);
  EXPECT_EQ(count_on_disk(path("cap.msg")), 3u);
}

// Without --append a text capture file is emptied at its first record, as
// always; with it, earlier runs are kept and a torn last line (a crash in
// the middle of a write) is cut back to its newline before the new records.
TEST_F(FreshRuns, AppendKeepsEarlierRunsAndCutsATornLine) {
  fwlog(kSchema + inserts(0, 2));
  auto once = [&](const std::vector<std::string> &opts) {
    std::vector<std::string> args{"-synconly", "-start", "1"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back("cap.txt");
    testsupport::Result r = quillon(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  spit(path("cap.txt"), "old line\n");
  once({"-ascii"});
  EXPECT_EQ(lines_of(slurp(path("cap.txt"))).size(), 2u) << "emptied by default";

  spit(path("cap.txt"), "kept line\ntorn li");
  testsupport::Result r = once({"--append", "-ascii"});
  std::vector<std::string> lines = lines_of(slurp(path("cap.txt")));
  ASSERT_EQ(lines.size(), 3u) << slurp(path("cap.txt"));
  EXPECT_EQ(lines[0], "kept line");
  EXPECT_EQ(lines[1].substr(0, 6), "000000");
  EXPECT_NE(r.err.find("Cut a torn last line of 7 bytes"), std::string::npos) << r.err;

  // A file of one torn line only is cut to nothing.
  spit(path("cap.txt"), "no newline at all");
  once({"--append", "-ascii"});
  EXPECT_EQ(lines_of(slurp(path("cap.txt"))).size(), 2u);
}

// --mode gives the capture files a run creates exactly those permission
// bits, whatever the umask; a file that exists keeps its own.  --fsync
// changes nothing of what is written.
TEST_F(FreshRuns, ModeAndFsync) {
  fwlog(kSchema + inserts(0, 2));
  spit(path("old.txt"), "");
  ASSERT_EQ(chmod(path("old.txt").c_str(), 0600), 0);
  mode_t old_mask = umask(077);  // inherited by quillon
  testsupport::Result r = quillon({"-synconly", "-start", "1", "--mode=0644", "--fsync", "new.msg",
                                   "-ascii", "new.txt", "-ascii", "old.txt"});
  umask(old_mask);
  ASSERT_EQ(r.status, 0) << r.err;
  auto mode_of = [&](const std::string &name) {
    struct stat st {};
    EXPECT_EQ(stat(path(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of("new.msg"), 0644u);
  EXPECT_EQ(mode_of("new.txt"), 0644u);
  EXPECT_EQ(mode_of("old.txt"), 0600u);
  EXPECT_EQ(messages_on_disk(path("new.msg")).size(), 2u);
  EXPECT_EQ(lines_of(slurp(path("new.txt"))).size(), 2u);

  struct Bad {
    const char *arg;
    const char *err;
  } bad[] = {
      {"--mode=8", "Option --mode needs octal permission bits (such as 0640), not 8.\n"},
      {"--mode=01777", "Option --mode needs octal permission bits (such as 0640), not 01777.\n"},
      {"--fsync=yes", "Option --fsync takes no value.\n"},
      {"--nosuch", "Unrecognized option --nosuch\n"},
  };
  for (const Bad &b : bad) {
    testsupport::Result e = quillon({"-synconly", b.arg, "x.msg"});
    EXPECT_EQ(e.status, 1) << b.arg;
    EXPECT_EQ(e.err, b.err) << b.arg;
  }
}

// One capture file named twice (here once by another path): both entries
// write through one handle, each with its own patterns and numbering, so a
// change both select is there twice, in order; the file stays sound for a
// reader (one registration, no lost lock).
TEST_F(FreshRuns, SameFileNamedTwiceIsWrittenThroughOneHandle) {
  fwlog(kSchema + inserts(0, 3));
  for (const char *kind : {"msg", "txt"}) {
    SCOPED_TRACE(kind);
    const std::string name = std::string("both.") + kind;
    std::vector<std::string> args{"-synconly", "-start", "1"};
    std::vector<std::string> ascii;
    if (std::string(kind) == "txt") ascii = {"-ascii"};
    args.insert(args.end(), ascii.begin(), ascii.end());
    args.insert(args.end(), {"-dset", "SHOP:ORDERS", name});
    args.insert(args.end(), ascii.begin(), ascii.end());
    args.insert(args.end(), {"-dset", "@:ORD@", "./" + name});
    testsupport::Result r = quillon(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 records written to capture file " + name + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("3 records written to capture file ./" + name + "\n"), std::string::npos);
    std::vector<std::string> recs =
        std::string(kind) == "msg" ? messages_on_disk(path(name)) : lines_of(slurp(path(name)));
    ASSERT_EQ(recs.size(), 6u);
    const char *seq[] = {"000000", "000000", "000001", "000001", "000002", "000002"};
    for (size_t i = 0; i < recs.size(); i++) EXPECT_EQ(recs[i].substr(0, 6), seq[i]) << i;
  }
}

}  // namespace
