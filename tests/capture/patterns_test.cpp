// patterns_test.cpp - dataset selection patterns of the capture files:
// the checks of a typed pattern with their exact messages, the normal form,
// whole-key matching against a plain recursive reference, and the selection of
// changes by a capture file's patterns.
//
// Single-threaded test program; it only captures its own standard error.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "capture/capc_internal.h"

namespace {

// ---------------------------------------------------------------------------
// Checking a typed pattern.

struct ValidCase {
  const char *pattern;
  int result;
  const char *stderr_text;  // exact standard error
};

const ValidCase kValidCases[] = {
    {"", 0, ""},
    {":", 0, ""},
    {"@", 0, ""},
    {"CUST", 0, ""},
    {"cust@", 0, ""},
    {"DB:", 0, ""},
    {"DB@:", 0, ""},
    {":CUST", 0, ""},
    {"@.CUST@", 0, ""},
    {"ORDERS.X", 0, ""},
    {"a1.b-c:X", 0, ""},
    {"@1", 0, ""},
    {"DB:A1#", 0, ""},
    {"DB:A+-*/?'#%&9", 0, ""},
    {"DB:@1", 0, ""},
    {"DB:ABCDEFGHIJKLMNOP", 0, ""},                     // 16 characters
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ:X", 0, ""},  // no limit on the database part
    {"A+B", -1, "Invalid character in database name in -dset parameter.\n"},
    {"DB X:Y", -1, "Invalid character in database name in -dset parameter.\n"},
    {"DB#:Y", -1, "Invalid character in database name in -dset parameter.\n"},
    {"1ABC", -1, "Database name must begin with letter in -dset paramter.\n"},
    {".A:B", -1, "Database name must begin with letter in -dset paramter.\n"},
    {"-A", -1, "Database name must begin with letter in -dset paramter.\n"},
    // A faulty database part ends the check: the dataset part is not looked at.
    {"1A:9XXXXXXXXXXXXXXXXXXXXXXXXX", -1,
     "Database name must begin with letter in -dset paramter.\n"},
    {"DB:1ABC", -1, "Dataset name must begin with letter in -dset paramter.\n"},
    {"DB:#A", -1, "Dataset name must begin with letter in -dset paramter.\n"},
    {":9", -1, "Dataset name must begin with letter in -dset paramter.\n"},
    {"A:B:C", -1, "Invalid character in dataset name in -dset parameter.\n"},
    {"A:B.C", -1, "Invalid character in dataset name in -dset parameter.\n"},
    {"A::", -1, "Invalid character in dataset name in -dset parameter.\n"},
    {"DB:ABCDEFGHIJKLMNOPQ", -1, "Dataset name too long in -dset parameter.\n"},
    // The bad character is the 17th scanned: both messages.
    {"DB:ABCDEFGHIJKLMNOP.", -1,
     "Invalid character in dataset name in -dset parameter.\n"
     "Dataset name too long in -dset parameter.\n"},
    // The scan stops at the bad character, so what follows it is not counted.
    {"DB:ABC.DEFGHIJKLMNOPQRSTUVWXYZ", -1,
     "Invalid character in dataset name in -dset parameter.\n"},
};

TEST(DsetValid, ResultsAndExactMessages) {
  for (const ValidCase &c : kValidCases) {
    testing::internal::CaptureStderr();
    int result = dset_valid(c.pattern);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << "pattern '" << c.pattern << "'";
    EXPECT_EQ(err, c.stderr_text) << "pattern '" << c.pattern << "'";
  }
}

// ---------------------------------------------------------------------------
// Normal form.

TEST(CopyDsetParm, NormalForms) {
  const struct {
    const char *typed;
    const char *normal;
  } cases[] = {
      {"CUST@", "@:CUST@"},
      {"cust", "@:CUST"},
      {":CUST", "@:CUST"},
      {"DB:", "DB:@"},
      {":", "@:@"},
      {"db:cust", "DB:CUST"},
      {"", "@:"},
      {"@", "@:@"},
      {"@.cust@", "@:@.CUST@"},
      {"Db@:c#", "DB@:C#"},
      {"orders.x", "@:ORDERS.X"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(copy_dset_parm(c.typed), c.normal) << "typed '" << c.typed << "'";
  }
}

// ---------------------------------------------------------------------------
// Matching.

char ref_upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The matching rule taken literally: at an "@" try the rest of the pattern
// against every rest of the key, shortest skip first.  Exponential on many
// "@"s; used on small inputs only.
int ref_match(const char *p, const char *k) {
  if (*p == '\0' && *k == '\0') return 1;
  for (;;) {
    if (*p == '@') {
      for (const char *rest = k;; rest++) {
        if (ref_match(p + 1, rest)) return 1;
        if (*rest == '\0') return 0;
      }
    }
    if (ref_upper(*p) != ref_upper(*k)) return 0;
    if (*p == '\0') return 1;
    p++;
    k++;
  }
}

TEST(Patmatches, TrickyPairsAgreeWithReference) {
  const struct {
    const char *pattern;
    const char *key;
    int expected;
  } cases[] = {
      {"@:", ":", 1},
      {"@:", "DB:", 1},
      {"@:", "DB:X", 0},
      {"@:@", ":", 1},
      {"@:@", "anything:at all", 1},
      {"@:@", "no colon", 0},
      {"DB:@", "db:customers", 1},
      {"DB:@", "DB2:CUST", 0},
      {"DB@:@", "DB2:CUST", 1},
      {"@:CUST", "DB:CUST", 1},
      {"@:CUST", "CUST:ORDERS", 0},
      {"@:@.CUST@", "DB:X.CUSTOMER", 1},
      {"@:@.CUST@", "DB.CUST:X", 0},
      {"@CUST", "DB:CUST", 1},  // "@" runs across the ":"
      {"DB:CUST@", "db:Customers", 1},
      {"A@B@C", "ABC", 1},
      {"A@B@C", "AXBXC", 1},
      {"A@B@C", "ACB", 0},
      {"@A@A@", "AA", 1},
      {"@A@A@", "A", 0},
      {"@AB", "AAB", 1},
      {"@AB", "ABAB", 1},
      {"@AB", "ABA", 0},
      {"A@", "", 0},
      {"@", "", 1},
      {"@@", "", 1},
      {"", "", 1},
      {"", "X", 0},
      {"X", "", 0},
      {"@B:@", "aab:", 1},
      {"@BAB", "BABAB", 1},
      {"@BABX", "BABAB", 0},
      {"A@@@Z", "AZ", 1},
      {"@:@X@Y", "db:XYXY", 1},
      {"@:@X@Y", "db:YX", 0},
      {"DB:\xe4@", "db:\xe4X", 1},  // bytes above 127 compare as they are
      {"DB:\xc4", "db:\xe4", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ref_match(c.pattern, c.key), c.expected)
        << "reference, '" << c.pattern << "' against '" << c.key << "'";
    EXPECT_EQ(patmatches(c.pattern, c.key), c.expected)
        << "'" << c.pattern << "' against '" << c.key << "'";
  }
}

// Every string up to length max over the alphabet, shortest first.
std::vector<std::string> all_strings(const std::string &alphabet, size_t max) {
  std::vector<std::string> out{""};
  for (size_t start = 0; start < out.size(); start++) {
    if (out[start].size() == max) continue;
    for (char c : alphabet) out.push_back(out[start] + c);
  }
  return out;
}

TEST(Patmatches, AgreesWithReferenceOnEveryShortPair) {
  auto patterns = all_strings("aB@:", 5);
  auto keys = all_strings("Ab@:", 5);
  long disagreements = 0;
  for (const std::string &p : patterns) {
    for (const std::string &k : keys) {
      int expected = ref_match(p.c_str(), k.c_str());
      if (patmatches(p.c_str(), k.c_str()) != expected) {
        if (++disagreements <= 5) {
          ADD_FAILURE() << "'" << p << "' against '" << k << "': expected " << expected;
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
}

TEST(Patmatches, ManyWildcardsFinishOnALongKey) {
  // Trying every split at every "@" would take on the order of 273^30 steps.
  std::string pattern(30, '@');
  pattern += "B";
  std::string key(256, 'A');
  key += ':';
  key += std::string(16, 'A');
  EXPECT_EQ(patmatches(pattern.c_str(), key.c_str()), 0);

  std::string alternating;
  for (int i = 0; i < 30; i++) alternating += "@A";
  alternating += "@B";
  EXPECT_EQ(patmatches(alternating.c_str(), key.c_str()), 0);
  key.back() = 'B';
  EXPECT_EQ(patmatches(alternating.c_str(), key.c_str()), 1);
}

// ---------------------------------------------------------------------------
// Selection.

// A capture file carrying the normal forms of the typed patterns.
capfil make_capfil(const std::vector<const char *> &typed) {
  capfil cf;
  for (const char *t : typed) cf.dsets.push_back(copy_dset_parm(t));
  return cf;
}

TEST(DsetQualifies, SelectionByTypedPatterns) {
  const struct {
    std::vector<const char *> patterns;
    const char *db;
    const char *set;
    int expected;
  } cases[] = {
      {{}, "ANY", "THING", 1},
      {{"CUST"}, "DB", "CUST", 1},
      {{"CUST"}, "CUST", "ORDERS", 0},
      {{"cust"}, "other", "cust", 1},
      {{"DB:"}, "DB", "ORDERS", 1},
      {{"DB:"}, "DB2", "ORDERS", 0},
      {{"DB@:"}, "DB2", "ORDERS", 1},
      {{"DB@:"}, "XDB", "ORDERS", 0},
      {{"@"}, "X", "Y", 1},
      {{":"}, "X", "Y", 1},
      {{"@.CUST@"}, "DB", "A.CUSTOMER", 1},
      {{"@.CUST@"}, "DB.CUST", "ORDERS", 0},
      {{""}, "DB", "", 1},
      {{""}, "DB", "X", 0},
      {{"DB:CUST@"}, "db", "Customers", 1},
      {{"A:X", "B:Y"}, "B", "Y", 1},
      {{"A:X", "B:Y"}, "A", "Y", 0},
      {{"ORDERS.X"}, "DB", "ORDERS.X", 1},
      {{"ORDERS.X"}, "ORDERS", "X", 0},
  };
  for (const auto &c : cases) {
    capfil cf = make_capfil(c.patterns);
    fwlog_rec rec;
    rec.dbname = c.db;
    rec.dsetname = c.set;
    EXPECT_EQ(dset_qualifies(cf, rec), c.expected) << c.db << ":" << c.set;
  }
}

TEST(DsetQualifies, KeyIsCutToDatabaseAndDatasetLimits) {
  std::string db(256, 'D');
  std::string long_db = db + "EXTRA";
  // Dataset names are cut to 16 characters before matching.
  capfil exact16 = make_capfil({"@:ABCDEFGHIJKLMNOP"});
  EXPECT_EQ(find_dset(exact16, "DB", "ABCDEFGHIJKLMNOPQRST"), 1);
  capfil needs17 = make_capfil({"@:@Q"});
  EXPECT_EQ(find_dset(needs17, "DB", "ABCDEFGHIJKLMNOPQRST"), 0);
  // Database names are cut to 256 characters.
  capfil exact256 = make_capfil({(db + ":X").c_str()});
  EXPECT_EQ(find_dset(exact256, long_db.c_str(), "X"), 1);
  capfil tail = make_capfil({"@EXTRA:@"});
  EXPECT_EQ(find_dset(tail, long_db.c_str(), "X"), 0);
}

TEST(DsetQualifies, AbsentNamesCountAsEmpty) {
  capfil cf = make_capfil({"@:"});
  fwlog_rec rec;  // both names null
  EXPECT_EQ(dset_qualifies(cf, rec), 1);
  capfil db_only = make_capfil({"DB:"});
  EXPECT_EQ(dset_qualifies(db_only, rec), 0);
}

}  // namespace
