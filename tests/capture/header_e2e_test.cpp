// header_e2e_test.cpp - capture record headers and -dset checks as a user
// meets them: fwlog writes a forward log with a session, quillon captures it
// with header options, and the headers are compared byte for byte as a
// consumer reads them (message file through the library, text file as lines).
//
// Every test works in its own temporary directory; every program runs as a
// real process with a time limit and is killed when it overstays.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/capture_run.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using testsupport::consume;
using testsupport::kUtc;
using testsupport::Result;
using testsupport::slurp;

std::string pad(const std::string &s, size_t width) {
  std::string out = s.substr(0, width);
  out.resize(width, ' ');
  return out;
}

class HeaderRun : public testsupport::CaptureRun {
 protected:
  HeaderRun() : CaptureRun("/tmp/header_e2e.") {}
};

// A session, a dataset with an 8-byte text item, and two changes:
// an insert and an update, 5 March 2024 07:08:09 and 2009-11-30 23:59:58 UTC.
const char *kLog =
    R"({"schema": {"db": "PAYROLL.PUB.SYS", "set": "EMPLOYEES", "items": [{"name": "NAME", "type": "X", "size": 8, "count": 1}]}}
{"session": {"pname": "/opt/app/payroll.exe -x", "user": "MGR", "login": "MGR.ACCT", "pid": "4711", "info": "INFOTEXT-123", "data": ["a=1", "b=2"]}}
{"op": "insert", "db": "PAYROLL.PUB.SYS", "set": "EMPLOYEES", "time": 1709622489, "recnum": 42, "after": {"NAME": "NEWNAME1"}}
{"op": "update", "db": "PAYROLL.PUB.SYS", "set": "EMPLOYEES", "time": 1259625598, "recnum": 1234567, "before_hex": "4f4c444e414d4532", "after_hex": "4e45574e414d4532"}
)";

TEST_F(HeaderRun, HeadersOfRealRecordsForOptionSets) {
  ASSERT_NO_FATAL_FAILURE(fwlog(kLog));
  Result r = quillon({"-synconly", "-exthdr", "-yyyy", "-recnum", "full.msg",                 //
                      "-exthdr", "-fga", "-info", "session", "-progterm", ".exe", "fga.msg",  //
                      "-recnum", "-info", "dbname", "-ascii", "plain.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  auto full = consume(path("full.msg"));
  ASSERT_EQ(full.size(), 2u);
  const std::string ext = pad("payroll.exe", 24) + pad("MGR", 8) + pad("MGR.ACCT", 24) + " 04711";
  EXPECT_EQ(full[0], "000000" + pad("PAYROLL.PUB.SYS", 24) + pad("EMPLOYEES", 16) +
                         "2024030507:08:09IP" + ext + "000000000000042" + "NEWNAME1");
  EXPECT_EQ(full[1], "000001" + pad("PAYROLL.PUB.SYS", 24) + pad("EMPLOYEES", 16) +
                         "2009113023:59:58IU" + ext + "000000001234567" + "OLDNAME2NEWNAME2");

  // Three-field database form, -info session into the user item, program name
  // up to the terminator with its directory.
  auto fga = consume(path("fga.msg"));
  ASSERT_EQ(fga.size(), 2u);
  const std::string fga_ext =
      pad("/opt/app/payroll", 24) + "INFOTEXT" + pad("MGR.ACCT", 24) + " 04711";
  EXPECT_EQ(fga[0], "000000PAYROLL PUB     SYS     " + pad("EMPLOYEES", 16) + "24030507:08:09IP" +
                        fga_ext + "NEWNAME1");
  EXPECT_EQ(fga[1], "000001PAYROLL PUB     SYS     " + pad("EMPLOYEES", 16) + "09113023:59:58IU" +
                        fga_ext + "OLDNAME2NEWNAME2");

  // Text file: 77-byte header (-recnum), -info dbname replaces the database.
  EXPECT_EQ(slurp(path("plain.txt")), "000000" + pad("INFOTEXT-123", 24) + pad("EMPLOYEES", 16) +
                                          "24030507:08:09IP" + "000000000000042" + "NEWNAME1\n" +
                                          "000001" + pad("INFOTEXT-123", 24) +
                                          pad("EMPLOYEES", 16) + "09113023:59:58IU" +
                                          "000000001234567" + "OLDNAME2NEWNAME2\n");
}

// Sessions that change between changes, to texts of the same lengths and to
// absent entries: each record shows the session of its own change.
TEST_F(HeaderRun, EachRecordShowsTheSessionOfItsChange) {
  const char *log =
      R"({"schema": {"db": "DB", "set": "S", "items": [{"name": "N", "type": "X", "size": 2, "count": 1}]}}
{"session": {"pname": "/bin/aaaa", "user": "USR1", "login": "L1", "pid": "11", "info": "I1"}}
{"op": "insert", "db": "DB", "set": "S", "time": 1709622489, "after": {"N": "r1"}}
{"session": {"pname": "/bin/bbbb", "user": "USR2", "login": "L2", "pid": "22", "info": "I2"}}
{"op": "insert", "db": "DB", "set": "S", "time": 1709622489, "after": {"N": "r2"}}
{"session": {"user": "USR3"}}
{"op": "insert", "db": "DB", "set": "S", "time": 1709622489, "after": {"N": "r3"}}
{"session": {"pname": "/bin/aaaa", "user": "USR1", "login": "L1", "pid": "11", "info": "I1"}}
{"op": "insert", "db": "DB", "set": "S", "time": 1709622489, "after": {"N": "r4"}}
)";
  ASSERT_NO_FATAL_FAILURE(fwlog(log));
  Result r = quillon({"-synconly", "-exthdr", "ext.msg", "-info", "dbname", "-ascii", "info.txt",
                      "--json", "-ascii", "s.jsonl"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const struct {
    const char *prog, *user, *login, *pid;  // the -exthdr items
    const char *info;                       // the info entry in the database item
    const char *json;                       // the record's session member
  } want[] = {
      {"aaaa", "USR1", "L1", " 00011", "I1",
       R"("session":{"pname":"/bin/aaaa","user":"USR1","login":"L1","pid":"11","info":"I1"})"},
      {"bbbb", "USR2", "L2", " 00022", "I2",
       R"("session":{"pname":"/bin/bbbb","user":"USR2","login":"L2","pid":"22","info":"I2"})"},
      {"", "USR3", "", "", "", R"("session":{"user":"USR3"})"},
      {"aaaa", "USR1", "L1", " 00011", "I1",
       R"("session":{"pname":"/bin/aaaa","user":"USR1","login":"L1","pid":"11","info":"I1"})"},
  };
  auto ext = consume(path("ext.msg"));
  auto lines = [](const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  };
  std::vector<std::string> info = lines(slurp(path("info.txt")));
  std::vector<std::string> json = lines(slurp(path("s.jsonl")));
  ASSERT_EQ(ext.size(), 4u);
  ASSERT_EQ(info.size(), 4u);
  ASSERT_EQ(json.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE("change " + std::to_string(i + 1));
    EXPECT_EQ(ext[i].substr(62, 62), pad(want[i].prog, 24) + pad(want[i].user, 8) +
                                         pad(want[i].login, 24) + pad(want[i].pid, 6));
    EXPECT_EQ(info[i].substr(6, 24), pad(want[i].info, 24));
    EXPECT_NE(json[i].find(want[i].json), std::string::npos) << json[i];
  }
}

TEST_F(HeaderRun, SecondVerboseDumpsTheSessionAtEveryFill) {
  ASSERT_NO_FATAL_FAILURE(fwlog(kLog));
  // Two capture files take both changes: four fills with a change.
  Result r = quillon({"-synconly", "-verbose", "-verbose", "a.msg", "b.msg"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string dump = "session_data[0]=a=1\nsession_data[1]=b=2\n";
  size_t n = 0;
  for (size_t at = r.out.find(dump); at != std::string::npos; at = r.out.find(dump, at + 1)) n++;
  EXPECT_EQ(n, 4u) << r.out;

  Result once = quillon({"-synconly", "-verbose", "c.msg"});
  ASSERT_EQ(once.status, 0) << once.out << once.err;
  EXPECT_EQ(once.out.find("session_data["), std::string::npos) << once.out;
}

TEST_F(HeaderRun, RejectedPatternsStopTheRunWithTheirMessage) {
  const struct {
    const char *pattern;
    const char *err;
  } cases[] = {
      {"1ABC", "Database name must begin with letter in -dset paramter.\n"},
      {"A+B", "Invalid character in database name in -dset parameter.\n"},
      {"DB:1ABC", "Dataset name must begin with letter in -dset paramter.\n"},
      {"A:B:C", "Invalid character in dataset name in -dset parameter.\n"},
      {"DB:ABCDEFGHIJKLMNOP.",
       "Invalid character in dataset name in -dset parameter.\n"
       "Dataset name too long in -dset parameter.\n"},
  };
  for (const auto &c : cases) {
    Result r = quillon({"-synconly", "-dset", c.pattern, "x.msg"});
    EXPECT_EQ(r.status, 1) << c.pattern;
    EXPECT_EQ(r.err, c.err) << c.pattern;
    EXPECT_NE(r.out.find("ERROR encountered during processing."), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(path("x.msg"))) << c.pattern;
  }
}

}  // namespace
