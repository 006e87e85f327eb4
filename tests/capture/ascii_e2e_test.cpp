// ascii_e2e_test.cpp - text capture files, statistics reports and record dumps
// as a user gets them: fwlog writes a forward log with typed images, quillon
// captures it with the ASCII options, and the files and standard output are
// compared byte for byte.
//
// Every test works in its own temporary directory; every program runs as a
// real process with a time limit and is killed when it overstays.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/capture/stats_example.h"
#include "tests/support/capture_run.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using testsupport::kUtc;
using testsupport::lines_of;
using testsupport::Result;
using testsupport::slurp;

// Builds a forward log from JSON lines, runs quillon over it and compares what comes out with
// texts written by hand below. In each log the schema lines stand before the changes, which name
// their dataset by db and set. The directory of the fixture carries the log and the capture files
// from one step to the next, so a test calls fwlog first, then quillon, and then reads the files
// back. The string constants in front of the tests hold the typed records and their expected
// fields.
constexpr size_t kHdr = 62;  // header without options

std::string b(int n) {
  return std::string(static_cast<size_t>(n), ' ');
}

// Every quillon run reads the whole log (a status file of its own each run)
// and stops at its end.
class AsciiRun : public testsupport::CaptureRun {
 protected:
  AsciiRun() : CaptureRun("/tmp/ascii_e2e.", true) {}
  Result quillon(std::vector<std::string> args) {
    // The option goes in front because options such as -ascii apply to the capture file name that
    // follows them.
    args.insert(args.begin(), "-synconly");
    return CaptureRun::quillon(args);
  }
  // The lines of a text capture file with their headers cut off, after
  // checking the header's operation code.
  std::vector<std::string> bodies(const std::string &name, const std::vector<std::string> &ops) {
    std::vector<std::string> out;
    auto lines = lines_of(slurp(path(name)));
    // A helper that returns a value cannot use ASSERT, so the test goes on after a wrong count.
    // The loop below therefore runs only to the end of the shorter list.
    EXPECT_EQ(lines.size(), ops.size()) << name;
    for (size_t i = 0; i < lines.size() && i < ops.size(); i++) {
      EXPECT_GE(lines[i].size(), kHdr) << name;
      // The two-letter code fills offsets 60 and 61, the end of the header, so the text fields
      // start right behind it. IP marks an insert, IU an update and ID a delete.
      EXPECT_EQ(lines[i].substr(60, 2), ops[i]) << name << " line " << i;
      out.push_back(lines[i].substr(kHdr));
    }
    return out;
  }
};

// A dataset with an item of every type letter and the worked values; one with
// invalid packed and zoned data and a control byte; one read byte-reversed.
struct Item {
  const char *name;
  char type;
  // size is the bytes of one element and count the number of elements, so {"IA", 'I', 2, 2} takes
  // 4 image bytes.
  int size, count;
};

// A schema line for dataset SALES.<set>.
std::string schema(const char *set, const std::vector<Item> &items) {
  std::string j = std::string(R"({"schema": {"db": "SALES", "set": ")") + set + R"(", "items": [)";
  // Item order matters: an image given as hex carries no names, so its bytes are split by the
  // order, size and count listed here.
  for (size_t i = 0; i < items.size(); i++) {
    const Item &it = items[i];
    j += std::string(i ? ", " : "") + R"({"name": ")" + it.name + R"(", "type": ")" + it.type +
         R"(", "size": )" + std::to_string(it.size) + R"(, "count": )" + std::to_string(it.count) +
         "}";
  }
  return j + "]}}\n";
}

const std::string kTypedLog =
    schema("TYPED", {{"IA", 'I', 2, 2},
                     {"JB", 'J', 4, 1},
                     {"IC", 'I', 4, 2},
                     {"ID", 'I', 8, 1},
                     {"KE", 'K', 2, 1},
                     {"KF", 'K', 4, 1},
                     {"EG", 'E', 4, 2},
                     {"RH", 'R', 8, 1},
                     {"PI", 'P', 3, 2},
                     {"PJ", 'P', 2, 1},
                     {"ZK", 'Z', 4, 4},
                     {"XL", 'X', 6, 1}}) +
    schema("INVAL", {{"P", 'P', 2, 1}, {"Z", 'Z', 4, 1}, {"X", 'X', 2, 1}}) +
    schema("REV", {{"I", 'I', 2, 1}, {"K", 'K', 4, 1}, {"J", 'J', 8, 1}});

// Values come by item name, with a list where count is above 1. Packed and zoned values are quoted
// so that their sign survives: "+1234", "-0" and the unsigned "12" give three different signs in
// the output.
const char *kTypedValues =
    R"({"IA": [-5, -32768], "JB": 42, "IC": [0, -2147483648], "ID": -1, "KE": 7, "KF": 4294967295,)"
    R"( "EG": [1.5, 12345678], "RH": 3.141592653589793, "PI": ["+12345", "-123"], "PJ": "-0",)"
    R"( "ZK": ["+1234", "-11", "-0", "12"], "XL": "ab~ z!"})";

// image_kv is the inside of a JSON object without its braces and must fit the operation: after for
// an insert, before for a delete, both for an update.
std::string change(const char *op, const char *set, const std::string &image_kv) {
  return std::string(R"({"op": ")") + op + R"(", "db": "SALES", "set": ")" + set +
         R"(", "time": 1709622489, "recnum": 1, )" + image_kv + "}\n";
}

const std::string kTypedPlain = b(12) + "-5" + b(8) + "-32768" + b(12) + "42" + b(13) + "0" + b(3) +
                                "-2147483648" + b(28) + "-1" + b(14) + "7" + b(5) + "4294967295" +
                                b(12) + "1.5" + b(3) + "1.234568E+07" + b(12) + "3.14159265359" +
                                "+12345" + "-00123" + "-000" + "+1234" + "-0011" + "-0000" +
                                " 0012" + "ab~ z!";
// The widths stay, the filling differs: signed integers up to 4 bytes get at least 7 digits and K
// fields 8, while 8-byte integers and floats do not change. Packed and zoned fields lose leading
// zeros, the plus sign and the sign of a zero, so -000 ends as three blanks and 0.
const std::string kTypedBwfmt = b(6) + "-0000005" + b(6) + "-0032768" + b(7) + "0000042" + b(7) +
                                "0000000" + b(3) + "-2147483648" + b(28) + "-1" + b(7) +
                                "00000007" + b(5) + "4294967295" + b(12) + "1.5" + b(3) +
                                "1.234568E+07" + b(12) + "3.14159265359" + " 12345" + "  -123" +
                                "   0" + " 1234" + "  -11" + "    0" + "   12" + "ab~ z!";

TEST_F(AsciiRun, TypedImagesGiveTheWorkedTexts) {
  std::string log = kTypedLog;
  log += change("insert", "TYPED", std::string(R"("after": )") + kTypedValues);
  log += change("update", "TYPED",
                std::string(R"("before": )") + kTypedValues + R"(, "after": )" + kTypedValues);
  log += change("delete", "TYPED", std::string(R"("before": )") + kTypedValues);
  // A hex image can hold bytes that no valid number has. These 8 split into 1a2c for P, 31324134
  // for Z and 0141 for X.
  log += change("insert", "INVAL", R"("after_hex": "1a2c313241340141")");
  log += change("insert", "REV", R"("after_hex": "fffb000001020000000000000001")");
  fwlog(log);

  // One run fills four files. plain.txt has no -dset and so gets all five records, while the other
  // three get only the datasets they name.
  Result r = quillon({"-ascii", "plain.txt", "-ascii", "-bwfmt", "-dset", "SALES:TYPED", "-dset",
                      "SALES:INVAL", "bw.txt", "-ascii", "-dirty", "-dset", "SALES:INVAL",
                      "dirty.txt", "-asciirev", "-dset", "SALES:REV", "rev.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  // A bad packed or zoned element becomes a star and its raw bytes, right-aligned in the usual
  // width: 1a2c gives "* ~,", with 0x1a shown as ~ and 0x2c as the comma. This is no error, so the
  // run still ends with status 0.
  const std::string inval = std::string("* ~,") + "*12A4" + "~A";
  // Without reversal the bytes are read low byte first: ff fb is 0xfbff, or -1025, and 00 00 01 02
  // is 0x02010000, or 33619968.
  const std::string rev_plain = b(9) + "-1025" + b(7) + "33619968" + b(13) + "72057594037927936";
  // An update puts the before text and the after text on one line, so its body is twice as long as
  // that of an insert.
  EXPECT_EQ(bodies("plain.txt", {"IP", "IU", "ID", "IP", "IP"}),
            (std::vector<std::string>{kTypedPlain, kTypedPlain + kTypedPlain, kTypedPlain, inval,
                                      rev_plain}));
  EXPECT_EQ(bodies("bw.txt", {"IP", "IU", "ID", "IP"}),
            (std::vector<std::string>{kTypedBwfmt, kTypedBwfmt + kTypedBwfmt, kTypedBwfmt, inval}));
  // The literal is split after \x01 because the A would otherwise be taken as another hex digit of
  // the escape.
  EXPECT_EQ(bodies("dirty.txt", {"IP"}),
            (std::vector<std::string>{std::string("* \x1a,") + "*12A4" +
                                      "\x01"
                                      "A"}));
  // Reversed, the same bytes read as 0xfffb, 0x00000102 and 1.
  EXPECT_EQ(bodies("rev.txt", {"IP"}),
            (std::vector<std::string>{b(12) + "-5" + b(12) + "258" + b(29) + "1"}));
}

TEST_F(AsciiRun, ConversionErrorsKeepTheTextMadeSoFar) {
  struct Case {
    const char *what;
    std::vector<Item> items;
    const char *hex;
    std::string text;
    std::string err;
  } cases[] = {
      {"element beyond the image",
       {{"A", 'I', 2, 2}},
       "0500",
       b(13) + "5",
       "ASCII mode source buffer too small.\n"},
      {"unsupported size",
       {{"A", 'X', 1, 1}, {"B", 'E', 2, 3}, {"C", 'X', 1, 1}},
       "610000000000007a",
       "a",
       "ASCII unsupported data type: E size 2\nASCII unsupported data type: E size 2\n"
       "ASCII unsupported data type: E size 2\n"},
      {"image longer than the items",
       {{"A", 'X', 2, 1}},
       "616263",
       "ab",
       "ASCII mode source buffer too large.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // A fresh log for each case keeps the record of the case before out of this run, which must
    // yield one line and a count of 1.
    fs::remove_all(path("fwlog"), ec);
    fwlog(schema("S", c.items) +
          change("insert", "S", std::string(R"("after_hex": ")") + c.hex + "\""));
    Result r = quillon({"-capstats", "-ascii", "e.txt"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Compares only the start, so further messages may follow those of the conversion.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    // The record is written all the same, with the text made so far.
    EXPECT_EQ(bodies("e.txt", {"IP"}), std::vector<std::string>{c.text});
    // The run failed, and the statistics are printed all the same; the
    // record counts as written.
    EXPECT_EQ(r.out,
              "\nNumber of records written to capture files:\n"
              "\n"
              "  Capture file: e.txt\n"
              "\n"
              "    Database SALES                       Inserts  Updates  Deletes    Total\n"
              "      S                                        1        0        0        1\n"
              "\n"
              "ERROR encountered during processing.\n");
  }
}

// The changes of the statistics example: SALES.ORDERS 3 inserts and 1 update,
// SALES.PARTS 2 inserts and 1 delete, STOCK.ITEMS 1 insert.
std::string stats_log() {
  std::string log;
  for (const char *s : {R"("db": "SALES", "set": "ORDERS")", R"("db": "SALES", "set": "PARTS")",
                        R"("db": "STOCK", "set": "ITEMS")"})
    log += std::string(R"({"schema": {)") + s +
           R"(, "items": [{"name": "A", "type": "X", "size": 4, "count": 1}]}})" + "\n";
  auto op = [](const char *op, const char *db, const char *set) {
    std::string j = std::string(R"({"op": ")") + op + R"(", "db": ")" + db + R"(", "set": ")" +
                    set + R"(", "time": 1709622489, "recnum": 7)";
    if (std::string(op) != "insert") j += R"(, "before_hex": "41424344")";
    if (std::string(op) != "delete") j += R"(, "after_hex": "45464748")";
    return j + "}\n";
  };
  // The datasets are interleaved, so the counts come out right only if they are kept per dataset
  // and not per run of equal records.
  log += op("insert", "SALES", "ORDERS") + op("insert", "SALES", "PARTS") +
         op("update", "SALES", "ORDERS") + op("insert", "STOCK", "ITEMS") +
         op("insert", "SALES", "ORDERS") + op("delete", "SALES", "PARTS") +
         op("insert", "SALES", "PARTS") + op("insert", "SALES", "ORDERS");
  return log;
}

TEST_F(AsciiRun, StatisticsReportOfTheExample) {
  fwlog(stats_log());
  Result r = quillon({"-capstats", "-exthdr", "-recnum", "orders.cap"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, std::string("8 Eloquence forward log file records processed.\n") +
                       testsupport::kStatsExample);
}

TEST_F(AsciiRun, StatisticsWithPatternsFgaAndSkipped) {
  fwlog(stats_log());
  // Two capture files (one takes nothing), the FGA name column, and the
  // records no file took.
  Result r = quillon({"-capstats", "-showskip", "-fga", "-dset", "SALES:ORDERS", "-ascii", "o.txt",
                      "-dset", "NONE:@", "n.cap"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Each of the 8 records shows up once: 4 ORDERS changes in o.txt, then 3 for PARTS and 1 for
  // ITEMS among the skipped. FGA is listed under o.txt alone because the option stood before that
  // name.
  EXPECT_EQ(r.out,
            "8 Eloquence forward log file records processed.\n"
            "\n"
            "Number of records written to capture files:\n"
            "\n"
            "  Capture file: o.txt\n"
            "    Capture file options: FGA\n"
            "    Capture file -dset  : SALES:ORDERS\n"
            "\n"
            "    Database SALES   .        .          Inserts  Updates  Deletes    Total\n"
            "      ORDERS                                   3        1        0        4\n"
            "\n"
            "  Capture file: n.cap\n"
            "    Capture file -dset  : NONE:@\n"
            "\n"
            "    *Capture file total*                       0        0        0        0\n"
            "\n"
            "  *Total for all capture files*                3        1        0        4\n"
            "\n"
            "\n"
            "Log records not copied to any capture file:\n"
            "\n"
            "    Database SALES                       Inserts  Updates  Deletes    Total\n"
            "      PARTS                                    2        0        1        3\n"
            "\n"
            "    Database STOCK                       Inserts  Updates  Deletes    Total\n"
            "      ITEMS                                    1        0        0        1\n"
            "\n"
            "    *Total skipped records*                    3        0        1        4\n"
            "\n");
  EXPECT_FALSE(fs::exists(path("n.cap")));  // selected nothing, never created

  // Everything copied somewhere: the skip report says so.
  r = quillon({"-showskip", "all.cap"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Without -capstats a closing line with the number of records takes the place of the table.
  EXPECT_EQ(r.out,
            "8 Eloquence forward log file records processed.\n"
            "\n"
            "Log records not copied to any capture file:\n"
            "\n"
            "    * No records skipped.  All records copied to a capture file.\n"
            "\n"
            "8 records written to capture file all.cap\n");
}

TEST_F(AsciiRun, DumprecsPrintsImageAndRecord) {
  // The image has 20 bytes, so its dump needs a full line of 16 and a short one of 4. The last
  // bytes, 00 and ff, must appear as dots in the text column.
  fwlog(std::string(R"({"schema": {"db": "SALES", "set": "ORDERS", "items": [)") +
        R"({"name": "A", "type": "X", "size": 20, "count": 1}]}})" + "\n" +
        change("insert", "ORDERS", R"("after_hex": "4142434445464748494a4b4c4d4e4f50515200ff")"));
  Result r = quillon({"-dumprecs", "d.msg"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string image_dump =
      "Insert log record length 20 (0x0014) for SALES.ORDERS\n"
      "0000: 41 42 43 44  45 46 47 48  49 4a 4b 4c  4d 4e 4f 50  ABCD EFGH IJKL MNOP\n"
      "0010: 51 52 00 ff                                       QR..   \n";
  // This must hold before going on, since substr throws when the output is shorter than the
  // position it is given.
  ASSERT_EQ(r.out.substr(0, image_dump.size()), image_dump) << r.out;
  auto lines = lines_of(r.out.substr(image_dump.size()));
  // The capture record: 62 header bytes and the 20 image bytes, in 6 lines.
  ASSERT_EQ(lines.size(), 1u + 6 + 2) << r.out;
  EXPECT_EQ(lines[0], "Writing capture record length 82 (0x0052) to d.msg");
  EXPECT_EQ(lines[1],
            "0000: 30 30 30 30  30 30 53 41  4c 45 53 20  20 20 20 20  0000 00SA LES      ");
  // Offset 0x50 is 80, so this line holds bytes 80 and 81 of the 82, the last two of the image.
  // They are still 00 and ff because the file is written without -ascii.
  EXPECT_EQ(lines[6], "0050: 00 ff                                             ..   ");
  EXPECT_EQ(lines[7], "1 Eloquence forward log file records processed.");
  EXPECT_EQ(lines[8], "1 records written to capture file d.msg");
}

}  // namespace
