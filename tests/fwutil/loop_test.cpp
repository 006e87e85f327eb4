/*
 * loop_test.cpp - what the forward-log loop of the stand-in promises about
 * positions: the position reported inside the callback, refusals on both
 * delivery paths, the periodic status saves, the stop extension, and logs
 * damaged between their files.
 *
 * Logs are written by the real fwlog program (and damaged by hand); the
 * library runs in the test's main thread.  Follow-mode runs are bounded by
 * a watchdog thread that asks the loop to stop, so a loop that hangs fails
 * its test instead of the suite.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fwutil.h"
#include "fwutil/fwl_format.h"
#include "tests/fwutil/fwutil_fixture.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace fwutil_test;
using testsupport::slurp;
using testsupport::spit;

using StopFn = void (*)(void);

// The stop extension, found as a driver finds it.
StopFn stop_fn() {
  return reinterpret_cast<StopFn>(dlsym(RTLD_DEFAULT, "Fwu_stop"));
}

// (generation, log file, tag)
using Pos = std::tuple<int, int, int>;

// One record as `fwlog dump` shows it.
struct Rec {
  int seq = 0;
  long offset = 0;
  int tag = 0;
  std::string kind;  // header, schema, session, insert, update, delete, op, rotate, end
  long recnum = -1;  // changes only
};

std::vector<Rec> parse_dump(const std::string &d) {
  std::vector<Rec> out;
  int seq = 0;
  std::istringstream in(d);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      seq = std::stoi(line.substr(line.rfind('.') + 1));
    } else if (line.rfind("@", 0) == 0) {
      Rec r;
      r.seq = seq;
      std::istringstream l(line.substr(1));
      std::string word;
      l >> r.offset >> word >> r.tag >> r.kind;
      size_t at = line.find(" recnum ");
      if (at != std::string::npos) r.recnum = std::stol(line.substr(at + 8));
      out.push_back(r);
    }
  }
  return out;
}

bool is_change(const Rec &r) {
  return r.recnum >= 0;
}

// Status file fields: "tag N" and "sequence N".
long status_field(const std::string &status, const std::string &key) {
  size_t at = status.find("\n" + key + " ");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size() + 2));
}

// What the position-recording callback saw.
std::vector<Pos> g_positions;
int g_stop_at = -1;  // index of the change during which the callback asks for a stop

int position_cb(void *ctx, const char *db, const char *set, long t, int op, long recnum, int reclen,
                const char *before, const char *after) {
  g_positions.emplace_back(Fwu_CurrentLogGeneration(), Fwu_CurrentLogSequence(),
                           Fwu_CurrentTagSequence());
  if (static_cast<int>(g_seen.size()) == g_stop_at) stop_fn()();
  return record_cb(ctx, db, set, t, op, recnum, reclen, before, after);
}

class FwutilLoop : public Fwutil {
 protected:
  void SetUp() override {
    Fwutil::SetUp();
    g_positions.clear();
    g_stop_at = -1;
    ASSERT_NE(stop_fn(), nullptr);
  }

  int run(std::string *err = nullptr) {
    StderrCapture cap(dir_ + "/stderr.txt");
    int rc = Fwu_process(position_cb, cfg_.c_str(), stat_.c_str(), nullptr);
    std::string e = cap.finish();
    if (err) *err = e;
    return rc;
  }
  // A follow-mode run, stopped by a watchdog after `limit` seconds should
  // it not end by itself (the test then fails).
  int follow(double limit, std::string *err = nullptr) {
    Fwu_synconly(0);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool fired = false;
    std::thread dog([&] {
      std::unique_lock<std::mutex> l(mu);
      if (!cv.wait_for(l, std::chrono::duration<double>(limit), [&] { return done; })) {
        fired = true;
        stop_fn()();
      }
    });
    int rc = run(err);
    {
      std::lock_guard<std::mutex> l(mu);
      done = true;
    }
    cv.notify_one();
    dog.join();
    Fwu_synconly(1);
    EXPECT_FALSE(fired) << "the follow-mode run did not end by itself within " << limit << " s";
    return rc;
  }
  std::vector<Rec> records() { return parse_dump(dump()); }
  std::string status() { return slurp(stat_); }
};

// A dataset of 300-byte images (about 25 records per 8 KiB) and one of
// 12,000-byte images (a record larger than the reader checks ahead).
const char *kWide =
    R"({"schema": {"db": "SALES", "set": "WIDE", "items": [{"name": "ORDNO", "type": "I", "size": 4}, {"name": "TEXT", "type": "X", "size": 296}]}})"
    "\n"
    R"({"schema": {"db": "SALES", "set": "BIG", "items": [{"name": "ORDNO", "type": "I", "size": 4}, {"name": "TEXT", "type": "X", "size": 11996}]}})"
    "\n";

std::string change(const char *set, int n) {
  return std::string(R"({"op": "insert", "db": "SALES", "set": ")") + set +
         R"(", "time": 1000, "recnum": )" + std::to_string(n) + R"(, "after": {"ORDNO": )" +
         std::to_string(n) + "}}\n";
}

// 150 changes over two log files: wide ones, a big one in each file, a
// session change and a rotation in between, and the end marker.
std::string mixed_log() {
  std::string l = kWide;
  int n = 0;
  for (int i = 0; i < 60; i++) l += change("WIDE", n++);
  l += change("BIG", n++);
  l += R"({"session": {"user": "U2"}})"
       "\n";
  for (int i = 0; i < 40; i++) l += change("WIDE", n++);
  l += "{\"rotate\": true}\n";
  for (int i = 0; i < 30; i++) l += change("WIDE", n++);
  l += change("BIG", n++);
  for (int i = 0; i < 18; i++) l += change("WIDE", n++);
  l += "{\"end\": true}\n";
  return l;
}
constexpr int kMixed = 150;

std::vector<long> range(long from, long to) {
  std::vector<long> r;
  for (long i = from; i < to; i++) r.push_back(i);
  return r;
}

TEST_F(FwutilLoop, CallbackSeesThePositionOfEachChangeTheSameInEveryRun) {
  ASSERT_EQ(fwlog(mixed_log()), 0);
  std::vector<Rec> recs = records();
  std::vector<Pos> want;
  for (const Rec &r : recs)
    if (is_change(r)) want.emplace_back(1, r.seq, r.tag);
  ASSERT_EQ(want.size(), static_cast<size_t>(kMixed));

  ASSERT_EQ(run(), 0);
  EXPECT_EQ(g_positions, want);
  EXPECT_TRUE(std::is_sorted(g_positions.begin(), g_positions.end()));
  EXPECT_EQ(std::adjacent_find(g_positions.begin(), g_positions.end()), g_positions.end());
  // At the end: the position reached, the end marker.
  EXPECT_EQ(position(), "1-2." + std::to_string(recs.back().tag));

  // A second reading in two runs (a refusal in between, the refused change
  // delivered again by the next) reports the same positions.
  fs::remove(stat_);
  g_positions.clear();
  g_seen.clear();
  g_refuse_at = 70;
  EXPECT_NE(run(), 0);
  g_refuse_at = -1;
  std::vector<Pos> first(g_positions.begin(), g_positions.end() - 1);
  g_positions.clear();
  g_seen.clear();
  ASSERT_EQ(run(), 0);
  first.insert(first.end(), g_positions.begin(), g_positions.end());
  EXPECT_EQ(first, want);
}

// Each change refused in turn: the fast path delivers most of them, the
// general path the first change behind each check-ahead window, the big
// records and the first change of a file.  Whichever path refuses, the
// position, the status file and the next run agree that the change was not
// taken.
TEST_F(FwutilLoop, RefusalOnEitherPathKeepsThePositionBeforeTheChange) {
  ASSERT_EQ(fwlog(mixed_log()), 0);
  std::vector<Rec> recs = records();
  std::vector<size_t> change_at;  // index in recs of change i
  for (size_t i = 0; i < recs.size(); i++)
    if (is_change(recs[i])) change_at.push_back(i);
  ASSERT_EQ(change_at.size(), static_cast<size_t>(kMixed));
  for (int refuse = 0; refuse < kMixed; refuse++) {
    SCOPED_TRACE("refusing change " + std::to_string(refuse));
    fs::remove(stat_);
    g_seen.clear();
    g_refuse_at = refuse;
    ASSERT_NE(run(), 0);
    ASSERT_EQ(recnums(), range(0, refuse + 1));
    // The record before the refused change, in the same file.
    const Rec &before = recs[change_at[static_cast<size_t>(refuse)] - 1];
    ASSERT_EQ(position(), "1-" + std::to_string(before.seq) + "." + std::to_string(before.tag));
    std::string st = status();
    ASSERT_EQ(status_field(st, "sequence"), before.seq) << st;
    ASSERT_EQ(status_field(st, "tag"), before.tag) << st;
    g_seen.clear();
    g_refuse_at = -1;
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(recnums(), range(refuse, kMixed));
  }
}

// Without the stop extension a driver can end a run only by refusing a
// change: that ends a following loop too, before the refused change.
TEST_F(FwutilLoop, RefusalEndsAFollowingLoopBeforeTheChange) {
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1) + insert(2) + insert(3)), 0);
  g_refuse_at = 1;
  EXPECT_EQ(follow(5), 1);
  EXPECT_EQ(recnums(), (std::vector<long>{1, 2}));
  EXPECT_EQ(status_field(status(), "tag"), 2);
  g_seen.clear();
  g_refuse_at = -1;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(recnums(), (std::vector<long>{2, 3}));
}

// The callback asks for a stop during change k (as a signal handler would):
// the change is finished and taken, nothing after it is delivered, and the
// next run starts right behind it.
TEST_F(FwutilLoop, StopDuringACallbackTakesThatChangeAndNoMore) {
  ASSERT_EQ(fwlog(mixed_log()), 0);
  for (int k : {0, 1, 24, 25, 26, 60, 61, 100, 101, kMixed - 1}) {
    SCOPED_TRACE("stop during change " + std::to_string(k));
    fs::remove(stat_);
    g_seen.clear();
    g_stop_at = k;
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(recnums(), range(0, k + 1));
    g_stop_at = -1;
    g_seen.clear();
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(recnums(), range(k + 1, kMixed));
  }
}

TEST_F(FwutilLoop, StopRequestedBeforeTheLoopEndsItAtOnceAndIsThenCleared) {
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1) + insert(2)), 0);
  stop_fn()();
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(g_seen.empty());
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(recnums(), (std::vector<long>{1, 2}));
}

// A follower waiting for the log to grow ends within well under a second
// of a stop, wherever it waits, with the position of the last change saved.
struct IdleCase {
  const char *name;
  const char *lines;         // the log before the follower starts ("" : no log file yet)
  long delivered;            // changes seen before the stop
  bool drop_newest = false;  // the newest file removed: the follower waits for it
};

void PrintTo(const IdleCase &c, std::ostream *os) {
  *os << c.name;
}

class FwutilIdleStop : public FwutilLoop, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(FwutilIdleStop, EndsPromptlyWithThePositionSaved) {
  const IdleCase &c = GetParam();
  if (*c.lines) {
    ASSERT_EQ(fwlog(std::string(kSchema) + c.lines), 0);
    if (c.drop_newest) fs::remove(file(2));
  } else {
    fs::create_directory(log_);
  }
  Fwu_synconly(0);
  std::atomic<int64_t> asked{0};
  std::thread stopper([&] {
    for (int i = 0; i < 400 && g_seen_count() < static_cast<size_t>(c.delivered); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the follower waits
    asked = testsupport::now_ms();
    stop_fn()();
  });
  int rc = run();
  int64_t ended = testsupport::now_ms();
  stopper.join();
  Fwu_synconly(1);
  EXPECT_EQ(rc, 0);
  EXPECT_LT(ended - asked.load(), 300);
  EXPECT_EQ(static_cast<long>(g_seen.size()), c.delivered);
  if (c.delivered > 0) {
    std::string st = status();
    EXPECT_EQ(status_field(st, "tag"), Fwu_CurrentTagSequence()) << st;
    g_seen.clear();
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(g_seen.empty());  // nothing twice
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, FwutilIdleStop,
    ::testing::Values(
        IdleCase{
            "AtTheEndOfTheNewestFile",
            R"({"op": "insert", "db": "SALES", "set": "ORDERS", "recnum": 1, "after": {"ORDNO": 1}})"
            "\n",
            1},
        IdleCase{
            "ForTheNextFileAfterARotation",
            R"({"op": "insert", "db": "SALES", "set": "ORDERS", "recnum": 1, "after": {"ORDNO": 1}})"
            "\n"
            R"({"rotate": true})"
            "\n",
            1, true},
        IdleCase{"ForTheFirstLogFile", "", 0}),
    [](const ::testing::TestParamInfo<IdleCase> &i) { return std::string(i.param.name); });

// A signal handler that asks for the stop while changes flow: the run ends
// at once with status 0, and with the next run every change is delivered
// exactly once.
void on_usr1(int) {
  stop_fn()();
}

TEST_F(FwutilLoop, StopFromASignalHandlerWhileChangesFlowLosesAndRepeatsNothing) {
  std::string lines = kSchema;
  for (int i = 0; i < 3000; i++) lines += insert(i);
  ASSERT_EQ(fwlog(lines), 0);
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  // A slow consumer, so the signal comes while changes flow.
  static std::atomic<bool> slow{true};
  auto cb = [](void *ctx, const char *db, const char *set, long t, int op, long recnum, int reclen,
               const char *before, const char *after) {
    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return record_cb(ctx, db, set, t, op, recnum, reclen, before, after);
  };
  Fwu_synconly(0);
  const pid_t self = getpid();
  std::atomic<int64_t> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < 400 && g_seen_count() < 100; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sent = testsupport::now_ms();
    kill(self, SIGUSR1);
  });
  int rc = Fwu_process(cb, cfg_.c_str(), stat_.c_str(), nullptr);
  int64_t ended = testsupport::now_ms();
  sender.join();
  Fwu_synconly(1);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_LT(ended - sent.load(), 300);
  size_t first = g_seen.size();
  EXPECT_GE(first, 100u);
  EXPECT_LT(first, 3000u);
  slow = false;
  ASSERT_EQ(Fwu_process(cb, cfg_.c_str(), stat_.c_str(), nullptr), 0);
  EXPECT_EQ(recnums(), range(0, 3000));
}

// While changes flow fast the status file follows within kSaveEvery
// (10,000) records, never past the change in hand; a slow run saves within
// its first tenth of a second.
TEST_F(FwutilLoop, StatusFollowsWithinTenThousandChangesAndNeverPassesTheCurrentOne) {
  std::string lines = kSchema;
  for (int i = 0; i < 25000; i++) lines += insert(i);
  ASSERT_EQ(fwlog(lines), 0);
  static std::string path;
  static long lowest_seen_at_12500;
  static bool passed;
  path = stat_;
  lowest_seen_at_12500 = -1;
  passed = false;
  auto cb = [](void *, const char *, const char *, long, int, long recnum, int, const char *,
               const char *) {
    const long tag = Fwu_CurrentTagSequence();  // change n has tag n + 2
    if (recnum % 500 == 0 && status_field(slurp(path), "tag") >= tag) passed = true;
    if (recnum == 12500) {
      // A save was handed over at the latest 10,000 records ago; allow the
      // disk half a second (the loop is held here meanwhile, so no later
      // save can stand in for it).
      for (int i = 0; i < 100; i++) {
        lowest_seen_at_12500 = status_field(slurp(path), "tag");
        if (lowest_seen_at_12500 >= tag - 10000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return 0;
  };
  ASSERT_EQ(Fwu_process(cb, cfg_.c_str(), stat_.c_str(), nullptr), 0);
  EXPECT_FALSE(passed) << "the status file held a change not yet accepted";
  EXPECT_GE(lowest_seen_at_12500, 12502 - 10000);
  EXPECT_EQ(status_field(status(), "tag"), 25001);
}

TEST_F(FwutilLoop, ASlowRunSavesItsPositionWithinATenthOfASecond) {
  std::string lines = kSchema;
  for (int i = 0; i < 200; i++) lines += insert(i);
  ASSERT_EQ(fwlog(lines), 0);
  static std::string path;
  static int64_t began, saved_after;
  path = stat_;
  began = testsupport::now_ms();
  saved_after = -1;
  auto cb = [](void *, const char *, const char *, long, int, long, int, const char *,
               const char *) {
    // 2 ms a change; the first save must come long before the second
    // periodic one.
    if (saved_after < 0 && status_field(slurp(path), "tag") >= 2)
      saved_after = testsupport::now_ms() - began;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return testsupport::now_ms() - began > 400 ? -1 : 0;  // a crash, as far as saves go
  };
  EXPECT_NE(Fwu_process(cb, cfg_.c_str(), stat_.c_str(), nullptr), 0);
  EXPECT_GE(saved_after, 0) << "no save within the run's first 400 ms";
  EXPECT_LE(saved_after, 150);
}

// A log damaged between its files: only the newest file may end in an
// unfinished record, and no file may be missing.  Three files of ten
// changes each (changes 0-9, 10-19, 20-29).
struct Damage {
  const char *name;
  // Damages the log in `dir`, whose records were `recs`.
  void (*damage)(const std::string &dir, const std::vector<Rec> &recs);
  long delivered;       // changes delivered before the damage
  const char *message;  // %1, %2, %3: the log files; %O: the offset of change 5
};

void PrintTo(const Damage &d, std::ostream *os) {
  *os << d.name;
}

class FwutilDamagedLog : public FwutilLoop,
                         public ::testing::WithParamInterface<std::tuple<Damage, bool>> {};

std::string log_file(const std::string &dir, uint32_t seq) {
  return fwl::log_file_name(dir, seq);
}

long offset_of_change(const std::vector<Rec> &recs, long recnum) {
  for (const Rec &r : recs)
    if (r.recnum == recnum) return r.offset;
  return -1;
}

TEST_P(FwutilDamagedLog, IsAnErrorNamingTheFileAndDeliversNothingPastIt) {
  const Damage &d = std::get<0>(GetParam());
  const bool following = std::get<1>(GetParam());
  std::string lines = kSchema;
  for (int i = 0; i < 30; i++) {
    if (i == 10 || i == 20) lines += "{\"rotate\": true}\n";
    lines += insert(i);
  }
  ASSERT_EQ(fwlog(lines), 0);
  std::vector<Rec> recs = records();
  d.damage(log_, recs);
  std::string want = d.message;
  auto put = [&](const std::string &key, const std::string &v) {
    for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), v);
  };
  put("%1", file(1));
  put("%2", file(2));
  put("%3", file(3));
  put("%4", file(4));
  put("%O", std::to_string(offset_of_change(recs, 5)));
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "first run" : "run again");
    g_seen.clear();
    std::string err;
    int rc = following ? follow(5, &err) : run(&err);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(err, "fwutil: " + want + "\n");
    EXPECT_EQ(recnums(), round == 0 ? range(0, d.delivered) : std::vector<long>{});
  }
  if (d.delivered > 0) {
    // The position kept is that of the last change delivered.
    const Rec *last = nullptr;
    for (const Rec &r : recs)
      if (r.recnum == d.delivered - 1) last = &r;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(status_field(status(), "sequence"), last->seq);
    EXPECT_EQ(status_field(status(), "tag"), last->tag);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FwutilDamagedLog,
    ::testing::Combine(
        ::testing::Values(
            Damage{"MiddleFileMissing",
                   [](const std::string &dir, const std::vector<Rec> &) {
                     fs::remove(log_file(dir, 2));
                   },
                   10, "corrupt log: log file %2 is missing, but log file %3 exists"},
            Damage{"GapInTheNumbering",
                   [](const std::string &dir,
                      const std::vector<Rec> &) { fs::rename(log_file(dir, 3), log_file(dir, 4)); },
                   20, "corrupt log: log file %3 is missing, but log file %4 exists"},
            Damage{"MiddleFileEmpty",
                   [](const std::string &dir,
                      const std::vector<Rec> &) { fs::resize_file(log_file(dir, 2), 0); },
                   10, "corrupt log file %2 at offset 0: empty, but log file %3 exists"},
            Damage{"FirstFileEmpty",
                   [](const std::string &dir,
                      const std::vector<Rec> &) { fs::resize_file(log_file(dir, 1), 0); },
                   0, "corrupt log file %1 at offset 0: empty, but log file %2 exists"},
            Damage{"MiddleFileHeaderCutShort",
                   [](const std::string &dir, const std::vector<Rec> &) {
                     fs::resize_file(log_file(dir, 2), 9);
                   },
                   10,
                   "corrupt log file %2 at offset 0: cut short inside a record, but log file %3 "
                   "exists"},
            Damage{"FirstFileCutInsideARecord",
                   [](const std::string &dir, const std::vector<Rec> &recs) {
                     fs::resize_file(log_file(dir, 1),
                                     static_cast<uintmax_t>(offset_of_change(recs, 5) + 7));
                   },
                   5,
                   "corrupt log file %1 at offset %O: cut short inside a record, but log file %2 "
                   "exists"},
            Damage{"FirstFileCutAtARecord",
                   [](const std::string &dir, const std::vector<Rec> &recs) {
                     fs::resize_file(log_file(dir, 1),
                                     static_cast<uintmax_t>(offset_of_change(recs, 5)));
                   },
                   5,
                   "corrupt log file %1 at offset %O: ends without a rotate record, but log file "
                   "%2 exists"}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Damage, bool>> &i) {
      return std::string(std::get<0>(i.param).name) +
             (std::get<1>(i.param) ? "_Following" : "_Synconly");
    });

// The newest file may end anywhere: a half-written record there is not yet
// written, in follow mode too, and the follower reads on when it is whole.
TEST_F(FwutilLoop, APartialRecordAtTheEndOfTheNewestFileIsWaitedFor) {
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1) + "{\"rotate\": true}\n" + insert(2)), 0);
  fwl::ChangeBody c;
  c.op = 3;
  c.db = "SALES";
  c.set = "ORDERS";
  c.recnum = 3;
  c.after = std::string(12, 'z');
  std::vector<char> frame;
  std::vector<Rec> recs = records();
  fwl::append_frame(&frame, fwl::kChange, static_cast<uint32_t>(recs.back().tag + 1),
                    fwl::encode_change(c));
  const size_t half = frame.size() / 2;
  spit(file(2), slurp(file(2)) + std::string(frame.data(), half));
  std::thread writer([&] {
    for (int i = 0; i < 400 && g_seen_count() < 2; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::string rest(frame.data() + half, frame.size() - half);
    FILE *f = std::fopen(file(2).c_str(), "ab");
    std::fwrite(rest.data(), 1, rest.size(), f);
    std::fclose(f);
    fwlog("{\"end\": true}\n");
  });
  std::string err;
  int rc = follow(5, &err);
  writer.join();
  EXPECT_EQ(rc, 0) << err;
  EXPECT_EQ(recnums(), (std::vector<long>{1, 2, 3}));
}

// The save counter a driver finds at run time: every run ends with a save of
// the position it reached, so each run with a change adds one at least, and
// a run over nothing new adds none past what it had.
TEST_F(FwutilLoop, StatusSaveCounterGrowsWithEachSave) {
  using SavesFn = unsigned long (*)(void);
  auto saves = reinterpret_cast<SavesFn>(dlsym(RTLD_DEFAULT, "Fwu_StatusSaves"));
  ASSERT_NE(saves, nullptr);
  ASSERT_EQ(fwlog(kSchema + insert(1) + insert(2)), 0);
  const unsigned long before = saves();
  ASSERT_EQ(run(), 0);
  const unsigned long after_first = saves();
  EXPECT_GE(after_first, before + 1);
  ASSERT_EQ(fwlog(insert(3)), 0);
  ASSERT_EQ(run(), 0);
  EXPECT_GE(saves(), after_first + 1);
  EXPECT_EQ(recnums(), range(1, 4));
}

// A follower of a trickle of changes, each caught up with on its own, syncs
// the status file about once a second rather than once a change, and still
// saves the last one while the log stays idle.
TEST_F(FwutilLoop, AFollowerOfATrickleSavesAboutOnceASecondAndTheLastChangeWhenIdle) {
  using SavesFn = unsigned long (*)(void);
  auto saves = reinterpret_cast<SavesFn>(dlsym(RTLD_DEFAULT, "Fwu_StatusSaves"));
  ASSERT_NE(saves, nullptr);
  ASSERT_EQ(fwlog(kSchema + insert(0)), 0);
  constexpr int kChanges = 30;
  const unsigned long before = saves();
  const int64_t began = testsupport::now_ms();
  int64_t trickled_ms = 0;
  std::string idle_status;
  std::thread writer([&] {
    auto wait_for = [](size_t n) {
      for (int i = 0; i < 4000 && g_seen_count() < n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (int i = 1; i <= kChanges; i++) {
      wait_for(static_cast<size_t>(i));
      fwlog(insert(i));
    }
    wait_for(kChanges + 1);
    trickled_ms = testsupport::now_ms() - began;
    // Change n has tag n + 2: the last one is saved without a new change.
    for (int i = 0; i < 1000; i++) {
      idle_status = slurp(stat_);
      if (status_field(idle_status, "tag") == kChanges + 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fwlog("{\"end\": true}\n");
  });
  std::string err;
  int rc = follow(30, &err);
  writer.join();
  EXPECT_EQ(rc, 0) << err;
  EXPECT_EQ(recnums(), range(0, kChanges + 1));
  EXPECT_EQ(status_field(idle_status, "tag"), kChanges + 2) << idle_status;
  // One save at the latest a second while the changes trickled, the one
  // while idle and the last one at the end; a save per change would be 30.
  const unsigned long made = saves() - before;
  EXPECT_LE(made, static_cast<unsigned long>(trickled_ms / 1000 + 4))
      << kChanges << " changes over " << trickled_ms << " ms";
}

// The library exports the operations of fwutil.h and its extensions (stop,
// check, status-save count, start point, session serial), nothing else.
TEST(FwutilLibrary, ExportsExactlyItsOperations) {
  testsupport::TempDir tmp("/tmp/fwutil_symbols.");
  ASSERT_TRUE(tmp.ok());
  testsupport::Result r =
      testsupport::run({"/usr/bin/nm", "-D", "--defined-only", FWUTIL_LIB}, tmp.path(),
                       {"/dev/null", tmp.file("out"), tmp.file("err")}, 30);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const std::string &line : testsupport::lines_of(r.out)) {
    std::istringstream l(line);
    std::string addr, type, name;
    l >> addr >> type >> name;
    if (type == "T" || type == "D" || type == "B" || type == "W" || type == "V")
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Fwu_CurrentLogGeneration", "Fwu_CurrentLogSequence",
                       "Fwu_CurrentTagSequence", "Fwu_SessionSerial", "Fwu_StartPoint",
                       "Fwu_StatusSaves", "Fwu_check", "Fwu_get_item", "Fwu_get_session_data",
                       "Fwu_get_session_elements", "Fwu_get_session_entry", "Fwu_process",
                       "Fwu_status", "Fwu_stop", "Fwu_synconly", "Fwu_verbose", "Fwu_version"}));
}

// Fwu_check finds what Fwu_process would stop on, with the same line, and
// reads nothing else: no status file appears.
TEST_F(Fwutil, CheckReportsWhatARunWouldStopOn) {
  using CheckFn = int (*)(const char *, const char *, const char *);
  auto check = reinterpret_cast<CheckFn>(dlsym(RTLD_DEFAULT, "Fwu_check"));
  ASSERT_NE(check, nullptr);
  auto run_check = [&](const char *cfg, const char *start, std::string *err) {
    StderrCapture cap(dir_ + "/check.txt");
    int n = check(cfg, stat_.c_str(), start);
    *err = cap.finish();
    return n;
  };
  std::string err;
  EXPECT_EQ(run_check(cfg_.c_str(), nullptr, &err), 1);  // no log directory yet
  EXPECT_EQ(err, "fwutil: cannot read log directory " + log_ + ": No such file or directory\n");

  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1)), 0);
  EXPECT_EQ(run_check(cfg_.c_str(), "1", &err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_FALSE(std::filesystem::exists(stat_));

  const std::string bad_cfg = dir_ + "/bad.cfg";
  spit(bad_cfg, "logsize = 3\n");
  spit(stat_, "not a status file\n");
  // The configuration, the status file, the -start value and the default
  // log directory (the bad configuration names none): every one is said.
  EXPECT_EQ(run_check(bad_cfg.c_str(), "x", &err), 4) << err;
  EXPECT_NE(err.find("unknown key \"logsize\""), std::string::npos) << err;
  EXPECT_NE(err.find("status file " + stat_ + " line 1"), std::string::npos) << err;
  std::filesystem::remove(stat_);
  EXPECT_EQ(run_check(cfg_.c_str(), "x", &err), 1);
  EXPECT_EQ(err, "fwutil: -start x: not a log file number\n");
}

}  // namespace
