// roundtrip_test.cpp - the whole way: fwlog writes a forward log, quillon
// captures it into a message file, mfbridge publish carries the file into a
// JetStream stream, mfbridge land writes the stream into another message
// file, and a reader consumes that file.  What the reader gets is checked
// record for record against the forward log and against a second capture
// file that quillon wrote beside the first.
//
// The position item is used when the quillon built here offers it
// (--logpos in its help); the records are then also checked to carry
// strictly increasing positions.
#include <gtest/gtest.h>

#include "tests/bridge/nats_harness.h"

namespace {

struct Change {
  std::string op, set;
  int recnum;
};

TEST(RoundTrip, ForwardLogToLandedFileRecordForRecord) {
  testsupport::TempDir dir("/tmp/bridge_roundtrip.");
  ASSERT_TRUE(dir.ok());
  testsupport::prepare_run_dir(dir.path());
  bridgetest::NatsServer server(dir.file("nats"));
  ASSERT_TRUE(server.start());

  std::vector<Change> changes;
  std::string jsonl;
  for (const char *set : {"ORDERS", "PARTS"})
    jsonl += std::string("{\"schema\": {\"db\": \"SALES\", \"set\": \"") + set +
             "\", \"items\": [{\"name\": \"NO\", \"type\": \"I\", \"size\": 4}, "
             "{\"name\": \"NAME\", \"type\": \"X\", \"size\": 12}]}}\n";
  jsonl +=
      "{\"session\": {\"pname\": \"/opt/app/orders -x\", \"user\": \"CLERK\", \"login\": "
      "\"clerk\", \"pid\": \"4711\"}}\n";
  const char *ops[] = {"insert", "update", "delete"};
  for (int i = 0; i < 600; ++i) {
    Change c{ops[i % 3], i % 4 ? "ORDERS" : "PARTS", i + 1};
    std::string img =
        "{\"NO\": " + std::to_string(i) + ", \"NAME\": \"n" + std::to_string(i) + "\"}";
    jsonl += "{\"op\": \"" + c.op + "\", \"db\": \"SALES\", \"set\": \"" + c.set +
             "\", \"time\": 1709622489, \"recnum\": " + std::to_string(c.recnum);
    if (c.op != "insert") jsonl += ", \"before\": " + img;
    if (c.op != "delete") jsonl += ", \"after\": " + img;
    jsonl += "}\n";
    changes.push_back(c);
  }
  auto fw = testsupport::fwlog_append(
      FWLOG_PATH, dir.file("fwlog"), dir.path(),
      {dir.file("in.jsonl"), dir.file("fw.out"), dir.file("fw.err")}, jsonl, 60);
  ASSERT_EQ(fw.status, 0) << fw.err;

  auto help = testsupport::run({QUILLON_PATH, "--help"}, dir.path(),
                               {"/dev/null", dir.file("help.out"), dir.file("help.err")}, 20);
  const bool logpos = (help.out + help.err).find("--logpos") != std::string::npos;
  std::vector<std::string> hdr{"-exthdr", "-recnum"};
  if (logpos) hdr.push_back("--logpos");

  // Two runs over the same log, each with its own status file: the file
  // that crosses the bridge and the one kept for comparison.
  for (const char *name : {"cap", "ref"}) {
    std::vector<std::string> argv{QUILLON_PATH,
                                  "-cfg",
                                  dir.file("eloq.cfg"),
                                  "-stat",
                                  dir.file(std::string(name) + ".status"),
                                  "-synconly"};
    argv.insert(argv.end(), hdr.begin(), hdr.end());
    argv.push_back(dir.file(std::string(name) + ".msg"));
    auto q = testsupport::run(argv, dir.path(),
                              {dir.file("empty"), dir.file("q.out"), dir.file("q.err")}, 60,
                              testsupport::kUtc);
    ASSERT_EQ(q.status, 0) << q.out << q.err;
  }
  auto reference = testsupport::messages_on_disk(dir.file("ref.msg"));
  ASSERT_EQ(reference.size(), changes.size());

  std::vector<std::string> pub{MFBRIDGE_PATH, "publish", "--server", server.url()};
  pub.insert(pub.end(), hdr.begin(), hdr.end());
  pub.push_back(dir.file("cap.msg"));
  auto p =
      testsupport::run(pub, dir.path(), {"/dev/null", dir.file("p.out"), dir.file("p.err")}, 60);
  ASSERT_EQ(p.status, 0) << p.err;
  auto l = testsupport::run(
      {MFBRIDGE_PATH, "land", "--server", server.url(), "--idle", "1", dir.file("landed.msg")},
      dir.path(), {"/dev/null", dir.file("l.out"), dir.file("l.err")}, 60);
  ASSERT_EQ(l.status, 0) << l.err;

  auto got = testsupport::consume(dir.file("landed.msg"));
  ASSERT_EQ(got.size(), changes.size());
  const size_t op_at = 60, recnum_at = 124, pos_at = 139;
  std::string last_pos;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(got[i], reference[i]);
    const std::string &r = got[i];
    ASSERT_GE(r.size(), logpos ? 171u : 139u);
    EXPECT_EQ(r.substr(6, 24), std::string("SALES") + std::string(19, ' '));
    std::string set = changes[i].set;
    EXPECT_EQ(r.substr(30, 16), set + std::string(16 - set.size(), ' '));
    const char *code = changes[i].op == "insert" ? "IP" : changes[i].op == "update" ? "IU" : "ID";
    EXPECT_EQ(r.substr(op_at, 2), code);
    EXPECT_EQ(std::stoi(r.substr(recnum_at, 15)), changes[i].recnum);
    size_t body = changes[i].op == "update" ? 32 : 16;
    EXPECT_EQ(r.size(), (logpos ? 171u : 139u) + body);
    if (logpos) {
      std::string pos = r.substr(pos_at, 32);
      EXPECT_GT(pos, last_pos);
      last_pos = pos;
    }
  }
  if (!logpos) std::printf("quillon has no --logpos yet: records compared without positions\n");
}

}  // namespace
