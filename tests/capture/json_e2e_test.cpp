// json_e2e_test.cpp - JSON capture files (--json) as a user gets them: fwlog
// writes a forward log with typed images, quillon captures it into a JSON
// Lines file and a JSON message file, and the records are read back as a
// consumer would: the same objects in both kinds, with the run's counts,
// roll-over, --append and a clean stop.  Every record read is checked
// against the record schema with python3-jsonschema.
//
// Every test works in its own temporary directory; every program runs as a
// real process with a time limit and is killed when it overstays.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_run.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using testsupport::consume;
using testsupport::lines_of;
using testsupport::Result;
using testsupport::slurp;

// One JSON object a line, the input fwlog turns into a log: three item lists and the session that
// the records are expected to carry. QTY has count 2, so its value is an array, and ODD holds an E
// item of size 2, a size the capture cannot decode. The tests put these lines ahead of their
// changes.
const std::string kSchemas =
    "{\"schema\": {\"db\": \"SALES\", \"set\": \"CUSTOMERS\", \"items\": ["
    "{\"name\": \"CUSTNO\", \"type\": \"J\", \"size\": 4}, {\"name\": \"NAME\", \"type\": \"X\", "
    "\"size\": 20}, {\"name\": \"BALANCE\", \"type\": \"P\", \"size\": 6}]}}\n"
    "{\"schema\": {\"db\": \"SALES\", \"set\": \"ORDERS\", \"items\": ["
    "{\"name\": \"ORDNO\", \"type\": \"I\", \"size\": 4}, {\"name\": \"QTY\", \"type\": \"I\", "
    "\"size\": 2, \"count\": 2}, {\"name\": \"PRICE\", \"type\": \"R\", \"size\": 8}, "
    "{\"name\": \"STATUS\", \"type\": \"Z\", \"size\": 4}]}}\n"
    "{\"schema\": {\"db\": \"SALES\", \"set\": \"ODD\", \"items\": ["
    "{\"name\": \"H\", \"type\": \"E\", \"size\": 2}]}}\n"
    "{\"session\": {\"pname\": \"/opt/sales/bin/entry -b\", \"user\": \"CLERK\", \"pid\": "
    "\"4711\"}}\n";

// Five changes with a rotate line between the fourth and the fifth, so the delete lies past a log
// switch. ODD is given as raw hex because its item cannot be written as a value. The checks below
// rely on this order: the update is record 2, the ODD insert record 3, the delete record 4.
const std::string kChanges =
    "{\"op\": \"insert\", \"db\": \"SALES\", \"set\": \"CUSTOMERS\", \"time\": 1709622489, "
    "\"recnum\": 1, \"after\": {\"CUSTNO\": 1001, \"NAME\": \"Acme\", \"BALANCE\": \"12500\"}}\n"
    "{\"op\": \"insert\", \"db\": \"SALES\", \"set\": \"ORDERS\", \"time\": 1709622490, "
    "\"recnum\": 42, \"after\": {\"ORDNO\": 5001, \"QTY\": [3, 1], \"PRICE\": 19.95, \"STATUS\": "
    "\"1\"}}\n"
    "{\"op\": \"update\", \"db\": \"SALES\", \"set\": \"ORDERS\", \"time\": 1709622491, "
    "\"recnum\": 42, \"before\": {\"ORDNO\": 5001, \"QTY\": [3, 1], \"PRICE\": 19.95, \"STATUS\": "
    "\"1\"}, \"after\": {\"ORDNO\": 5001, \"QTY\": [4, 1], \"PRICE\": 19.95, \"STATUS\": "
    "\"-2\"}}\n"
    "{\"op\": \"insert\", \"db\": \"SALES\", \"set\": \"ODD\", \"time\": 1709622492, "
    "\"recnum\": 7, \"after_hex\": \"0102\"}\n"
    "{\"rotate\": true}\n"
    "{\"op\": \"delete\", \"db\": \"SALES\", \"set\": \"CUSTOMERS\", \"time\": 1709622600, "
    "\"recnum\": 1, \"before\": {\"CUSTNO\": 1001, \"NAME\": \"Acme\", \"BALANCE\": \"-350\"}}\n";

// Fixture for whole runs: a test writes a log with fwlog, captures it with quillon, reads the
// files back with lines or consume and hands the records to validate.
class JsonRun : public testsupport::CaptureRun {
 protected:
  // Every run reads the whole log (a status file of its own each run).
  JsonRun() : CaptureRun("/tmp/json_e2e.", true) {}

  // Checks records (JSON texts) against the schema.
  void validate(const std::vector<std::string> &records) {
    // An empty list would leave the validator nothing to judge. A fatal failure in this helper
    // returns from the helper only, so the calling test carries on.
    ASSERT_FALSE(records.empty());
    std::string text;
    for (const auto &r : records) text += r + "\n";
    testsupport::spit(path("check.jsonl"), text);
    // The validator gets the schema first and the records second, and its exit status is the
    // verdict. What it printed is shown only when that is not 0.
    Result r = testsupport::run(
        {"/usr/bin/python3", QUILLON_SOURCE_DIR "/tests/capture/validate_records.py",
         QUILLON_SOURCE_DIR "/docs/capture-record.schema.json", path("check.jsonl")},
        dir_, {path("empty"), path("v.out"), path("v.err")}, 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  // Reads the file anew on each call, which lets the clean stop test poll a file that is still
  // growing.
  std::vector<std::string> lines(const std::string &name) { return lines_of(slurp(path(name))); }
};

TEST_F(JsonRun, BothKindsHoldTheSameObjectsAndTheRunCountsImagesThatDoNotFit) {
  fwlog(kSchemas + kChanges);
  Result r = quillon({"-synconly", "-capstats", "--metrics", path("m.prom"), "--json", "-ascii",
                      "all.jsonl", "--json", "all.msg", "-exthdr", "--json", "-ascii", "-dset",
                      "SALES:ORDERS", "orders.jsonl"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::vector<std::string> text = lines("all.jsonl");
  std::vector<std::string> msgs = consume(path("all.msg"));
  // Five changes give five records; the rotate line makes none. This has to be fatal, as the code
  // below indexes ops and text up to 4.
  ASSERT_EQ(text.size(), 5u);
  // The texts must be equal byte for byte, so the checks after this one need to look at the text
  // file only.
  EXPECT_EQ(msgs, text);
  validate(text);

  // One entry per change in kChanges, in the same order.
  const char *ops[] = {"insert", "insert", "update", "insert", "delete"};
  std::string last_position;
  for (size_t i = 0; i < text.size(); i++) {
    json j = json::parse(text[i]);
    EXPECT_EQ(j["op"], ops[i]) << i;
    EXPECT_EQ(j["seq"], i);
    EXPECT_EQ(j["session"], json::parse(R"({"pname":"/opt/sales/bin/entry -b","user":"CLERK",)"
                                        R"("pid":"4711"})"));
    std::string position = j["position"];
    // The positions are compared as text, which agrees with log order only while their numbers are
    // padded with zeros: unpadded, \"10\" would sort before \"9\". The last step crosses the
    // rotate line, so the order must hold over a log switch too.
    EXPECT_GT(position, last_position) << "positions rise in log order";
    last_position = position;
  }
  json first = json::parse(text[0]);
  // 1709622489 seconds since the epoch, written as UTC.
  EXPECT_EQ(first["time"], "2024-03-05T07:08:09Z");
  EXPECT_EQ(first["after"], json::parse(R"({"CUSTNO":1001,"NAME":"Acme","BALANCE":"12500"})"));
  json update = json::parse(text[2]);
  EXPECT_EQ(update["before"]["QTY"], json::parse("[3,1]"));
  EXPECT_EQ(update["after"]["QTY"], json::parse("[4,1]"));
  EXPECT_EQ(update["after"]["PRICE"], 19.95);
  EXPECT_EQ(update["after"]["STATUS"], "-2");
  json odd = json::parse(text[3]);
  EXPECT_TRUE(odd["after"].is_null());
  EXPECT_EQ(odd["after_hex"], "0102");
  // The two bytes match the item's size, so it is the type and size that fail here, not the length
  // of the image.
  EXPECT_EQ(odd["error"], "item H: type E of size 2 is not supported");
  EXPECT_EQ(json::parse(text[4])["before"]["BALANCE"], "-350");

  std::vector<std::string> orders = lines("orders.jsonl");
  ASSERT_EQ(orders.size(), 2u);
  // The update is seq 2 in the full file but seq 1 here, since each file numbers its own records.
  // The expected text is the full record with that number swapped: everything up to \"seq\":, then
  // 1, then the rest from \"recnum\" on. This needs recnum to follow seq directly.
  EXPECT_EQ(orders[1], text[2].substr(0, text[2].find("\"seq\":")) + "\"seq\":1" +
                           text[2].substr(text[2].find(",\"recnum\"")));

  // The count of images that did not fit: the run's end and the metrics.
  for (const char *file : {"all.jsonl", "all.msg"}) {
    EXPECT_NE(r.out.find(std::string("1 records of capture file ") + file +
                         " have an image that does not fit its items.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        slurp(path("m.prom"))
            .find(std::string("quillon_capture_unfit_records_total{file=\"") + file + "\"} 1\n"),
        std::string::npos)
        << slurp(path("m.prom"));
  }
  // The dataset choice keeps the ODD insert out of this file, so its count is 0, and the metric is
  // still written.
  EXPECT_NE(
      slurp(path("m.prom")).find("quillon_capture_unfit_records_total{file=\"orders.jsonl\"} 0\n"),
      std::string::npos);
  EXPECT_NE(r.out.find("Capture file: all.jsonl"), std::string::npos) << r.out;
}

TEST_F(JsonRun, RollOverAndAppendKeepEveryRecordWhole) {
  std::string log = kSchemas;
  // The loop index serves as both recnum and ORDNO, so a lost, doubled or misplaced record shows
  // up when recnum is compared with seq.
  for (int i = 0; i < 12; i++)
    log +=
        "{\"op\": \"insert\", \"db\": \"SALES\", \"set\": \"ORDERS\", \"time\": 1709622489, "
        "\"recnum\": " +
        std::to_string(i) + ", \"after\": {\"ORDNO\": " + std::to_string(i) +
        ", \"QTY\": [1, 2]}}\n";
  fwlog(log);
  // Room for about three records in a message file; the files made get
  // exactly the --mode bits.
  Result r = quillon({"-synconly", "-rollover", "--mode=0640", "--json", "r.msg"},
                     {{"QUILLON_MAXCAP", std::to_string(testsupport::kDataStart + 1200)}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> all;
  int files = 0;
  // Walks the roll-over names until one does not exist: r.msg, r1.msg, r2.msg and so on. With
  // three files the loop stops at r3.msg and files is 3.
  for (std::string name = "r.msg"; fs::exists(path(name));) {
    EXPECT_EQ(fs::status(path(name)).permissions(), fs::perms(0640)) << name;
    auto m = consume(path(name));
    all.insert(all.end(), m.begin(), m.end());
    name = "r";
    name += std::to_string(++files);
    name += ".msg";
  }
  // Twelve records at about three a file need about four files; asking for three leaves room for a
  // change in record size.
  EXPECT_GE(files, 3) << r.err;
  ASSERT_EQ(all.size(), 12u);
  for (size_t i = 0; i < all.size(); i++) {
    json j = json::parse(all[i]);
    // Numbering runs on from one file to the next and does not restart at a roll-over.
    EXPECT_EQ(j["seq"], i);
    EXPECT_EQ(j["recnum"], i);
  }
  validate(all);

  // --append keeps what the text file holds and cuts a torn last line.
  testsupport::spit(path("a.jsonl"), "{\"kept\":true}\n{\"op\":\"ins");
  r = quillon({"-synconly", "--json", "--append", "-ascii", "a.jsonl"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> kept = lines("a.jsonl");
  // The kept line plus all twelve changes; the torn line must be neither counted nor joined to the
  // first new record.
  ASSERT_EQ(kept.size(), 13u) << slurp(path("a.jsonl"));
  EXPECT_EQ(kept[0], "{\"kept\":true}");
  // The first line is the test's own and not a capture record, so it is left out of the schema
  // check.
  validate(std::vector<std::string>(kept.begin() + 1, kept.end()));
}

TEST_F(JsonRun, CleanStopEndsWithWholeRecordsAndTheSummary) {
  // The summary lines expected at the end spell this number out as 40, so both have to change
  // together.
  constexpr size_t kN = 40;
  std::string log = kSchemas;
  for (size_t i = 0; i < kN; i++)
    log += "{\"op\": \"insert\", \"db\": \"SALES\", \"set\": \"CUSTOMERS\", \"recnum\": " +
           std::to_string(i) + ", \"after\": {\"CUSTNO\": " + std::to_string(i) + "}}\n";
  fwlog(log);
  // Without -synconly the program keeps following the log, so it is started in the background. A
  // guard holds it because an ASSERT below can leave the test while it is still running.
  testsupport::ProcessGuard q(
      testsupport::spawn(quillon_args({"--json", "-ascii", "f.jsonl", "--json", "f.msg"}), dir_,
                         {path("empty"), path("q.out"), path("q.err")}, testsupport::kUtc));
  // Following: wait until every change is in, then stop it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lines("f.jsonl").size() < kN && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop also ends at the deadline, so the count has to be checked once more.
  ASSERT_EQ(lines("f.jsonl").size(), kN) << slurp(path("q.err"));
  ASSERT_EQ(kill(q.pid(), SIGTERM), 0);
  // A stop by SIGTERM must end in a normal exit with status 0, not in death by the signal.
  EXPECT_EQ(q.wait(60), 0) << slurp(path("q.err"));

  std::string text = slurp(path("f.jsonl"));
  ASSERT_FALSE(text.empty());
  // A newline as the last byte shows that the last record was written to its end.
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> recs = lines("f.jsonl");
  // The message file is read only now, after the program has ended; the wait above watched the
  // text file alone.
  EXPECT_EQ(consume(path("f.msg")), recs);
  validate(recs);
  std::string out = slurp(path("q.out"));
  EXPECT_NE(out.find("40 records written to capture file f.jsonl\n"), std::string::npos) << out;
  EXPECT_NE(out.find("40 records written to capture file f.msg\n"), std::string::npos) << out;
}

}  // namespace
