// decimals_test.cpp - --decimals: the patterns that choose the items, the
// rule's form, and the values of a column with decimal places.
#include "mfapply/decimals.h"

#include <gtest/gtest.h>

#include "mfapply/copy_rows.h"

namespace {

TEST(NameMatches, AtIsAnyRunAndCaseDoesNotMatter) {
  // Each case runs one pattern against one name. The match has to cover the whole name, so A@B@C
  // takes AxxBxxBxC, where one @ runs over a B, but not AxxBxxCx, which goes on after its C. An @
  // also takes an empty run, while * stands only for itself.
  const struct {
    const char *pattern, *name;
    bool want;
  } cases[] = {
      {"SALES", "SALES", true},
      {"sales", "SALES", true},
      {"SALES", "SALES2", false},
      {"SALES@", "SALES2", true},
      {"SALES@", "SALES", true},
      {"@", "", true},
      {"", "", true},
      {"", "X", false},
      {"CUST@", "CUSTOMERS", true},
      {"@ORD@", "MY-ORDERS", true},
      {"@ORD@", "ORDER", true},
      {"@ORD@", "OR-D", false},
      {"A@B@C", "AxxBxxBxC", true},
      {"A@B@C", "AxxBxxCx", false},
      {"@S", "SALES", true},
      {"*", "X", false},
      {"*", "*", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mfa::name_matches(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

TEST(DecimalRule, FormAndRefusals) {
  mfa::DecimalRule r;
  EXPECT_EQ(mfa::parse_decimal_rule("SALES:ORD@.AMOUNT=2", &r), std::nullopt);
  EXPECT_EQ(r.db + "|" + r.dataset + "|" + r.item + "|" + std::to_string(r.scale),
            "SALES|ORD@|AMOUNT|2");
  // The database name ends at the colon, not at the first dot, so PAY.ROLL stays whole. An empty
  // dataset comes back as @, the pattern that matches every name.
  EXPECT_EQ(mfa::parse_decimal_rule("PAY.ROLL:.RATE=10", &r), std::nullopt);
  EXPECT_EQ(r.db + "|" + r.dataset + "|" + r.item, "PAY.ROLL|@|RATE");
  const std::pair<const char *, const char *> bad[] = {
      {"SALES.AMOUNT=2", "--decimals needs DB:DATASET.ITEM=N, not \"SALES.AMOUNT=2\""},
      {"SALES:ORDERS=2", "--decimals needs DB:DATASET.ITEM=N"},
      {"SALES:ORDERS.=2", "--decimals needs DB:DATASET.ITEM=N"},
      {"SALES:ORDERS.AMOUNT", "--decimals needs DB:DATASET.ITEM=N"},
      {"SALES:ORDERS.AMOUNT=-1", "--decimals needs a number of places from 0 to 1000, not \"-1\""},
      {"SALES:ORDERS.AMOUNT=1001", "from 0 to 1000, not \"1001\""},
  };
  for (const auto &[value, why] : bad) {
    // nullopt means the rule was accepted and a string is the refusal. The check looks for a part
    // of the message, which lets some cases leave out the quoted value at its end.
    auto e = mfa::parse_decimal_rule(value, &r);
    ASSERT_TRUE(e.has_value()) << value;
    EXPECT_NE(e->find(why), std::string::npos) << *e;
  }
}

// The row of one P item of 5 bytes (9 digits) under a rule of `places`.
std::string row_of(int places, const std::string &value, std::string *why) {
  const std::vector<mfa::Item> items{{"AMOUNT", "P", 5, 1}};
  std::vector<mfa::Column> cols;
  if (!mfa::columns_for(items, &cols, why)) return "(no columns)";
  // The rule has to match SALES through @, ORDERS through ORD@ and AMOUNT through its lower-case
  // spelling, so this helper also depends on the pattern match that ignores case.
  const std::vector<mfa::DecimalRule> rules{{"@", "ORD@", "amount", places}};
  if (!mfa::apply_decimals(rules, "SALES", "ORDERS", items, &cols, why)) return "(refused)";
  mfa::Value v;
  v.elems.push_back(mfa::Scalar{mfa::Scalar::kString, 0, 0, 0, value});
  std::string out;
  if (!mfa::append_copy_row(cols, 1, {{"AMOUNT", v}}, &out, why)) return "(bad value)";
  return cols[0].type + " " + out;
}

TEST(ApplyDecimals, TheValueIsDividedExactly) {
  const struct {
    int places;
    const char *value, *want;
  } cases[] = {
      {2, "12345", "numeric(9,2) 1\t123.45\n"},
      {2, "-5", "numeric(9,2) 1\t-0.05\n"},
      {2, "0", "numeric(9,2) 1\t0.00\n"},
      {9, "-123456789", "numeric(9,9) 1\t-0.123456789\n"},
      {0, "17", "numeric(9,0) 1\t17\n"},
      {2, "1234567890", "(bad value)"},
      {10, "1", "(refused)"},
  };
  // Five packed bytes hold 2 * 5 - 1 = 9 digits. So 12345 at 2 places becomes 123.45, the ten
  // digits of 1234567890 fail in append_copy_row, and 10 places exceed the 9 digits, which makes
  // apply_decimals refuse the rule before it sees a value.
  for (const auto &c : cases) {
    std::string why;
    EXPECT_EQ(row_of(c.places, c.value, &why), c.want) << c.value << " " << why;
  }
  // Another type, or another dataset.
  std::vector<mfa::Column> cols;
  std::string why;
  const std::vector<mfa::Item> ints{{"AMOUNT", "I", 4, 1}};
  ASSERT_TRUE(mfa::columns_for(ints, &cols, &why));
  EXPECT_FALSE(mfa::apply_decimals({{"@", "@", "AMOUNT", 2}}, "S", "T", ints, &cols, &why));
  EXPECT_EQ(why, "item AMOUNT: --decimals takes P and Z items, not type I");
  const std::vector<mfa::Item> zoned{{"AMOUNT", "Z", 6, 1}};
  ASSERT_TRUE(mfa::columns_for(zoned, &cols, &why));
  // A rule whose dataset pattern does not match PARTS is no error: the call succeeds and the
  // column keeps its type with 0 places.
  EXPECT_TRUE(mfa::apply_decimals({{"@", "ORD@", "AMOUNT", 2}}, "S", "PARTS", zoned, &cols, &why));
  EXPECT_EQ(cols[0].type, "numeric(6,0)");
  // The last rule that matches counts (a command line's after a file's).
  ASSERT_TRUE(mfa::columns_for(zoned, &cols, &why));
  EXPECT_TRUE(mfa::apply_decimals({{"@", "@", "AMOUNT", 2}, {"S", "PARTS", "AMOUNT", 4}}, "S",
                                  "PARTS", zoned, &cols, &why));
  EXPECT_EQ(cols[0].type, "numeric(6,4)");
}

}  // namespace
