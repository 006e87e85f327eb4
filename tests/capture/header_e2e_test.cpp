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
