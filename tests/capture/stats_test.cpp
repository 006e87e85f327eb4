// stats_test.cpp - the -capstats and -showskip reports byte for byte in
// the layouts that change with the number of capture files, databases and
// datasets; the sorted string list; the hexdump lines of -dumprecs.
//
// Runs in one process; reports are read from captured stdout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/capc_internal.h"
#include "tests/capture/stats_example.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::stdout_of;

// Fills in just the two names; the other fields keep the defaults of fwlog_rec, so the statistics
// tests rest on names and operation alone.
fwlog_rec rec(const char *db, const char *ds) {
  fwlog_rec r;
  r.dbname = db;
  r.dsetname = ds;
  return r;
}

// The operation of a statistics kind as the tables here write it: 1 insert,
// 2 update, 3 delete; any other number is no operation at all.
cap_op op_of(int kind) {
  switch (kind) {
    case 1:
      return cap_op::insert;
    case 2:
      return cap_op::update;
    case 3:
      return cap_op::remove;
    default:
      // Kind 7, for example, becomes the value -7. The sorting test passes it to show that such a
      // record still creates its dataset line, with zero in all columns.
      return static_cast<cap_op>(-kind);
  }
}

// Counts n records of operation kind op under db/ds.
void count(stattree &t, const char *db, const char *ds, int op, int n) {
  // One add_capstat call per record, so the counts build up as they would in a run. With n of 0
  // the tree stays untouched and no entry appears.
  for (int i = 0; i < n; i++) add_capstat(t, rec(db, ds), op_of(op));
}

// Builds the capture file by hand instead of through add_capfile, so the patterns are stored as
// given and not turned into their normal form; "DB.ORD@" is reported just like that. The returned
// reference stays good when more files are added, because the list holds pointers and the capfil
// itself does not move.
capfil &add_file(capinfo &ci, const char *name, uint32_t hdropts,
                 std::vector<std::string> dsets = {}) {
  auto cf = std::make_unique<capfil>();
  cf->fname = name;
  cf->hdropts = hdropts;
  cf->dsets = std::move(dsets);
  // The tree must exist before count is called, which dereferences cf.stats.
  cf->stats = std::make_unique<stattree>();
  ci.capfiles.push_back(std::move(cf));
  return *ci.capfiles.back();
}

// SALES has two datasets and so gets a database total, 4 + 3 = 7; STOCK has one and gets none. Two
// databases bring the file total, 7 + 1 = 8, and a single capture file means no total over all
// files.
TEST(Capstats, ExampleReport) {
  capinfo ci;
  capfil &cf = add_file(ci, "orders.cap", HDROPT_EXTHDR | HDROPT_RECNUM);
  count(*cf.stats, "SALES", "ORDERS", 1, 3);
  count(*cf.stats, "SALES", "ORDERS", 2, 1);
  count(*cf.stats, "SALES", "PARTS", 1, 2);
  count(*cf.stats, "SALES", "PARTS", 3, 1);
  count(*cf.stats, "STOCK", "ITEMS", 1, 1);
  EXPECT_EQ(stdout_of([&] { show_capstats(ci); }), testsupport::kStatsExample);
}

TEST(Capstats, LayoutVariants) {
  // Several capture files: one database with one dataset (no totals of its
  // own), one that received nothing (options and patterns, a zero total), and
  // one with the FGA name column; then the total over all files.
  capinfo ci;
  capfil &a = add_file(ci, "a.cap", 0);
  count(*a.stats, "DB", "SET", 2, 1);
  // Overwrites the 1 just counted, which had to come first because slist_find returns null for a
  // missing key. The eight digits fill the column up to the single blank before it.
  slist_find(*slist_find(*a.stats, "DB"), "SET")->updates = 12345678;
  add_file(ci, "empty.cap", HDROPT_YYYY, {"DB.ORD@", "OTHER.@"});
  // With HDROPT_FGA a database name of three parts is shown in columns of eight characters.
  // "a.b.c.d" has four parts and is shown whole, in quotes and padded to 24. The total over all
  // files is 1 + 12345678 + 2 = 12345681.
  capfil &f = add_file(ci, "fga.cap", HDROPT_FGA | HDROPT_EXTHDR, {"@.@"});
  count(*f.stats, "PAYROLL.PUB.SYS", "EMP", 3, 2);
  count(*f.stats, "a.b.c.d", "X", 1, 1);
  const char *want =
      "\n"
      "Number of records written to capture files:\n"
      "\n"
      "  Capture file: a.cap\n"
      "\n"
      "    Database DB                          Inserts  Updates  Deletes    Total\n"
      "      SET                                      0 12345678        0 12345678\n"
      "\n"
      "  Capture file: empty.cap\n"
      "    Capture file options: YYYY\n"
      "    Capture file -dset  : DB.ORD@\n"
      "                          OTHER.@\n"
      "\n"
      "    *Capture file total*                       0        0        0        0\n"
      "\n"
      "  Capture file: fga.cap\n"
      "    Capture file options: EXTHDR, FGA\n"
      "    Capture file -dset  : @.@\n"
      "\n"
      "    Database PAYROLL .PUB     .SYS       Inserts  Updates  Deletes    Total\n"
      "      EMP                                      0        0        2        2\n"
      "\n"
      "    Database \"a.b.c.d                 \"  Inserts  Updates  Deletes    Total\n"
      "      X                                        1        0        0        1\n"
      "\n"
      "    *Capture file total*                       1        0        2        3\n"
      "\n"
      "  *Total for all capture files*                1 12345678        2 12345681\n"
      "\n";
  EXPECT_EQ(stdout_of([&] { show_capstats(ci); }), want);
}

// Without capture files only the title is printed, with no total line of zeros.
TEST(Capstats, NoCaptureFiles) {
  capinfo ci;
  EXPECT_EQ(stdout_of([&] { show_capstats(ci); }),
            "\nNumber of records written to capture files:\n\n");
}

// The database name is cut to its first 24 characters. The 29-character dataset name is not cut:
// it runs 3 past its 26-character column and pushes its counts 3 places to the right.
TEST(Capstats, SortingCuttingAndUnknownOperation) {
  capinfo ci;
  capfil &cf = add_file(ci, "s.cap", 0);
  // Byte order: upper case before lower case, "A10" before "A9".
  count(*cf.stats, "DATABASE_NAME_OF_30_CHARS_XYZW", "orders", 1, 1);
  // Names that differ only in case are separate entries, so "orders" and "ORDERS" each count 1 and
  // the database total shows 2 inserts.
  count(*cf.stats, "DATABASE_NAME_OF_30_CHARS_XYZW", "ORDERS", 1, 1);
  count(*cf.stats, "DATABASE_NAME_OF_30_CHARS_XYZW", "A9", 3, 1);
  count(*cf.stats, "DATABASE_NAME_OF_30_CHARS_XYZW", "A10", 2, 1);
  // An operation that is none of the three makes the entry, counts nothing.
  count(*cf.stats, "DATABASE_NAME_OF_30_CHARS_XYZW", "A_DATASET_NAME_LONGER_THAN_26", 7, 1);
  const char *want =
      "\n"
      "Number of records written to capture files:\n"
      "\n"
      "  Capture file: s.cap\n"
      "\n"
      "    Database DATABASE_NAME_OF_30_CHAR    Inserts  Updates  Deletes    Total\n"
      "      A10                                      0        1        0        1\n"
      "      A9                                       0        0        1        1\n"
      "      A_DATASET_NAME_LONGER_THAN_26               0        0        0        0\n"
      "      ORDERS                                   1        0        0        1\n"
      "      orders                                   1        0        0        1\n"
      "\n"
      "      *Database total*                         2        1        1        4\n"
      "\n";
  EXPECT_EQ(stdout_of([&] { show_capstats(ci); }), want);
}

TEST(Showskip, Reports) {
  struct Case {
    const char *what;
    std::vector<std::vector<const char *>> recs;  // db, ds, op
    const char *want;
  } cases[] = {
      {"nothing skipped",
       {},
       "\nLog records not copied to any capture file:\n"
       "\n"
       "    * No records skipped.  All records copied to a capture file.\n"
       "\n"},
      {"one database",
       {{"SALES", "ORDERS", "1"}, {"SALES", "ORDERS", "3"}},
       "\nLog records not copied to any capture file:\n"
       "\n"
       "    Database SALES                       Inserts  Updates  Deletes    Total\n"
       "      ORDERS                                   1        0        1        2\n"
       "\n"},
      {"several databases, FGA-looking name cut plainly",
       {{"SALES", "ORDERS", "2"},
        {"PAYROLL.PUB.SYS.EXTRA.NAME.X", "EMP", "1"},
        {"SALES", "PARTS", "1"}},
       "\nLog records not copied to any capture file:\n"
       "\n"
       "    Database PAYROLL.PUB.SYS.EXTRA.NA    Inserts  Updates  Deletes    Total\n"
       "      EMP                                      1        0        0        1\n"
       "\n"
       "    Database SALES                       Inserts  Updates  Deletes    Total\n"
       "      ORDERS                                   0        1        0        1\n"
       "      PARTS                                    1        0        0        1\n"
       "\n"
       "      *Database total*                         1        1        0        2\n"
       "\n"
       "    *Total skipped records*                    2        1        0        3\n"
       "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    capinfo ci;
    // show_skipped reads this tree, and a new one for each case keeps counts from carrying over.
    ci.skipped = std::make_unique<stattree>();
    // The operation is a digit in text form, so "3" becomes 3 and op_of makes it a delete.
    for (const auto &r : c.recs) add_capstat(*ci.skipped, rec(r[0], r[1]), op_of(r[2][0] - '0'));
    EXPECT_EQ(stdout_of([&] { show_skipped(ci); }), c.want);
  }
}

// The result is the index of the first key not less than the one sought: "A5" gives 1, the place
// of "A9", and "b" gives 4, one past the end. It does not tell whether the key is present, as "A5"
// and "A9" both give 1.
TEST(Slist, FindstrAndInsertOrder) {
  std::vector<std::string> keys = {"A10", "A9", "B", "a"};
  struct {
    const char *key;
    int want;
  } cases[] = {{"", 0},   {"A10", 0}, {"A1", 0}, {"A5", 1}, {"A9", 1},
               {"AA", 2}, {"B", 2},   {"Z", 3},  {"a", 3},  {"b", 4}};
  for (const auto &c : cases) EXPECT_EQ(slist_findstr(c.key, 4, keys), c.want) << c.key;
  EXPECT_EQ(slist_findstr("x", 0, {}), 0);

  dbsl list;
  // This order inserts into an empty list, at the front (c, a), at the end (x) and in the middle
  // (d).
  for (const char *k : {"m", "c", "x", "a", "d"}) {
    ASSERT_EQ(slist_find(list, k), nullptr);
    auto v = new_setstats();
    // Each value carries its key's character code, 97 for "a", so the lookups below show whether
    // values moved along with their keys.
    v->inserts = k[0];
    slist_insert(list, k, std::move(v));
  }
  EXPECT_EQ(list.count(), 5);
  EXPECT_EQ(list.keys, (std::vector<std::string>{"a", "c", "d", "m", "x"}));
  for (const char *k : {"a", "c", "d", "m", "x"}) EXPECT_EQ(slist_find(list, k)->inserts, k[0]);
  EXPECT_EQ(slist_find(list, "b"), nullptr);
}

TEST(Hexdump, Lines) {
  std::string data = "ABCDEFGHIJKLMNOPQR";
  data.push_back('\0');
  data.push_back('\xff');
  std::string out = stdout_of([&] {
    // The length in the title comes from the format arguments, separately from the size that sets
    // how many bytes are dumped.
    dumprec(data.data(), static_cast<int>(data.size()),
            "Insert log record length %d (0x%04x) for %s.%s", 20, 20, "SALES", "ORDERS");
  });
  // On a short line the hex part is padded to keep the text column in place. The text itself is
  // not padded, but its three group separators are still written, hence "QR.." and three blanks.
  EXPECT_EQ(out,
            "Insert log record length 20 (0x0014) for SALES.ORDERS\n"
            "0000: 41 42 43 44  45 46 47 48  49 4a 4b 4c  4d 4e 4f 50  ABCD EFGH IJKL MNOP\n"
            "0010: 51 52 00 ff                                       QR..   \n");

  // Length 0 or less: the title only.
  EXPECT_EQ(stdout_of([] { hexdump("T", "x", 0); }), "T\n");
  EXPECT_EQ(stdout_of([] { hexdump("T", "x", -3); }), "T\n");

  // 16 bytes: one line of 77 characters; 0x7F and above show as '.'.
  std::string b16 =
      " ~\x7f\x80"
      "abcdefghijkl";
  // The literal is split after \x80 because a hex escape would otherwise take in the letters a to
  // f that follow it.
  EXPECT_EQ(stdout_of([&] { hexdump("t", b16.data(), 16); }),
            "t\n0000: 20 7e 7f 80  61 62 63 64  65 66 67 68  69 6a 6b 6c   ~.. abcd efgh ijkl\n");

  // Offsets wrap at 65536 to their low four digits.
  std::vector<char> big(65536 + 17, 'z');
  // The 65553 bytes give 4096 full lines up to offset fff0, then one full line and one of a single
  // byte past the wrap.
  std::string dump = stdout_of([&] { hexdump("big", big.data(), static_cast<int>(big.size())); });
  EXPECT_NE(dump.find("\nfff0: 7a"), std::string::npos);
  // Searching from the end finds the wrapped line, since the dump's first line also has offset
  // 0000.
  size_t tail = dump.rfind("\n0000:");
  ASSERT_NE(tail, std::string::npos);
  EXPECT_EQ(dump.substr(tail),
            "\n0000: 7a 7a 7a 7a  7a 7a 7a 7a  7a 7a 7a 7a  7a 7a 7a 7a  zzzz zzzz zzzz zzzz\n"
            "0010: 7a                                                z   \n");
  // The title line plus 4096 + 2 dump lines.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 1 + 4098);
}

TEST(Hexdump, TitleCutAt263) {
  std::string longname(400, 'n');
  std::string out =
      stdout_of([&] { dumprec("", 0, "Writing capture record to %s", longname.c_str()); });
  // The limit applies to the formatted title: 26 characters of fixed text leave room for 237 of
  // the 400 n's. The newline comes after the cut and is not counted in the 263.
  EXPECT_EQ(out, ("Writing capture record to " + longname).substr(0, 263) + "\n");
}

}  // namespace
