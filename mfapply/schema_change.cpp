// schema_change.cpp - comparing column types (schema_change.h).
#include "mfapply/schema_change.h"

#include <climits>
#include <cstdio>

namespace mfa {

namespace {

// Decides whether one column type can hold the values of another by reducing each type text to a
// shape of array flag, family, rank and scale. Equal texts are settled before any parsing;
// otherwise the families must match, then numeric scales are weighed, and rank decides last.
enum class Family { kInt, kNumeric, kFloat, kText, kOther };

struct Shape {
  bool array = false;
  Family family = Family::kOther;
  long rank = 0;   // kInt, kFloat: wider is more; kNumeric: the precision
  long scale = 0;  // kNumeric; -1: a bare numeric, any scale
};

Shape shape_of(std::string t) {
  Shape s;
  // Only one "[]" is removed, so "integer[][]" leaves "integer[]", which matches no family below.
  if (t.size() > 2 && t.compare(t.size() - 2, 2, "[]") == 0) {
    s.array = true;
    t.resize(t.size() - 2);
  }
  long p = 0, sc = 0;
  char end = 0;
  if (t == "smallint" || t == "integer" || t == "bigint") {
    s.family = Family::kInt;
    s.rank = t == "smallint" ? 1 : t == "integer" ? 2 : 3;
  } else if (t == "real" || t == "double precision") {
    s.family = Family::kFloat;
    s.rank = t == "real" ? 1 : 2;
  } else if (t == "text") {
    s.family = Family::kText;
  } else if (t == "numeric") {
    s.family = Family::kNumeric;
    s.rank = LONG_MAX;
    s.scale = -1;
  } else if (std::sscanf(t.c_str(), "numeric(%ld,%ld%c", &p, &sc, &end) == 3 && end == ')' &&
             t == "numeric(" + std::to_string(p) + "," + std::to_string(sc) + ")") {
    // Printing the parsed numbers back must reproduce the text, so "numeric(010,2)" stays kOther.
    s.family = Family::kNumeric;
    s.rank = p;
    s.scale = sc;
  }
  return s;
}

}  // namespace

TypeChange compare_types(const std::string &from, const std::string &to) {
  if (from == to) return TypeChange::kSame;
  const Shape a = shape_of(from), b = shape_of(to);
  // Two different unrecognised types share family and rank 0, so without the kOther test they
  // would compare as kSame.
  if (a.array != b.array || a.family != b.family || a.family == Family::kOther)
    return TypeChange::kOther;
  // Scale goes before rank: numeric(9,2) to numeric(12,4) is kOther despite the larger precision,
  // while numeric(12,2) is kWider.
  if (a.family == Family::kNumeric && a.scale != b.scale) {
    // A bare numeric holds every numeric(p,s).
    if (a.scale == -1) return TypeChange::kNarrower;
    if (b.scale == -1) return TypeChange::kWider;
    return TypeChange::kOther;
  }
  if (a.rank == b.rank) return TypeChange::kSame;
  return b.rank > a.rank ? TypeChange::kWider : TypeChange::kNarrower;
}

}  // namespace mfa
