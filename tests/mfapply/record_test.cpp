// record_test.cpp - mfapply's records without a server: names folded, item
// types mapped to columns, values written as COPY rows (the edges of every
// type, escapes, arrays), records refused with their reason, and the
// command line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mfapply/cmdline.h"
#include "mfapply/columns.h"
#include "mfapply/copy_rows.h"
#include "mfapply/faults.h"
#include "mfapply/item_list_cache.h"
#include "mfapply/record_parser.h"

namespace {

using mfa::Item;

// Folding works on characters, not bytes: the two UTF-8 bytes of "ü" become one underscore, as do
// the three of "€". Any fold that walks bytes would give "z__rich" here. Names already in lower
// case with digits and underscores pass unchanged, and an empty name stays empty.
TEST(FoldName, LowerCaseAndUnderscores) {
  const std::pair<const char *, const char *> cases[] = {
      {"CUST-NO", "cust_no"}, {"SALES", "sales"}, {"a_b9", "a_b9"},   {"PART LIST", "part_list"},
      {"Zürich", "z_rich"},   {"€URO", "_uro"},   {"X.Y#Z", "x_y_z"}, {"", ""}};
  for (auto [in, out] : cases) EXPECT_EQ(mfa::fold_name(in), out) << in;
}

// Names the server keeps for itself get a "_": after a system column's,
// before a schema's that begins with pg_.
TEST(FoldName, NamesTheServerKeepsAreMadeSafe) {
  // The match is on the whole folded name, in any case of letters: TableOid folds to tableoid and
  // gets its "_", while XMIN2 only begins like a system column and stays. oid is left alone. user
  // and order are SQL keywords, not system columns, and also stay as they are, so SQL that names
  // such a column has to quote it.
  const std::pair<const char *, const char *> columns[] = {
      {"XMIN", "xmin_"}, {"xmax", "xmax_"},         {"CMIN", "cmin_"}, {"CMAX", "cmax_"},
      {"CTID", "ctid_"}, {"TableOid", "tableoid_"}, {"OID", "oid"},    {"XMIN2", "xmin2"},
      {"USER", "user"},  {"ORDER", "order"}};
  for (auto [in, out] : columns) EXPECT_EQ(mfa::column_name(in), out) << in;
  // The pg_ check looks at prefix and folded name joined together. "pg_" + "x" becomes _pg_x
  // although the database name alone is harmless, and "rep_" + "pg_x" needs nothing because the
  // whole begins with rep_. PG-X is caught only because folding turns it into pg_x first, and
  // PGSALES has no underscore after pg, so it stays.
  const std::tuple<const char *, const char *, const char *> schemas[] = {
      {"", "PG_SALES", "_pg_sales"}, {"", "PG-X", "_pg_x"},        {"", "PGSALES", "pgsales"},
      {"pg_", "X", "_pg_x"},         {"rep_", "PG_X", "rep_pg_x"}, {"", "SALES", "sales"}};
  for (auto [prefix, db, out] : schemas) EXPECT_EQ(mfa::schema_name(prefix, db), out) << db;
  std::vector<mfa::Column> cols;
  std::string why;
  // An ASSERT, since the next lines index cols, which must not be read when no columns were made.
  ASSERT_TRUE(mfa::columns_for({{"XMIN", "X", 4}, {"CTID", "I", 4}}, &cols, &why)) << why;
  EXPECT_EQ(cols[0].name, "xmin_");
  EXPECT_EQ(cols[0].item, "XMIN");  // the image still names the item
  // Duplicates are judged by the final column name, after the "_" is added: XMIN becomes xmin_,
  // and XMIN_ folds to the same name. A check made on the folded names alone (xmin and xmin_)
  // would let both through.
  EXPECT_FALSE(mfa::columns_for({{"XMIN", "X", 4}, {"XMIN_", "X", 4}}, &cols, &why));
  EXPECT_NE(why.find("the column name xmin_ is that of another item"), std::string::npos) << why;
}

// An unsigned K item takes the next wider type, as its upper half does not fit the signed one of
// its own size: 2 bytes reach 65535, so integer, and 8 bytes reach 18446744073709551615, 20
// digits, so numeric(20,0). A P item of n bytes has 2n-1 digits (5 bytes give 9, 1 byte gives 1),
// a Z item one digit a byte. Text gets no length, and a count above 1 makes the column an array.
TEST(ColumnsFor, TypesAsDocumented) {
  const std::tuple<const char *, int, int, const char *> cases[] = {
      {"I", 2, 1, "smallint"},     {"J", 4, 1, "integer"},          {"I", 8, 1, "bigint"},
      {"K", 2, 1, "integer"},      {"K", 4, 1, "bigint"},           {"K", 8, 1, "numeric(20,0)"},
      {"R", 4, 1, "real"},         {"E", 8, 1, "double precision"}, {"P", 5, 1, "numeric(9,0)"},
      {"P", 1, 1, "numeric(1,0)"}, {"Z", 7, 1, "numeric(7,0)"},     {"X", 20, 1, "text"},
      {"U", 4, 1, "text"},         {"I", 2, 3, "smallint[]"},       {"X", 8, 2, "text[]"}};
  for (auto [type, size, count, want] : cases) {
    std::vector<mfa::Column> cols;
    std::string why;
    // Each row is a list of one item, and the size check that follows guards cols[0]. The case's
    // type and size are printed on a mismatch, because the name is the same in all of them.
    ASSERT_TRUE(mfa::columns_for({{"IT-EM", type, size, count}}, &cols, &why)) << why;
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(cols[0].name, "it_em");
    EXPECT_EQ(cols[0].type, want) << type << size;
  }
}

// Each list is refused as a whole, with a reason naming the item at fault. Of two items that fold
// to one column the later is blamed: A-B takes a_b, then A_B finds it taken. recnum is reserved
// for the key column that every table has. PostgreSQL cuts identifiers at 63 bytes, so a name of
// 64 would silently become another one. A count of -1 is refused, but 0 is a valid count (see
// AppendCopyRow below).
TEST(ColumnsFor, ItemListsWithoutATable) {
  const std::pair<std::vector<Item>, const char *> cases[] = {
      {{{"A", "R", 2, 1}}, "item A: type R of size 2 has no column type"},
      {{{"A", "I", 3, 1}}, "item A: type I of size 3 has no column type"},
      {{{"A-B", "X", 2, 1}, {"A_B", "X", 2, 1}},
       "item A_B: the column name a_b is that of another item"},
      {{{"RECNUM", "I", 4, 1}}, "the column name recnum is the record number's column"},
      {{{"A", "X", 2, -1}}, "item A: a count of -1"},
      {{{std::string(64, 'N'), "X", 2, 1}}, "longer than 63 bytes"},
  };
  for (const auto &[items, reason] : cases) {
    std::vector<mfa::Column> cols;
    std::string why;
    EXPECT_FALSE(mfa::columns_for(items, &cols, &why));
    // Only a part of the reason is compared, so the text around it may change without breaking the
    // test.
    EXPECT_NE(why.find(reason), std::string::npos) << why;
  }
}

// The COPY row of one item's value (JSON text), or "!" + the reason.
std::string row_of(const Item &item, const std::string &value_json) {
  std::vector<mfa::Column> cols;
  std::string why;
  // Each of the three stages (columns, parse, row) returns its reason behind a "!", so a single
  // table of cases can hold both rows and refusals. No expected row starts with "!", as a row
  // starts with the record number.
  if (!mfa::columns_for({item}, &cols, &why)) return "!" + why;
  // The record number is 5, hence the "5\t" that opens every expected row. "items" may stay empty
  // because the columns come from the item passed in, not from the record. The item's name is
  // pasted into the JSON as it is, so it must be one that needs no escaping.
  std::string rec =
      R"({"op":"insert","db":"D","dataset":"S","recnum":5,"position":"0000000001-0000000001.0000000001","items":[],"after":{")" +
      item.name + "\":" + value_json + "}}";
  mfa::Record r;
  if (!mfa::parse_record(rec.data(), rec.size(), &r, &why)) return "!" + why;
  std::string out;
  // The row is built from the parsed image, so a case exercises the parser as well: a value that
  // is not valid JSON would come back as the parser's reason, not as the row writer's.
  if (!mfa::append_copy_row(cols, r.recnum, r.after, &out, &why)) return "!" + why;
  return out;
}

// Numbers are copied as the digits they came in: leading zeros stay ("000012345" for numeric(5,0))
// and do not count towards the limit, whereas 123456 has six digits and is refused. 1e39 is beyond
// real (about 3.4e38) but fits double precision. An 8-byte K needs a range check of its own, as
// numeric(20,0) would itself accept -5 or 18446744073709551616; the check covers values given as
// numbers and as strings.
TEST(AppendCopyRow, ValuesAtTheirEdges) {
  // Text is escaped in layers. Alone, a backslash is doubled for COPY. In an array it is first
  // escaped for the array literal and then for COPY, so the value c\d becomes c\\d and then
  // c\\\\d, and a"b becomes a\"b and then a\\"b. A null is \N as a whole value but NULL inside an
  // array, and an empty text is an empty field, distinct from \N.
  const std::tuple<Item, const char *, const char *> cases[] = {
      {{"N", "I", 2}, "-32768", "5\t-32768\n"},
      {{"N", "I", 2}, "32768", "!item N: 32768 is outside the range of smallint"},
      {{"N", "I", 8}, "-9223372036854775808", "5\t-9223372036854775808\n"},
      {{"N", "K", 4}, "4294967295", "5\t4294967295\n"},
      {{"N", "K", 4}, "-1", "!item N: -1 is outside the range of bigint"},
      {{"N", "K", 8}, "18446744073709551615", "5\t18446744073709551615\n"},
      {{"N", "K", 8}, "0", "5\t0\n"},
      {{"N", "K", 8}, "-1", "!item N: -1 is outside the range of an unsigned item of 8 bytes"},
      {{"N", "K", 8}, "\"-5\"", "!item N: -5 is outside the range of an unsigned item of 8 bytes"},
      {{"N", "K", 8},
       "\"18446744073709551616\"",
       "!item N: 18446744073709551616 is outside the range of an unsigned item of 8 bytes"},
      {{"N", "K", 8}, "\"0018446744073709551615\"", "5\t0018446744073709551615\n"},
      {{"N", "Z", 20}, "\"-18446744073709551616\"", "5\t-18446744073709551616\n"},
      // A count of 0: the capture writes [], the column is an array that
      // stays empty.
      {{"N", "X", 4, 0}, "[]", "5\t{}\n"},
      {{"N", "I", 2, 0}, "null", "5\t\\N\n"},
      {{"N", "I", 2, 0}, "[1]", "!item N: has 0 elements, the array 1"},
      {{"N", "K", 8}, "18446744073709551615", "5\t18446744073709551615\n"},
      {{"N", "J", 4}, "1.5", "!item N: a number does not fit a column of type integer"},
      {{"N", "J", 4}, "\"7\"", "!item N: a string does not fit a column of type integer"},
      {{"N", "R", 4}, "0.1", "5\t0.1\n"},
      {{"N", "R", 4}, "1e39", "!item N: 1e39 is outside the range of real"},
      {{"N", "R", 8}, "-0.0", "5\t-0.0\n"},
      {{"N", "R", 8}, "1e39", "5\t1e39\n"},
      {{"N", "R", 8}, "null", "5\t\\N\n"},
      {{"N", "P", 3}, "\"-12345\"", "5\t-12345\n"},
      {{"N", "P", 3}, "\"123456\"", "!item N: 123456 has more digits than numeric(5,0) keeps"},
      {{"N", "P", 3}, "\"000012345\"", "5\t000012345\n"},
      {{"N", "Z", 4}, "\"12a\"", "!item N: \"12a\" is not a whole decimal number"},
      {{"N", "Z", 4}, "null", "5\t\\N\n"},
      {{"N", "X", 8}, "\"tab\\there\\\\ \\n\\r\"", "5\ttab\\there\\\\ \\n\\r\n"},
      {{"N", "X", 8}, "\"\"", "5\t\n"},
      {{"N", "X", 8}, "\"Z\\u00fcrich\"", "5\tZ\xc3\xbcrich\n"},
      {{"N", "X", 8},
       "\"a\\u0000b\"",
       "!item N: a text with a NUL character (PostgreSQL cannot store it)"},
      {{"N", "X", 8}, "5", "!item N: an integer does not fit a column of type text"},
      {{"N", "I", 2, 3}, "[1,null,-3]", "5\t{1,NULL,-3}\n"},
      {{"N", "I", 2, 3}, "[1,2]", "!item N: has 3 elements, the array 2"},
      {{"N", "I", 2, 3}, "7", "!item N: has 3 elements, the value is no array"},
      {{"N", "X", 4, 2}, "[\"a\\\"b\",\"c\\\\d\"]", "5\t{\"a\\\\\"b\",\"c\\\\\\\\d\"}\n"},
      {{"N", "X", 4}, "[\"a\"]", "!item N: an array does not fit a column of type text"},
      {{"N", "X", 4, 2},
       "[[\"a\"],\"b\"]",
       "!item N: an object or a nested array does not fit a column"},
      {{"N", "X", 4}, "{\"a\":1}", "!item N: an object or a nested array does not fit a column"},
  };
  // The whole result is compared, the closing newline included: a COPY row without it would run
  // into the next one.
  for (const auto &[item, json, want] : cases) EXPECT_EQ(row_of(item, json), want) << json;
}

// Values are matched to columns by name, not by place: the first image gives B before A, and the
// row still has the columns' order. A missing, an additional and a repeated member are each
// refused, since any of them would leave a column without exactly one value.
TEST(AppendCopyRow, ImageAndItemListMustAgree) {
  std::vector<mfa::Column> cols;
  std::string why;
  ASSERT_TRUE(mfa::columns_for({{"A", "I", 4}, {"B", "X", 4}}, &cols, &why));
  // Wraps an image in a record and gives back its parsed form. The inner why hides the outer one,
  // so the outer holds only what append_copy_row said. It uses EXPECT because an ASSERT cannot
  // stand in a function that returns a value.
  auto image = [](const std::string &json) {
    std::string rec =
        R"({"op":"insert","db":"D","dataset":"S","recnum":1,"position":"0000000001-0000000001.0000000001","items":[],"after":)" +
        json + "}";
    mfa::Record r;
    std::string why;
    EXPECT_TRUE(mfa::parse_record(rec.data(), rec.size(), &r, &why)) << why;
    return r.after;
  };
  // One buffer for all four calls, on purpose: append_copy_row adds to what is there, and the last
  // check relies on the first row still being in it.
  std::string out;
  EXPECT_TRUE(mfa::append_copy_row(cols, 1, image(R"({"B":"x","A":2})"), &out, &why)) << why;
  EXPECT_EQ(out, "1\t2\tx\n");
  EXPECT_FALSE(mfa::append_copy_row(cols, 1, image(R"({"A":2})"), &out, &why));
  EXPECT_EQ(why, "item B is missing from the after image");
  EXPECT_FALSE(mfa::append_copy_row(cols, 1, image(R"({"A":2,"B":"x","C":1})"), &out, &why));
  EXPECT_EQ(why, "the after image has an item C that is not in the item list");
  // An image naming A twice passes the parser (the lambda expects that), so it is the row writer
  // that has to notice it. Which reason it gives is not checked here.
  EXPECT_FALSE(mfa::append_copy_row(cols, 1, image(R"({"A":2,"B":"x","A":3})"), &out, &why));
  // In the calls above a value may already have been written when the fault is found, for example
  // A's 2 before B turns out to be missing. A half row left in the buffer would spoil the COPY
  // data of the good rows around it.
  EXPECT_EQ(out, "1\t2\tx\n");  // nothing of a refused row is left
}

// 4294967295 is the largest 32-bit value and is accepted in all three parts. Ten digits can hold
// more than that, so the form alone does not settle the range; RefusedWithTheirReason has the
// other side of the edge, 4294967296.
TEST(ParseRecord, PositionsUpTo32BitsAPart) {
  const std::string rec =
      R"({"op":"delete","db":"D","dataset":"S","recnum":1,"position":"4294967295-4294967295.4294967295","items":[]})";
  mfa::Record r;
  std::string why;
  EXPECT_TRUE(mfa::parse_record(rec.data(), rec.size(), &r, &why)) << why;
}

// The record carries members the checks below do not look for (seq, session, before), to show that
// they do not disturb the ones that count. The before and after images differ in every value, so
// taking the wrong one would be seen.
TEST(ParseRecord, TheCaptureFormWithEveryMember) {
  const std::string rec =
      R"({"op":"update","db":"SALES","dataset":"ORDERS","time":"2024-03-05T07:08:09Z","seq":3,"recnum":42,)"
      R"("position":"0000000001-0000000003.0000000017","session":{"pname":"x","user":"u"},)"
      R"("items":[{"name":"NO","type":"I","size":4,"count":1},{"name":"Q","type":"I","size":2,"count":2}],)"
      R"("before":{"NO":1,"Q":[1,2]},"after":{"NO":2,"Q":[3,4]}})";
  mfa::Record r;
  std::string why;
  ASSERT_TRUE(mfa::parse_record(rec.data(), rec.size(), &r, &why)) << why;
  EXPECT_EQ(r.op, mfa::Op::kUpdate);
  EXPECT_EQ(r.db, "SALES");
  EXPECT_EQ(r.dataset, "ORDERS");
  EXPECT_EQ(r.recnum, 42);
  EXPECT_EQ(r.position, "0000000001-0000000003.0000000017");
  ASSERT_EQ(r.items.size(), 2u);
  // The parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(r.items[1], (Item{"Q", "I", 2, 2}));
  ASSERT_EQ(r.after.size(), 2u);
  EXPECT_EQ(r.after[0].first, "NO");
  // A plain value is held as one element, so scalars and arrays are read through the same elems.
  EXPECT_EQ(r.after[0].second.elems[0].i, 2);
  EXPECT_EQ(r.after[1].second.elems.size(), 2u);  // the before image is not taken
  // The time is taken as UTC: 2024-03-05 is 64 days after 2024-01-01 (1704067200), which gives
  // 1709596800, and 07:08:09 adds 25689 seconds. A conversion in local time would fail this on
  // machines in other zones.
  EXPECT_EQ(mfa::parse_time(r.time), 1709622489);
}

// Everything parse_record gives, as one text.
std::string described(const mfa::Record &r) {
  // Comparing texts rather than records makes a failed test show where two records differ. The
  // flags and the element kinds are part of it, so an integer and a string with the same digits do
  // not pass as equal.
  std::string s = std::to_string(static_cast<int>(r.op)) + "|" + r.db + "|" + r.dataset + "|" +
                  r.time + "|" + r.position + "|" + std::to_string(r.recnum) + "|" +
                  (r.has_after ? "after" : "-") + "|" + r.capture_error + "|items";
  for (const Item &it : r.items)
    s += " " + it.name + "/" + it.type + "/" + std::to_string(it.size) + "/" +
         std::to_string(it.count);
  s += "|image";
  // The image's members are written in the order the record holds them, so a reader that reorders
  // them fails the comparison too.
  for (const auto &[name, v] : r.after) {
    s += " " + name + (v.array ? "[]" : "") + (v.nested ? "{}" : "") + "=";
    // Only the field that belongs to the element's kind is printed. A number left from an earlier
    // parse in a field the kind does not use therefore makes no difference, while text left in an
    // element that is neither kInt nor kUint does show up.
    for (const mfa::Scalar &e : v.elems)
      s += std::to_string(e.kind) + ":" +
           (e.kind == mfa::Scalar::kInt    ? std::to_string(e.i)
            : e.kind == mfa::Scalar::kUint ? std::to_string(e.u)
                                           : e.text) +
           ",";
  }
  return s;
}

TEST(ParseRecord, ARecordParsedIntoAgainKeepsNothingOfTheOneBefore) {
  // Longer records first, then ones with fewer items, members and elements,
  // values of other kinds where arrays were, and failures in between.
  const std::string p = R"("position":"0000000001-0000000003.0000000017")";
  // The order matters: each record is parsed over what the one before left. Three items shrink to
  // one, the array under A becomes a number, then an empty array, and the fourth record breaks off
  // after "after": so that the parser fails with the db, dataset and record number already read.
  const std::string recs[] = {
      R"({"op":"update","db":"SALES-DATABASE-1","dataset":"ORDER-LINES-2024","time":"2024-03-05T07:08:09Z","recnum":7,)" +
          p +
          R"(,"items":[{"name":"A-LONG-ITEM-NAME-1","type":"X","size":40,"count":3},{"name":"B","type":"I","size":4,"count":1},{"name":"C","type":"Z","size":30,"count":1}],)"
          R"("after":{"A-LONG-ITEM-NAME-1":["a text longer than the short form","x",null],"B":-5,"C":"123456789012345678901234567890"}})",
      R"({"op":"insert","db":"D","dataset":"S","recnum":8,)" + p +
          R"(,"items":[{"name":"A","type":"R","size":8}],"after":{"A":1.5}})",
      R"({"op":"insert","db":"D","dataset":"S","recnum":9,)" + p +
          R"(,"items":[{"name":"A","type":"X","size":8,"count":2},{"name":"B","type":"X","size":8}],"after":{"A":[],"B":{"x":[1,2]}}})",
      R"({"op":"insert","db":"D","dataset":"S","recnum":9,)" + p + R"(,"items":[],"after":)",
      R"({"op":"delete","db":"D","dataset":"S","recnum":10,)" + p +
          R"(,"items":[{"name":"A","type":"X","size":8}],"after":null})",
      R"({"op":"insert","db":"D","dataset":"S","recnum":11,)" + p +
          R"(,"items":[],"after":{"A":"a"},"after":{"B":[true,18446744073709551615]}})",
  };
  // Declared outside the loop, unlike fresh, so its strings and vectors carry over from record to
  // record.
  mfa::Record reused;
  for (const std::string &rec : recs) {
    mfa::Record fresh;
    std::string why_fresh, why_reused;
    const bool ok = mfa::parse_record(rec.data(), rec.size(), &fresh, &why_fresh);
    EXPECT_EQ(mfa::parse_record(rec.data(), rec.size(), &reused, &why_reused), ok) << rec;
    EXPECT_EQ(why_reused, why_fresh) << rec;
    // After a failure the content of the records is not compared, only the result and the reason.
    // What a failed parse leaves behind is tested by the next record, which must come out as in a
    // fresh one.
    if (ok) {
      EXPECT_EQ(described(reused), described(fresh)) << rec;
    }
  }
}

// The cases form a sequence, because each depends on the list the cache holds by then. A dataset
// keeps one list: after the other list came with record 4, record 6 has to parse the first list
// again. S and T do not displace each other (7 to 9). The refused records 14 to 20 must not cost S
// its list, which is why 21 is given it once more.
TEST(ItemListCache, GivesWhatAFullParseGives) {
  // Item names with brackets, braces, quotes and escapes, so that only a
  // scan that follows strings finds where the list ends.
  const std::string list =
      R"([{"name":"A]}\"[{","type":"X","size":4,"count":1},{"name":"B\\\"","type":"I","size":4},)"
      R"({"name":"C\u005d","type":"Z","size":6,"count":2}])";
  // The first "4" in the list is the size of its first item. Both lists have the same length, so a
  // cache that compared lengths or item names only would hand out the wrong size.
  std::string other = list;  // one byte apart: the first size 8
  other[other.find("4")] = '8';
  // Puts the item list in the middle of a record; rest replaces everything after it, the closing
  // brace included, so a case can repeat "items", add trailing bytes or leave the record
  // unfinished.
  auto rec = [](const std::string &dataset, int recnum, const std::string &items,
                const std::string &rest = R"(,"after":{"A]}\"[{":"x"}})") {
    return R"({"op":"insert","db":"D","dataset":")" + dataset + R"(","recnum":)" +
           std::to_string(recnum) + R"(,"position":"0000000001-0000000003.0000000017","items":)" +
           items + rest;
  };
  // A record, and whether it is given the item list parsed before.
  const std::pair<std::string, bool> cases[] = {
      {rec("S", 1, list), false},
      {rec("S", 2, list), true},
      {"  " + rec("S", 3, list) + " \n", true},
      {rec("S", 4, other), false},
      {rec("S", 5, other), true},
      {rec("S", 6, list), false},
      {rec("T", 7, list), false},  // another dataset: a list of its own
      {rec("S", 8, list), true},
      {rec("T", 9, list), true},
      // The list's bytes elsewhere than in the record's own "items".
      {R"({"before":{"items":)" + list + "}," + rec("S", 10, "[]").substr(1), false},
      {rec("S", 11, list, R"(,"items":[],"after":{}})"), false},
      {rec("S", 12, list, R"(,"it\u0065ms":[],"after":{}})"), false},
      {rec("S", 13, list), false},
      // Refused as a full parse refuses them, at the same byte.
      {rec("S", 14, list, R"(,"after":{"A]}\"[{":"x"})"), false},
      {rec("S", 15, list, R"(,"after":{"A]}\"[{":x}})"), false},
      {rec("S", 16, list, R"(,"after":{}} x)"), false},
      {rec("S", 17, list, R"(,"after":null})"), false},
      {rec("S", 18, list, R"(,"after":null,"after_hex":"00","error":"too short"})"), false},
      {rec("S", 19, list, R"(,"after":[]})"), false},
      {rec("S", 20, list.substr(0, list.size() - 1)), false},
      {rec("S", 21, list), true},
  };
  // One cache for all cases, while the records are new in each round, so anything carried over
  // comes from the cache alone.
  mfa::ItemListCache cache;
  size_t reused = 0;
  for (const auto &[r, from_cache] : cases) {
    // The full parse is the reference for result, reason and record. Equal reasons also mean equal
    // byte offsets in the JSON errors, which a parser that skips the known list could easily get
    // wrong.
    mfa::Record full, cached;
    std::string why_full, why_cached;
    const bool ok = mfa::parse_record(r.data(), r.size(), &full, &why_full);
    EXPECT_EQ(cache.parse(r.data(), r.size(), &cached, &why_cached), ok) << r;
    EXPECT_EQ(why_cached, why_full) << r;
    if (ok) {
      EXPECT_EQ(described(cached), described(full)) << r;
    }
    if (from_cache) ++reused;
    // Checked after every record and for the exact count, so both a list parsed needlessly and one
    // given where it should not be are caught at the record that caused it. Refused records do not
    // count as reuse.
    EXPECT_EQ(cache.reused(), reused) << r;
  }
}

// Many datasets in turn, each keeping its own list: after the first round
// every record is given its dataset's list (none is pushed out by the
// others).
TEST(ItemListCache, EachOfManyDatasetsInTurnKeepsItsList) {
  // The item's name carries the dataset's number, so a list taken from another dataset shows up as
  // a wrong name and not just as a wrong count.
  auto rec = [](size_t k) {
    const std::string item = "I" + std::to_string(k);
    return R"({"op":"insert","db":"D","dataset":"SET)" + std::to_string(k) +
           R"(","recnum":1,"position":"0000000001-0000000003.0000000017","items":[{"name":")" +
           item + R"(","type":"X","size":4}],"after":{")" + item + R"(":"x"}})";
  };
  constexpr size_t kSets = 300;
  mfa::ItemListCache cache;
  for (size_t round = 0; round < 3; ++round)
    for (size_t k = 0; k < kSets; ++k) {
      const std::string r = rec(k);
      mfa::Record got;
      std::string why;
      ASSERT_TRUE(cache.parse(r.data(), r.size(), &got, &why)) << why;
      ASSERT_EQ(got.items.size(), 1u);
      EXPECT_EQ(got.items[0].name, "I" + std::to_string(k)) << r;
      // Round 0 fills the cache and reuses nothing; it is a case apart because round - 1 would
      // wrap around in size_t. From then on each record adds one: round 1 with k = 0 gives 1, and
      // round 2 with k = 299 gives 300 + 299 + 1 = 600.
      EXPECT_EQ(cache.reused(), round == 0 ? 0 : (round - 1) * kSets + k + 1) << r;
    }
}

TEST(ParseRecord, RefusedWithTheirReason) {
  const std::string p = R"("position":"0000000001-0000000003.0000000017")";
  // A member given twice is refused even when both values are equal, as with "position" here. A
  // position is three parts of ten digits with two separators, 32 characters, so 1-3.17 and a last
  // part of eleven digits both fail. When the capture left an "error" beside a null image, its
  // text goes into the reason; without one, the insert is simply lacking its after image.
  const std::pair<std::string, const char *> cases[] = {
      {"{\"op\":", "not JSON (at byte"},
      {"[1,2]", "not a JSON object"},
      {"{} x", "not JSON"},
      {R"({"op":"merge","db":"D","dataset":"S","recnum":1,)" + p + R"(,"items":[]})",
       "unknown \"op\" \"merge\""},
      {R"({"op":"delete","dataset":"S","recnum":1,)" + p + R"(,"items":[]})", "no \"db\" member"},
      {R"({"op":"delete","db":"D","dataset":"S","recnum":"1",)" + p + R"(,"items":[]})",
       "\"recnum\" is not an integer"},
      {R"({"op":"delete","db":"D","dataset":"S","recnum":1,"items":[]})", "no \"position\" member"},
      {R"({"op":"delete","db":"D","dataset":"S","recnum":1,"position":"1-3.17","items":[]})",
       "\"position\" \"1-3.17\" is not a forward-log position"},
      {R"({"op":"delete","db":"D","dataset":"S","recnum":1,)" + p + "}", "no \"items\" member"},
      {R"({"op":"delete","db":"D","dataset":"S","recnum":1,)" + p + R"(,"items":{}})",
       "\"items\" is not an array"},
      {R"({"op":"insert","db":"D","dataset":"S","recnum":1,)" + p + R"(,"items":[],"after":null})",
       "an insert without an after image"},
      {R"({"op":"update","db":"D","dataset":"S","recnum":1,)" + p +
           R"(,"items":[{"name":"A"}],"after":{}})",
       "an entry of \"items\" lacks its \"name\" or \"type\""},
      {R"({"op":"insert","db":"D","dataset":"S","recnum":1,)" + p +
           R"(,"items":[],"after":null,"after_hex":"00","error":"image too short"})",
       "the capture could not convert its image (image too short)"},
      {R"({"op":"delete","db":"D","dataset":"S","recnum":1,"recnum":2,)" + p + R"(,"items":[]})",
       "the member \"recnum\" is given twice"},
      {R"({"op":"delete","db":"D","dataset":"S","recnum":1,)" + p + "," + p + R"(,"items":[]})",
       "the member \"position\" is given twice"},
      {R"({"op":"delete","db":"D","dataset":"S","dataset":"T","recnum":1,)" + p + R"(,"items":[]})",
       "the member \"dataset\" is given twice"},
      {R"({"op":"delete","db":"D","dataset":"S","recnum":1,"position":"9999999999-0000000003.0000000017","items":[]})",
       "is not a forward-log position (a part beyond 32 bits)"},
      {R"({"op":"delete","db":"D","dataset":"S","recnum":1,"position":"0000000001-4294967296.0000000017","items":[]})",
       "(a part beyond 32 bits)"},
      {R"({"op":"delete","db":"D","dataset":"S","recnum":1,"position":"0000000001-0000000003.00000000170","items":[]})",
       "is not a forward-log position (32 characters)"},
  };
  for (const auto &[rec, reason] : cases) {
    mfa::Record r;
    std::string why;
    EXPECT_FALSE(mfa::parse_record(rec.data(), rec.size(), &r, &why)) << rec;
    // The reason is searched for, not compared, since it can hold details such as the byte offset
    // of a JSON error.
    EXPECT_NE(why.find(reason), std::string::npos) << rec << " -> " << why;
  }
}

// The fast reader (where built) reads what it is sure of and leaves the
// rest to nlohmann-json: for every input, valid or not, both readers give
// the same result, the same record and the same reason.
TEST(ParseRecord, TheFastReaderGivesWhatTheEventParserGives) {
  // Ends just before the value of the image's member A, so a value and "}}" complete the record.
  const std::string head =
      R"({"op":"insert","db":"D","dataset":"S","recnum":1,"position":"0000000001-0000000003.0000000017","items":[{"name":"A","type":"X","size":8,"count":1}],"after":{"A":)";
  // Values of the image's one member, at the edges of JSON's grammar and of
  // 64-bit numbers.
  const std::string values[] = {
      "0",
      "-0",
      "7",
      "-7",
      "1.0",
      "-0.0",
      "1e5",
      "1E+5",
      "-1e-5",
      "0.125",
      "1.5e300",
      "1e400",
      "-1e400",
      "9223372036854775807",
      "9223372036854775808",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "01",
      "-01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "1e+",
      "0x10",
      "1.5.5",
      "NaN",
      "Infinity",
      R"("text")",
      R"("")",
      R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u00e9\u20ac")",
      R"("\ud83d\ude00")",
      R"("\ud800")",
      R"("\udc00x")",
      R"("\u0000")",
      R"("\x")",
      "\"\xc3\xa9\"",
      "\"\xff\"",
      "\"\xc3\"",
      "\"a\tb\"",
      "\"a\nb\"",
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "[1,2,3]",
      "[]",
      "[1,]",
      "[1 2]",
      "[[1],[2]]",
      R"({"x":[1,{"y":2}]})",
      R"({"x":1,})",
      R"({"x" 1})",
      "[1,2",
      "\"unterminated",
  };
  std::vector<std::string> recs;
  // The two braces close the image and the record. After the unterminated string they become part
  // of the text instead, and the input ends inside it.
  for (const std::string &v : values) recs.push_back(head + v + "}}");
  // Around the object: space, trailing bytes, other documents.
  const std::string plain = head + R"("x"}})";
  recs.push_back(" \t\r\n" + plain + " \n");
  recs.push_back(plain + "x");
  recs.push_back(plain + "}");
  recs.push_back(plain + plain);
  // The record without its last brace, while the one before the previous has one brace too many:
  // both ends of the object are probed.
  recs.push_back(plain.substr(0, plain.size() - 1));
  recs.push_back("[" + plain + "]");
  recs.push_back("");
  recs.push_back("   ");
  recs.push_back(R"("a string")");
  recs.push_back("{}");
  // Members twice, escaped member names, members of the wrong kind.
  recs.push_back(head + R"("x"},"after":{"A":"y"},"op":"update","recnum":2})");
  recs.push_back(head + R"("x"},"\u0061fter":{"A":"y"}})");
  recs.push_back(head + R"("x"},"recnum":1.5})");
  recs.push_back(head + R"("x"},"recnum":18446744073709551615})");
  recs.push_back(head + R"("x"},"items":[{"name":"A","type":"X","size":8.0}]})");
  for (const std::string &rec : recs) {
    mfa::Record fast, plain_rec;
    // Both reasons start as "-", so the comparison also covers what a reader does to the reason
    // when it succeeds: clearing it in one and leaving it in the other would fail.
    std::string why_fast = "-", why_plain = "-";
    const bool ok_fast =
        mfa::parse_record_with(mfa::Parser::kFast, rec.data(), rec.size(), &fast, &why_fast);
    const bool ok_plain =
        mfa::parse_record_with(mfa::Parser::kPlain, rec.data(), rec.size(), &plain_rec, &why_plain);
    EXPECT_EQ(ok_fast, ok_plain) << rec;
    EXPECT_EQ(why_fast, why_plain) << rec;
    if (ok_fast && ok_plain) {
      EXPECT_EQ(described(fast), described(plain_rec)) << rec;
      // Equality is asked for besides the text, as described() leaves out some of what a record
      // holds, such as the fields an element's kind does not use. The text comes first because its
      // failure is readable.
      EXPECT_TRUE(fast == plain_rec) << rec;
    }
  }
}

TEST(CommandLine, OptionsAndRefusals) {
  // Values are given both ways, joined with "=" and as the next argument, and the connection
  // string keeps its spaces because it is one argument.
  auto c = mfa::parse_command_line({"mfapply", "pg", "--db", "host=/tmp dbname=x",
                                    "--schema-prefix=rep_", "--batch", "7", "--follow", "--idle",
                                    "3", "--metrics", "m", "--dead-letter", "d", "f.msg"});
  auto *cfg = std::get_if<mfa::Config>(&c);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->conninfo, "host=/tmp dbname=x");
  EXPECT_EQ(cfg->schema_prefix, "rep_");
  EXPECT_EQ(cfg->batch, 7);
  EXPECT_TRUE(cfg->follow);
  EXPECT_EQ(cfg->idle, 3);
  EXPECT_EQ(cfg->metrics, "m");
  EXPECT_EQ(cfg->dead_letter, "d");
  EXPECT_EQ(cfg->file, "f.msg");
  // The password is looked for in both forms of a connection string, keywords and URI. "host"
  // alone has no "=", so it is no connection string, and only the beginning of that message is
  // fixed here. --connections is tried on both sides of its range, with 0 and 9.
  const std::pair<std::vector<std::string>, const char *> bad[] = {
      {{"mfapply", "pg", "--db", "password=s3cret host=x", "f"}, "--db must not carry a password"},
      {{"mfapply", "pg", "--db", "postgresql://u:s3cret@h/db", "f"},
       "--db must not carry a password"},
      {{"mfapply", "pg", "--db", "host", "f"}, "--db: "},
      {{"mfapply", "pg", "--batch", "0", "f"}, "--batch needs a whole number"},
      {{"mfapply", "pg", "--connections", "0", "f"}, "--connections needs a whole number from 1"},
      {{"mfapply", "pg", "--connections=9", "f"}, "--connections needs a whole number from 1"},
      {{"mfapply", "pg", "--schema-prefix", "A", "f"}, "--schema-prefix takes only"},
      {{"mfapply", "pg", "--follow=1", "f"}, "--follow takes no value"},
      {{"mfapply", "pg", "f", "g"}, "only one message file"},
      {{"mfapply", "pg"}, "no message file given"},
      {{"mfapply", "pg", "--history-only", "--change-columns", "f"},
       "--change-columns goes in the state tables"},
      {{"mfapply", "mysql", "f"}, "unknown command"},
  };
  for (const auto &[argv, reason] : bad) {
    auto r = mfa::parse_command_line(argv);
    auto *e = std::get_if<mfa::UsageError>(&r);
    ASSERT_NE(e, nullptr) << argv[2];
    EXPECT_NE(e->message.find(reason), std::string::npos) << e->message;
    // Usage messages end up on terminals and in logs, so they may name the option but not repeat
    // the password.
    EXPECT_EQ(e->message.find("s3cret"), std::string::npos);
  }
  // The shown string is put together anew from its parsed parts: dbname was given last and comes
  // out first.
  EXPECT_EQ(mfa::display_conninfo("host=/tmp port=5 dbname=x"), "dbname=x host=/tmp port=5");
  EXPECT_EQ(mfa::display_conninfo("postgresql://u:pw@h/db").find("pw"), std::string::npos);
}

// A dbname that is a connection string of its own is looked into: a
// password there is refused like any other, and never shown.
TEST(CommandLine, APasswordInsideANestedConnectionString) {
  // libpq expands a dbname that is itself a connection string, so a password inside one would be
  // used. The cases go two levels deep, through a URI, and to sslpassword. In the last one the
  // inner string has an unclosed quote and cannot be parsed, and it must still be refused without
  // being shown.
  for (const char *db :
       {"dbname='host=/tmp password=s3cret'", "dbname='dbname=\\'host=h password=s3cret\\''",
        "dbname=postgresql://u:s3cret@h/x", "dbname='host=h sslpassword=s3cret'",
        "dbname='host=h password=\\'s3cret'"}) {
    auto r = mfa::parse_command_line({"mfapply", "pg", "--db", db, "f"});
    auto *e = std::get_if<mfa::UsageError>(&r);
    ASSERT_NE(e, nullptr) << db;
    EXPECT_NE(e->message.find("--db must not carry a password"), std::string::npos) << e->message;
    EXPECT_EQ(e->message.find("s3cret"), std::string::npos) << e->message;
    EXPECT_EQ(mfa::display_conninfo(db).find("s3cret"), std::string::npos) << db;
  }
  // Only the password is taken out: host and port of the inner string remain, quoted again as one
  // value.
  EXPECT_EQ(mfa::display_conninfo("dbname='host=/tmp password=s3cret port=7' user=u"),
            "user=u dbname='host=/tmp port=7'");
  // The counterpart: a nested connection string as such is allowed, so the refusals above are due
  // to the password and not to the nesting.
  auto ok = mfa::parse_command_line({"mfapply", "pg", "--db", "dbname='host=/tmp port=7'", "f"});
  ASSERT_NE(std::get_if<mfa::Config>(&ok), nullptr);
}

TEST(CommandLine, ModeOfTheDeadLetterFile) {
  // The digits are read as octal with or without a leading zero, so "600" is 0600 (384) and not
  // the decimal 600.
  const std::pair<const char *, int> good[] = {
      {"600", 0600}, {"0640", 0640}, {"660", 0660}, {"777", 0777}};
  for (auto [text, mode] : good) {
    auto c = mfa::parse_command_line({"mfapply", "pg", "--mode", text, "f"});
    auto *cfg = std::get_if<mfa::Config>(&c);
    ASSERT_NE(cfg, nullptr) << text;
    EXPECT_EQ(cfg->dead_letter_mode, mode) << text;
  }
  // Without --mode the file is for its owner alone.
  auto c = mfa::parse_command_line({"mfapply", "pg", "f"});
  EXPECT_EQ(std::get<mfa::Config>(c).dead_letter_mode, 0600);
  // 400 is a proper octal number but lacks the owner's write bit, which all accepted modes have.
  // 1640 and 06400 go beyond 0777, 888 has no octal digits, and a sign, a 0o prefix or trailing
  // letters are not skipped over.
  for (const char *text : {"400", "644x", "1640", "0o640", "", "-640", "888", "06400"}) {
    auto r = mfa::parse_command_line({"mfapply", "pg", "--mode", text, "f"});
    auto *e = std::get_if<mfa::UsageError>(&r);
    ASSERT_NE(e, nullptr) << text;
    EXPECT_NE(e->message.find("--mode needs an octal mode"), std::string::npos) << e->message;
  }
}

// Options from a file, the command line's after them.
TEST(CommandLine, AConfigurationFile) {
  const std::string path = ::testing::TempDir() + "mfapply_config_test.conf";
  // Writes the text to the same path on each call and parses a command line that names it, with
  // more after --config. The file is left in place, and the override check further down reads it
  // again.
  auto parse = [&](const std::string &text, std::vector<std::string> more) {
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::vector<std::string> argv{"mfapply", "pg", "--config", path};
    argv.insert(argv.end(), more.begin(), more.end());
    return mfa::parse_command_line(argv);
  };
  // One option a line, with or without its dashes, the value after a blank, a tab or "=". Only the
  // first separator counts, so the value of --db keeps its own spaces and equals signs. Blanks
  // around a line are dropped, and a # may be indented.
  auto c = parse(
      "# a comment\n\n--db host=/run/postgresql dbname=reporting\n  batch=70  \n"
      "dead-letter=/var/lib/x/rejected.jsonl\n--follow\n   # indented comment\n"
      "--schema-prefix\trep_\nidle 5\n",
      {"f.msg"});
  auto *cfg = std::get_if<mfa::Config>(&c);
  ASSERT_NE(cfg, nullptr) << std::get<mfa::UsageError>(c).message;
  EXPECT_EQ(cfg->conninfo, "host=/run/postgresql dbname=reporting");
  EXPECT_EQ(cfg->batch, 70);
  EXPECT_EQ(cfg->dead_letter, "/var/lib/x/rejected.jsonl");
  EXPECT_TRUE(cfg->follow);
  EXPECT_EQ(cfg->schema_prefix, "rep_");
  EXPECT_EQ(cfg->idle, 5);
  EXPECT_EQ(cfg->file, "f.msg");
  // The command line overrides the file, before or after --config.
  c = mfa::parse_command_line(
      {"mfapply", "pg", "--batch", "9", "--config", path, "--db=dbname=x", "f"});
  // Fetched again because the assignment replaced what c holds, and it may now be the other
  // alternative.
  cfg = std::get_if<mfa::Config>(&c);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->batch, 9);
  EXPECT_EQ(cfg->conninfo, "dbname=x");
  // idle was not on this command line, so the 5 shows that the file was read and only overridden
  // where both gave a value.
  EXPECT_EQ(cfg->idle, 5);

  const std::pair<std::string, const char *> bad[] = {
      {"batch 0\n", ":1: --batch needs a whole number"},
      {"\n#\nfrobnicate 1\n", ":3: unknown option --frobnicate"},
      {"--follow yes\n", ":1: --follow takes no value"},
      {"--db\n", ":1: --db needs a value"},
      {"--db   \n", ":1: --db needs a value"},
      {"config other.conf\n", ":1: --config is not taken in a configuration file"},
      {"db host=h password=s3cret\n", ":1: --db must not carry a password; put it"},
      {"mode 444\n", ":1: --mode needs an octal mode"},
  };
  for (const auto &[text, reason] : bad) {
    auto r = parse(text, {"f"});
    auto *e = std::get_if<mfa::UsageError>(&r);
    ASSERT_NE(e, nullptr) << text;
    // rfind with position 0 matches only at the start, so this asks that the message begins with
    // the file's path.
    EXPECT_EQ(e->message.rfind(path, 0), 0u) << e->message;
    EXPECT_NE(e->message.find(reason), std::string::npos) << e->message;
    EXPECT_EQ(e->message.find("s3cret"), std::string::npos) << e->message;
  }
  // Removed here and not at the end, because the next check needs a path that no longer exists.
  std::remove(path.c_str());
  auto r = mfa::parse_command_line({"mfapply", "pg", "--config", path, "f"});
  auto *e = std::get_if<mfa::UsageError>(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->message.find("--config: cannot read " + path), std::string::npos) << e->message;
  // Only the refusal is checked, not its reason, so this alone does not tell a second --config
  // from a file that cannot be read.
  r = mfa::parse_command_line({"mfapply", "pg", "--config", "a", "--config", "b", "f"});
  ASSERT_NE(std::get_if<mfa::UsageError>(&r), nullptr);
}

// Only a record's own fault may set it aside; only what passes with time
// is retried.
TEST(Faults, SortedBySqlstate) {
  using mfa::Fault;
  // The class, the first two characters, does not always decide: 57014 (a cancelled statement) is
  // retried, while 57P01 and 57P03 (the server shutting down or starting) concern the connection.
  // 25P02 only says that an earlier statement broke the transaction, so blaming the record at hand
  // would set aside a good one. A missing right, column or table (42xxx) would hit every record
  // alike, so it stops the run.
  const std::pair<const char *, Fault> cases[] = {
      {"22003", Fault::kRecord},     {"22P02", Fault::kRecord},     {"23505", Fault::kRecord},
      {"23514", Fault::kRecord},     {"53100", Fault::kPassing},    {"53200", Fault::kPassing},
      {"57014", Fault::kPassing},    {"40001", Fault::kPassing},    {"40P01", Fault::kPassing},
      {"57P01", Fault::kConnection}, {"57P03", Fault::kConnection}, {"08006", Fault::kConnection},
      {"", Fault::kConnection},      {"42501", Fault::kStop},       {"42703", Fault::kStop},
      {"42P01", Fault::kStop},       {"58030", Fault::kStop},       {"55P03", Fault::kStop},
      {"XX000", Fault::kStop},       {"P0001", Fault::kStop},       {"25P02", Fault::kStop},
  };
  // Compared as integers so that a failure prints both values as numbers.
  for (auto [state, fault] : cases)
    EXPECT_EQ(static_cast<int>(mfa::fault_of(state)), static_cast<int>(fault)) << state;
}

// libpq's texts of failed connections: a certificate or TLS setting fails
// the same way on every try, a server that is away does not.
TEST(Faults, ConnectionFailuresThatLast) {
  // "SSL error" alone does not decide: an unexpected eof can come from a server going down and is
  // worth another try, a wrong version number is not. Likewise a missing root certificate stays
  // missing, while a missing socket file appears once the server starts. Host names and counts
  // vary within the texts, as in "(and 2 other names)", so a match cannot rest on whole sentences.
  const std::pair<const char *, bool> cases[] = {
      {"connection to server at \"127.0.0.1\", port 5433 failed: SSL error: certificate verify "
       "failed",
       true},
      {"connection to server at \"127.0.0.1\", port 5433 failed: server certificate for "
       "\"db.example\" does not match host name \"127.0.0.1\"",
       true},
      {"server certificate for \"a\" (and 2 other names) does not match host name \"b\"", true},
      {"root certificate file \"/nonexistent/root.crt\" does not exist; Either provide the file "
       "or change sslmode to disable server certificate verification.",
       true},
      {"could not load private key file \"k.pem\": unsupported", true},
      {"server does not support SSL, but SSL was required", true},
      {"SSL error: tlsv1 alert unknown ca", true},
      {"SSL error: sslv3 alert bad certificate", true},
      {"SSL error: wrong version number", true},
      {"connection to server at \"127.0.0.1\", port 5433 failed: Connection refused; Is the "
       "server running on that host and accepting TCP/IP connections?",
       false},
      {"SSL SYSCALL error: EOF detected", false},
      {"SSL error: unexpected eof while reading", false},
      {"connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: No such file or directory",
       false},
      {"could not translate host name \"db\" to address: Temporary failure in name resolution",
       false},
  };
  for (auto [text, lasts] : cases) EXPECT_EQ(mfa::connection_failure_lasts(text), lasts) << text;
}

}  // namespace
