// capture_header.h - what mfbridge reads out of the fixed header of a
// capture record: the header's layout for the header options a capture file
// was written with, and the fields a message is routed and identified by.
//
// Pure functions over bytes; no state, safe from any thread.
#ifndef QUILLON_BRIDGE_CAPTURE_HEADER_H_
#define QUILLON_BRIDGE_CAPTURE_HEADER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "capture_layout.h"

namespace mfb {

// The header options of a capture file, under the names quillon gives them.
struct HeaderOptions {
  bool exthdr = false;  // -exthdr: program, user, login, process id
  bool yyyy = false;    // -yyyy: four-digit year
  bool recnum = false;  // -recnum: record number
  bool logpos = false;  // --logpos: forward-log position, after every other item
};

// Offsets and widths of the header items mfbridge looks at (from
// capture_layout.h; the names and the dataset never move).
struct HeaderLayout {
  static constexpr size_t kDbOffset = capl_item_offset(0, 2), kDbWidth = capl_item_width(2);
  static constexpr size_t kSetOffset = capl_item_offset(0, 4), kSetWidth = capl_item_width(4);
  static constexpr size_t kDateOffset = capl_item_offset(0, 6);
  static constexpr size_t kPosWidth = capl_item_width(13);
  size_t date_width = capl_item_width(6);
  size_t op_offset = capl_item_offset(0, 7);
  size_t pos_offset = 0;                  // meaningful with logpos only
  size_t length = capl_header_length(0);  // the whole header
};

HeaderLayout layout_for(const HeaderOptions &opt);

// The fields of one parsed header, blank-trimmed on the right.
struct RecordFields {
  std::string database;
  std::string dataset;
  std::string time;      // the date item as written
  std::string op;        // "IP", "IU" or "ID"
  std::string position;  // "%010u-%010u.%010u", empty without logpos
};

// Parses the header of a record written with the given layout.  Returns the
// fields, or nothing with `why` saying what is wrong (too short, no
// operation code, blank names, a malformed position).
std::optional<RecordFields> parse_header(std::string_view record, const HeaderLayout &layout,
                                         bool logpos, std::string *why);
// The same into *out, reusing its strings' room (no allocation once they
// have held fields as long); false with `why` set when the header is wrong.
bool parse_header_into(std::string_view record, const HeaderLayout &layout, bool logpos,
                       RecordFields *out, std::string *why);

}  // namespace mfb

#endif  // QUILLON_BRIDGE_CAPTURE_HEADER_H_
