// record.h - what mfapply makes of one JSON capture record: the record
// parsed into its members, the dataset's item list turned into the columns of
// its table (names folded, types mapped), and an after image turned into a
// row of COPY's text format.
//
// Pure functions and plain values; safe from any thread.  Every failure is
// reported as a one-line reason and leaves the outputs unspecified.
#ifndef QUILLON_MFAPPLY_RECORD_H_
#define QUILLON_MFAPPLY_RECORD_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mfa {

enum class Op { kInsert, kUpdate, kDelete };

struct Item {
  std::string name, type;
  int64_t size = 0, count = 1;
  bool operator==(const Item &) const = default;
};

// One JSON value of an image: a scalar, or an array of scalars.
struct Scalar {
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString } kind = kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string text;  // a string's value, or a number's text as written
  bool operator==(const Scalar &) const = default;
};
struct Value {
  bool array = false;
  bool nested = false;  // an array inside an array, or an object: never fits
  std::vector<Scalar> elems;
  bool operator==(const Value &) const = default;
};

struct Record {
  Op op = Op::kInsert;
  std::string db, dataset, time, position;
  int64_t recnum = 0;
  int64_t seq = -1;  // "seq", when it is an integer
  std::vector<Item> items;
  bool has_after = false;   // "after" is an object
  bool has_before = false;  // "before" is an object
  std::vector<std::pair<std::string, Value>> after, before;
  std::string capture_error;  // the "error" member of an image that did not fit
  bool operator==(const Record &) const = default;
};

// Parses one record (UTF-8 JSON, one object) and checks the members mfapply
// needs: "op", "db", "dataset", "recnum", "position" (32 characters),
// "items", and "after" for an insert or update.  A record the capture could
// not convert ("error", "before_hex" or "after_hex") is refused with the
// capture's reason.  Everything out held before is replaced, its storage
// kept: one Record parsed into again and again allocates next to nothing.
bool parse_record(const char *data, size_t len, Record *out, std::string *why);

// Which reader parse_record uses.  kFast: simdjson for the records it is
// sure of (when built with it) and nlohmann-json for the rest; kPlain:
// nlohmann-json for every record.  Both give the same for every input; the
// choice is the tests'.
enum class Parser { kFast, kPlain };
bool parse_record_with(Parser parser, const char *data, size_t len, Record *out, std::string *why);
// Whether mfapply was built with simdjson.
bool fast_parser_built();

// parse_record for a stream of records, most of which repeat the item list
// of their dataset byte for byte.  The bytes of the record's "items" value
// are found by a light scan (strings, escapes and nesting followed, nothing
// else checked); when they equal those of the last item list parsed for the
// same "db" and "dataset", the record is parsed with an empty list in their
// place and given the list parsed before.  Anything the scan is unsure of
// (no object, an escaped or repeated member name, "items" not an array, a
// record that does not parse that way) is parsed in full.  Gives exactly
// what parse_record gives, reasons included.  One per thread.
class ItemListCache {
 public:
  bool parse(const char *data, size_t len, Record *out, std::string *why);
  // How many records were given an item list parsed before.
  size_t reused() const { return reused_; }

 private:
  struct Entry {
    std::string db, dataset;  // their values' bytes as written
    std::string bytes;        // the "items" value as written
    std::vector<Item> items;
  };
  static constexpr size_t kMaxEntries = 64;
  std::vector<Entry> entries_;
  size_t next_ = 0;      // the entry replaced next once all are taken
  std::string scratch_;  // the record with its item list emptied
  std::string scratch_why_;
  size_t reused_ = 0;
};

// Seconds since the epoch of an ISO 8601 UTC time "YYYY-MM-DDThh:mm:ssZ";
// -1 when it is not one.
int64_t parse_time(const std::string &iso);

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

// Appends the row "recnum, columns..." of an image to a COPY text
// stream (tab-separated, ending with a newline).  Fails, naming the item,
// for an item missing from the image or not in the item list, and for a
// value its column cannot hold (wrong JSON type, out of range, more digits
// than the column keeps, a NUL in a text).  null gives NULL everywhere.  A
// numeric column of scale N takes the item's whole number divided by 10^N,
// exactly (12345 with 2 gives 123.45).
bool append_copy_row(const std::vector<Column> &cols, int64_t recnum,
                     const std::vector<std::pair<std::string, Value>> &image, std::string *out,
                     std::string *why);

}  // namespace mfa

#endif  // QUILLON_MFAPPLY_RECORD_H_
