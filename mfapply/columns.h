// columns.h - a dataset's item list as the columns of its table: names
// folded for PostgreSQL, item types mapped to column types.  The columns are
// made once per item list (ItemColumns) and shared by every record of that
// list, the COPY rows and the table that holds them.
//
// Pure functions and plain values; safe from any thread.
#ifndef QUILLON_MFAPPLY_COLUMNS_H_
#define QUILLON_MFAPPLY_COLUMNS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mfapply/record_parser.h"

namespace mfa {

// A database, dataset or item name as a PostgreSQL name: ASCII letters
// lower-cased, every other character outside [a-z0-9_] (a UTF-8 sequence
// counting as one) becoming "_".
std::string fold_name(const std::string &name);

// The column of an item: its name folded, with a "_" after a name that
// PostgreSQL keeps for a system column (tableoid, xmin, cmin, xmax, cmax,
// ctid: "XMIN" gives xmin_).
std::string column_name(const std::string &item);

// The schema of a database's tables: prefix + the name folded, with a "_"
// before a name that begins with "pg_", which PostgreSQL keeps for its own
// schemas ("PG_SALES" gives _pg_sales).
std::string schema_name(const std::string &prefix, const std::string &db);

// How a column takes its values.
enum class Kind { kInt, kNumeric, kReal, kDouble, kText };

struct Column {
  std::string name;  // folded
  std::string item;  // the item's name in the images
  Kind kind = Kind::kText;
  int64_t lo = 0, hi = 0;   // kInt: the range of the item
  int precision = 0;        // kNumeric: digits at most
  int scale = 0;            // kNumeric: of those, the digits after the decimal point
  int64_t count = 1;        // other than 1: an array of that many elements (0: always empty)
  bool unsigned64 = false;  // kNumeric of an unsigned item: 0 to 2^64-1
  std::string type;         // as PostgreSQL's format_type() writes it
};

// The columns of a dataset's table after "recnum bigint PRIMARY KEY", in
// item order, named by column_name.  Fails for a type without a column type
// (E or R of a size other than 4 or 8), a count below 0, two items folding
// to one column name or to "recnum", and a name longer than PostgreSQL keeps
// (63 bytes).
bool columns_for(const std::vector<Item> &items, std::vector<Column> *out, std::string *why);

// An item list with what columns_for made of it: the columns, or why the
// list makes no table.
struct ItemColumns {
  std::vector<Item> items;
  bool ok = false;
  std::vector<Column> columns;  // when ok
  std::string why;              // when not
  bool by_setting = false;      // not ok because of a setting (a --decimals rule), not the list
};
std::shared_ptr<const ItemColumns> item_columns(const std::vector<Item> &items);

}  // namespace mfa

#endif  // QUILLON_MFAPPLY_COLUMNS_H_
