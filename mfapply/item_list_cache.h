// item_list_cache.h - parse_record for a stream of records, most of which
// repeat the item list of their dataset byte for byte.
//
// One cache per thread; it holds no state shared with anything else.
#ifndef QUILLON_MFAPPLY_ITEM_LIST_CACHE_H_
#define QUILLON_MFAPPLY_ITEM_LIST_CACHE_H_

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "mfapply/record_parser.h"

namespace mfa {

// The bytes of the record's "items" value are found by a light scan
// (strings, escapes and nesting followed, nothing else checked); when they
// equal those of the last item list parsed for the same "db" and "dataset",
// the record is parsed with an empty list in their place and given the list
// parsed before.  The lists are found by their dataset in one look-up, for
// as many datasets as the stream has (up to kMaxEntries at once; past that
// the cache starts afresh).  Anything the scan is unsure of (no object, an escaped or
// repeated member name, "items" not an array, a record that does not parse
// that way) is parsed in full.  Gives exactly what parse_record gives,
// reasons included.
class ItemListCache {
 public:
  bool parse(const char *data, size_t len, Record *out, std::string *why);
  // How many records were given an item list parsed before.
  size_t reused() const { return reused_; }

 private:
  struct Entry {
    std::string bytes;  // the "items" value as written
    std::vector<Item> items;
  };
  static constexpr size_t kMaxEntries = 4096;
  // By the bytes of the "db" and "dataset" values as written (key()).
  std::unordered_map<std::string, Entry> entries_;
  std::string key_;
  std::string scratch_;  // the record with its item list emptied
  std::string scratch_why_;
  size_t reused_ = 0;
};

}  // namespace mfa

#endif  // QUILLON_MFAPPLY_ITEM_LIST_CACHE_H_
