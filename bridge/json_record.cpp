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
// Nested containers are followed with a stack of one bit per level (object
// or array), no recursion: any depth is read.
#include "bridge/json_record.h"

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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

class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}
  // True when the text is one JSON object (as above); members[] then holds
  // the top-level members read.
  bool document();
  Value members[kMembers];

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool string(bool *escaped);
  bool escape();
  bool utf8();
  bool number();
  bool literal(const char *word, size_t len);
  bool scalar();
  bool nested();
  bool value();
  bool member_name();  // in a nested object: the name, ':' and spaces

  const char *p_;
  const char *const end_;
  Nesting nesting_;
  std::string name_;  // a top-level name with escapes, decoded
};

bool Scanner::document() {
  // A byte-order mark, only as the very first bytes.
  if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) {
    if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
        static_cast<unsigned char>(p_[2]) != 0xBF)
      return false;
    p_ += 3;
  }
  space();
  if (!eat('{')) return false;
  space();
  if (!eat('}')) {
    for (;;) {
      space();
      if (p_ == end_ || *p_ != '"') return false;
      const char *name_from = p_ + 1;
      bool escaped = false;
      if (!string(&escaped)) return false;
      std::string_view name(name_from, static_cast<size_t>(p_ - 1 - name_from));
      if (escaped) {
        decode(name, &name_);
        name = name_;
      }
      const Member m = member_named(name);
      space();
      if (!eat(':')) return false;
      space();
      Value v;
      v.present = true;
      if (p_ < end_ && *p_ == '"') {
        const char *from = p_ + 1;
        v.is_string = true;
        if (!string(&v.escaped)) return false;
        v.text = std::string_view(from, static_cast<size_t>(p_ - 1 - from));
      } else if (!value()) {
        return false;
      }
      if (m != kOther) members[m] = v;  // the last of a name given twice
      space();
      if (eat(',')) continue;
      if (eat('}')) break;
      return false;
    }
  }
  space();
  return p_ == end_ || *p_ == '\0';
}

// A string whose opening quote is at p_; p_ ends past its closing quote.
// Plain bytes go eight at a time.
bool Scanner::string(bool *escaped) {
  constexpr uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull;
  ++p_;
  for (;;) {
    if constexpr (std::endian::native == std::endian::little) {
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        // A flag in the lowest byte that is '"', '\\', below 0x20 or above
        // 0x7F (each test exact for the lowest byte it flags).
        const uint64_t q = w ^ (k01 * '"'), b = w ^ (k01 * '\\');
        const uint64_t special = ((q - k01) & ~q) | ((b - k01) & ~b) | ((w - k01 * 0x20) & ~w) | w;
        const uint64_t flags = special & k80;
        if (flags != 0) {
          p_ += std::countr_zero(flags) / 8;
          break;
        }
        p_ += 8;
      }
    }
    if (p_ == end_) return false;
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      *escaped = true;
      if (!escape()) return false;
    } else if (c < 0x20) {
      return false;
    } else if (c < 0x80) {
      ++p_;
    } else if (!utf8()) {
      return false;
    }
  }
}

// An escape at p_: \" \\ \/ \b \f \n \r \t, or \uXXXX, a high surrogate
// only with a low one after it.
bool Scanner::escape() {
  if (end_ - p_ < 2) return false;
  switch (p_[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      p_ += 2;
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  if (end_ - p_ < 6) return false;
  const long cp = hex4(p_ + 2);
  if (cp < 0) return false;
  p_ += 6;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
  if (cp < 0xD800 || cp > 0xDBFF) return true;
  if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
  const long low = hex4(p_ + 2);
  if (low < 0xDC00 || low > 0xDFFF) return false;
  p_ += 6;
  return true;
}

// A UTF-8 sequence of two to four bytes at p_ (RFC 3629: no overlong forms,
// no surrogates, nothing past U+10FFFF).
bool Scanner::utf8() {
  const unsigned char c = static_cast<unsigned char>(*p_);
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
    return false;
  }
  if (end_ - p_ <= more) return false;
  for (int i = 1; i <= more; ++i) {
    const unsigned char t = static_cast<unsigned char>(p_[i]);
    if (t < (i == 1 ? lo : 0x80) || t > (i == 1 ? hi : 0xBF)) return false;
  }
  p_ += more + 1;
  return true;
}

// A number at p_: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, refused
// when it reads as an infinite double (nlohmann-json's "number overflow").
bool Scanner::number() {
  auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  const char *from = p_;
  eat('-');
  if (!digit()) return false;
  long magnitude = 0;  // the value is below 10^magnitude
  if (*p_ == '0') {
    ++p_;
  } else {
    while (digit()) ++p_, ++magnitude;
  }
  if (eat('.')) {
    if (!digit()) return false;
    while (digit()) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    const bool negative = eat('-');
    if (!negative) eat('+');
    if (!digit()) return false;
    long e = 0;
    for (; digit(); ++p_)
      if (e < 100000) e = e * 10 + (*p_ - '0');
    magnitude += negative ? -e : e;
  }
  if (magnitude <= 308) return true;  // below DBL_MAX whatever its rounding
  // Near or past the limit: read as that parser reads it, with the locale's
  // decimal point, and refused when infinite.
  std::string text(from, p_);
  const char point = *std::localeconv()->decimal_point;
  for (char &c : text)
    if (c == '.') c = point;
  return std::isfinite(std::strtod(text.c_str(), nullptr));
}

bool Scanner::literal(const char *word, size_t len) {
  if (static_cast<size_t>(end_ - p_) < len || std::memcmp(p_, word, len) != 0) return false;
  p_ += len;
  return true;
}

bool Scanner::scalar() {
  if (p_ == end_) return false;
  switch (*p_) {
    case '"': {
      bool escaped = false;
      return string(&escaped);
    }
    case 't':
      return literal("true", 4);
    case 'f':
      return literal("false", 5);
    case 'n':
      return literal("null", 4);
    default:
      return number();
  }
}

bool Scanner::value() {
  return p_ < end_ && (*p_ == '{' || *p_ == '[') ? nested() : scalar();
}

bool Scanner::member_name() {
  if (p_ == end_ || *p_ != '"') return false;
  bool escaped = false;
  if (!string(&escaped)) return false;
  space();
  if (!eat(':')) return false;
  space();
  return true;
}

// An object or array at p_, with all it holds.
bool Scanner::nested() {
  bool want_value = true;  // else: what comes after a value
  for (;;) {
    if (want_value) {
      if (p_ == end_) return false;
      const char c = *p_;
      if (c != '{' && c != '[') {
        if (!scalar()) return false;
        want_value = false;
        continue;
      }
      ++p_;
      nesting_.push(c == '{');
      space();
      if (eat(c == '{' ? '}' : ']')) {
        nesting_.pop();
        want_value = false;
      } else if (c == '{' && !member_name()) {
        return false;
      }
      continue;
    }
    if (nesting_.depth() == 0) return true;
    space();
    if (eat(',')) {
      space();
      if (nesting_.object() && !member_name()) return false;
      want_value = true;
    } else if (eat(nesting_.object() ? '}' : ']')) {
      nesting_.pop();
    } else {
      return false;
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
