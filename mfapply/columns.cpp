// columns.cpp - names folded for PostgreSQL and item types mapped to
// columns (columns.h).
#include "mfapply/columns.h"

#include <set>
#include <utility>

namespace mfa {

// Different names can fold alike: "A-B" and "a_b" both give a_b. Nothing is reported here;
// columns_for refuses such a pair within one item list.
std::string fold_name(const std::string &name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    // char may be signed; as unsigned, a lead byte such as 0xC3 is 195 and not a negative number
    // that would pass the test below.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z')
        out += static_cast<char>(c - 'A' + 'a');
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
        out += static_cast<char>(c);
      else
        out += '_';
      ++i;
      continue;
    }
    // One character of UTF-8: its lead byte and the continuation bytes.
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    out += '_';
  }
  return out;
}

std::string column_name(const std::string &item) {
  static const char *const kSystem[] = {"tableoid", "xmin", "cmin", "xmax", "cmax", "ctid"};
  std::string name = fold_name(item);
  // The loop may run on after a match, since no entry of the list ends in "_".
  for (const char *sys : kSystem)
    if (name == sys) name += '_';
  return name;
}

std::string schema_name(const std::string &prefix, const std::string &db) {
  std::string name = prefix + fold_name(db);
  // Tested with the prefix in place, since only the whole name matters: prefix "x_" with
  // "PG_SALES" gives x_pg_sales and needs no "_".
  if (name.compare(0, 3, "pg_") == 0) name.insert(0, 1, '_');
  return name;
}

bool columns_for(const std::vector<Item> &items, std::vector<Column> *out, std::string *why) {
  out->clear();
  // Starts with the key column's name, so an item folding to "recnum" fails the same insert as two
  // items folding alike.
  std::set<std::string> names{"recnum"};
  for (const Item &it : items) {
    Column c;
    c.item = it.name;
    c.name = column_name(it.name);
    c.count = it.count;
    if (c.name.empty()) {
      *why = "an item without a name";
      return false;
    }
    if (c.name.size() > 63) {
      *why = "item " + it.name + ": the column name " + c.name + " is longer than 63 bytes";
      return false;
    }
    if (!names.insert(c.name).second) {
      *why = "item " + it.name + ": the column name " + c.name +
             (c.name == "recnum" ? " is the record number's column"
                                 : " is that of another item as well");
      return false;
    }
    if (it.count < 0) {
      *why = "item " + it.name + ": a count of " + std::to_string(it.count);
      return false;
    }
    const std::string &t = it.type;
    const int64_t n = it.size;
    // lo and hi are the item's range, which can be narrower than the column's: one byte goes into
    // a smallint but keeps -128 to 127.
    auto int_col = [&](const char *type, int64_t lo, int64_t hi) {
      c.kind = Kind::kInt;
      c.type = type;
      c.lo = lo;
      c.hi = hi;
    };
    auto numeric_col = [&](int64_t digits) {
      c.kind = Kind::kNumeric;
      c.precision = static_cast<int>(digits);
      c.type = "numeric(" + std::to_string(digits) + ",0)";
    };
    bool mapped = true;
    if (t == "I" || t == "J") {
      if (n == 1)
        int_col("smallint", -128, 127);
      else if (n == 2)
        int_col("smallint", INT16_MIN, INT16_MAX);
      else if (n == 4)
        int_col("integer", INT32_MIN, INT32_MAX);
      else if (n == 8)
        int_col("bigint", INT64_MIN, INT64_MAX);
      else
        mapped = false;
    } else if (t == "K") {
      if (n == 1)
        int_col("smallint", 0, 255);
      else if (n == 2)
        int_col("integer", 0, 65535);
      else if (n == 4)
        int_col("bigint", 0, 4294967295LL);
      else if (n == 8) {
        // 2^64-1 has 20 digits and doesn't fit a bigint. numeric(20,0) would also take larger
        // numbers, so unsigned64 has append_element test the limit.
        numeric_col(20);
        c.unsigned64 = true;
      } else {
        mapped = false;
      }
    } else if (t == "E" || t == "R") {
      if (n == 4) {
        c.kind = Kind::kReal;
        c.type = "real";
      } else if (n == 8) {
        c.kind = Kind::kDouble;
        c.type = "double precision";
      } else {
        mapped = false;
      }
    } else if (t == "P" && n >= 1 && 2 * n - 1 <= 1000) {
      // n bytes give 2n-1 digits: size 4 becomes numeric(7,0). PostgreSQL declares at most 1000
      // digits, so size 500 (999 digits) is the last that passes.
      numeric_col(2 * n - 1);
    } else if (t == "Z" && n >= 1 && n <= 1000) {
      numeric_col(n);
    } else if (t == "P" || t == "Z") {
      // Keeps a P or Z of an unusable size from reaching the text branch below.
      mapped = false;
    } else {
      c.kind = Kind::kText;
      c.type = "text";
    }
    if (!mapped) {
      *why = "item " + it.name + ": type " + t + " of size " + std::to_string(n) +
             " has no column type";
      // *out still holds the columns of the items before this one, so it must not be used after
      // false.
      return false;
    }
    if (c.count != 1) c.type += "[]";
    out->push_back(std::move(c));
  }
  return true;
}

std::shared_ptr<const ItemColumns> item_columns(const std::vector<Item> &items) {
  auto list = std::make_shared<ItemColumns>();
  list->items = items;
  // A failure is kept in the list as well, so the reason is worked out once for all records that
  // share it.
  list->ok = columns_for(list->items, &list->columns, &list->why);
  return list;
}

}  // namespace mfa
