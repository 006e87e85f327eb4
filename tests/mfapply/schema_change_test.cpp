// schema_change_test.cpp - which column types a changed item list may
// widen a column to.
#include "mfapply/schema_change.h"

#include <gtest/gtest.h>

namespace {

using mfa::TypeChange;

// The answer goes by kind of type, not by whether the values would fit: integer to numeric(20,0)
// is kOther although each integer has at most ten digits. A numeric must also keep its scale,
// since numeric(9,2) leaves seven digits before the point where numeric(9,0) has nine. A type text
// without its closing parenthesis is kOther too.
TEST(CompareTypes, WidensOnlyWithinAKind) {
  const struct {
    const char *from, *to;
    TypeChange want;
  } cases[] = {
      {"smallint", "smallint", TypeChange::kSame},
      {"smallint", "integer", TypeChange::kWider},
      {"integer", "bigint", TypeChange::kWider},
      {"bigint", "integer", TypeChange::kNarrower},
      {"numeric(9,0)", "numeric(11,0)", TypeChange::kWider},
      {"numeric(11,0)", "numeric(9,0)", TypeChange::kNarrower},
      {"numeric(9,0)", "numeric(9,2)", TypeChange::kOther},
      {"numeric", "numeric(9,2)", TypeChange::kNarrower},
      {"real", "double precision", TypeChange::kWider},
      {"smallint[]", "integer[]", TypeChange::kWider},
      {"integer[]", "integer", TypeChange::kOther},
      {"integer", "numeric(20,0)", TypeChange::kOther},
      {"bigint", "double precision", TypeChange::kOther},
      {"integer", "text", TypeChange::kOther},
      {"character varying(10)", "character varying(20)", TypeChange::kOther},
      {"numeric(9,0", "numeric(11,0)", TypeChange::kOther},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing pair by its
  // two types.
  for (const auto &c : cases)
    EXPECT_EQ(mfa::compare_types(c.from, c.to), c.want) << c.from << " -> " << c.to;
}

}  // namespace
