// capture_header.cpp - the fixed header of a capture record: its layout
// for a capture file's header options, and the fields mfbridge reads out of
// it (capture_header.h).
#include "bridge/capture_header.h"

namespace mfb {

namespace {

// Shrinks the view from the right and copies nothing; leading blanks stay. An all-blank item comes
// back empty, which is how parse_header_into recognises a blank database or dataset name.
std::string_view rtrim(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// "%010u-%010u.%010u": ten digits, '-', ten digits, '.', ten digits, each
// field an unsigned 32-bit value.
bool valid_position(std::string_view p) {
  // The width test comes first, so the two index checks and the ten-character pieces below stay
  // inside the view.
  if (p.size() != HeaderLayout::kPosWidth || p[10] != '-' || p[21] != '.') return false;
  for (size_t start : {size_t{0}, size_t{11}, size_t{22}}) {
    std::string_view f = p.substr(start, 10);
    if (!all_digits(f)) return false;
    // Ten digits can reach 9999999999, more than 32 bits hold, so the sum is kept in a wider type:
    // 4294967295 passes and 4294967296 is refused.
    unsigned long long v = 0;
    for (char c : f) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  return true;
}

}  // namespace

// Rebuilds the option bits from the four flags and asks capture_layout.h for the places that
// depend on them.
HeaderLayout layout_for(const HeaderOptions &opt) {
  const unsigned opts = (opt.exthdr ? CAPL_OPT_EXTHDR : 0u) | (opt.yyyy ? CAPL_OPT_YYYY : 0u) |
                        (opt.recnum ? CAPL_OPT_RECNUM : 0u) | (opt.logpos ? CAPL_OPT_LOGPOS : 0u);
  constexpr int kDate = 6, kDateYyyy = 5, kOpcode = 7, kPosition = 13;
  HeaderLayout l;
  l.date_width = static_cast<size_t>(capl_item_width(opt.yyyy ? kDateYyyy : kDate));
  l.op_offset = static_cast<size_t>(capl_item_offset(opts, kOpcode));
  // Without the position item, where it would begin: the header's end.
  l.pos_offset = static_cast<size_t>(opt.logpos ? capl_item_offset(opts, kPosition)
                                                : capl_header_length(opts));
  l.length = static_cast<size_t>(capl_header_length(opts));
  return l;
}

// Fills *f item by item, so after a false return it may hold a mix of this record and the one
// before. The layout must come from the same options as logpos: without the position item,
// pos_offset is the header's end. `why` may be null.
bool parse_header_into(std::string_view record, const HeaderLayout &layout, bool logpos,
                       RecordFields *f, std::string *why) {
  auto fail = [why](const char *text, size_t n = std::string::npos) {
    if (why) {
      *why = text;
      if (n != std::string::npos) *why += std::to_string(n);
    }
    return false;
  };
  // This test must precede the substr calls, which throw when an offset lies past the record's
  // end.
  if (record.size() < layout.length) {
    if (why) *why = "shorter than its " + std::to_string(layout.length) + "-byte header";
    return false;
  }
  f->op.assign(record.substr(layout.op_offset, 2));
  if (f->op != "IP" && f->op != "IU" && f->op != "ID")
    return fail("no operation code (IP, IU, ID) at offset ", layout.op_offset);
  f->database.assign(rtrim(record.substr(HeaderLayout::kDbOffset, HeaderLayout::kDbWidth)));
  f->dataset.assign(rtrim(record.substr(HeaderLayout::kSetOffset, HeaderLayout::kSetWidth)));
  if (f->database.empty()) return fail("a blank database name");
  if (f->dataset.empty()) return fail("a blank dataset name");
  f->time.assign(rtrim(record.substr(HeaderLayout::kDateOffset, layout.date_width)));
  // A reused *f may still carry the previous record's position.
  f->position.clear();
  if (logpos) {
    std::string_view p = record.substr(layout.pos_offset, HeaderLayout::kPosWidth);
    if (!valid_position(p)) return fail("no forward-log position at offset ", layout.pos_offset);
    f->position.assign(p);
  }
  return true;
}

std::optional<RecordFields> parse_header(std::string_view record, const HeaderLayout &layout,
                                         bool logpos, std::string *why) {
  RecordFields f;
  if (!parse_header_into(record, layout, logpos, &f, why)) return std::nullopt;
  return f;
}

}  // namespace mfb
