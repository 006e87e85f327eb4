// item_list_cache.cpp - records parsed with the item list of the record
// before them (item_list_cache.h): a light scan finds the bytes of a
// record's "items" value, and a list seen before is not parsed again.
#include "mfapply/item_list_cache.h"

#include <string_view>

namespace mfa {

namespace {

// Where a record's top-level members "db", "dataset" and "items" have their
// values, as found by scan_members.
struct MemberSpans {
  std::string_view db, dataset, items;
};

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Moves i past a string whose opening quote is at i; false at the input's
// end.  escaped: the string holds a backslash.
bool skip_string(std::string_view s, size_t *i, bool *escaped) {
  for (size_t j = *i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      *escaped = true;
      ++j;
    } else if (s[j] == '"') {
      *i = j + 1;
      return true;
    }
  }
  return false;
}

// Moves i past the value starting at i: a string, an array or object
// (brackets counted, strings skipped), or a scalar up to the next delimiter.
bool skip_value(std::string_view s, size_t *i) {
  bool escaped = false;
  if (*i >= s.size()) return false;
  if (s[*i] == '"') return skip_string(s, i, &escaped);
  if (s[*i] == '[' || s[*i] == '{') {
    size_t depth = 0;
    for (size_t j = *i; j < s.size();) {
      const char c = s[j];
      if (c == '"') {
        if (!skip_string(s, &j, &escaped)) return false;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) {
          *i = j + 1;
          return true;
        }
      }
      ++j;
    }
    return false;
  }
  size_t j = *i;
  while (j < s.size() && !json_space(s[j]) && s[j] != ',' && s[j] != '}' && s[j] != ']' &&
         s[j] != '"' && s[j] != '[' && s[j] != '{' && s[j] != ':')
    ++j;
  if (j == *i) return false;
  *i = j;
  return true;
}

// Finds the values of the members of the record's own object.  It checks
// only what it needs to be sure of them: false for anything else than one
// object with nothing but spaces after it, a member name with an escape, a
// name given twice, and an "items" that does not start as an array.  Exact
// for every record that is JSON.
bool scan_members(std::string_view s, MemberSpans *out) {
  size_t i = 0;
  auto space = [&] {
    while (i < s.size() && json_space(s[i])) ++i;
  };
  space();
  if (i == s.size() || s[i] != '{') return false;
  ++i;
  space();
  bool have_db = false, have_dataset = false, have_items = false;
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      space();
      if (i == s.size() || s[i] != '"') return false;
      const size_t name_from = i + 1;
      bool escaped = false;
      if (!skip_string(s, &i, &escaped) || escaped) return false;
      const std::string_view name = s.substr(name_from, i - 1 - name_from);
      space();
      if (i == s.size() || s[i] != ':') return false;
      ++i;
      space();
      const size_t value_from = i;
      if (!skip_value(s, &i)) return false;
      const std::string_view value = s.substr(value_from, i - value_from);
      auto take = [&](bool *have, std::string_view *dest) {
        if (*have) return false;
        *have = true;
        *dest = value;
        return true;
      };
      if (name == "db" && !take(&have_db, &out->db)) return false;
      if (name == "dataset" && !take(&have_dataset, &out->dataset)) return false;
      if (name == "items" && (!take(&have_items, &out->items) || value.front() != '['))
        return false;
      space();
      if (i == s.size()) return false;
      if (s[i] == '}') {
        ++i;
        break;
      }
      if (s[i] != ',') return false;
      ++i;
    }
  }
  space();
  return i == s.size() && have_db && have_dataset && have_items;
}

}  // namespace

bool ItemListCache::parse(const char *data, size_t len, Record *out, std::string *why) {
  const std::string_view rec(data, len);
  MemberSpans spans;
  if (!scan_members(rec, &spans)) return parse_record(data, len, out, why);
  // The db value's length first: no two pairs of values make the same key.
  key_.assign(std::to_string(spans.db.size()));
  key_ += ':';
  key_.append(spans.db);
  key_.append(spans.dataset);
  auto found = entries_.find(key_);
  Entry *entry = found == entries_.end() ? nullptr : &found->second;
  if (entry != nullptr && entry->bytes == spans.items) {
    const size_t from = static_cast<size_t>(spans.items.data() - data);
    scratch_.assign(data, from);
    scratch_.append("[]");
    scratch_.append(data + from + spans.items.size(), len - from - spans.items.size());
    if (parse_record(scratch_.data(), scratch_.size(), out, &scratch_why_)) {
      out->items = entry->items;
      ++reused_;
      return true;
    }
  }
  if (!parse_record(data, len, out, why)) return false;
  if (entry == nullptr) {
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entry = &entries_[key_];
  }
  entry->bytes.assign(spans.items);
  entry->items = out->items;
  return true;
}

}  // namespace mfa
