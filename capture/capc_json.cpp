// capc_json.cpp - the JSON body format (--json): each capture record is one
// JSON object describing the change by the dataset's item list, with no fixed
// header.  In a text file the objects are JSON Lines (the sink adds the
// newline); in a message file each record is one object.
//
// Members, in this order: "op", "db", "dataset", "time" (UTC, ISO 8601),
// "seq" (the capture file's sequence number), "recnum", "position" (when the
// change came with one), "session" (the entries the library gave), "items"
// (the item list), "before" and "after" (item name to value, or null); an
// image that does not fit the item list is null there and carries
// "before_hex"/"after_hex" with its bytes and "error" with the reason.  Values
// by type letter: I, J and K integers (64-bit exact), E and R the shortest
// number that reads back as the same value (NaN and infinities null), P and Z
// the signed digits as a string (invalid: null), any other letter the bytes
// as ISO-8859-1 text without trailing blanks and NULs.  Binary numbers are
// read as the ASCII conversion reads them (ascii_load, -asciirev reverses).
// docs/capture-record.md describes the form, docs/capture-record.schema.json
// checks it.
//
// The object is written by hand straight into the capture file's record
// buffer, which only grows; the texts of the item list (the "items" array and
// each item's quoted name) are made once per item list and kept until the
// list changes.  So once the largest dataset has been seen, a change costs no
// allocation.  The header options change nothing here.
//
// One thread at a time (capture.h).  Nothing fails: an image that does not fit is written with its
// bytes and counted in capfile_counts.unfit.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/base.h"
#include "capture/ascc.h"
#include "capture/capc_sink.h"

namespace {

// Bytes a JSON string holds as they are: printable ASCII but '"' and '\\'.
struct plain_table {
  bool v[256] = {};
  constexpr plain_table() {
    for (int c = 0x20; c < 0x80; c++) v[c] = c != '"' && c != '\\';
  }
  bool operator[](unsigned char c) const { return v[c]; }
};
constexpr plain_table kPlain;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether some byte of w is zero (exact for the whole word).
constexpr uint64_t zero_byte(uint64_t w) {
  return (w - kOnes) & ~w & kHighs;
}

// Eight bytes at a time: true when every byte of w is plain (kPlain); false
// when one may not be (the bytes are then looked at one by one).
constexpr bool plain8(uint64_t w) {
  const uint64_t high = w & kHighs;                           // 0x80 and above
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;  // below 0x20
  return (high | control | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) == 0;
}

// Appends to a byte buffer from a running position, growing the buffer (by
// doubling) only when the text does not fit.
class json_out {
 public:
  json_out(std::vector<char> &buf, size_t at) : buf_(buf), at_(at) {}
  size_t size() const { return at_; }

  // Room for n more bytes at the running position.
  char *room(size_t n) {
    if (at_ + n > buf_.size()) [[unlikely]]
      grow(at_ + n);
    return buf_.data() + at_;
  }
  void put(const char *s, size_t n) {
    std::memcpy(room(n), s, n);
    at_ += n;
  }
  template <size_t N>
  void lit(const char (&s)[N]) {
    put(s, N - 1);
  }
  void ch(char c) {
    *room(1) = c;
    at_++;
  }
  // Takes n bytes written at room() into the text.
  void advance(size_t n) { at_ += n; }
  void null() { lit("null"); }

  // A quoted string of the bytes s[0..n) read as ISO-8859-1, in UTF-8 with
  // the escapes JSON needs.  Bytes that need neither are checked and copied
  // eight at a time where they come in runs.
  void str(const char *s, size_t n) {
    char *p = room(2 + 6 * n);
    char *const start = p;
    *p++ = '"';
    size_t i = 0;
    while (i < n) {
      // Eight plain bytes at a time, copied as they are checked; then one by
      // one up to the next byte that needs more than itself.
      for (uint64_t w; i + 8 <= n; i += 8, p += 8) {
        std::memcpy(&w, s + i, 8);
        if (!plain8(w)) break;
        std::memcpy(p, &w, 8);
      }
      while (i < n && kPlain[static_cast<unsigned char>(s[i])]) *p++ = s[i++];
      if (i == n) break;
      p = escape(p, static_cast<unsigned char>(s[i]));
      i++;
    }
    *p++ = '"';
    at_ += static_cast<size_t>(p - start);
  }
  void str(const char *s) { str(s ? s : "", s ? std::strlen(s) : 0); }

  template <class T>
  void number(T v) {
    char *p = room(32);
    auto r = std::to_chars(p, p + 32, v);
    at_ += static_cast<size_t>(r.ptr - p);
  }
  // The shortest text that reads back as the same value; null for NaN and
  // the infinities, which JSON has no number for.
  // A negative zero is "-0.0": readers that take "-0" for the integer 0
  // would lose its sign.
  template <class F>
  void real(F v) {
    if (!std::isfinite(v)) return null();
    if (v == 0 && std::signbit(v)) return lit("-0.0");
    number(v);
  }

  // The bytes in lower-case hexadecimal, quoted.
  void hex(const char *s, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    char *p = room(2 + 2 * n);
    *p++ = '"';
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 15];
    }
    *p++ = '"';
    at_ += 2 + 2 * n;
  }

 private:
  // One byte that is not plain, at p: UTF-8 for ISO-8859-1 above 0x7F, else
  // its escape.  Returns the end of what was written.
  static char *escape(char *p, unsigned char c) {
    if (c >= 0x80) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
      return p;
    }
    *p++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *p++ = static_cast<char>(c);
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '\t':
        *p++ = 't';
        break;
      default:
        static const char kHex[] = "0123456789abcdef";
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
        break;
    }
    return p;
  }

  // Out of line, so that room() stays small enough to be inlined everywhere.
  __attribute__((noinline)) void grow(size_t need) { buf_.resize(std::max(need, 2 * buf_.size())); }

  std::vector<char> &buf_;
  size_t at_;
};

// Packed decimal: two digits a byte, the low half of the last byte the sign
// (C plus, D minus, F none).  The digits without leading zeros, "-" in front
// of a negative value that is not zero; false for an invalid element.
bool packed_text(const unsigned char *b, int n, char *out, size_t &len) {
  const unsigned sign = b[n - 1] & 0x0F;
  if (sign != 0xC && sign != 0xD && sign != 0xF) return false;
  len = 0;
  out[len++] = '-';
  bool leading = true;
  auto digit = [&](unsigned d) {
    if (d > 9) return false;
    if (leading && d == 0) return true;
    leading = false;
    out[len++] = static_cast<char>('0' + d);
    return true;
  };
  for (int i = 0; i < n; i++) {
    if (!digit(b[i] >> 4)) return false;
    if (i != n - 1 && !digit(b[i] & 0x0F)) return false;
  }
  if (leading) {
    out[0] = '0';  // zero has no sign
    len = 1;
  } else if (sign != 0xD) {
    std::memmove(out, out + 1, --len);
  }
  return true;
}

// Zoned decimal: one digit a byte, the last byte carrying the sign
// overpunched ({ A-I plus, } J-R minus, a plain digit none).
bool zoned_text(const char *b, int n, char *out, size_t &len) {
  const char last = b[n - 1];
  char lastdigit;
  bool neg = false;
  if (last == '{') {
    lastdigit = '0';
  } else if (last >= 'A' && last <= 'I') {
    lastdigit = static_cast<char>('1' + (last - 'A'));
  } else if (last == '}') {
    lastdigit = '0';
    neg = true;
  } else if (last >= 'J' && last <= 'R') {
    lastdigit = static_cast<char>('1' + (last - 'J'));
    neg = true;
  } else if (last >= '0' && last <= '9') {
    lastdigit = last;
  } else {
    return false;
  }
  len = 0;
  out[len++] = '-';
  for (int i = 0; i < n; i++) {
    char d = i == n - 1 ? lastdigit : b[i];
    if (d < '0' || d > '9') return false;
    if (len == 1 && d == '0') continue;
    out[len++] = d;
  }
  if (len == 1) {
    out[0] = '0';
    len = 1;
  } else if (!neg) {
    std::memmove(out, out + 1, --len);
  }
  return true;
}

// One element's value, by type letter and element size (a size the item
// list check has accepted).
void put_value(json_out &o, const iteminfo &it, const char *elem, uint32_t flags) {
  switch (it.type) {
    case 'I':
    case 'J':
      if (it.size == 2) return o.number(ascii_load<int16_t>(flags, elem));
      if (it.size == 4) return o.number(ascii_load<int32_t>(flags, elem));
      return o.number(ascii_load<int64_t>(flags, elem));
    case 'K':
      if (it.size == 2) return o.number(ascii_load<uint16_t>(flags, elem));
      if (it.size == 4) return o.number(ascii_load<uint32_t>(flags, elem));
      return o.number(ascii_load<uint64_t>(flags, elem));
    case 'E':
    case 'R':
      if (it.size == 4) return o.real(ascii_load<float>(flags, elem));
      return o.real(ascii_load<double>(flags, elem));
    case 'P':
    case 'Z': {
      // Room for a sign and 2n-1 (P) or n (Z) digits.
      char *p = o.room(2 * static_cast<size_t>(it.size) + 4);
      size_t len = 0;
      bool ok = it.type == 'P' ? packed_text(reinterpret_cast<const unsigned char *>(elem), it.size,
                                             p + 1, len)
                               : zoned_text(elem, it.size, p + 1, len);
      if (!ok) return o.null();
      p[0] = '"';
      p[len + 1] = '"';
      return o.advance(len + 2);
    }
    default: {
      size_t n = it.size > 0 ? static_cast<size_t>(it.size) : 0;
      // Trailing blanks and NULs, eight at a time (a byte is one of them when
      // only its 0x20 bit may be set), then one by one.
      for (uint64_t w; n >= 8; n -= 8) {
        std::memcpy(&w, elem + n - 8, 8);
        if ((w & ~(kOnes * 0x20)) != 0) break;
      }
      while (n > 0 && (elem[n - 1] == ' ' || elem[n - 1] == '\0')) n--;
      return o.str(elem, n);
    }
  }
}

// The texts made from one item list, kept while the list stays the same.
class item_texts {
 public:
  // Remakes the texts when di differs from the list they were made from.
  void follow(const dsetinfo &di) {
    const size_t n = di.nitems > 0 ? std::min(static_cast<size_t>(di.nitems), di.items.size()) : 0;
    if (valid_ && same(di, n)) return;
    valid_ = true;
    items_.assign(di.items.begin(), di.items.begin() + static_cast<long>(n));
    need_ = 0;
    unsupported_.clear();
    json_out a(array_, 0);
    a.lit("\"items\":[");
    json_out k(keys_, 0);
    key_end_.clear();
    for (size_t i = 0; i < n; i++) {
      const iteminfo &it = items_[i];
      const size_t namelen = strnlen(it.name, sizeof it.name);
      if (i != 0) a.ch(',');
      a.lit("{\"name\":");
      a.str(it.name, namelen);
      a.lit(",\"type\":");
      const char type = static_cast<char>(it.type);
      a.str(&type, 1);
      a.lit(",\"size\":");
      a.number(it.size);
      a.lit(",\"count\":");
      a.number(it.count);
      a.ch('}');
      if (i != 0) k.ch(',');
      k.str(it.name, namelen);
      k.ch(':');
      key_end_.push_back(k.size());
      if (it.count <= 0) continue;
      if (capl_ascii_width(it.type, it.size) < 0 && unsupported_.empty()) {
        char why[96];
        std::snprintf(why, sizeof why, "item %.16s: type %c of size %d is not supported", it.name,
                      type, it.size);
        unsupported_ = why;
      }
      need_ += static_cast<int64_t>(it.size > 0 ? it.size : 0) * it.count;
    }
    a.lit("],");
    array_len_ = a.size();
  }

  // The "items" member and its comma.
  void put_items(json_out &o) const { o.put(array_.data(), array_len_); }

  // The image as an object from item name to value, or null with the reason
  // in why (room for 160 bytes) when it does not fit the list.
  bool put_image(json_out &o, const char *image, int reclen, uint32_t flags, char *why) const {
    if (!unsupported_.empty()) {
      std::snprintf(why, 160, "%s", unsupported_.c_str());
    } else if (image == nullptr && reclen > 0) {
      std::snprintf(why, 160, "the image is missing");
    } else if (need_ != reclen) {
      std::snprintf(why, 160, "the image of %d bytes is %s than its items (%lld bytes)", reclen,
                    need_ > reclen ? "shorter" : "longer", static_cast<long long>(need_));
    } else {
      o.ch('{');
      const char *elem = image;
      size_t key = 0;
      for (size_t i = 0; i < items_.size(); i++) {
        const iteminfo &it = items_[i];
        o.put(keys_.data() + key, key_end_[i] - key);
        key = key_end_[i];
        if (it.count == 1) {
          put_value(o, it, elem, flags);
          elem += it.size;
          continue;
        }
        o.ch('[');
        for (int e = 0; e < it.count; e++) {
          if (e != 0) o.ch(',');
          put_value(o, it, elem, flags);
          elem += it.size;
        }
        o.ch(']');
      }
      o.ch('}');
      return true;
    }
    o.null();
    return false;
  }

 private:
  bool same(const dsetinfo &di, size_t n) const {
    if (n != items_.size()) return false;
    for (size_t i = 0; i < n; i++) {
      const iteminfo &a = di.items[i], &b = items_[i];
      if (a.type != b.type || a.size != b.size || a.count != b.count) return false;
      // The whole name field: equal bytes are equal names (a stale byte behind
      // the terminator only makes the texts again).
      if (std::memcmp(a.name, b.name, sizeof a.name) != 0) return false;
    }
    return true;
  }

  bool valid_ = false;
  std::vector<iteminfo> items_;  // the list the texts were made from
  std::vector<char> array_;      // "items":[...],
  size_t array_len_ = 0;
  std::vector<char> keys_;       // each item's "NAME": (with a comma before all but the first)
  std::vector<size_t> key_end_;  // where item i's key ends in keys_
  int64_t need_ = 0;             // bytes the items take in an image
  std::string unsupported_;      // why no image can fit the list; empty when one can
};

// Two decimal digits for each value below 100.
struct digit_pairs {
  char v[200] = {};
  constexpr digit_pairs() {
    for (int i = 0; i < 100; i++) {
      v[2 * i] = static_cast<char>('0' + i / 10);
      v[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr digit_pairs kDigitPairs;

// Ten digits, zeros in front (a 32-bit value has ten at the most).
void put_ten_digits(char *p, uint32_t v) {
  for (int i = 8; i >= 0; i -= 2) {
    std::memcpy(p + i, kDigitPairs.v + 2 * (v % 100), 2);
    v /= 100;
  }
}

const char *op_name(cap_op op) {
  switch (op) {
    case cap_op::insert:
      return "\"op\":\"insert\",\"db\":";
    case cap_op::update:
      return "\"op\":\"update\",\"db\":";
    case cap_op::remove:
      return "\"op\":\"delete\",\"db\":";
  }
  return "\"op\":\"\",\"db\":";
}

class json_body final : public cap_body {
 public:
  bool has_header() const override { return false; }

  int build(capfil &cf, const fwlog_rec &rec, cap_op op, int &len) override {
    static const dsetinfo kNoItems;
    texts_.follow(rec.items ? *rec.items : kNoItems);
    const uint32_t flags = cf.ascii & ASC_REV;
    json_out o(cf.buf, 0);
    o.ch('{');
    const char *head = op_name(op);
    o.put(head, std::strlen(head));
    o.str(rec.dbname);
    o.lit(",\"dataset\":");
    o.str(rec.dsetname);
    o.lit(",\"time\":");
    put_time(o, rec.logtime);
    o.lit(",\"seq\":");
    o.number(cf.nrecs);
    o.lit(",\"recnum\":");
    o.number(rec.recnum);
    if (rec.has_pos) {
      o.lit(",\"position\":\"");
      char *p = o.room(32);
      put_ten_digits(p, rec.pos_generation);
      p[10] = '-';
      put_ten_digits(p + 11, rec.pos_sequence);
      p[21] = '.';
      put_ten_digits(p + 22, rec.pos_tag);
      o.advance(32);
      o.ch('"');
    }
    o.lit(",\"session\":{");
    put_session(o, rec.session);
    o.lit("},");
    texts_.put_items(o);

    // before, after, and for an image that does not fit its bytes.
    const int reclen = rec.reclen > 0 ? rec.reclen : 0;
    const bool has_before = op != cap_op::insert, has_after = op != cap_op::remove;
    char why[160] = "";
    bool before_ok = true, after_ok = true;
    o.lit("\"before\":");
    if (has_before)
      before_ok = texts_.put_image(o, rec.before, rec.reclen, flags, why);
    else
      o.null();
    o.lit(",\"after\":");
    if (has_after)
      after_ok = texts_.put_image(o, rec.after, rec.reclen, flags, before_ok ? why : scratch_);
    else
      o.null();
    if (!before_ok) {
      o.lit(",\"before_hex\":");
      o.hex(rec.before ? rec.before : "", rec.before ? static_cast<size_t>(reclen) : 0);
    }
    if (!after_ok) {
      o.lit(",\"after_hex\":");
      o.hex(rec.after ? rec.after : "", rec.after ? static_cast<size_t>(reclen) : 0);
    }
    if (!before_ok || !after_ok) {
      o.lit(",\"error\":");
      o.str(why);
      cf.counts.unfit++;
      logmsg(LOG_DIAG, "Capture file %s: %s.%s: %s; written in hex", cf.fname.c_str(),
             rec.dbname ? rec.dbname : "", rec.dsetname ? rec.dsetname : "", why);
    }
    o.ch('}');

    len = o.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(o.size());
    if (cf.buf.size() > static_cast<size_t>(cf.bufsize))
      cf.bufsize =
          cf.buf.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(cf.buf.size());
    return 0;
  }

 private:
  // "YYYY-MM-DDThh:mm:ssZ"; the text of the last second asked for is kept,
  // as changes come in time order, many in the same second.
  void put_time(json_out &o, long t) {
    if (!time_valid_ || t != time_) {
      time_valid_ = true;
      time_ = t;
      std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      time_len_ = 0;
      if (gmtime_r(&tt, &tm) != nullptr) {
        int n = std::snprintf(time_text_, sizeof time_text_, "%04d-%02d-%02dT%02d:%02d:%02dZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec);
        if (n > 0 && static_cast<size_t>(n) < sizeof time_text_) time_len_ = static_cast<size_t>(n);
      }
      // Digits, '-', ':', 'T' and 'Z' need no escape: the quoted text is
      // kept whole.
      json_out q(time_quoted_, 0);
      q.str(time_text_, time_len_);
      time_quoted_len_ = q.size();
    }
    o.put(time_quoted_.data(), time_quoted_len_);
  }

  static void put_session(json_out &o, const fwlog_session *s) {
    if (s == nullptr) return;
    bool first = true;
    auto entry = [&](const char *member, const std::optional<std::string> &v) {
      if (!v) return;
      if (!first) o.ch(',');
      first = false;
      o.put(member, std::strlen(member));
      o.str(v->data(), v->size());
    };
    entry("\"pname\":", s->pname);
    entry("\"user\":", s->user);
    entry("\"login\":", s->login);
    entry("\"pid\":", s->pid);
    entry("\"info\":", s->info);
  }

  item_texts texts_;
  char scratch_[160] = "";  // the after image's reason when the before image gave one
  bool time_valid_ = false;
  long time_ = 0;
  char time_text_[48] = "";
  size_t time_len_ = 0;
  std::vector<char> time_quoted_;  // the time member's value, quoted
  size_t time_quoted_len_ = 0;
};

}  // namespace

std::unique_ptr<cap_body> new_json_body() {
  return std::make_unique<json_body>();
}
