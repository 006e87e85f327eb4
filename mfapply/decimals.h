// decimals.h - --decimals DB:DATASET.ITEM=N: the decimal places of packed
// and zoned items, chosen by name patterns.
//
// Pure functions; safe from any thread.
#ifndef QUILLON_MFAPPLY_DECIMALS_H_
#define QUILLON_MFAPPLY_DECIMALS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mfapply/columns.h"

namespace mfa {

struct DecimalRule {
  std::string db, dataset;  // patterns: "@" any run of characters, case not mattering
  std::string item;         // an item name, case not mattering
  int scale = 0;
};

// Whether a name matches a pattern as a whole: "@" stands for any run of
// characters (none included), every other character for itself, letters
// of either case for each other.
bool name_matches(std::string_view pattern, std::string_view name);

// A --decimals value, DB:DATASET.ITEM=N (split at the first ':', the first
// '.' after it and the last '='; an empty DB or DATASET is "@"), or the
// reason it is none.
std::optional<std::string> parse_decimal_rule(const std::string &value, DecimalRule *out);

// Gives the columns of db.dataset's items the scale of the last rule that
// matches each (columns and items in the same order, as columns_for makes
// them).  Fails for a rule that matches an item that is not P or Z, or
// gives it more places than its digits.
bool apply_decimals(const std::vector<DecimalRule> &rules, const std::string &db,
                    const std::string &dataset, const std::vector<Item> &items,
                    std::vector<Column> *cols, std::string *why);

}  // namespace mfa

#endif  // QUILLON_MFAPPLY_DECIMALS_H_
