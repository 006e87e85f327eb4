// files_e2e_test.cpp - capture runs as a user makes them: fwlog writes a
// forward log, quillon captures it into message and text files, and the
// records are read back through the message-file library as a consumer would.
//
// Every test works in its own temporary directory; every program runs as a
// real process with a time limit and is killed when it overstays.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/capture_run.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using testsupport::consume;
using testsupport::count_on_disk;
using testsupport::hex;
using testsupport::kDataStart;
using testsupport::kFrame;
using testsupport::Redirect;
using testsupport::Result;
using testsupport::slurp;
using testsupport::wait_exit;

constexpr int kHdr = 62;    // header without options
constexpr int kImage = 16;  // image length of every change here

// One change of the log and the image bytes its capture record must carry.
struct Change {
  const char *op;  // insert, update, delete
  std::string db, set;
  int id;
  std::string before, after;

  std::string body() const {
    if (std::strcmp(op, "insert") == 0) return after;
    if (std::strcmp(op, "delete") == 0) return before;
    return before + after;
  }
  std::string opcode() const {
    return std::strcmp(op, "insert") == 0 ? "IP" : std::strcmp(op, "delete") == 0 ? "ID" : "IU";
  }
  std::string json() const {
    std::string j = "{\"op\": \"" + std::string(op) + "\", \"db\": \"" + db + "\", \"set\": \"" +
                    set + "\", \"time\": 1709622489, \"recnum\": " + std::to_string(id);
    if (std::strcmp(op, "insert") != 0) j += ", \"before_hex\": \"" + hex(before) + "\"";
    if (std::strcmp(op, "delete") != 0) j += ", \"after_hex\": \"" + hex(after) + "\"";
    return j + "}\n";
  }
};

Change make_change(int id, const char *op = "insert", const char *db = "SALES",
                   const char *set = "ORDERS") {
  char b[kImage + 1], a[kImage + 1];
  std::snprintf(b, sizeof b, "B%015d", id);
  std::snprintf(a, sizeof a, "A%015d", id);
  // A few raw bytes too: the body is copied as it comes.
  std::string after(a, kImage);
  after[1] = '\0';
  after[2] = '\xff';
  after[3] = '\n';
  return Change{op, db, set, id, std::string(b, kImage), after};
}

std::string schema(const char *db, const char *set) {
  return std::string("{\"schema\": {\"db\": \"") + db + "\", \"set\": \"" + set +
         "\", \"items\": [{\"name\": \"BODY\", \"type\": \"X\", \"size\": " +
         std::to_string(kImage) + ", \"count\": 1}]}}\n";
}

class FilesRun : public testsupport::CaptureRun {
 protected:
  FilesRun() : CaptureRun("/tmp/capture_e2e.") {}

  // Checks that msgs are the capture records of changes, in order.
  static void expect_records(const std::vector<std::string> &msgs,
                             const std::vector<Change> &changes, const std::string &what) {
    ASSERT_EQ(msgs.size(), changes.size()) << what;
    for (size_t i = 0; i < msgs.size(); i++) {
      const Change &c = changes[i];
      const std::string &m = msgs[i];
      ASSERT_EQ(m.size(), kHdr + c.body().size()) << what << " record " << i;
      char seq[24];
      std::snprintf(seq, sizeof seq, "%06zu", i);
      EXPECT_EQ(m.substr(0, 6), seq) << what;
      EXPECT_EQ(m.substr(6, 24), c.db + std::string(24 - c.db.size(), ' ')) << what;
      EXPECT_EQ(m.substr(30, 16), c.set + std::string(16 - c.set.size(), ' ')) << what;
      EXPECT_EQ(m.substr(60, 2), c.opcode()) << what;
      EXPECT_EQ(m.substr(kHdr), c.body()) << what << " record " << i;
    }
  }
};

TEST_F(FilesRun, CopiesEverySelectedChangeIntoEveryCaptureFile) {
  std::vector<Change> changes;
  const char *ops[] = {"insert", "update", "delete"};
  const char *sets[][2] = {
      {"SALES", "ORDERS"}, {"SALES", "CUSTOMERS"}, {"HR", "EMP"}, {"HR", "CUSTX"}};
  for (int i = 0; i < 24; i++)
    changes.push_back(make_change(i + 1, ops[i % 3], sets[i % 4][0], sets[(i / 2) % 4][1]));
  std::string log;
  for (const char *db : {"SALES", "HR"})
    for (const auto &s : sets) log += schema(db, s[1]);
  for (const auto &c : changes) log += c.json();
  fwlog(log);

  Result r = quillon({"-synconly", "all.msg", "-dset", "sales:orders", "-dset", "HR:@", "ord.msg",
                      "-dset", "@:CUST@", "cust.msg", "-ascii", "all.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  auto pick = [&](auto pred) {
    std::vector<Change> out;
    for (const auto &c : changes)
      if (pred(c)) out.push_back(c);
    return out;
  };
  auto all = changes;
  auto ord =
      pick([](const Change &c) { return (c.db == "SALES" && c.set == "ORDERS") || c.db == "HR"; });
  auto cust = pick([](const Change &c) { return c.set.rfind("CUST", 0) == 0; });
  ASSERT_FALSE(ord.empty());
  ASSERT_FALSE(cust.empty());
  ASSERT_LT(ord.size(), all.size());

  expect_records(consume(path("all.msg")), all, "all.msg");
  expect_records(consume(path("ord.msg")), ord, "ord.msg");
  expect_records(consume(path("cust.msg")), cust, "cust.msg");

  // The text file: one line per change, each with its own header.
  std::string text = slurp(path("all.txt"));
  std::vector<std::string> lines = testsupport::lines_of(text);
  ASSERT_EQ(lines.size(), all.size()) << text;
  for (size_t i = 0; i < lines.size(); i++) {
    char seq[24];
    std::snprintf(seq, sizeof seq, "%06zu", i);
    EXPECT_EQ(lines[i].substr(0, 6), seq);
    EXPECT_EQ(lines[i].substr(60, 2), all[i].opcode());
  }

  EXPECT_NE(r.out.find("24 Eloquence forward log file records processed.\n"), std::string::npos)
      << r.out;
  for (const auto &[n, name] :
       std::vector<std::pair<size_t, std::string>>{{all.size(), "all.msg"},
                                                   {ord.size(), "ord.msg"},
                                                   {cust.size(), "cust.msg"},
                                                   {all.size(), "all.txt"}})
    EXPECT_NE(r.out.find(std::to_string(n) + " records written to capture file " + name + "\n"),
              std::string::npos)
        << r.out;
}

TEST_F(FilesRun, RollsOverToNextNamesWithoutLosingRecords) {
  std::vector<Change> changes;
  std::string log = schema("SALES", "ORDERS");
  for (int i = 0; i < 10; i++) {
    changes.push_back(make_change(i + 1));
    log += changes.back().json();
  }
  fwlog(log);
  // Three records fit exactly; the fourth crosses the limit and is the last
  // one in its file.
  const int limit = kDataStart + 3 * (kHdr + kImage + kFrame);
  Result r =
      quillon({"-synconly", "-rollover", "cap.msg"}, {{"QUILLON_MAXCAP", std::to_string(limit)}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::vector<std::string> got;
  size_t sizes[3];
  const char *names[] = {"cap.msg", "cap1.msg", "cap2.msg"};
  for (int f = 0; f < 3; f++) {
    auto m = consume(path(names[f]));
    sizes[f] = m.size();
    got.insert(got.end(), m.begin(), m.end());
  }
  EXPECT_EQ(sizes[0], 4u);
  EXPECT_EQ(sizes[1], 4u);
  EXPECT_EQ(sizes[2], 2u);
  EXPECT_FALSE(fs::exists(path("cap3.msg")));
  expect_records(got, changes, "rolled files");
  EXPECT_NE(r.err.find("Rolled over to capture file cap1.msg\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Rolled over to capture file cap2.msg\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("10 records written to capture file cap2.msg\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("records written to capture file cap.msg"), std::string::npos) << r.out;
}

TEST_F(FilesRun, KilledFollowRunLosesNothingAfterRestart) {
  // A first batch, a large one during which the follower is killed, and one
  // more appended while no capture runs.
  const int sizes[] = {60, 20000, 60};
  std::vector<std::string> batches;
  int total = 0;
  for (int n : sizes) {
    std::string lines = total == 0 ? schema("SALES", "ORDERS") : "";
    for (int i = 0; i < n; i++) lines += make_change(++total).json();
    batches.push_back(lines);
  }
  auto wait_for_records = [&](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count_on_disk(path("cap.msg")) < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return count_on_disk(path("cap.msg"));
  };

  fwlog(batches[0]);
  testsupport::ProcessGuard q(testsupport::spawn(quillon_args({"cap.msg"}), dir_,
                                                 {path("empty"), path("q1.out"), path("q1.err")}));
  ASSERT_GE(wait_for_records(sizes[0]), static_cast<size_t>(sizes[0])) << slurp(path("q1.err"));
  testsupport::ProcessGuard w(start_fwlog(batches[1]));
  size_t before_kill = wait_for_records(sizes[0] + 100);
  ASSERT_EQ(kill(q.pid(), SIGKILL), 0);
  EXPECT_EQ(q.wait(30), 128 + SIGKILL);
  ASSERT_EQ(w.wait(60), 0) << slurp(path("fwlog.err"));
  ASSERT_GE(before_kill, static_cast<size_t>(sizes[0] + 100));
  fwlog(batches[2]);

  Result r = quillon({"-synconly", "cap.msg"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::vector<int> ids;
  for (const auto &m : consume(path("cap.msg"))) {
    ASSERT_EQ(m.size(), static_cast<size_t>(kHdr + kImage));
    ids.push_back(std::atoi(m.substr(kHdr + 4).c_str()));
  }
  ASSERT_FALSE(ids.empty());
  // In log order: the ids run up by one, except once where the restarted run
  // takes up again at or before where the killed one stopped.
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), total);
  int restarts = 0;
  std::vector<int> seen(total + 1, 0);
  for (size_t i = 0; i < ids.size(); i++) {
    ASSERT_TRUE(ids[i] >= 1 && ids[i] <= total) << ids[i];
    seen[ids[i]]++;
    if (i == 0 || ids[i] == ids[i - 1] + 1) continue;
    restarts++;
    EXPECT_LE(ids[i], ids[i - 1]) << "a gap after change " << ids[i - 1];
  }
  EXPECT_LE(restarts, 1);
  for (int id = 1; id <= total; id++) EXPECT_GE(seen[id], 1) << "change " << id << " is missing";
}

}  // namespace

namespace {

// With --fsync every record reaches stable storage before its change counts:
// one sync of the capture file per record, for every kind of capture file;
// without it none.  The syncs are counted by a library preloaded into quillon
// (sync_counter.cpp), so a sync that never reaches the file's own descriptor
// is seen.
TEST_F(FilesRun, FsyncSyncsEveryCaptureFileOncePerRecord) {
  constexpr int kRecords = 5;
  std::string log = schema("SALES", "ORDERS");
  for (int i = 0; i < kRecords; i++) log += make_change(i + 1).json();
  fwlog(log);
  const char *files[] = {"s.msg", "s.txt", "s.jsonl", "sj.msg"};
  for (bool fsync : {true, false}) {
    SCOPED_TRACE(fsync ? "--fsync" : "without --fsync");
    std::string synclog = path(fsync ? "synced" : "unsynced");
    std::vector<std::string> args{"-synconly"};
    if (fsync) args.push_back("--fsync");
    args.insert(args.end(),
                {"s.msg", "-ascii", "s.txt", "--json", "-ascii", "s.jsonl", "--json", "sj.msg"});
    for (const char *f : files) fs::remove(path(f));
    fs::remove(path("fw.status"));  // each run reads the whole log
    Result r = quillon(args, {{"LD_PRELOAD", SYNC_COUNTER_LIB},
                              {"QUILLON_SYNC_LOG", synclog},
                              {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> synced = testsupport::lines_of(slurp(synclog));
    for (const char *f : files) {
      ASSERT_TRUE(fs::exists(path(f))) << r.out << r.err;
      const std::string file = fs::canonical(path(f)).string();
      EXPECT_EQ(std::count(synced.begin(), synced.end(), file), fsync ? kRecords : 0) << f;
    }
  }
}

}  // namespace
