// schema_change.h - how the column types of mfapply's tables may follow an
// item list that changes: a column type compared with another as
// PostgreSQL's format_type() writes both.
//
// Pure functions; safe from any thread.
#ifndef QUILLON_MFAPPLY_SCHEMA_CHANGE_H_
#define QUILLON_MFAPPLY_SCHEMA_CHANGE_H_

#include <string>

namespace mfa {

enum class TypeChange {
  kSame,
  kWider,     // the same kind, holding every value of the first and more
  kNarrower,  // the same kind, the first holds every value of this one
  kOther,     // another kind (integer and numeric, another scale, an array and a scalar, ...)
};

// How a column of type `to` compares with one of type `from`.  The kinds
// are the integers (smallint, integer, bigint), numeric of one scale
// (numeric(p,s) by p; a bare numeric holds them all), the floating-point
// types (real, double precision) and text; an array (a "[]" type) compares
// by its elements and is another kind than a scalar.  Any other type is
// the same only as itself.
TypeChange compare_types(const std::string &from, const std::string &to);

}  // namespace mfa

#endif  // QUILLON_MFAPPLY_SCHEMA_CHANGE_H_
