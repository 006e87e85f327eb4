// subjects.h - the subjects mfbridge publishes to and filters by: the
// subject tokens the database and dataset names of a record become.
//
// Pure functions; no state, safe from any thread.
#ifndef QUILLON_BRIDGE_SUBJECTS_H_
#define QUILLON_BRIDGE_SUBJECTS_H_

#include <optional>
#include <string>
#include <string_view>

namespace mfb {

// A name as one subject token: bytes A-Z a-z 0-9 '-' '_' stay as they are,
// every other byte becomes '~' and two upper-case hex digits, and an empty
// name becomes "~" alone.  decode_token reverses it; it returns nothing for a
// text encode_token never makes.
std::string encode_token(std::string_view name);
std::optional<std::string> decode_token(std::string_view token);

// PREFIX.DB.DATASET with both names encoded.
std::string subject_for(std::string_view prefix, std::string_view database,
                        std::string_view dataset);

// True when text is a subject a message can be published to or filtered by:
// tokens separated by '.', none empty, no white space; with wildcards, '*'
// and '>' only as whole tokens and '>' only last.
bool valid_subject(std::string_view text, bool wildcards);

}  // namespace mfb

#endif  // QUILLON_BRIDGE_SUBJECTS_H_
