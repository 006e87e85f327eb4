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
// buffer, which only grows: room for the largest text the change can make is
// made once, then every member is written without a check of its own
// (json_text.h).  The texts of the item list (the "items" array, each item's
// quoted name with its comma) and how each item's values are written are
// made once per item list and kept until the list changes; the "session"
// member likewise while its entries stay the same, and the time member for
// the second it names.  So once the largest dataset has been seen, a change
// costs no allocation.  The header options change nothing
// here.
//
// One thread at a time (capture.h).  Nothing fails: an image that does not fit is written with its
// bytes and counted in capfile_counts.unfit.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "capture/ascc.h"
#include "capture/capc_sink.h"
#include "capture/json_text.h"

namespace {

using json_text::put_i64;
using json_text::put_real;
using json_text::put_str;
using json_text::put_u64;
using json_text::str_room;

// Room for n more bytes of buf from `at` on; buf grows (by doubling) only
// when they do not fit.  Returns where byte `at` is.
char *room(std::vector<char> &buf, size_t at, size_t n) {
  if (at + n > buf.size()) [[unlikely]]
    buf.resize(std::max(at + n, 2 * buf.size()));
  return buf.data() + at;
}

template <size_t N>
char *lit(char *p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + N - 1;
}

// A text of n bytes at s that has 32 bytes to read behind s: copied as one
// block of 32 when it is not longer.  p needs 32 bytes of room.
char *put_short(char *p, const char *s, size_t n) {
  if (n <= 32)
    std::memcpy(p, s, 32);
  else
    std::memcpy(p, s, n);
  return p + n;
}

// Sums and products of room, held at a value no allocation can have rather
// than wrapping (an item list can ask for more than memory holds; its image
// never fits then).
constexpr uint64_t kNoRoom = UINT64_MAX / 4;
uint64_t add_room(uint64_t a, uint64_t b) {
  return a + b > kNoRoom ? kNoRoom : a + b;
}
uint64_t mul_room(uint64_t a, uint64_t b) {
  return b != 0 && a > kNoRoom / b ? kNoRoom : a * b;
}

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

// How an item's elements are written, chosen once per item list from the
// type letter and the element size (a size the item list check has accepted
// when an image is written at all).
enum class value_kind : uint8_t { i16, i32, i64, u16, u32, u64, f32, f64, packed, zoned, text };

value_kind kind_of(const iteminfo &it) {
  switch (it.type) {
    case 'I':
    case 'J':
      return it.size == 2 ? value_kind::i16 : it.size == 4 ? value_kind::i32 : value_kind::i64;
    case 'K':
      return it.size == 2 ? value_kind::u16 : it.size == 4 ? value_kind::u32 : value_kind::u64;
    case 'E':
    case 'R':
      return it.size == 4 ? value_kind::f32 : value_kind::f64;
    case 'P':
      return value_kind::packed;
    case 'Z':
      return value_kind::zoned;
    default:
      return value_kind::text;
  }
}

// Room one element's text takes at the most.
uint64_t value_room(value_kind k, int size) {
  const uint64_t n = size > 0 ? static_cast<uint64_t>(size) : 0;
  switch (k) {
    case value_kind::f32:
    case value_kind::f64:
      return json_text::kRealRoom;
    case value_kind::packed:
      return 2 * n + 4;  // quotes, sign, 2n-1 digits
    case value_kind::zoned:
      return n + 4;  // quotes, sign, n digits
    case value_kind::text:
      return str_room(n);
    default:
      return json_text::kIntRoom;
  }
}

// One element's value.
[[gnu::always_inline]] inline char *put_value(char *p, value_kind kind, int size, const char *elem,
                                              uint32_t flags) {
  switch (kind) {
    case value_kind::i16:
      return put_i64(p, ascii_load<int16_t>(flags, elem));
    case value_kind::i32:
      return put_i64(p, ascii_load<int32_t>(flags, elem));
    case value_kind::i64:
      return put_i64(p, ascii_load<int64_t>(flags, elem));
    case value_kind::u16:
      return put_u64(p, ascii_load<uint16_t>(flags, elem));
    case value_kind::u32:
      return put_u64(p, ascii_load<uint32_t>(flags, elem));
    case value_kind::u64:
      return put_u64(p, ascii_load<uint64_t>(flags, elem));
    case value_kind::f32:
      return put_real(p, ascii_load<float>(flags, elem));
    case value_kind::f64:
      return put_real(p, ascii_load<double>(flags, elem));
    case value_kind::packed:
    case value_kind::zoned: {
      size_t len = 0;
      const bool ok =
          kind == value_kind::packed
              ? packed_text(reinterpret_cast<const unsigned char *>(elem), size, p + 1, len)
              : zoned_text(elem, size, p + 1, len);
      if (!ok) return lit(p, "null");
      p[0] = '"';
      p[len + 1] = '"';
      return p + len + 2;
    }
    case value_kind::text:
      break;
  }
  size_t n = size > 0 ? static_cast<size_t>(size) : 0;
  // Trailing blanks and NULs, eight at a time (a byte is one of them when
  // only its 0x20 bit may be set), then one by one.
  for (uint64_t w; n >= 8; n -= 8) {
    std::memcpy(&w, elem + n - 8, 8);
    if ((w & ~(json_text::detail::kOnes * 0x20)) != 0) break;
  }
  while (n > 0 && (elem[n - 1] == ' ' || elem[n - 1] == '\0')) n--;
  return put_str(p, elem, n);
}

// Appends to a byte buffer from a running position, checking room for each
// piece: for the texts made once (item lists, the time) and the members of
// an image that does not fit.
class json_out {
 public:
  json_out(std::vector<char> &buf, size_t at) : buf_(buf), at_(at) {}
  size_t size() const { return at_; }

  template <size_t N>
  void lit(const char (&s)[N]) {
    std::memcpy(room(N - 1), s, N - 1);
    at_ += N - 1;
  }
  void ch(char c) {
    *room(1) = c;
    at_++;
  }
  void put(const char *s, size_t n) {
    std::memcpy(room(n), s, n);
    at_ += n;
  }
  void str(const char *s, size_t n) { at_ = to(put_str(room(str_room(n)), s, n)); }
  void str(const char *s) { str(s ? s : "", s ? std::strlen(s) : 0); }
  void number(int64_t v) { at_ = to(put_i64(room(json_text::kIntRoom), v)); }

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
  char *room(size_t n) { return ::room(buf_, at_, n); }
  size_t to(const char *end) const { return static_cast<size_t>(end - buf_.data()); }

  std::vector<char> &buf_;
  size_t at_;
};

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
    plan_.clear();
    image_room_ = 2;  // the braces
    json_out a(array_, 0);
    a.lit("\"items\":[");
    json_out k(keys_, 0);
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

      planned pl;
      pl.key_at = k.size();
      if (i != 0) k.ch(',');
      k.str(it.name, namelen);
      k.ch(':');
      pl.key_len = k.size() - pl.key_at;
      pl.kind = kind_of(it);
      pl.size = it.size;
      pl.count = it.count;
      plan_.push_back(pl);
      const uint64_t elem = value_room(pl.kind, it.size);
      image_room_ = add_room(image_room_, pl.key_len);
      image_room_ =
          add_room(image_room_, it.count == 1   ? elem
                                : it.count <= 0 ? 2
                                                : add_room(2, mul_room(elem + 1, it.count)));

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
    // Each key is read as a block of 32 bytes (put_short).  The buffers
    // never shrink, so that a list seen before is made again in their room.
    if (keys_.size() < k.size() + 32) keys_.resize(k.size() + 32);
  }

  // The "items" member and its comma.  Room: items_room().
  char *put_items(char *p) const {
    std::memcpy(p, array_.data(), array_len_);
    return p + array_len_;
  }
  size_t items_room() const { return array_len_; }

  // Room an image that fits takes as an object (put_image).
  uint64_t image_room() const { return image_room_; }

  // Whether an image of reclen bytes (null when missing) fits the list; when
  // it does not and why is not null, the reason in why (room for 160 bytes).
  bool fits(const char *image, int reclen, char *why) const {
    if (unsupported_.empty() && (image != nullptr || reclen <= 0) && need_ == reclen) return true;
    if (why == nullptr) return false;
    if (!unsupported_.empty()) {
      std::snprintf(why, 160, "%s", unsupported_.c_str());
    } else if (image == nullptr && reclen > 0) {
      std::snprintf(why, 160, "the image is missing");
    } else {
      std::snprintf(why, 160, "the image of %d bytes is %s than its items (%lld bytes)", reclen,
                    need_ > reclen ? "shorter" : "longer", static_cast<long long>(need_));
    }
    return false;
  }

  // An image that fits, as an object from item name to value.  Room:
  // image_room(), and 32 bytes behind it.
  char *put_image(char *p, const char *image, uint32_t flags) const {
    *p++ = '{';
    const char *elem = image;
    for (const planned &it : plan_) {
      p = put_short(p, keys_.data() + it.key_at, it.key_len);
      // One call of put_value, which is inlined.
      const bool array = it.count != 1;
      if (array) *p++ = '[';
      for (int e = 0; e < it.count; e++) {
        if (e != 0) *p++ = ',';
        p = put_value(p, it.kind, it.size, elem, flags);
        elem += it.size;
      }
      if (array) *p++ = ']';
    }
    *p++ = '}';
    return p;
  }

 private:
  bool same(const dsetinfo &di, size_t n) const {
    if (n != items_.size()) return false;
    for (size_t i = 0; i < n; i++) {
      const iteminfo &a = di.items[i], &b = items_[i];
      // The whole name field, in words: equal bytes are equal names (a stale
      // byte behind the terminator only makes the texts again).
      static_assert(sizeof a.name == 17);
      uint64_t a0, a1, b0, b1;
      std::memcpy(&a0, a.name, 8);
      std::memcpy(&a1, a.name + 8, 8);
      std::memcpy(&b0, b.name, 8);
      std::memcpy(&b1, b.name + 8, 8);
      if (((a0 ^ b0) | (a1 ^ b1) | static_cast<uint64_t>(a.name[16] ^ b.name[16]) |
           static_cast<uint32_t>(a.type ^ b.type) | static_cast<uint32_t>(a.size ^ b.size) |
           static_cast<uint32_t>(a.count ^ b.count)) != 0)
        return false;
    }
    return true;
  }

  // One item as an image is written: its key (keys_[key_at..+key_len), the
  // comma before it included) and how its values are written.
  struct planned {
    size_t key_at = 0, key_len = 0;
    value_kind kind = value_kind::text;
    int size = 0, count = 0;
  };

  bool valid_ = false;
  std::vector<iteminfo> items_;  // the list the texts were made from
  std::vector<planned> plan_;    // one for each item
  std::vector<char> array_;      // "items":[...],
  size_t array_len_ = 0;
  std::vector<char> keys_;   // each item's "NAME": (with a comma before all but the first)
  uint64_t image_room_ = 0;  // see image_room()
  int64_t need_ = 0;         // bytes the items take in an image
  std::string unsupported_;  // why no image can fit the list; empty when one can
};

// Ten digits, zeros in front (a 32-bit value has ten at the most).
char *put_ten_digits(char *p, uint32_t v) {
  const uint32_t high = v / 100000000;
  json_text::detail::fixed_digits<2>(p, high);
  json_text::detail::fixed_digits<8>(p + 2, v - high * 100000000);
  return p + 10;
}

// The op member and the db member's name, each padded to 32 bytes (copied
// as one block).
struct op_text {
  char text[32] = {};
  size_t len = 0;
  constexpr explicit op_text(const char *s) {
    while (s[len] != '\0') {
      text[len] = s[len];
      len++;
    }
  }
};
constexpr op_text kOpHeads[] = {
    op_text("{\"op\":\"insert\",\"db\":"),
    op_text("{\"op\":\"update\",\"db\":"),
    op_text("{\"op\":\"delete\",\"db\":"),
    op_text("{\"op\":\"\",\"db\":"),
};
const op_text &op_head(cap_op op) {
  switch (op) {
    case cap_op::insert:
      return kOpHeads[0];
    case cap_op::update:
      return kOpHeads[1];
    case cap_op::remove:
      return kOpHeads[2];
  }
  return kOpHeads[3];
}

// The session entries of the "session" member, in their order.
struct session_member {
  char name[8] = {};  // the member name, quoted, and its colon (no terminator)
  size_t len = 0;
  std::optional<std::string> fwlog_session::*entry;
  constexpr session_member(const char *s, std::optional<std::string> fwlog_session::*e) : entry(e) {
    while (s[len] != '\0') {
      name[len] = s[len];
      len++;
    }
  }
};
constexpr session_member kSessionMembers[] = {
    {"\"pname\":", &fwlog_session::pname}, {"\"user\":", &fwlog_session::user},
    {"\"login\":", &fwlog_session::login}, {"\"pid\":", &fwlog_session::pid},
    {"\"info\":", &fwlog_session::info},
};

// The "session" member (with the commas around it), made again only when
// an entry differs from the ones it was made from: a session makes many
// changes in a row.
class session_text {
 public:
  void follow(const fwlog_session *s) {
    if (valid_ && same(s)) return;
    valid_ = true;
    json_out o(text_, 0);
    o.lit(",\"session\":{");
    bool first = true;
    for (size_t i = 0; i < std::size(kSessionMembers); i++) {
      const session_member &m = kSessionMembers[i];
      entries_[i] = s != nullptr ? s->*m.entry : std::nullopt;
      if (!entries_[i]) continue;
      if (!first) o.ch(',');
      first = false;
      o.put(m.name, m.len);
      o.str(entries_[i]->data(), entries_[i]->size());
    }
    o.lit("},");
    len_ = o.size();
  }
  // Room: size().
  char *put(char *p) const {
    std::memcpy(p, text_.data(), len_);
    return p + len_;
  }
  size_t size() const { return len_; }

 private:
  bool same(const fwlog_session *s) const {
    for (size_t i = 0; i < std::size(kSessionMembers); i++) {
      const std::optional<std::string> *v =
          s != nullptr ? &(s->*kSessionMembers[i].entry) : nullptr;
      const bool has = v != nullptr && v->has_value();
      if (has != entries_[i].has_value()) return false;
      if (has && **v != *entries_[i]) return false;
    }
    return true;
  }

  bool valid_ = false;
  std::optional<std::string> entries_[std::size(kSessionMembers)];  // what text_ was made from
  std::vector<char> text_;
  size_t len_ = 0;
};

// Room for everything of a record but the images, the texts of the item
// list, the session and the time, and the names: the member names and the
// numbers.
constexpr size_t kFixedRoom = 256;
// Room behind the last byte (a block copy may write up to 32 bytes).
constexpr size_t kSlack = 64;

class json_body final : public cap_body {
 public:
  bool has_header() const override { return false; }

  int build(capfil &cf, const fwlog_rec &rec, cap_op op, int &len) override {
    static const dsetinfo kNoItems;
    texts_.follow(rec.items ? *rec.items : kNoItems);
    follow_time(rec.logtime);
    session_.follow(rec.session);
    const uint32_t flags = cf.ascii & ASC_REV;
    const char *db = rec.dbname ? rec.dbname : "", *dset = rec.dsetname ? rec.dsetname : "";
    const size_t dblen = std::strlen(db), dsetlen = std::strlen(dset);

    // Whether each image fits its items; the reason of the first that does
    // not.
    const bool has_before = op != cap_op::insert, has_after = op != cap_op::remove;
    char why[160] = "";
    const bool before_ok = !has_before || texts_.fits(rec.before, rec.reclen, why);
    const bool after_ok =
        !has_after || texts_.fits(rec.after, rec.reclen, before_ok ? why : nullptr);

    // Room for the whole record, made once.
    const size_t reclen = rec.reclen > 0 ? static_cast<size_t>(rec.reclen) : 0;
    uint64_t need = kFixedRoom + kSlack + str_room(dblen) + str_room(dsetlen) + time_quoted_len_ +
                    session_.size() + texts_.items_room();
    if (has_before && before_ok) need = add_room(need, texts_.image_room());
    if (has_after && after_ok) need = add_room(need, texts_.image_room());
    if (!before_ok || !after_ok) need = add_room(need, 2 * (2 + 2 * reclen) + str_room(sizeof why));
    if (need > kNoRoom) need = kNoRoom;
    char *const start = room(cf.buf, 0, static_cast<size_t>(need));
    char *p = start;

    const op_text &head = op_head(op);
    std::memcpy(p, head.text, sizeof head.text);
    p += head.len;
    p = put_str(p, db, dblen);
    p = lit(p, ",\"dataset\":");
    p = put_str(p, dset, dsetlen);
    p = lit(p, ",\"time\":");
    p = put_short(p, time_quoted_.data(), time_quoted_len_);
    p = lit(p, ",\"seq\":");
    p = put_i64(p, cf.nrecs);
    p = lit(p, ",\"recnum\":");
    p = put_i64(p, rec.recnum);
    if (rec.has_pos) {
      p = lit(p, ",\"position\":\"");
      p = put_ten_digits(p, rec.pos_generation);
      *p++ = '-';
      p = put_ten_digits(p, rec.pos_sequence);
      *p++ = '.';
      p = put_ten_digits(p, rec.pos_tag);
      *p++ = '"';
    }
    p = session_.put(p);
    p = texts_.put_items(p);

    p = lit(p, "\"before\":");
    p = has_before && before_ok ? texts_.put_image(p, rec.before, flags) : lit(p, "null");
    p = lit(p, ",\"after\":");
    p = has_after && after_ok ? texts_.put_image(p, rec.after, flags) : lit(p, "null");
    size_t at = static_cast<size_t>(p - start);
    if (!before_ok || !after_ok) {
      // The bytes of an image that does not fit, and the reason.
      json_out o(cf.buf, at);
      if (!before_ok) {
        o.lit(",\"before_hex\":");
        o.hex(rec.before ? rec.before : "", rec.before ? reclen : 0);
      }
      if (!after_ok) {
        o.lit(",\"after_hex\":");
        o.hex(rec.after ? rec.after : "", rec.after ? reclen : 0);
      }
      o.lit(",\"error\":");
      o.str(why);
      at = o.size();
      cf.counts.unfit++;
      logmsg(LOG_DIAG, "Capture file %s: %s.%s: %s; written in hex", cf.fname.c_str(), db, dset,
             why);
    }
    *room(cf.buf, at++, 1) = '}';

    len = at > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(at);
    if (cf.buf.size() > static_cast<size_t>(cf.bufsize))
      cf.bufsize =
          cf.buf.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(cf.buf.size());
    return 0;
  }

 private:
  // The time member's value, "YYYY-MM-DDThh:mm:ssZ" quoted, made again only
  // when t is not the second it was made for: changes come in time order,
  // many in the same second.
  void follow_time(long t) {
    if (time_valid_ && t == time_) return;
    time_valid_ = true;
    time_ = t;
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    char text[48] = "";
    size_t n = 0;
    if (gmtime_r(&tt, &tm) != nullptr) {
      int r = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (r > 0 && static_cast<size_t>(r) < sizeof text) n = static_cast<size_t>(r);
    }
    json_out q(time_quoted_, 0);
    q.str(text, n);
    time_quoted_len_ = q.size();
    // Read as a block of 32 (put_short).
    if (time_quoted_.size() < time_quoted_len_ + 32) time_quoted_.resize(time_quoted_len_ + 32);
  }

  item_texts texts_;
  session_text session_;
  bool time_valid_ = false;
  long time_ = 0;
  std::vector<char> time_quoted_;
  size_t time_quoted_len_ = 0;
};

}  // namespace

std::unique_ptr<cap_body> new_json_body() {
  return std::make_unique<json_body>();
}
