// record_parser.h - one JSON capture record parsed into the members mfapply
// needs: what was done to which record of which dataset, at which position
// of the forward log, the dataset's item list and the images.
//
// Pure functions and plain values; safe from any thread.  Every failure is
// reported as a one-line reason and leaves the outputs unspecified.
#ifndef QUILLON_MFAPPLY_RECORD_PARSER_H_
#define QUILLON_MFAPPLY_RECORD_PARSER_H_

#include <cstddef>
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

// Seconds since the epoch of an ISO 8601 UTC time "YYYY-MM-DDThh:mm:ssZ";
// -1 when it is not one.
int64_t parse_time(const std::string &iso);

}  // namespace mfa

#endif  // QUILLON_MFAPPLY_RECORD_PARSER_H_
