// decimals.cpp - decimal places by name patterns (decimals.h).
#include "mfapply/decimals.h"

namespace mfa {

namespace {

// Folds ASCII letters only and leaves every other byte alone, so matching does not depend on the
// locale.
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares whole names with no wildcard: an "@" here matches only an "@".
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

}  // namespace

bool name_matches(std::string_view pattern, std::string_view name) {
  // The last "@" met and where in the name its run would end next: on a
  // mismatch the run takes one more character.  Linear in the pattern for
  // each character of the name.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    // Tested before the literal comparison, so "@" in a pattern is never taken as a plain
    // character, even where the name has one too.
    if (p < pattern.size() && pattern[p] == '@') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && upper(pattern[p]) == upper(name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Only the last "@" is ever retried. Pattern "A@C" on "ABCC": C fails on B, matches the
      // first C with a character left over, so the run grows to "BC" and the second C ends the
      // match.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '@') ++p;
  return p == pattern.size();
}

std::optional<std::string> parse_decimal_rule(const std::string &value, DecimalRule *out) {
  const std::string form = "--decimals needs DB:DATASET.ITEM=N, not \"" + value + "\"";
  const size_t colon = value.find(':');
  // A missing colon is carried into dot as npos, so the check below covers both.
  const size_t dot = colon == std::string::npos ? colon : value.find('.', colon + 1);
  // The last "=" is taken, so an item name may hold one: "D:S.A=B=2" gives item "A=B" and scale 2.
  const size_t eq = value.rfind('=');
  if (dot == std::string::npos || eq == std::string::npos || eq < dot) return form;
  DecimalRule r;
  r.db = value.substr(0, colon);
  r.dataset = value.substr(colon + 1, dot - colon - 1);
  r.item = value.substr(dot + 1, eq - dot - 1);
  const std::string n = value.substr(eq + 1);
  // An empty part matches every name.  (push_back, not = "@": g++ 12's
  // optimiser takes that assignment for an overlapping copy, -Wrestrict.)
  if (r.db.empty()) r.db.push_back('@');
  if (r.dataset.empty()) r.dataset.push_back('@');
  if (r.item.empty()) return form;
  // The length and digit checks come before stoi, which would throw on text without digits or a
  // number too large for an int.
  if (n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(n) > 1000)
    return "--decimals needs a number of places from 0 to 1000, not \"" + n + "\"";
  r.scale = std::stoi(n);
  *out = std::move(r);
  return std::nullopt;
}

bool apply_decimals(const std::vector<DecimalRule> &rules, const std::string &db,
                    const std::string &dataset, const std::vector<Item> &items,
                    std::vector<Column> *cols, std::string *why) {
  if (rules.empty()) return true;
  for (size_t i = 0; i < items.size() && i < cols->size(); ++i) {
    const DecimalRule *rule = nullptr;
    // No break on a match: a later rule replaces an earlier one.
    for (const DecimalRule &r : rules)
      if (same_name(r.item, items[i].name) && name_matches(r.db, db) &&
          name_matches(r.dataset, dataset))
        rule = &r;
    if (rule == nullptr) continue;
    Column &c = (*cols)[i];
    const std::string &t = items[i].type;
    if (t != "P" && t != "Z") {
      *why = "item " + items[i].name + ": --decimals takes P and Z items, not type " + t;
      return false;
    }
    if (rule->scale > c.precision) {
      *why = "item " + items[i].name + ": --decimals gives it " + std::to_string(rule->scale) +
             " places, more than its " + std::to_string(c.precision) + " digits";
      return false;
    }
    c.scale = rule->scale;
    // The type text is rebuilt whole, so an array gets its "[]" back: precision 7, scale 2, count
    // 3 gives "numeric(7,2)[]". PgSink creates and compares columns by this text, so it must agree
    // with scale.
    c.type = "numeric(" + std::to_string(c.precision) + "," + std::to_string(c.scale) + ")";
    if (c.count != 1) c.type += "[]";
  }
  return true;
}

}  // namespace mfa
