// json_record.h - what mfbridge reads out of a JSON capture record (one
// object per change, members "op", "db", "dataset", "time", "seq",
// "recnum", "position", ...): the same fields as parse_header gives for a
// record with the fixed header.
//
// Pure functions over bytes; no state, safe from any thread.
#ifndef QUILLON_BRIDGE_JSON_RECORD_H_
#define QUILLON_BRIDGE_JSON_RECORD_H_

#include <optional>
#include <string>
#include <string_view>

#include "bridge/capture_header.h"

namespace mfb {

// Parses a JSON record.  The operation becomes "IP", "IU" or "ID" as in the
// fixed header, "time" is taken as written, and "position" (32 characters,
// "%010u-%010u.%010u") is empty when the record has none.  Returns nothing,
// with `why` saying what is wrong, for a text that is not a JSON object, an
// unknown "op", a missing or blank "db" or "dataset", or a malformed
// "position".  The whole text is checked as JSON; only the top-level
// members are read (of a name given twice, the last).
std::optional<RecordFields> parse_json_record(std::string_view record, std::string *why);
// The same into *out, reusing its strings' room (no allocation once they
// have held fields as long); false with `why` set when the record is
// refused, *out then partly written.
bool parse_json_record_into(std::string_view record, RecordFields *out, std::string *why);

}  // namespace mfb

#endif  // QUILLON_BRIDGE_JSON_RECORD_H_
