// json_record.cpp - the routing fields of a JSON capture record, read in one
// pass over its bytes.
//
// The whole record is checked as nlohmann-json's parser checks a document
// (the reader mfbridge had before; it decides what counts as JSON here):
// one object, RFC 8259 grammar, well-formed UTF-8 and escapes in every
// string, no number beyond a double's range (1e400 is refused, 1e-400 is
// taken), and two quirks of that parser kept so that the same records pass:
// a UTF-8 byte-order mark at the very start is skipped, and a NUL byte after
// the object ends the text (whatever follows it).  Only the top-level
// members "op", "db", "dataset", "time" and "position" are kept, the last
// one of a name given twice, as spans into the record; nothing nested is
// looked at beyond its syntax, and no tree is built.  A string with escapes
// is decoded only when it is one of those members.
//
// Strings are passed over 64 bytes at a time: a window of bits marks the
// bytes that end or interrupt a string's plain run (computed with SSE2
// where the compiler has it).  Nested containers are followed with a stack
// of one bit per level (object or array), no recursion: any depth is read.
#include "bridge/json_record.h"

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mfb {

namespace {

// "%010u-%010u.%010u", each field an unsigned 32-bit value.
bool valid_position(std::string_view p) {
  if (p.size() != HeaderLayout::kPosWidth || p[10] != '-' || p[21] != '.') return false;
  for (size_t start : {size_t{0}, size_t{11}, size_t{22}}) {
    unsigned long long v = 0;
    for (size_t i = start; i < start + 10; ++i) {
      if (p[i] < '0' || p[i] > '9') return false;
      v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
  }
  return true;
}

// The top-level members read, as indexes of Scanner::members.
enum Member { kOp, kDb, kDataset, kTime, kPosition, kMembers, kOther = kMembers };

Member member_named(std::string_view name) {
  switch (name.size()) {
    case 2:
      return name == "op" ? kOp : name == "db" ? kDb : kOther;
    case 4:
      return name == "time" ? kTime : kOther;
    case 7:
      return name == "dataset" ? kDataset : kOther;
    case 8:
      return name == "position" ? kPosition : kOther;
    default:
      return kOther;
  }
}

// A top-level member's value as found.
struct Value {
  bool present = false;
  bool is_string = false;
  bool escaped = false;   // the string holds a backslash
  std::string_view text;  // a string's bytes between its quotes, as written
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller); -1 when not.
long hex4(const char *p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void put_utf8(unsigned long cp, std::string *out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of a string the scanner has checked, its escapes decoded, into
// *out (its room reused).
void decode(std::string_view raw, std::string *out) {
  out->clear();
  for (size_t i = 0; i < raw.size();) {
    const size_t bs = raw.find('\\', i);
    out->append(raw.substr(i, bs == std::string_view::npos ? bs : bs - i));
    if (bs == std::string_view::npos) return;
    const char c = raw[bs + 1];
    i = bs + 2;
    switch (c) {
      case 'b':
        *out += '\b';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'u': {
        unsigned long cp = static_cast<unsigned long>(hex4(raw.data() + i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // a pair, as checked
          const unsigned long low = static_cast<unsigned long>(hex4(raw.data() + i + 2));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        put_utf8(cp, out);
        break;
      }
      default:  // '"', '\\', '/'
        *out += c;
        break;
    }
  }
}

// Object or array for each level of nesting, one bit a level.
class Nesting {
 public:
  size_t depth() const { return depth_; }
  void push(bool object) {
    uint64_t &w = word(depth_ / 64);
    const uint64_t bit = uint64_t{1} << (depth_ % 64);
    w = object ? w | bit : w & ~bit;
    ++depth_;
  }
  void pop() { --depth_; }
  bool object() const {
    const size_t i = (depth_ - 1) / 64;
    const uint64_t w = i < kInline ? inline_[i] : more_[i - kInline];
    return (w >> ((depth_ - 1) % 64)) & 1;
  }

 private:
  static constexpr size_t kInline = 4;  // 256 levels without allocating
  uint64_t &word(size_t i) {
    if (i < kInline) return inline_[i];
    if (more_.size() <= i - kInline) more_.resize(i - kInline + 1);
    return more_[i - kInline];
  }
  uint64_t inline_[kInline] = {};
  std::vector<uint64_t> more_;
  size_t depth_ = 0;
};

// The scan.  Each step takes the position of what it reads and returns the
// position after it, or nullptr when the text is not JSON there.
class Scanner {
 public:
  explicit Scanner(std::string_view s)
      : begin_(s.data()), end_(s.data() + s.size()), win_(s.data()) {}
  // True when the text is one JSON object (as above); members[] then holds
  // the top-level members read.
  bool document();
  Value members[kMembers];

 private:
  // Past white space (all of it at or below ' ').
  const char *space(const char *p) const {
    while (p < end_ && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
      ++p;
    return p;
  }
  bool at(const char *p, char c) const { return p < end_ && *p == c; }
  [[gnu::always_inline]] inline const char *string(const char *p, bool *escaped);
  void window(const char *p);
  const char *escape(const char *p) const;
  const char *utf8(const char *p) const;
  const char *number(const char *p) const;
  const char *literal(const char *p, const char *word, size_t len) const;
  [[gnu::always_inline]] inline const char *scalar(const char *p);
  const char *nested(const char *p);
  const char *name(const char *p);  // in a nested object: the name, ':' and spaces

  const char *const begin_;
  const char *const end_;
  // The window string() reads: 64 bytes from win_ (none before the first
  // string), a bit of stops_ for each.
  const char *win_;
  size_t win_len_ = 0;
  uint64_t stops_ = 0;
  Nesting nesting_;
  std::string name_;  // a top-level name with escapes, decoded
};

bool Scanner::document() {
  const char *p = begin_;
  // A byte-order mark, only as the very first bytes.
  if (p < end_ && static_cast<unsigned char>(*p) == 0xEF) {
    if (end_ - p < 3 || static_cast<unsigned char>(p[1]) != 0xBB ||
        static_cast<unsigned char>(p[2]) != 0xBF)
      return false;
    p += 3;
  }
  p = space(p);
  if (!at(p, '{')) return false;
  p = space(p + 1);
  if (at(p, '}')) {
    ++p;
  } else {
    for (;;) {
      if (!at(p, '"')) return false;
      const char *name_from = p + 1;
      bool escaped = false;
      if (!(p = string(p, &escaped))) return false;
      std::string_view name(name_from, static_cast<size_t>(p - 1 - name_from));
      if (escaped) {
        decode(name, &name_);
        name = name_;
      }
      const Member m = member_named(name);
      p = space(p);
      if (!at(p, ':')) return false;
      p = space(p + 1);
      Value v;
      v.present = true;
      if (at(p, '"')) {
        v.is_string = true;
        const char *from = p + 1;
        if (!(p = string(p, &v.escaped))) return false;
        v.text = std::string_view(from, static_cast<size_t>(p - 1 - from));
      } else if (!(p = at(p, '{') || at(p, '[') ? nested(p) : scalar(p))) {
        return false;
      }
      if (m != kOther) members[m] = v;  // the last of a name given twice
      p = space(p);
      if (at(p, ',')) {
        p = space(p + 1);
        continue;
      }
      if (!at(p, '}')) return false;
      ++p;
      break;
    }
  }
  p = space(p);
  return p == end_ || *p == '\0';
}

// The window: the bytes among the 64 from p that stop a string's plain run
// ('"', '\\', below 0x20 or above 0x7F), and where fewer are left, a stop
// at the text's end.
void Scanner::window(const char *p) {
  win_ = p;
  win_len_ = 64;
  const size_t left = static_cast<size_t>(end_ - p);
#if defined(__SSE2__)
  if (left >= 64) {
    const __m128i quote = _mm_set1_epi8('"'), bs = _mm_set1_epi8('\\'),
                  low = _mm_set1_epi8(static_cast<char>(0xE0)), zero = _mm_setzero_si128();
    uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bs)),
                       _mm_cmpeq_epi8(_mm_and_si128(v, low), zero));
      // The high bit of v: the bytes above 0x7F.
      const uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(hit, v)));
      m |= static_cast<uint64_t>(bits & 0xFFFF) << (16 * i);
    }
    stops_ = m;
    return;
  }
#endif
  uint64_t m = 0;
  const size_t n = left < 64 ? left : 64;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) m |= uint64_t{1} << i;
  }
  if (left < 64) m |= uint64_t{1} << left;
  stops_ = m;
}

// A string whose opening quote is at p.  Its plain bytes are passed over
// by the window's bits.
const char *Scanner::string(const char *p, bool *escaped) {
  ++p;
  for (;;) {
    if (p < win_ || static_cast<size_t>(p - win_) >= win_len_) window(p);
    const uint64_t m = stops_ >> (p - win_);
    if (m == 0) {  // a whole window, never the last: p stays within the text
      p = win_ + 64;
      continue;
    }
    p += std::countr_zero(m);
    if (p == end_) return nullptr;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c == '\\') {
      *escaped = true;
      p = escape(p);
    } else if (c < 0x20) {
      return nullptr;
    } else {
      p = utf8(p);
    }
    if (p == nullptr) return nullptr;
  }
}

// An escape at p: \" \\ \/ \b \f \n \r \t, or \uXXXX, a high surrogate only
// with a low one after it.
const char *Scanner::escape(const char *p) const {
  if (end_ - p < 2) return nullptr;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return p + 2;
    case 'u':
      break;
    default:
      return nullptr;
  }
  if (end_ - p < 6) return nullptr;
  const long cp = hex4(p + 2);
  if (cp < 0) return nullptr;
  p += 6;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
  if (cp < 0xD800 || cp > 0xDBFF) return p;
  if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
  const long low = hex4(p + 2);
  if (low < 0xDC00 || low > 0xDFFF) return nullptr;
  return p + 6;
}

// A UTF-8 sequence of two to four bytes at p (RFC 3629: no overlong forms,
// no surrogates, nothing past U+10FFFF).
const char *Scanner::utf8(const char *p) const {
  const unsigned char c = static_cast<unsigned char>(*p);
  int more;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    more = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    more = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return nullptr;
  }
  if (end_ - p <= more) return nullptr;
  for (int i = 1; i <= more; ++i) {
    const unsigned char t = static_cast<unsigned char>(p[i]);
    if (t < (i == 1 ? lo : 0x80) || t > (i == 1 ? hi : 0xBF)) return nullptr;
  }
  return p + more + 1;
}

// A number at p: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, refused
// when it reads as an infinite double (nlohmann-json's "number overflow").
const char *Scanner::number(const char *p) const {
  auto digit = [this](const char *q) { return q < end_ && *q >= '0' && *q <= '9'; };
  const char *from = p;
  if (at(p, '-')) ++p;
  if (!digit(p)) return nullptr;
  const char *int_from = p;
  if (*p == '0')
    ++p;
  else
    while (digit(p)) ++p;
  // The value is below 10^magnitude.
  long magnitude = *int_from == '0' ? 0 : p - int_from;
  if (at(p, '.')) {
    if (!digit(++p)) return nullptr;
    while (digit(p)) ++p;
  }
  if (at(p, 'e') || at(p, 'E')) {
    ++p;
    const bool negative = at(p, '-');
    if (negative || at(p, '+')) ++p;
    if (!digit(p)) return nullptr;
    long e = 0;
    for (; digit(p); ++p)
      if (e < 100000) e = e * 10 + (*p - '0');
    magnitude += negative ? -e : e;
  }
  if (magnitude <= 308) return p;  // below DBL_MAX whatever its rounding
  // Near or past the limit: read as that parser reads it, with the locale's
  // decimal point, and refused when infinite.
  std::string text(from, p);
  const char point = *std::localeconv()->decimal_point;
  for (char &c : text)
    if (c == '.') c = point;
  return std::isfinite(std::strtod(text.c_str(), nullptr)) ? p : nullptr;
}

const char *Scanner::literal(const char *p, const char *word, size_t len) const {
  if (static_cast<size_t>(end_ - p) < len || std::memcmp(p, word, len) != 0) return nullptr;
  return p + len;
}

// A value other than an object or array at p (p < end_).
const char *Scanner::scalar(const char *p) {
  if (p == end_) return nullptr;
  switch (*p) {
    case '"': {
      bool escaped = false;
      return string(p, &escaped);
    }
    case 't':
      return literal(p, "true", 4);
    case 'f':
      return literal(p, "false", 5);
    case 'n':
      return literal(p, "null", 4);
    default:
      return number(p);
  }
}

const char *Scanner::name(const char *p) {
  if (!at(p, '"')) return nullptr;
  bool escaped = false;
  if (!(p = string(p, &escaped))) return nullptr;
  p = space(p);
  if (!at(p, ':')) return nullptr;
  return space(p + 1);
}

// An object or array at p, with all it holds.
const char *Scanner::nested(const char *p) {
  bool want_value = true;  // else: what comes after a value
  for (;;) {
    if (want_value) {
      if (p == end_) return nullptr;
      const char c = *p;
      if (c != '{' && c != '[') {
        if (!(p = scalar(p))) return nullptr;
        want_value = false;
        continue;
      }
      nesting_.push(c == '{');
      p = space(p + 1);
      if (at(p, c == '{' ? '}' : ']')) {
        ++p;
        nesting_.pop();
        want_value = false;
      } else if (c == '{' && !(p = name(p))) {
        return nullptr;
      }
      continue;
    }
    if (nesting_.depth() == 0) return p;
    p = space(p);
    if (p == end_) return nullptr;
    const char c = *p++;
    if (c == ',') {
      p = space(p);
      if (nesting_.object() && !(p = name(p))) return nullptr;
      want_value = true;
    } else if (c == (nesting_.object() ? '}' : ']')) {
      nesting_.pop();
    } else {
      return nullptr;
    }
  }
}

}  // namespace

bool parse_json_record_into(std::string_view record, RecordFields *out, std::string *why) {
  auto fail = [why](const char *text) {
    if (why) *why = text;
    return false;
  };
  Scanner s(record);
  if (!s.document()) return fail("not a JSON object");
  // A string member's text into *dest, its room reused.
  auto take = [](const Value &v, std::string *dest) {
    if (v.escaped)
      decode(v.text, dest);
    else
      dest->assign(v.text);
  };
  const Value &op = s.members[kOp], &db = s.members[kDb], &set = s.members[kDataset];
  const Value &time = s.members[kTime], &pos = s.members[kPosition];
  if (!op.is_string) return fail("no \"op\" member");
  take(op, &out->op);
  if (out->op == "insert")
    out->op = "IP";
  else if (out->op == "update")
    out->op = "IU";
  else if (out->op == "delete")
    out->op = "ID";
  else
    return fail("an unknown \"op\" (insert, update, delete)");
  // A string with an escape is never empty once decoded.
  if (!db.is_string || db.text.empty()) return fail("no \"db\" member");
  if (!set.is_string || set.text.empty()) return fail("no \"dataset\" member");
  take(db, &out->database);
  take(set, &out->dataset);
  if (time.is_string)
    take(time, &out->time);
  else
    out->time.clear();
  out->position.clear();
  if (pos.present) {
    if (!pos.is_string) return fail("a malformed \"position\" member");
    take(pos, &out->position);
    if (!valid_position(out->position)) return fail("a malformed \"position\" member");
  }
  return true;
}

std::optional<RecordFields> parse_json_record(std::string_view record, std::string *why) {
  RecordFields f;
  if (!parse_json_record_into(record, &f, why)) return std::nullopt;
  return f;
}

}  // namespace mfb
