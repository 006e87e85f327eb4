// capc_patterns.cpp - dataset selection patterns of the capture files.
//
// A -dset pattern names a database part and a dataset part, split at the first
// ":"; "@" stands for any run of characters (none included), every other
// character stands for itself, letter case aside.  A pattern is checked when it
// is typed (dset_valid), brought into its normal form "DB:SET" (upper case, one
// ":", both parts non-empty, except for the empty pattern, whose form is "@:")
// once when its capture file is set up (copy_dset_parm), and matched against
// the key "database:dataset" of every change (dset_qualifies).
//
// One thread at a time (capture.h); no state is kept between calls.  dset_valid prints its messages
// through set_error and returns -1; nothing else here fails or prints.
#include <cstring>
#include <string>

#include "base/base.h"
#include "capture/capc_internal.h"

namespace {

// Letters and digits in the C locale sense, whatever locale the process has.
bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Characters a dataset name may hold after its first one, besides letters,
// digits and the wildcard.
bool is_dset_special(char c) {
  return c != '\0' && std::strchr("+-*/?'#%&", c) != nullptr;
}

// Longest dataset name the database allows; the key of a change is cut to these
// lengths too.
constexpr int kMaxDsetName = 16;
constexpr int kMaxDbName = 256;

}  // namespace

// Checks a pattern as typed.  The database part (everything before the first
// ":") stops at its first fault; the dataset part reports its first bad
// character and, independently, a length above 16 characters counting the
// characters scanned up to and including the bad one.
int dset_valid(const char *pattern) {
  const char *p = pattern ? pattern : "";
  const char *colon = std::strchr(p, ':');

  if (*p != '\0' && *p != ':') {
    const char *end = colon ? colon : p + std::strlen(p);
    for (const char *c = p; c < end; c++) {
      if (is_letter(*c) || *c == '@') continue;
      if (is_digit(*c) || *c == '.' || *c == '-') {
        if (c == p) {
          return set_error("Database name must begin with letter in -dset paramter.");
        }
        continue;
      }
      return set_error("Invalid character in database name in -dset parameter.");
    }
  }
  if (colon == nullptr) return 0;

  int result = 0;
  int scanned = 0;
  const char *set = colon + 1;
  for (const char *c = set; *c != '\0'; c++) {
    scanned++;
    if (is_letter(*c) || *c == '@') continue;
    if (is_digit(*c) || is_dset_special(*c)) {
      if (c == set) {
        result = set_error("Dataset name must begin with letter in -dset paramter.");
        break;
      }
      continue;
    }
    result = set_error("Invalid character in dataset name in -dset parameter.");
    break;
  }
  if (scanned > kMaxDsetName) {
    result = set_error("Dataset name too long in -dset parameter.");
  }
  return result;
}

// Normal form: upper case, a missing database part becomes "@", a missing
// dataset part after a ":" becomes "@"; a pattern without ":" is a dataset
// pattern in every database.
std::string copy_dset_parm(const char *pattern) {
  const char *p = pattern ? pattern : "";
  const char *colon = std::strrchr(p, ':');
  std::string out;
  out.reserve(std::strlen(p) + 2);
  // Characters appended one by one: g++ 12 at -O3 takes an assignment to the
  // reserved string for an overlapping copy and stops the build (-Wrestrict).
  if (colon == nullptr || colon == p) out.push_back('@');
  if (colon == nullptr) out.push_back(':');
  for (const char *c = p; *c != '\0'; c++) out.push_back(upper(*c));
  if (colon != nullptr && colon[1] == '\0') out.push_back('@');
  return out;
}

// Whole-key match of a pattern whose only special character is "@" (any run,
// none included), ignoring letter case on both sides.
//
// Greedy scan with one backtrack point: on an "@" remember where it stands and
// let it match nothing; on a mismatch go back to the last "@" and let it take
// one more key character.  Returning to an earlier "@" is never needed: the
// later "@" can absorb whatever the earlier one would have taken, so the result
// equals that of trying every split at every "@", while the work stays below
// pattern length times key length.
int patmatches(const char *pattern, const char *key) {
  const char *p = pattern ? pattern : "";
  const char *k = key ? key : "";
  const char *star = nullptr;  // pattern position just after the last "@" met
  const char *star_key = k;    // key position that "@" has run up to
  while (*k != '\0') {
    if (*p == '@') {
      star = ++p;
      star_key = k;
    } else if (*p != '\0' && upper(*p) == upper(*k)) {
      p++;
      k++;
    } else if (star != nullptr) {
      p = star;
      k = ++star_key;
    } else {
      return 0;
    }
  }
  while (*p == '@') p++;
  return *p == '\0' ? 1 : 0;
}

// Builds the key "database:dataset" (database cut to 256, dataset to 16
// characters, case as delivered) and tries the capture file's patterns in
// order.  A null name counts as empty.
int find_dset(const capfil &cf, const char *dbname, const char *dsetname) {
  char key[kMaxDbName + 1 + kMaxDsetName + 1];
  size_t n = 0;
  for (const char *c = dbname ? dbname : ""; *c != '\0' && n < kMaxDbName; c++) key[n++] = *c;
  key[n++] = ':';
  size_t set_start = n;
  for (const char *c = dsetname ? dsetname : ""; *c != '\0' && n - set_start < kMaxDsetName; c++) {
    key[n++] = *c;
  }
  key[n] = '\0';

  for (const std::string &pattern : cf.dsets) {
    if (patmatches(pattern.c_str(), key)) return 1;
  }
  return 0;
}

// A capture file without patterns takes every change.
int dset_qualifies(const capfil &cf, const fwlog_rec &rec) {
  if (cf.dsets.empty()) return 1;
  return find_dset(cf, rec.dbname, rec.dsetname);
}
