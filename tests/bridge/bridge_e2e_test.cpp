// bridge_e2e_test.cpp - mfbridge run as a user runs it, against a real
// nats-server with JetStream started by the test on a free port of
// 127.0.0.1: records in and out of real message files, faults of the server
// and of the bridge itself (kill -9), bad input, credentials and signals.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "optionc.h"
#include "tests/bridge/nats_harness.h"
#include "tests/support/test_support.h"

namespace {

using bridgetest::capture_record;
using bridgetest::NatsServer;
using bridgetest::Proc;
using testsupport::Redirect;

// n records over two databases and three datasets, positions 1-1.0 onwards.
std::vector<std::string> make_records(int n, int first = 0) {
  const char *sets[] = {"ORDERS", "CUSTOMERS", "PARTS"};
  const char *ops[] = {"IP", "IU", "ID"};
  std::vector<std::string> v;
  for (int i = first; i < first + n; ++i)
    v.push_back(capture_record(i, i % 2 ? "SALES" : "PAYROLL.PUB.SYS", sets[i % 3], ops[i % 3], 1,
                               1 + static_cast<unsigned>(i / 1000), static_cast<unsigned>(i),
                               "body of change " + std::to_string(i)));
  return v;
}

bool wait_until(const std::function<bool()> &pred, int ms) {
  for (int64_t end = testsupport::now_ms() + ms; testsupport::now_ms() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    server_ = std::make_unique<NatsServer>(dir_.file("nats"), server_args_);
    ASSERT_TRUE(server_->start());
  }

  std::vector<std::string> mfbridge(std::initializer_list<std::string> words) const {
    std::vector<std::string> v{MFBRIDGE_PATH};
    v.insert(v.end(), words.begin(), words.end());
    return v;
  }
  // Starts mfbridge with its output in dir/NAME.out and dir/NAME.err.
  Proc start(const std::vector<std::string> &argv, const std::string &name) {
    Redirect io{"/dev/null", dir_.file(name + ".out"), dir_.file(name + ".err")};
    return Proc(testsupport::spawn(argv, dir_.path(), io));
  }
  testsupport::Result run(const std::vector<std::string> &argv, double seconds = 30) {
    Redirect io{"/dev/null", dir_.file("run.out"), dir_.file("run.err")};
    return testsupport::run(argv, dir_.path(), io, seconds);
  }
  std::string err_of(const std::string &name) {
    return testsupport::slurp(dir_.file(name + ".err"));
  }
  std::vector<std::string> publish_args(const std::string &file,
                                        std::vector<std::string> more = {}) const {
    std::vector<std::string> v{MFBRIDGE_PATH, "publish", "--server", server_->url(), "--logpos"};
    v.insert(v.end(), more.begin(), more.end());
    v.push_back(file);
    return v;
  }
  std::vector<std::string> land_args(const std::string &file,
                                     std::vector<std::string> more = {}) const {
    std::vector<std::string> v{MFBRIDGE_PATH, "land", "--server", server_->url()};
    v.insert(v.end(), more.begin(), more.end());
    v.push_back(file);
    return v;
  }
  std::vector<std::string> stored_data(const std::string &stream = "QUILLON") {
    std::vector<std::string> v;
    for (auto &m : bridgetest::stream_contents(server_->url(), stream)) v.push_back(m.data);
    return v;
  }

  testsupport::TempDir dir_{"/tmp/bridge_e2e."};
  std::vector<std::string> server_args_;
  std::unique_ptr<NatsServer> server_;
};

TEST_F(Bridge, RecordsArriveUnchangedUnderTheirSubjectsAndAreConsumed) {
  auto recs = make_records(30);
  recs.push_back(capture_record(30, "my db", "A*B", "IP", 1, 1, 30, "odd names"));
  bridgetest::write_records(dir_.file("cap.msg"), recs);
  auto r = run(publish_args("cap.msg", {"--capture", "siteA"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::count_on_disk(dir_.file("cap.msg")), 0u);

  auto stored = bridgetest::stream_contents(server_->url(), "QUILLON");
  ASSERT_EQ(stored.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(stored[i].data, recs[i]);
    EXPECT_EQ(stored[i].headers["Nats-Msg-Id"], "siteA:" + bridgetest::position_of(recs[i]));
    EXPECT_EQ(stored[i].headers["Quillon-Op"], recs[i].substr(60, 2));
    EXPECT_EQ(stored[i].headers["Quillon-Time"], "2403050708:09");
  }
  EXPECT_EQ(stored[0].subject, "quillon.PAYROLL~2EPUB~2ESYS.ORDERS");
  EXPECT_EQ(stored[1].subject, "quillon.SALES.CUSTOMERS");
  EXPECT_EQ(stored.back().subject, "quillon.my~20db.A~2AB");
}

// A run that finds nothing to publish (the file emptied by the last run)
// ends cleanly too: nothing published, nothing stored again.
TEST_F(Bridge, ARunWithNothingToPublishEndsCleanly) {
  bridgetest::write_records(dir_.file("cap.msg"), make_records(5));
  ASSERT_EQ(run(publish_args("cap.msg")).status, 0);
  auto r = run(publish_args("cap.msg"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bridgetest::stream_contents(server_->url(), "QUILLON").size(), 5u);
}

TEST_F(Bridge, AReplayIsDroppedAndTwoCapturesShareAStream) {
  auto recs = make_records(20);
  for (int round = 0; round < 2; ++round) {
    bridgetest::write_records(dir_.file("cap.msg"), recs);
    auto r = run(publish_args("cap.msg", {"--capture", "siteA"}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(stored_data().size(), recs.size());
  // The same positions from another capture are other changes.
  bridgetest::write_records(dir_.file("other.msg"), recs);
  auto r = run(publish_args("other.msg", {"--capture", "siteB"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_data().size(), 2 * recs.size());
}

TEST_F(Bridge, WaitsForAServerThatIsNotThereAndConsumesNothingMeanwhile) {
  server_->kill9();
  auto recs = make_records(50);
  bridgetest::write_records(dir_.file("cap.msg"), recs);
  Proc p = start(publish_args("cap.msg"), "pub");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int st = 0;
  ASSERT_EQ(waitpid(p.pid(), &st, WNOHANG), 0) << "mfbridge ended without a server";
  EXPECT_EQ(testsupport::count_on_disk(dir_.file("cap.msg")), recs.size());
  EXPECT_EQ(count_of(err_of("pub"), "cannot reach"), 1u) << err_of("pub");
  ASSERT_TRUE(server_->start());
  EXPECT_EQ(p.wait(30), 0) << err_of("pub");
  EXPECT_TRUE(bridgetest::same_records(stored_data(), recs));
  EXPECT_NE(err_of("pub").find("connected to"), std::string::npos);
}

// A writer in a process of its own (mfutil write), so that the test's own
// handles on the file never drop its locks.
class Writer {
 public:
  explicit Writer(const std::string &file) : child_({MFUTIL_PATH, "write", file}, "", true) {}
  bool put(const std::vector<std::string> &records) {
    std::string text;
    for (auto &r : records) text += r + "\n";
    return child_.send(text);
  }
  int close() {
    child_.close_stdin();
    return child_.wait(10000).status;
  }

 private:
  testsupport::Child child_;
};

TEST_F(Bridge, ServerLostMidRunHoldsRecordsUntilAcknowledged) {
  const std::string file = dir_.file("cap.msg");
  auto first = make_records(100), second = make_records(100, 100);
  Writer writer(file);  // registered: publish follows the file
  ASSERT_TRUE(writer.put(first));
  ASSERT_TRUE(wait_until([&] { return bridgetest::records_in(file) == first.size(); }, 10000));
  Proc p = start(publish_args("cap.msg"), "pub");
  EXPECT_TRUE(wait_until([&] { return bridgetest::records_in(file) == 0; }, 15000));
  server_->kill9();
  ASSERT_TRUE(writer.put(second));
  ASSERT_TRUE(wait_until([&] { return bridgetest::records_in(file) == second.size(); }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(bridgetest::records_in(file), second.size()) << "consumed without a server";
  ASSERT_TRUE(server_->start());
  EXPECT_TRUE(wait_until([&] { return bridgetest::records_in(file) == 0; }, 30000))
      << err_of("pub");
  EXPECT_EQ(writer.close(), 0);
  EXPECT_EQ(p.wait(20), 0) << err_of("pub");
  auto all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_TRUE(bridgetest::same_records(stored_data(), all));
  std::string err = err_of("pub");
  EXPECT_EQ(count_of(err, "connection to the server lost"), 1u) << err;
  EXPECT_EQ(count_of(err, "reconnected to"), 1u) << err;
  EXPECT_LE(count_of(err, "publishing failed"), 1u) << err;
}

// Records the server never answers must not be overtaken by later ones.
// Between publisher and server a proxy drops ten published records (as a
// stream leader that died with them would) and then either lets the
// connection go on (the records are overtaken unless nothing new is sent
// while the oldest has waited over a second), or cuts it, so that the
// client reconnects at once (unless nothing new is sent while a record sent
// before the reconnection is unanswered).  Then ten more records are
// written; the stream must hold all thirty in order.
TEST_F(Bridge, RecordsLostOnTheWayAreNotOvertaken) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "connection cut" : "connection kept");
    const std::string prefix = cut ? "cut" : "kept", file = dir_.file(prefix + ".msg");
    bridgetest::NatsProxy proxy(server_->port(), prefix + ".");
    auto recs = make_records(30);
    std::vector<std::string> first(recs.begin(), recs.begin() + 10),
        lost(recs.begin() + 10, recs.begin() + 20), last(recs.begin() + 20, recs.end());
    Writer writer(file);
    ASSERT_TRUE(writer.put(first));
    ASSERT_TRUE(wait_until([&] { return bridgetest::records_in(file) == first.size(); }, 10000));
    Proc p = start({MFBRIDGE_PATH, "publish", "--server", proxy.url(), "--stream",
                    cut ? "CUT" : "KEPT", "--prefix", prefix, "--logpos", "--ack-wait", "3", file},
                   prefix);
    ASSERT_TRUE(wait_until([&] { return bridgetest::records_in(file) == 0; }, 30000))
        << err_of(prefix);
    proxy.swallow(true);
    ASSERT_TRUE(writer.put(lost));
    ASSERT_TRUE(wait_until([&] { return proxy.swallowed() >= 10; }, 30000)) << proxy.swallowed();
    proxy.swallow(false);
    if (cut) {
      int before = proxy.connections();
      proxy.cut();
      ASSERT_TRUE(wait_until([&] { return proxy.connections() > before; }, 30000));
    } else {
      // Past the one-second hold: a later record must wait for the lost ones.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    ASSERT_TRUE(writer.put(last));
    EXPECT_TRUE(wait_until([&] { return bridgetest::records_in(file) == 0; }, 60000))
        << err_of(prefix);
    EXPECT_EQ(writer.close(), 0);
    EXPECT_EQ(p.wait(30), 0) << err_of(prefix);
    auto stored = stored_data(cut ? "CUT" : "KEPT");
    EXPECT_TRUE(bridgetest::same_records(stored, recs));
  }
}

TEST_F(Bridge, UnreadableHeaderStopsBeforeItOrGoesToTheDeadLetterSubject) {
  auto good = make_records(3);
  const std::string bad = "not a capture record";
  std::vector<std::string> recs = good;
  recs.push_back(bad);
  recs.push_back(make_records(1, 3)[0]);
  bridgetest::write_records(dir_.file("a.msg"), recs);
  auto r = run(publish_args("a.msg", {"--stream", "A", "--prefix", "qa"}));
  EXPECT_EQ(r.status, 1);
  int64_t offset = testsupport::kDataStart;
  for (auto &g : good) offset += static_cast<int64_t>(g.size()) + testsupport::kFrame;
  EXPECT_NE(r.err.find("record at offset " + std::to_string(offset) + ", 20 bytes"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("shorter than its 94-byte header"), std::string::npos) << r.err;
  auto left = testsupport::messages_on_disk(dir_.file("a.msg"));
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], bad);
  EXPECT_TRUE(bridgetest::same_records(stored_data("A"), good));

  bridgetest::write_records(dir_.file("b.msg"), recs);
  r = run(publish_args("b.msg", {"--stream", "B", "--prefix", "qb", "--dead-letter", "qb-dead"}));
  EXPECT_EQ(r.status, 0) << r.err;
  auto stored = bridgetest::stream_contents(server_->url(), "B");
  ASSERT_EQ(stored.size(), recs.size());
  EXPECT_EQ(stored[3].subject, "qb-dead");
  EXPECT_EQ(stored[3].data, bad);
  EXPECT_NE(stored[3].headers["Quillon-Error"].find("shorter"), std::string::npos);
}

// What publish refuses before it connects (the server given listens
// nowhere, so a run that went on would wait for it): records without
// message ids unless the user opts in, and a file that is not there unless
// it is to be made.  Nothing is made on the way.
TEST_F(Bridge, PublishRefusesRecordsWithoutIdsAndMissingFilesBeforeConnecting) {
  bridgetest::write_records(dir_.file("cap.msg"), make_records(3));
  const std::string nowhere = "nats://127.0.0.1:" + std::to_string(bridgetest::free_port());
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"cap.msg"}, "--logpos"},
      {{"--logpos", "typo.msg"}, dir_.file("typo.msg").substr(dir_.path().size() + 1)},
      {{"--json", "typo.msg"}, "no such message file"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv{MFBRIDGE_PATH, "publish", "--server", nowhere};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = run(argv, 20);
    EXPECT_EQ(r.status, 1) << c.words[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.err.find("cannot reach"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("typo.msg")));
  EXPECT_EQ(testsupport::count_on_disk(dir_.file("cap.msg")), 3u);

  // Opting in: at least once without ids; --create makes the file.
  auto r = run({MFBRIDGE_PATH, "publish", "--server", server_->url(), "--no-ids", "cap.msg"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto stored = bridgetest::stream_contents(server_->url(), "QUILLON");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].headers.count("Nats-Msg-Id"), 0u);
  r = run(publish_args("new.msg", {"--create"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir_.file("new.msg")));
}

// Settings of a stream made beforehand that make publishing impossible stop
// publish at start, with one line naming the setting and what mends it, in
// mfbridge's own words (no source locations of the client library).
TEST_F(Bridge, AStreamThatCannotTakeTheRecordsStopsPublishAtStart) {
  bridgetest::StreamSettings other;
  other.name = "OTHER";
  other.subjects = {"other.>"};
  ASSERT_TRUE(bridgetest::add_stream(server_->url(), other));
  bridgetest::StreamSettings tiny;
  tiny.name = "TINY";
  tiny.subjects = {"tiny.>"};
  tiny.max_msg_size = 100;
  ASSERT_TRUE(bridgetest::add_stream(server_->url(), tiny));
  bridgetest::StreamSettings taken;
  taken.name = "TAKEN";
  taken.subjects = {"quillon.>"};
  ASSERT_TRUE(bridgetest::add_stream(server_->url(), taken));
  struct Case {
    std::vector<std::string> more;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {{"--stream", "OTHER"}, {"does not take the subjects quillon.>", "--stream", "--prefix"}},
      {{"--stream", "TINY", "--prefix", "tiny"}, {"max_msg_size", "100"}},
      {{"--stream", "NEW"}, {"overlap", "--stream", "--prefix"}},
  };
  bridgetest::write_records(dir_.file("cap.msg"), make_records(3));
  for (const Case &c : cases) {
    auto r = run(publish_args("cap.msg", c.more));
    EXPECT_EQ(r.status, 1) << c.more[1] << ": " << r.err;
    for (auto &w : c.said) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.err.find(".c:"), std::string::npos) << r.err;
  }
  EXPECT_EQ(testsupport::count_on_disk(dir_.file("cap.msg")), 3u);
}

// A stream that refuses one record in the middle of a run (too large for
// its max_msg_size; full, with discard new): publish stops before it with
// status 1, naming the reason and the record's offset; the records before
// it are stored and consumed, nothing after it is stored, and it stays at
// the head of the file.
TEST_F(Bridge, ARecordTheStreamRefusesStopsPublishBeforeIt) {
  struct Case {
    std::string name;
    bridgetest::StreamSettings stream_cfg;
    int refused;  // index of the refused record among 12
    std::string why;
  };
  bridgetest::StreamSettings size, full;
  size.name = "SIZE";
  size.subjects = {"size.>"};
  size.max_msg_size = 1024;
  full.name = "FULL";
  full.subjects = {"full.>"};
  full.max_msgs = 7;
  full.discard_new = true;
  const Case cases[] = {{"size", size, 5, "max_msg_size"}, {"full", full, 7, "maximum messages"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bridgetest::add_stream(server_->url(), c.stream_cfg));
    auto recs = make_records(12);
    if (c.name == "size")
      recs[5] = capture_record(5, "SALES", "ORDERS", "IP", 1, 1, 5, std::string(2000, 'x'));
    const std::string file = c.name + ".msg";
    bridgetest::write_records(dir_.file(file), recs);
    auto r = run(
        publish_args(file, {"--stream", c.stream_cfg.name, "--prefix", c.name, "--window", "4"}));
    EXPECT_EQ(r.status, 1) << r.err;
    int64_t offset = testsupport::kDataStart;
    for (int i = 0; i < c.refused; ++i)
      offset += static_cast<int64_t>(recs[static_cast<size_t>(i)].size()) + testsupport::kFrame;
    EXPECT_NE(r.err.find("offset " + std::to_string(offset)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    std::vector<std::string> before(recs.begin(), recs.begin() + c.refused);
    EXPECT_TRUE(bridgetest::same_records(stored_data(c.stream_cfg.name), before));
    auto left = testsupport::messages_on_disk(dir_.file(file));
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left[0], recs[static_cast<size_t>(c.refused)]);
    EXPECT_EQ(left.size(), recs.size() - static_cast<size_t>(c.refused));
  }
}

// A stream made beforehand with a short duplicate window: records that a
// publisher stored and did not get to consume (they come again, after the
// window) are skipped by the last position of their capture in the stream,
// also when another capture published after it.
TEST_F(Bridge, RecordsStoredBeforeAreNotStoredAgainAfterTheDuplicateWindow) {
  bridgetest::StreamSettings stream_cfg;
  stream_cfg.duplicates_ms = 300;
  ASSERT_TRUE(bridgetest::add_stream(server_->url(), stream_cfg));
  auto recs = make_records(30);
  std::vector<std::string> first(recs.begin(), recs.begin() + 20),
      again(recs.begin() + 10, recs.end()), other = make_records(5, 100);
  bridgetest::write_records(dir_.file("a.msg"), first);
  ASSERT_EQ(run(publish_args("a.msg", {"--capture", "siteA"})).status, 0);
  bridgetest::write_records(dir_.file("b.msg"), other);
  ASSERT_EQ(run(publish_args("b.msg", {"--capture", "siteB"})).status, 0);
  // The server forgets the ids once its window has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  bridgetest::write_records(dir_.file("a.msg"), again);
  auto r = run(publish_args("a.msg", {"--capture", "siteA"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("duplicate window"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::count_on_disk(dir_.file("a.msg")), 0u);
  auto want = first;
  want.insert(want.end(), other.begin(), other.end());
  want.insert(want.end(), recs.begin() + 20, recs.end());
  EXPECT_TRUE(bridgetest::same_records(stored_data(), want));
}

// JSON records: subject and message id from their members; a record
// without a position stops publish before it, as records without --logpos.
TEST_F(Bridge, JsonRecordsAreRoutedAndIdentifiedByTheirMembers) {
  auto json = [](const std::string &op, const std::string &db, const std::string &set, int n,
                 bool position) {
    char pos[40];
    std::snprintf(pos, sizeof pos, "%010u-%010u.%010u", 1u, 2u, static_cast<unsigned>(n));
    return "{\"op\":\"" + op + "\",\"db\":\"" + db + "\",\"dataset\":\"" + set +
           "\",\"time\":\"2024-03-05T07:08:09Z\",\"seq\":" + std::to_string(n) +
           ",\"recnum\":" + std::to_string(n + 1) +
           (position ? std::string(",\"position\":\"") + pos + "\"" : std::string()) +
           ",\"before\":null,\"after\":{\"NO\":" + std::to_string(n) + "}}";
  };
  std::vector<std::string> recs{json("insert", "SALES", "ORDERS", 1, true),
                                json("update", "my db", "A.B", 2, true),
                                json("delete", "SALES", "ORDERS", 3, true)};
  bridgetest::write_records(dir_.file("j.msg"), recs);
  auto r = run(
      {MFBRIDGE_PATH, "publish", "--server", server_->url(), "--json", "--capture", "j", "j.msg"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto stored = bridgetest::stream_contents(server_->url(), "QUILLON");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].subject, "quillon.SALES.ORDERS");
  EXPECT_EQ(stored[1].subject, "quillon.my~20db.A~2EB");
  EXPECT_EQ(stored[1].headers["Nats-Msg-Id"], "j:0000000001-0000000002.0000000002");
  EXPECT_EQ(stored[1].headers["Quillon-Op"], "IU");
  EXPECT_EQ(stored[2].data, recs[2]);

  bridgetest::write_records(dir_.file("j.msg"), {json("insert", "SALES", "ORDERS", 4, true),
                                                 json("insert", "SALES", "ORDERS", 5, false)});
  r = run(
      {MFBRIDGE_PATH, "publish", "--server", server_->url(), "--json", "--capture", "j", "j.msg"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("--no-ids"), std::string::npos) << r.err;
  EXPECT_EQ(bridgetest::stream_contents(server_->url(), "QUILLON").size(), 4u);
  EXPECT_EQ(testsupport::count_on_disk(dir_.file("j.msg")), 1u);
}

TEST_F(Bridge, HelpVersionAndUsage) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {mfbridge({"--help"}), 0, "Usage: mfbridge publish", ""},
      {mfbridge({"publish", "--help"}), 0, "--window N", ""},
      {mfbridge({"land", "--help"}), 0, "--idle SECONDS", ""},
      {mfbridge({"--version"}), 0, "mfbridge ", ""},
      {mfbridge({"publish"}), 2, "", "mfbridge: no message file given"},
      {mfbridge({"land", "--bogus", "f"}), 2, "", "unknown option --bogus"},
      {mfbridge({"land", "--mode=0800", "f"}), 2, "",
       "--mode needs octal permission bits (such as 0640), not \"0800\""},
      {mfbridge({"land", "--mode", "1777", "f"}), 2, "", "not \"1777\""},
  };
  for (const Case &c : cases) {
    auto r = run(c.argv, 10);
    EXPECT_EQ(r.status, c.status) << c.argv[1];
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(Bridge, WrongCredentialsEndWithStatusOneAndShowNoSecret) {
  server_->stop();
  server_ = std::make_unique<NatsServer>(dir_.file("nats-auth"),
                                         std::vector<std::string>{"--auth", "right-token-42"});
  ASSERT_TRUE(server_->start());
  bridgetest::write_records(dir_.file("cap.msg"), make_records(5));
  testsupport::spit(dir_.file("wrong.tok"), "wrong-token-17\n");
  testsupport::spit(dir_.file("right.tok"), "right-token-42\n");
  auto r = run(publish_args("cap.msg", {"--token-file", "wrong.tok"}), 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("uthorization"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("wrong-token-17"), std::string::npos) << r.err;
  std::string url = "nats://wrong-token-17@127.0.0.1:" + std::to_string(server_->port());
  r = run({MFBRIDGE_PATH, "land", "--server", url, "--idle", "1", "out.msg"}, 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("wrong-token-17"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nats://***@127.0.0.1"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::count_on_disk(dir_.file("cap.msg")), 5u);
  r = run(publish_args("cap.msg", {"--token-file", "right.tok"}), 20);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::count_on_disk(dir_.file("cap.msg")), 0u);
}

TEST_F(Bridge, SigtermStopsBothCleanly) {
  auto recs = make_records(10);
  Writer writer(dir_.file("cap.msg"));
  ASSERT_TRUE(writer.put(recs));
  // The writer makes the file in its own time; publish never creates it.
  ASSERT_TRUE(wait_until(
      [&] { return bridgetest::records_in(dir_.file("cap.msg")) == recs.size(); }, 10000));
  Proc pub = start(publish_args("cap.msg"), "pub");
  Proc land = start(land_args("out.msg"), "land");
  EXPECT_TRUE(
      wait_until([&] { return bridgetest::records_in(dir_.file("out.msg")) == 10; }, 15000));
  EXPECT_EQ(pub.signal_and_wait(SIGTERM, 10), 0) << err_of("pub");
  EXPECT_EQ(land.signal_and_wait(SIGTERM, 10), 0) << err_of("land");
  EXPECT_EQ(writer.close(), 0);
  EXPECT_EQ(testsupport::messages_on_disk(dir_.file("out.msg")), recs);
}

TEST_F(Bridge, LandAppendsInOrderFiltersAndEndsWhenIdle) {
  auto recs = make_records(300);
  bridgetest::write_records(dir_.file("cap.msg"), recs);
  ASSERT_EQ(run(publish_args("cap.msg")).status, 0);
  auto r = run(land_args("all.msg", {"--idle", "1"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::messages_on_disk(dir_.file("all.msg")), recs);
  // Nothing new: a second run of the same durable lands nothing.
  r = run(land_args("all.msg", {"--idle", "1"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::count_on_disk(dir_.file("all.msg")), recs.size());

  r = run(
      land_args("parts.msg", {"--durable", "PARTS", "--filter", "quillon.*.PARTS", "--idle", "1"}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> parts;
  for (auto &x : recs)
    if (x.substr(30, 5) == "PARTS") parts.push_back(x);
  EXPECT_EQ(testsupport::messages_on_disk(dir_.file("parts.msg")), parts);

  // A durable the server refuses: one line in mfbridge's words.
  r = run(land_args("none.msg", {"--durable", "NONE", "--filter", "other.>", "--idle", "1"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot make durable NONE"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(".c:"), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
}

// The bridge is killed with SIGKILL at random moments, and the server now
// and then; every run picks up where the last one left off.  The stream
// must end with every record exactly once, in order.
TEST_F(Bridge, KillLoopOfThePublisherLeavesEveryChangeOnceInOrder) {
  auto recs = make_records(3000);
  bridgetest::write_records(dir_.file("cap.msg"), recs);
  std::mt19937 rng(12345);
  bool ended = false;
  for (int round = 0; round < 40 && !ended; ++round) {
    Proc p = start(publish_args("cap.msg", {"--window", "32"}), "pub");
    int ms = 20 + static_cast<int>(rng() % 150);
    int st = p.wait(ms / 1000.0);  // killed when the time is up
    if (st == 0) ended = true;
    if (round % 4 == 3) {
      server_->kill9();
      ASSERT_TRUE(server_->start());
    }
  }
  if (!ended) {
    auto last = run(publish_args("cap.msg"), 60);
    ASSERT_EQ(last.status, 0) << last.err;
  }
  auto stored = stored_data();
  ASSERT_EQ(stored.size(), recs.size());
  EXPECT_TRUE(stored == recs) << "the stream holds the changes out of order";
  EXPECT_EQ(testsupport::count_on_disk(dir_.file("cap.msg")), 0u);
}

// The landed records, and how many of them come again: a record whose
// position is not beyond the last one seen is a replay.  Fails when the
// distinct records are not exactly `recs`, in order.
size_t replays_in(const std::vector<std::string> &landed, const std::vector<std::string> &recs) {
  std::vector<std::string> unique;
  std::string last;
  for (auto &x : landed) {
    std::string pos = bridgetest::position_of(x);
    if (!last.empty() && pos <= last) continue;
    last = pos;
    unique.push_back(x);
  }
  EXPECT_TRUE(unique == recs) << "landed " << unique.size() << " distinct of " << recs.size()
                              << " (or out of order)";
  return landed.size() - unique.size();
}

// The lander is killed with SIGKILL while it lands (each kill once the
// landed file has grown in that run), every other time right after also its
// server.  The landed file holds every message in order; a kill of the
// lander alone replays at most one message, one with its server at most
// the window.
TEST_F(Bridge, KillLoopOfTheLanderKeepsEveryMessageInOrderWithBoundedReplays) {
  auto recs = make_records(12000);
  bridgetest::write_records(dir_.file("cap.msg"), recs);
  ASSERT_EQ(run(publish_args("cap.msg"), 60).status, 0);
  const std::string out = dir_.file("out.msg");
  std::mt19937 rng(777);
  const int window = 16;
  const std::vector<std::string> land =
      land_args("out.msg", {"--window", std::to_string(window), "--ack-wait", "2", "--idle", "30"});
  size_t bound = 0;
  int kills = 0, server_kills = 0;
  for (int round = 0; round < 24; ++round) {
    size_t before = bridgetest::records_in(out);
    if (before == recs.size()) break;
    Proc p = start(land, "land");
    // Progress, not time: the kill comes once this run has landed something.
    ASSERT_TRUE(wait_until([&] { return bridgetest::records_in(out) > before; }, 60000))
        << "no progress in round " << round << ":\n"
        << err_of("land");
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    p.kill9();
    ++kills;
    if (round % 2 == 1) {
      server_->kill9();
      ASSERT_TRUE(server_->start());
      ++server_kills;
      bound += window;
    } else {
      bound += 1;
    }
  }
  // The rest, run by run, while runs make progress.
  for (size_t before = SIZE_MAX; bridgetest::records_in(out) != before;) {
    before = bridgetest::records_in(out);
    auto r = run(land_args("out.msg", {"--window", std::to_string(window), "--idle", "3"}), 90);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  size_t replays = replays_in(testsupport::messages_on_disk(out), recs);
  EXPECT_LE(replays, bound) << kills << " kills, " << server_kills << " with the server";
  std::printf("lander kill loop: %d kills (%d with the server), %zu replayed (bound %zu)\n", kills,
              server_kills, replays, bound);
}

// An append that fails (the file size limit of the process) stops the
// lander with status 1; the next run lands what the failed one had not, and
// nothing twice: on a stream that keeps acknowledged messages and on a work
// queue that removes them.
TEST_F(Bridge, AFailedAppendIsLandedByTheNextRunExactlyOnce) {
  auto recs = make_records(200);
  for (bool work_queue : {false, true}) {
    SCOPED_TRACE(work_queue ? "work queue" : "limits");
    const std::string stream = work_queue ? "WQ" : "LIM", prefix = work_queue ? "wq" : "lim";
    bridgetest::StreamSettings stream_cfg;
    stream_cfg.name = stream;
    stream_cfg.subjects = {prefix + ".>"};
    stream_cfg.work_queue = work_queue;
    ASSERT_TRUE(bridgetest::add_stream(server_->url(), stream_cfg));
    bridgetest::write_records(dir_.file("cap.msg"), recs);
    auto r = run(publish_args("cap.msg", {"--stream", stream, "--prefix", prefix}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = prefix + ".msg";
    // 24 blocks of 512 bytes: the file's areas and a few dozen records.
    std::vector<std::string> limited{"/bin/sh", "-c",
                                     "trap '' XFSZ; ulimit -f 24; exec \"$0\" \"$@\""};
    for (auto &w : land_args(file, {"--stream", stream, "--idle", "2"})) limited.push_back(w);
    r = run(limited);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("appending message"), std::string::npos) << r.err;
    size_t first = testsupport::count_on_disk(dir_.file(file));
    ASSERT_GT(first, 0u);
    ASSERT_LT(first, recs.size());
    r = run(land_args(file, {"--stream", stream, "--idle", "2"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(replays_in(testsupport::messages_on_disk(dir_.file(file)), recs), 0u);
  }
}

class BridgeSmallPayload : public Bridge {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    testsupport::spit(dir_.file("small.conf"), "max_payload: 1024\n");
    server_args_ = {"-c", dir_.file("small.conf")};
    Bridge::SetUp();
  }
};

TEST_F(BridgeSmallPayload, RecordLargerThanTheMaximumPayloadStopsBeforeIt) {
  auto recs = make_records(5);
  std::string big = capture_record(5, "SALES", "ORDERS", "IP", 1, 1, 5, std::string(2000, 'x'));
  auto after = make_records(2, 6);
  auto all = recs;
  all.push_back(big);
  all.insert(all.end(), after.begin(), after.end());
  bridgetest::write_records(dir_.file("cap.msg"), all);
  auto r = run(publish_args("cap.msg"));
  EXPECT_EQ(r.status, 1);
  int64_t offset = testsupport::kDataStart;
  for (auto &g : recs) offset += static_cast<int64_t>(g.size()) + testsupport::kFrame;
  EXPECT_NE(r.err.find("record at offset " + std::to_string(offset) + ", " +
                       std::to_string(big.size()) + " bytes"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("maximum payload of 1024 bytes"), std::string::npos) << r.err;
  auto left = testsupport::messages_on_disk(dir_.file("cap.msg"));
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], big);
  EXPECT_TRUE(bridgetest::same_records(stored_data(), recs));
}

// A connection of the test's own to the server at url, for what the
// harness does not do: streams with byte limits, changed or made anew, and
// the durable's state.
class Js {
 public:
  explicit Js(const std::string &url) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) == NATS_OK)
      natsConnection_JetStream(&js_, nc_, nullptr);
  }
  ~Js() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  Js(const Js &) = delete;
  Js &operator=(const Js &) = delete;
  jsCtx *js() const { return js_; }

  // A stream on SUBJECT.> (file storage), max_bytes and discard new when
  // max_bytes > 0.
  bool add(const std::string &name, const std::string &subject, int64_t max_bytes = 0) {
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    std::string all = subject + ".>";
    const char *subjects[] = {all.c_str()};
    sc.Name = name.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    if (max_bytes > 0) {
      sc.MaxBytes = max_bytes;
      sc.Discard = js_DiscardNew;
    }
    jsStreamInfo *si = nullptr;
    natsStatus s = js_AddStream(&si, js_, &sc, nullptr, nullptr);
    jsStreamInfo_Destroy(si);
    return s == NATS_OK;
  }
  bool set_max_bytes(const std::string &name, int64_t max_bytes) {
    return update(name, [&](jsStreamConfig &c) { c.MaxBytes = max_bytes; });
  }
  bool set_duplicate_window(const std::string &name, int64_t ms) {
    return update(name, [&](jsStreamConfig &c) { c.Duplicates = ms * 1000000; });
  }
  bool update(const std::string &name, const std::function<void(jsStreamConfig &)> &change) {
    jsStreamInfo *si = nullptr;
    if (js_GetStreamInfo(&si, js_, name.c_str(), nullptr, nullptr) != NATS_OK) return false;
    change(*si->Config);
    jsStreamInfo *after = nullptr;
    natsStatus s = js_UpdateStream(&after, js_, si->Config, nullptr, nullptr);
    jsStreamInfo_Destroy(after);
    jsStreamInfo_Destroy(si);
    return s == NATS_OK;
  }
  // Stores data under subject with message id `id` (none when empty).
  bool put(const std::string &subject, const std::string &id, const std::string &data) {
    natsMsg *m = nullptr;
    if (natsMsg_Create(&m, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size())) !=
        NATS_OK)
      return false;
    if (!id.empty()) natsMsgHeader_Set(m, "Nats-Msg-Id", id.c_str());
    jsPubAck *pa = nullptr;
    natsStatus s = js_PublishMsg(&pa, js_, m, nullptr, nullptr);
    jsPubAck_Destroy(pa);
    natsMsg_Destroy(m);
    return s == NATS_OK;
  }
  // Takes n deliveries of durable (made as mfbridge land makes it, with
  // MaxAckPending n) without acknowledging them, as a lander killed after
  // its fetch leaves them: the server counts them as pending until the
  // acknowledgement wait has passed.  True when n came.
  bool take_deliveries(const std::string &stream, const std::string &durable,
                       const std::string &filter, int n, int ack_wait_s) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.FilterSubject = filter.empty() ? nullptr : filter.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = static_cast<int64_t>(ack_wait_s) * 1000000000;
    cc.MaxAckPending = n;
    jsConsumerInfo *ci = nullptr;
    if (js_AddConsumer(&ci, js_, stream.c_str(), &cc, nullptr, nullptr) != NATS_OK) return false;
    jsConsumerInfo_Destroy(ci);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    so.Consumer = durable.c_str();
    natsSubscription *sub = nullptr;
    if (js_PullSubscribe(&sub, js_, nullptr, durable.c_str(), nullptr, &so, nullptr) != NATS_OK)
      return false;
    int got = 0;
    for (int64_t end = testsupport::now_ms() + 10000; got < n && testsupport::now_ms() < end;) {
      natsMsgList list = {nullptr, 0};
      natsSubscription_Fetch(&list, sub, n - got, 1000, nullptr);
      got += list.Count;
      natsMsgList_Destroy(&list);
    }
    natsSubscription_Destroy(sub);
    return got == n;
  }
  // The stream's last sequence (0 when it is not there).
  uint64_t last_seq(const std::string &name) {
    jsStreamInfo *si = nullptr;
    if (js_GetStreamInfo(&si, js_, name.c_str(), nullptr, nullptr) != NATS_OK) return 0;
    uint64_t seq = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    return seq;
  }
  bool remove(const std::string &name) {
    return js_DeleteStream(js_, name.c_str(), nullptr, nullptr) == NATS_OK;
  }
  // The messages the stream holds, in stream order: a message deleted from
  // it leaves a gap, which is no fault here.
  std::vector<std::string> held(const std::string &name) {
    std::vector<std::string> out;
    jsStreamInfo *si = nullptr;
    if (js_GetStreamInfo(&si, js_, name.c_str(), nullptr, nullptr) != NATS_OK) return out;
    for (uint64_t seq = si->State.FirstSeq; seq != 0 && seq <= si->State.LastSeq; ++seq) {
      natsMsg *m = nullptr;
      if (js_GetMsg(&m, js_, name.c_str(), seq, nullptr, nullptr) != NATS_OK) continue;
      out.emplace_back(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      natsMsg_Destroy(m);
    }
    jsStreamInfo_Destroy(si);
    return out;
  }

 private:
  natsConnection *nc_ = nullptr;
  jsCtx *js_ = nullptr;
};

// A stream that refuses a record for lack of room (max_bytes, discard new)
// while it still takes the smaller one after it: the first run stops before
// the refused record, and the later one, which the stream stored meanwhile,
// is deleted from it again.  Once there is room, a second run inside the
// stream's duplicate window stores both, in order, although the stream
// answers the later one's id as a duplicate of the message deleted.
TEST_F(Bridge, ARecordRefusedForRoomAndTheOneAfterItAreStoredOnceThereIsRoom) {
  Js js(server_->url());
  ASSERT_TRUE(js.add("ROOM", "room", 1000));
  auto recs = make_records(3);
  recs[1] = capture_record(1, "SALES", "CUSTOMERS", "IU", 1, 1, 1, std::string(760 - 94, 'b'));
  ASSERT_EQ(recs[1].size(), 760u);
  bridgetest::write_records(dir_.file("room.msg"), recs);
  const auto args = publish_args("room.msg", {"--stream", "ROOM", "--prefix", "room"});
  auto r = run(args);
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("maximum bytes"), std::string::npos) << r.err;
  EXPECT_TRUE(bridgetest::same_records(js.held("ROOM"), {recs[0]}));
  EXPECT_EQ(testsupport::messages_on_disk(dir_.file("room.msg")),
            std::vector<std::string>(recs.begin() + 1, recs.end()));

  ASSERT_TRUE(js.set_max_bytes("ROOM", 1000000));
  r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(bridgetest::same_records(js.held("ROOM"), recs));
  EXPECT_EQ(testsupport::count_on_disk(dir_.file("room.msg")), 0u);
  // A run killed after the resend, then run again once the stream has
  // forgotten the ids: the last position stored, read from the fresh id,
  // skips the record.
  ASSERT_TRUE(js.set_duplicate_window("ROOM", 300));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  bridgetest::write_records(dir_.file("room.msg"), {recs[2]});
  r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(bridgetest::same_records(js.held("ROOM"), recs));
}

// The same with a dead letter after the refused record: deleted from the
// stream again with the record refused, and stored once by the next run.
TEST_F(Bridge, ADeadLetterAfterARefusedRecordIsStoredOnce) {
  Js js(server_->url());
  ASSERT_TRUE(js.add("ROOM", "room", 1000));
  auto recs = make_records(1);
  recs.push_back(capture_record(1, "SALES", "CUSTOMERS", "IU", 1, 1, 1, std::string(666, 'b')));
  recs.push_back("not a capture record");
  bridgetest::write_records(dir_.file("room.msg"), recs);
  const auto args = publish_args(
      "room.msg", {"--stream", "ROOM", "--prefix", "room", "--dead-letter", "room.dead"});
  ASSERT_EQ(run(args).status, 1);
  EXPECT_TRUE(bridgetest::same_records(js.held("ROOM"), {recs[0]}));
  ASSERT_TRUE(js.set_max_bytes("ROOM", 1000000));
  auto r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(bridgetest::same_records(js.held("ROOM"), recs));
}

// A stream shared with another capture, whose messages follow ours: the
// last position of ours is looked for among the window * 8 + 4096 messages
// before the stream's last, under our prefix only (a message elsewhere in
// the stream with one of our ids is not ours), fresh ids ("~N") included.  Found, the records at or
// below it are skipped; beyond that bound, they are stored again (a copy at worst). The server has
// forgotten the ids by then, so only the lookup keeps copies out.
TEST_F(Bridge, TheLastPositionStoredIsFoundBehindAnotherCapturesMessages) {
  Js js(server_->url());
  const auto recs = make_records(20);
  const uint64_t look_back = 1 * 8 + 4096;  // --window 1
  struct Case {
    const char *name;
    uint64_t after;  // messages stored after our tenth record
    bool fresh_id;   // our tenth record under "~1"
    bool found;
  };
  const Case cases[] = {
      {"at the bound", look_back, false, true},
      {"past the bound", look_back + 1, false, false},
      {"a fresh id", 300, true, true},
  };
  for (const Case &c : cases) {
    const std::string name = std::string("S") + std::to_string(&c - cases),
                      prefix = "p" + std::to_string(&c - cases);
    bridgetest::StreamSettings stream_cfg;
    stream_cfg.name = name;
    stream_cfg.subjects = {prefix + ".>", "elsewhere" + prefix + ".>"};
    stream_cfg.duplicates_ms = 300;
    ASSERT_TRUE(bridgetest::add_stream(server_->url(), stream_cfg));
    for (size_t i = 0; i < 10; ++i)
      ASSERT_TRUE(
          js.put(prefix + ".SALES.ORDERS",
                 "siteA:" + bridgetest::position_of(recs[i]) + (i == 9 && c.fresh_id ? "~1" : ""),
                 recs[i]));
    // Others: another capture's under our prefix, and ones with ids of our
    // later records outside it, all counted by the bound.
    for (uint64_t k = 0; k < c.after; ++k) {
      const bool outside = (c.after - k) % 2 == 0;  // the last one under our prefix
      ASSERT_TRUE(
          js.put((outside ? "elsewhere" : "") + prefix + ".SALES.ORDERS",
                 (outside ? "siteA:" + bridgetest::position_of(recs[15]) + "~" + std::to_string(k)
                          : "siteB:" + std::to_string(k)),
                 "other"));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the ids forgotten
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("S") + std::to_string(&c - cases),
                      prefix = "p" + std::to_string(&c - cases), file = dir_.file(prefix + ".msg");
    bridgetest::write_records(file, std::vector<std::string>(recs.begin() + 5, recs.end()));
    auto r = run(publish_args(
        file, {"--capture", "siteA", "--window", "1", "--stream", name, "--prefix", prefix}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ours;
    for (auto &m : bridgetest::stream_contents(server_->url(), name))
      if (m.subject.rfind(prefix + ".", 0) == 0 && m.data != "other") ours.push_back(m.data);
    std::vector<std::string> want(recs.begin(), recs.begin() + 10);
    want.insert(want.end(), recs.begin() + (c.found ? 10 : 5), recs.end());
    EXPECT_TRUE(bridgetest::same_records(ours, want)) << r.err;
    EXPECT_EQ(testsupport::count_on_disk(file), 0u);
  }
}

// A user who may not make consumers: the last position stored behind
// another capture's messages is found all the same, by reading them one at
// a time.
class BridgeNoConsumers : public Bridge {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    testsupport::spit(dir_.file("users.conf"),
                      "authorization {\n"
                      "  users = [\n"
                      "    {user: admin, password: adminpw}\n"
                      "    {user: pub, password: pubpw, permissions: {publish: {allow: [\">\"], "
                      "deny: [\"$JS.API.CONSUMER.>\"]}}}\n"
                      "  ]\n"
                      "}\n");
    testsupport::spit(dir_.file("pub.pw"), "pubpw\n");
    server_args_ = {"-c", dir_.file("users.conf")};
    Bridge::SetUp();
  }
  std::string admin_url() const {
    return "nats://admin:adminpw@127.0.0.1:" + std::to_string(server_->port());
  }
};

TEST_F(BridgeNoConsumers, TheLastPositionStoredIsFoundOneMessageAtATime) {
  bridgetest::StreamSettings stream_cfg;
  stream_cfg.duplicates_ms = 300;
  ASSERT_TRUE(bridgetest::add_stream(admin_url(), stream_cfg));
  Js js(admin_url());
  const auto recs = make_records(20);
  for (size_t i = 0; i < 10; ++i)
    ASSERT_TRUE(
        js.put("quillon.SALES.ORDERS", "siteA:" + bridgetest::position_of(recs[i]), recs[i]));
  for (int k = 0; k < 500; ++k)
    ASSERT_TRUE(js.put("quillon.SALES.ORDERS", "siteB:" + std::to_string(k), "other"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the ids forgotten
  bridgetest::write_records(dir_.file("cap.msg"),
                            std::vector<std::string>(recs.begin() + 5, recs.end()));
  auto r =
      run({MFBRIDGE_PATH, "publish", "--server", server_->url(), "--user", "pub", "--password-file",
           dir_.file("pub.pw"), "--logpos", "--capture", "siteA", "cap.msg"},
          60);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> ours;
  for (auto &m : bridgetest::stream_contents(admin_url(), "QUILLON"))
    if (m.data != "other") ours.push_back(m.data);
  EXPECT_TRUE(bridgetest::same_records(ours, recs)) << r.err;
}

// JSON records of about 1 KB, a long backlog of them: they are read ahead
// of those sent and scanned on a second thread, and still stored in file
// order, each once; a record that is not JSON deep in the backlog stops the
// run right before it (what came before it stored, it and what follows
// left in the file) or goes to the dead-letter subject in its place; a stop
// asked for in the middle leaves every record either stored or in the
// file, and the next run stores the rest.
TEST_F(Bridge, ALongBacklogOfJsonRecordsIsStoredInOrderUpToABadOne) {
  std::vector<std::string> recs;
  for (int i = 0; i < 3000; ++i) {
    char pos[40];
    std::snprintf(pos, sizeof pos, "%010u-%010u.%010u", 1u, 3u, static_cast<unsigned>(i));
    recs.push_back("{\"op\":\"insert\",\"db\":\"SALES\",\"dataset\":\"" +
                   std::string(i % 2 ? "ORDERS" : "PARTS") +
                   "\",\"time\":\"2024-03-05T07:08:09Z\",\"position\":\"" + pos +
                   "\",\"after\":{\"NO\":" + std::to_string(i) + ",\"TEXT\":\"" +
                   std::string(900 + i % 200, static_cast<char>('a' + i % 26)) + "\"}}");
  }
  const size_t bad_at = 1234;
  auto with_bad = recs;
  with_bad[bad_at] = "{\"op\":\"insert\",\"db\":";
  struct Case {
    const char *name;
    bool dead_letter;
  };
  for (const Case &c : {Case{"stop", false}, Case{"dead letter", true}}) {
    SCOPED_TRACE(c.name);
    const std::string stream = c.dead_letter ? "DL" : "STOP", prefix = c.dead_letter ? "dl" : "st",
                      file = prefix + ".msg";
    bridgetest::write_records(dir_.file(file), with_bad);
    std::vector<std::string> args{MFBRIDGE_PATH, "publish", "--server", server_->url(), "--json",
                                  "--stream",    stream,    "--prefix", prefix};
    if (c.dead_letter) args.insert(args.end(), {"--dead-letter", prefix + "-dead"});
    args.push_back(file);
    auto r = run(args, 60);
    auto stored = bridgetest::stream_contents(server_->url(), stream);
    std::vector<std::string> data;
    for (auto &m : stored) data.push_back(m.data);
    if (c.dead_letter) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(data == with_bad) << "stored " << data.size() << " of " << with_bad.size();
      ASSERT_GT(stored.size(), bad_at);
      EXPECT_EQ(stored[bad_at].subject, prefix + "-dead");
      EXPECT_EQ(
          stored[bad_at + 1].headers["Nats-Msg-Id"],
          "dl_msg:" + recs[bad_at + 1].substr(recs[bad_at + 1].find("\"position\":\"") + 12, 32));
      EXPECT_EQ(testsupport::count_on_disk(dir_.file(file)), 0u);
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("not a JSON object"), std::string::npos) << r.err;
      EXPECT_TRUE(data == std::vector<std::string>(recs.begin(), recs.begin() + bad_at))
          << "stored " << data.size() << " of " << bad_at;
      EXPECT_EQ(testsupport::messages_on_disk(dir_.file(file)),
                std::vector<std::string>(with_bad.begin() + bad_at, with_bad.end()));
    }
  }

  // A stop while publishes go unanswered (a proxy swallows them), with a
  // window in flight and the next records read ahead: the records before
  // stay stored, the rest stays in the file, and the next run stores it.
  bridgetest::NatsProxy proxy(server_->port(), "term.");
  const std::string term = dir_.file("term.msg");
  const std::vector<std::string> first(recs.begin(), recs.begin() + 1000),
      second(recs.begin() + 1000, recs.end());
  auto term_args = [&](const std::string &url) {
    return std::vector<std::string>{MFBRIDGE_PATH, "publish",    "--server", url,
                                    "--json",      "--stream",   "TERM",     "--prefix",
                                    "term",        "--ack-wait", "2",        term};
  };
  Writer writer(term);  // registered: publish follows the file
  ASSERT_TRUE(writer.put(first));
  Proc p = start(term_args(proxy.url()), "term");
  ASSERT_TRUE(wait_until([&] { return bridgetest::records_in(term) == 0; }, 20000))
      << err_of("term");
  proxy.swallow(true);
  ASSERT_TRUE(writer.put(second));
  ASSERT_TRUE(wait_until([&] { return proxy.swallowed() >= 256; }, 20000)) << err_of("term");
  EXPECT_EQ(p.signal_and_wait(SIGTERM, 20), 0) << err_of("term");
  EXPECT_EQ(writer.close(), 0);
  std::vector<std::string> data;
  for (auto &m : bridgetest::stream_contents(server_->url(), "TERM")) data.push_back(m.data);
  EXPECT_TRUE(data == first) << "stored " << data.size() << " of " << first.size();
  EXPECT_EQ(testsupport::messages_on_disk(term), second);
  auto r = run(term_args(server_->url()), 60);
  ASSERT_EQ(r.status, 0) << r.err;
  data.clear();
  for (auto &m : bridgetest::stream_contents(server_->url(), "TERM")) data.push_back(m.data);
  EXPECT_TRUE(data == recs) << "stored " << data.size() << " of " << recs.size();
}

// Records of 1 to 2 KB: a window of them is more than one read of the
// look-ahead takes, so each read ends early and the next goes on from it.
// Every record is stored once, in order; also on a stream that runs out of
// room in the middle of the backlog, where a short record after the one
// refused is stored meanwhile (and deleted again), once there is room.
TEST_F(Bridge, ABacklogOfLongRecordsIsStoredOnceInOrder) {
  std::vector<std::string> recs;
  for (int i = 0; i < 700; ++i) {
    size_t body = i % 25 == 24 ? 20 : 1000 + static_cast<size_t>(i * 37) % 1000;
    recs.push_back(capture_record(i, "SALES", i % 2 ? "ORDERS" : "PARTS", "IP", 1, 1,
                                  static_cast<unsigned>(i),
                                  std::string(body, static_cast<char>('a' + i % 26))));
  }
  Js js(server_->url());
  struct Case {
    std::string stream;
    int64_t max_bytes;  // 0: none
  };
  for (const Case &c : {Case{"LONG", 0}, Case{"TIGHT", 400000}}) {
    SCOPED_TRACE(c.stream);
    std::string prefix = c.stream == "LONG" ? "long" : "tight", file = prefix + ".msg";
    ASSERT_TRUE(js.add(c.stream, prefix, c.max_bytes));
    bridgetest::write_records(dir_.file(file), recs);
    const auto args = publish_args(file, {"--stream", c.stream, "--prefix", prefix});
    auto r = run(args, 60);
    if (c.max_bytes > 0) {
      ASSERT_EQ(r.status, 1) << r.err;
      auto held = js.held(c.stream);
      ASSERT_LT(held.size(), recs.size());
      EXPECT_TRUE(bridgetest::same_records(
          held, std::vector<std::string>(recs.begin(), recs.begin() + held.size())));
      EXPECT_EQ(testsupport::count_on_disk(dir_.file(file)), recs.size() - held.size());
      EXPECT_GT(js.last_seq(c.stream), held.size()) << "no later record was stored";
      ASSERT_TRUE(js.set_max_bytes(c.stream, 0));
      r = run(args, 60);
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bridgetest::same_records(js.held(c.stream), recs));
    EXPECT_EQ(testsupport::count_on_disk(dir_.file(file)), 0u);
  }
}

// A lander started after one that died holding a window of deliveries:
// the durable delivers nothing more until the acknowledgement wait has
// passed (here a minute), but the new lander lands everything at once,
// each message once (of its filter only), reading by sequence what the
// durable holds back, and its --idle does not end it while anything waits.
TEST_F(Bridge, ALanderAfterOneThatDiedWithAFullWindowLandsAtOnce) {
  auto recs = make_records(2000);
  bridgetest::write_records(dir_.file("cap.msg"), recs);
  ASSERT_EQ(run(publish_args("cap.msg"), 60).status, 0);
  const int window = 32;
  struct Case {
    std::string durable, filter;
  };
  for (const Case &c : {Case{"ALL", ""}, Case{"PARTS", "quillon.*.PARTS"}}) {
    SCOPED_TRACE(c.durable);
    std::vector<std::string> want;
    for (auto &x : recs)
      if (c.filter.empty() || x.substr(30, 5) == "PARTS") want.push_back(x);
    {
      Js js(server_->url());
      ASSERT_TRUE(js.take_deliveries("QUILLON", c.durable, c.filter, window, 60));
    }
    const std::string out = c.durable + ".msg";
    const int64_t start = testsupport::now_ms();
    auto r = run(land_args(out, {"--durable", c.durable, "--window", std::to_string(window),
                                 "--ack-wait", "60", "--idle", "1"}),
                 45);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(testsupport::now_ms() - start, 40000) << "the lander waited for the durable";
    EXPECT_EQ(replays_in(testsupport::messages_on_disk(dir_.file(out)), want), 0u);
  }
}

// --idle counts only while nothing waits for the lander: not while its
// requests go unanswered (a proxy between it and the server swallows them)
// and the stream meanwhile takes messages it has not landed.  Once
// attached, it says so, once.
TEST_F(Bridge, IdleTimeCountsOnlyWhileNothingWaits) {
  ASSERT_TRUE(bridgetest::add_stream(server_->url(), bridgetest::StreamSettings{}));
  bridgetest::NatsProxy proxy(server_->port(), "$JS.API.");
  const int idle_s = 2;
  Proc land = start(
      {MFBRIDGE_PATH, "land", "--server", proxy.url(), "--idle", std::to_string(idle_s), "out.msg"},
      "land");
  ASSERT_TRUE(wait_until([&] { return count_of(err_of("land"), "attached to") == 1; }, 20000))
      << err_of("land");
  proxy.swallow(true);
  auto recs = make_records(50);
  bridgetest::write_records(dir_.file("cap.msg"), recs);
  ASSERT_EQ(run(publish_args("cap.msg")).status, 0);
  // Its requests unanswered, one after another, each past the idle time
  // (a fetch, a look at the stream, attaching again, and again): still
  // there.
  int st = 0;
  bool ended = false;
  wait_until(
      [&] {
        ended = ended || waitpid(land.pid(), &st, WNOHANG) != 0;
        return ended || proxy.swallowed() >= 4;
      },
      60000);
  ASSERT_FALSE(ended) << "ended with messages waiting:\n" << err_of("land");
  ASSERT_GE(proxy.swallowed(), 4);
  proxy.swallow(false);
  EXPECT_EQ(land.wait(60), 0) << err_of("land");
  EXPECT_EQ(testsupport::messages_on_disk(dir_.file("out.msg")), recs);
  EXPECT_EQ(count_of(err_of("land"), "attached to durable LAND of stream QUILLON; waiting"), 1u)
      << err_of("land");
}

// The stream made anew under a running lander (deleted, made again, and
// written to), with fewer messages than the lander has landed or with
// more: the lander stops with status 1, naming its mark, and lands nothing
// of the new stream.
TEST_F(Bridge, AStreamMadeAnewUnderARunningLanderStopsIt) {
  for (int again : {5, 40}) {
    SCOPED_TRACE(std::to_string(again) + " messages in the new stream");
    const std::string out = "anew" + std::to_string(again) + ".msg";
    auto recs = make_records(20);
    bridgetest::write_records(dir_.file("cap.msg"), recs);
    ASSERT_EQ(run(publish_args("cap.msg")).status, 0);
    Proc land = start(land_args(out), "land");
    ASSERT_TRUE(wait_until([&] { return bridgetest::records_in(dir_.file(out)) == 20; }, 20000))
        << err_of("land");
    {
      Js js(server_->url());
      ASSERT_TRUE(js.remove("QUILLON"));
    }
    bridgetest::write_records(dir_.file("cap.msg"), make_records(again, 100));
    ASSERT_EQ(run(publish_args("cap.msg")).status, 0);
    EXPECT_EQ(land.wait(30), 1) << err_of("land");
    std::string err = err_of("land");
    EXPECT_NE(err.find("made anew"), std::string::npos) << err;
    EXPECT_NE(err.find(out + ".lastseq"), std::string::npos) << err;
    EXPECT_EQ(testsupport::messages_on_disk(dir_.file(out)), recs);
    Js js(server_->url());
    ASSERT_TRUE(js.remove("QUILLON"));
  }
}

// The landed file holds changes: it is made 0600 whatever the umask, or
// with exactly the bits of --mode.
TEST_F(Bridge, TheLandedFileIsMadeWithItsModeWhateverTheUmask) {
  auto recs = make_records(3);
  bridgetest::write_records(dir_.file("cap.msg"), recs);
  ASSERT_EQ(run(publish_args("cap.msg")).status, 0);
  struct Case {
    const char *umask;
    std::vector<std::string> more;
    mode_t want;
  };
  const Case cases[] = {
      {"000", {}, 0600},
      {"0277", {}, 0600},
      {"077", {"--mode=0640"}, 0640},
      {"000", {"--mode", "0640"}, 0640},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string file = "mode" + std::to_string(n++) + ".msg";
    SCOPED_TRACE(file + " under umask " + c.umask);
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  std::string("umask ") + c.umask + "; exec \"$0\" \"$@\""};
    for (auto &w : land_args(file, {"--durable", "M" + std::to_string(n), "--idle", "0"}))
      argv.push_back(w);
    argv.insert(argv.end() - 1, c.more.begin(), c.more.end());
    auto r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::messages_on_disk(dir_.file(file)), recs);
    struct stat st;
    ASSERT_EQ(::stat(dir_.file(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << (st.st_mode & 07777);
  }
}

// Every run opens the lander's mark for writing: it is made readable and
// writable by its owner whatever the umask, so that a second run under a
// strict umask opens it again.  Root opens any file for writing, so the
// landers run as nobody when the test runs as root.
TEST_F(Bridge, TheLandersMarkIsOpenedAgainUnderAStrictUmask) {
  const auto recs = make_records(4);
  bridgetest::write_records(dir_.file("cap.msg"), {recs.begin(), recs.begin() + 2});
  ASSERT_EQ(run(publish_args("cap.msg")).status, 0);
  ASSERT_EQ(::mkdir(dir_.file("strict").c_str(), 0700), 0);
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    ASSERT_EQ(::access("/usr/bin/setpriv", X_OK), 0) << "setpriv runs the landers as nobody";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(dir_.file("strict").c_str(), 65534, 65534), 0);
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const char *w : {"/bin/sh", "-c", "umask 0277; exec \"$0\" \"$@\""}) argv.push_back(w);
  for (auto &w : land_args("strict/land.msg", {"--idle", "0"})) argv.push_back(w);
  const std::string mark = dir_.file("strict/land.msg.lastseq");

  auto r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(mark.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);

  bridgetest::write_records(dir_.file("cap.msg"), {recs.begin() + 2, recs.end()});
  ASSERT_EQ(run(publish_args("cap.msg")).status, 0);
  r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::messages_on_disk(dir_.file("strict/land.msg")), recs);
}

}  // namespace
