/*
 * kill_loop_test.cpp - what a capture that keeps crashing delivers: the real
 * quillon, started again and again with -synconly over a large backlog that
 * the real fwlog wrote, each run killed with SIGKILL at a random moment
 * between 50 and 500 ms after its first record reached the capture files
 * (so every kill comes while changes flow, however slowly the machine starts
 * the program), as a service manager restarting a crashing daemon would.
 *
 * The run captures every change into three message files (which also keeps
 * each run's pace, and so the backlog the real fwlog must write, moderate).
 * After every run a consumer reads the new records of each capture file
 * through the library (so the files stay small), and the test checks that
 * the run's records in each are one unbroken stretch of the log that begins
 * exactly behind the position the status file held when the run started
 * (replays are only suffixes of what was captured before), that the
 * position never moves back nor past what was captured, and that it moves
 * on: a position that stays where it was in kStuckRuns killed runs in a row,
 * each of which went on delivering for more than kProgressAfterMs, fails the
 * test.  At the end every change has been captured at least once, in log
 * order.  Log files the position has left are removed as the backlog grows.
 * The duplicates per kill are printed.
 *
 * Bounded: a fixed number of kills, a deadline after which no more runs are
 * killed, and a time limit on every wait; every program runs as a child that
 * is killed when the test leaves early.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fwutil/fwl_format.h"
#include "tests/support/test_support.h"

#ifndef QUILLON_BIN
#error "QUILLON_BIN must name the quillon program"
#endif
#ifndef FWLOG_BIN
#error "FWLOG_BIN must name the fwlog program"
#endif

namespace fs = std::filesystem;

namespace {

using testsupport::slurp;

#ifdef QUILLON_SANITIZED
// Everything runs many times slower (fwlog too): fewer, longer-lived runs
// over a smaller backlog.
constexpr int kKills = 6;
constexpr long kFirstChunk = 20000;
constexpr int64_t kProgressAfterMs = 250;
constexpr int64_t kDeadlineMs = 60000;
#else
constexpr int kKills = 12;
constexpr long kFirstChunk = 200000;
constexpr int64_t kProgressAfterMs = 100;
constexpr int64_t kDeadlineMs = 70000;
#endif
// Killed runs in a row, each delivering for longer than kProgressAfterMs,
// in which the position may stay put before the test fails: the status file
// follows within a tenth of a second, and a busy machine may delay a save
// that the kill then cuts off.
constexpr int kStuckRuns = 3;
// Time limit for a run's first record (its start on a busy machine).
constexpr int kFirstRecordMs = 30000;
constexpr long kPerFile = 25000;  // changes per log file
constexpr int kCaptureFiles = 3;  // message files, each taking every change
constexpr int kHeader = 77;       // capture header with -recnum: record number at 62+15

// Change i of the log: an insert with record number i.  Before change i a
// log file that holds kPerFile changes is rotated.
std::string chunk(long from, long to) {
  std::string s;
  if (from == 0)
    s +=
        R"({"schema": {"db": "SHOP", "set": "ORDERS", "items": [{"name": "ORDNO", "type": "I", "size": 4}]}})"
        "\n";
  char line[160];
  for (long i = from; i < to; i++) {
    if (i > 0 && i % kPerFile == 0) s += "{\"rotate\": true}\n";
    std::snprintf(line, sizeof line,
                  R"({"op": "insert", "db": "SHOP", "set": "ORDERS", "time": 1709622489, )"
                  R"("recnum": %ld, "after": {"ORDNO": %ld}})"
                  "\n",
                  i, i % 1000000);
    s += line;
  }
  return s;
}

// The first change not yet taken at a status file position.  Every log
// file holds its header (tag 0), the schema (tag 1) and then its changes.
long next_change(const std::string &status) {
  auto field = [&](const char *key) {
    size_t at = status.find(std::string("\n") + key + " ");
    return at == std::string::npos ? -1L : std::stol(status.substr(at + std::strlen(key) + 2));
  };
  if (status.empty()) return 0;
  long seq = field("sequence"), tag = field("tag");
  EXPECT_GE(seq, 1) << status;
  EXPECT_GE(tag, 0) << status;
  long first = (seq - 1) * kPerFile;
  return tag >= 2 ? first + tag - 1 : first;
}

long sequence_of(const std::string &status) {
  size_t at = status.find("\nsequence ");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 10));
}

TEST(KillLoop, EveryChangeAtLeastOnceInOrderAndThePositionMovesOn) {
  testsupport::TempDir tmp("/tmp/kill_loop.");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp.path();
  testsupport::prepare_run_dir(dir);
  const std::string logdir = tmp.file("fwlog"), status = tmp.file("fw.status");
  std::vector<std::string> argv{QUILLON_BIN, "-cfg", tmp.file("eloq.cfg"),
                                "-stat",     status, "-synconly"};
  std::vector<std::string> caps;
  for (int f = 0; f < kCaptureFiles; f++) {
    caps.push_back(tmp.file("cap" + std::to_string(f) + ".msg"));
    argv.insert(argv.end(), {"-recnum", caps.back()});
  }

  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(50, 500);
  RecordProperty("seed", std::to_string(seed));
  std::printf("kill loop: seed %u\n", seed);

  long written = 0;  // changes in the log
  auto append = [&](long n) {
    testsupport::Result r = testsupport::fwlog_append(
        FWLOG_BIN, logdir, dir,
        {tmp.file("in.jsonl"), tmp.file("fwlog.out"), tmp.file("fwlog.err")},
        chunk(written, written + n), 240);
    ASSERT_EQ(r.status, 0) << r.err;
    written += n;
  };
  ASSERT_NO_FATAL_FAILURE(append(kFirstChunk));
  fs::remove(tmp.file("in.jsonl"));

  // Changes 0 .. captured[f]-1 are in capture file f.
  std::vector<long> captured(kCaptureFiles, 0);
  long duplicates = 0;          // records captured a second time (in the first file)
  long lead = kFirstChunk / 2;  // backlog a run may get through before its kill
  int kills = 0, runs = 0, stuck = 0;
  std::vector<long> dup_per_kill;
  const int64_t began = testsupport::now_ms();
  // Runs until kKills runs were killed while delivering, then once more to
  // the end of the log.
  for (bool last = false;;) {
    last = kills >= kKills || testsupport::now_ms() - began > kDeadlineMs;
    if (!last && written - captured[0] < lead) {
      ASSERT_NO_FATAL_FAILURE(append(lead));
    }
    // Log files the position has left are the database's to archive.
    const std::string before_text = slurp(status);
    const long from = next_change(before_text);
    for (long seq = sequence_of(before_text) - 1; seq >= 1; seq--) {
      std::error_code ec;
      if (!fs::remove(fwl::log_file_name(logdir, static_cast<uint32_t>(seq)), ec)) break;
    }

    const int wait = delay_ms(rng);
    const int64_t t0 = testsupport::now_ms();
    testsupport::Child q(argv, dir);
    ASSERT_GT(q.pid(), 0);
    q.close_stdin();
    int rc;
    int64_t delivering = 0;  // ms from the first record to the end of the run
    if (last) {
      ASSERT_TRUE(q.wait_exit(120000)) << "the last run did not end";
      rc = q.status();
    } else {
      // The kill comes `wait` ms after the first record of the run is in
      // the first capture file (the files were emptied after the last run),
      // or the run gets through the backlog before that.
      bool ended = false;
      const int64_t limit = t0 + kFirstRecordMs;
      while (!(ended = q.wait_exit(0)) && testsupport::count_on_disk(caps[0]) == 0) {
        ASSERT_LT(testsupport::now_ms(), limit)
            << "run " << runs + 1 << ": no record within " << kFirstRecordMs << " ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const int64_t first = testsupport::now_ms();
      if (!ended && !q.wait_exit(wait)) {
        kill(q.pid(), SIGKILL);
        ASSERT_TRUE(q.wait_exit(10000));
      }
      rc = q.status();
      delivering = testsupport::now_ms() - first;
    }
    const int64_t lasted = testsupport::now_ms() - t0;
    runs++;
    const bool killed = rc == 128 + SIGKILL;
    ASSERT_TRUE(rc == 0 || killed) << "run " << runs << " ended with " << rc << ": " << q.err();

    // The run's records, consumed as a reader would.
    const long after = next_change(slurp(status));
    SCOPED_TRACE("run " + std::to_string(runs) + " (" + std::to_string(lasted) + " ms, " +
                 std::to_string(delivering) + " ms delivering, from " + std::to_string(from) + ")");
    long taken = 0;        // records of this run in the first capture file
    long upto = LONG_MAX;  // the least that every capture file now holds
    for (int f = 0; f < kCaptureFiles; f++) {
      std::vector<long> seg;
      if (fs::exists(caps[f])) {
        for (const std::string &m : testsupport::consume(caps[f])) {
          ASSERT_GE(m.size(), static_cast<size_t>(kHeader)) << caps[f];
          seg.push_back(std::stol(m.substr(62, 15)));
        }
      }
      if (seg.empty()) {
        upto = std::min(upto, from);
        continue;
      }
      // One unbroken stretch, starting right behind the saved position.
      ASSERT_EQ(seg.front(), from) << caps[f];
      for (size_t i = 1; i < seg.size(); i++)
        ASSERT_EQ(seg[i], seg[i - 1] + 1) << caps[f] << " record " << i;
      if (f == 0) {
        long dup = std::max(0L, std::min(captured[0], seg.back() + 1) - seg.front());
        duplicates += dup;
        if (killed) dup_per_kill.push_back(dup);
        taken = static_cast<long>(seg.size());
      }
      captured[f] = std::max(captured[f], seg.back() + 1);
      upto = std::min(upto, seg.back() + 1);
    }
    // Never back, never past what was captured; forward in a run that lasted.
    ASSERT_GE(after, from);
    ASSERT_LE(after, upto);
    if (killed) {
      kills++;
      if (after > from) {
        stuck = 0;
      } else if (delivering >= kProgressAfterMs) {
        ASSERT_LT(++stuck, kStuckRuns)
            << "the position did not move in " << stuck
            << " runs in a row, the last delivering for " << delivering << " ms";
      }
    }
    // The next run must not get through the backlog before its kill: keep
    // at least what this one delivered in 600 ms ahead of it.
    long rate = taken * 1000 / std::max<int64_t>(delivering > 0 ? delivering : lasted, 1);
    lead = std::max(lead, rate * 6 / 10);
    if (last) break;
  }
  for (int f = 0; f < kCaptureFiles; f++)
    EXPECT_EQ(captured[f], written) << "changes missing at the end in " << caps[f];
  EXPECT_GE(kills, kKills / 2);
  std::sort(dup_per_kill.begin(), dup_per_kill.end());
  long median = dup_per_kill.empty() ? 0 : dup_per_kill[dup_per_kill.size() / 2];
  long most = dup_per_kill.empty() ? 0 : dup_per_kill.back();
  std::printf(
      "kill loop: %d runs, %d killed, %ld changes, %ld duplicates: %.0f per kill on average, "
      "median %ld, most %ld; %lld ms\n",
      runs, kills, written, duplicates, kills ? static_cast<double>(duplicates) / kills : 0.0,
      median, most, static_cast<long long>(testsupport::now_ms() - began));
}

}  // namespace
