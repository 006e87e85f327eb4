// record.cpp - parsing JSON capture records, folding names, mapping item
// types to columns and writing rows in COPY's text format (record.h).
//
// The records are read as a stream of events (nlohmann-json's SAX
// interface): the members mfapply needs are taken as they pass, and no
// document is built.  Where simdjson is at hand, a plain record (no control
// characters, no \u escapes, numbers in 64 bits) has its events given by
// simdjson's On-Demand parser, several times faster; any record it is unsure
// of is read by nlohmann-json instead, which thus decides every reason given
// for a bad record.
#include "mfapply/record.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#if QUILLON_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace mfa {

namespace {

using json = nlohmann::json;

// Members a record must have, as bits.
enum : unsigned { kOp = 1, kDb = 2, kDataset = 4, kRecnum = 8, kPosition = 16 };

// The record's members mfapply looks at.
enum class Member {
  kOther,
  kOp,
  kDb,
  kDataset,
  kTime,
  kPosition,
  kRecnum,
  kItems,
  kAfter,
  kBefore,
  kSeq,
  kBeforeHex,
  kAfterHex,
  kError
};

Member member_of(const std::string &k) {
  static const std::pair<std::string_view, Member> kMembers[] = {{"op", Member::kOp},
                                                                 {"db", Member::kDb},
                                                                 {"dataset", Member::kDataset},
                                                                 {"time", Member::kTime},
                                                                 {"position", Member::kPosition},
                                                                 {"recnum", Member::kRecnum},
                                                                 {"items", Member::kItems},
                                                                 {"after", Member::kAfter},
                                                                 {"before", Member::kBefore},
                                                                 {"seq", Member::kSeq},
                                                                 {"before_hex", Member::kBeforeHex},
                                                                 {"after_hex", Member::kAfterHex},
                                                                 {"error", Member::kError}};
  for (const auto &[name, m] : kMembers)
    if (name == k) return m;
  return Member::kOther;
}

// Serves the "is not a string" message of RecordReader::member(), which asks just for the four
// members read as plain text. A further member read through the text lambda there needs a case
// here, or its message names an empty string.
const char *member_name(Member m) {
  switch (m) {
    case Member::kDb:
      return "db";
    case Member::kDataset:
      return "dataset";
    case Member::kTime:
      return "time";
    case Member::kPosition:
      return "position";
    default:
      return "";
  }
}

// The fields of an entry of "items".
enum class ItemKey { kOther, kName, kType, kSize, kCount };

ItemKey item_key_of(const std::string &k) {
  if (k == "name") return ItemKey::kName;
  if (k == "type") return ItemKey::kType;
  if (k == "size") return ItemKey::kSize;
  if (k == "count") return ItemKey::kCount;
  return ItemKey::kOther;
}

// One scalar as the parser hands it on; text: a string's value or a
// number's text as written.
struct Event {
  // An Event as constructed is a JSON null, which is why null() can hand on Event{} as it is.
  Scalar::Kind kind = Scalar::kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  // Borrowed from the parser and valid during the callback only; whoever keeps the text must copy
  // it, as put() and the assign calls do.
  const std::string *text = nullptr;
};

// Overwrites every field, since the Scalar may still hold what an earlier record left in it. The
// text is assigned or cleared rather than replaced, which keeps its storage for the next record.
void put(Scalar *s, const Event &e) {
  s->kind = e.kind;
  s->i = e.i;
  s->u = e.u;
  s->d = e.d;
  if (e.text != nullptr)
    s->text.assign(*e.text);
  else
    s->text.clear();
}

// Collects the members of one record; depth 1 is the record's own object.
// The record's items and after image are written over the entries it holds
// already (keeping their storage: a Record parsed into again and again
// allocates next to nothing) and cut to size by finish().
class RecordReader : public nlohmann::json_sax<json> {
 public:
  // The counters of entries start at zero while the Record may still hold those of the record
  // before. Until finish() has run, entries past the counters are leftovers.
  explicit RecordReader(Record *r) : r_(r) {}

  bool null() override { return scalar(Event{}); }
  bool boolean(bool) override {
    Event e;
    e.kind = Scalar::kBool;
    return scalar(e);
  }
  bool number_integer(number_integer_t v) override {
    Event e;
    e.kind = Scalar::kInt;
    e.i = v;
    return scalar(e);
  }
  bool number_unsigned(number_unsigned_t v) override {
    Event e;
    if (v <= static_cast<uint64_t>(INT64_MAX)) {
      e.kind = Scalar::kInt;
      e.i = static_cast<int64_t>(v);
    } else {
      e.kind = Scalar::kUint;
      e.u = v;
    }
    return scalar(e);
  }
  bool number_float(number_float_t v, const string_t &text) override {
    Event e;
    e.kind = Scalar::kFloat;
    e.d = v;
    e.text = &text;
    return scalar(e);
  }
  bool string(string_t &v) override {
    Event e;
    e.kind = Scalar::kString;
    e.text = &v;
    return scalar(e);
  }
  bool binary(binary_t &) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 1) {
      top_object_ = true;
    } else if (depth_ == 2) {
      if (member_ == Member::kAfter || member_ == Member::kBefore) {
        in_after_ = true;
        const bool after = member_ == Member::kAfter;
        (after ? r_->has_after : r_->has_before) = true;
        image_ = after ? &r_->after : &r_->before;
        image_n_ = after ? &after_n_ : &before_n_;
        *image_n_ = 0;
      } else if (member_ == Member::kItems) {
        bad("\"items\" is not an array");
      } else if (member_ == Member::kBeforeHex || member_ == Member::kAfterHex ||
                 member_ == Member::kError) {
        hex_or_error_ = true;
      }
    } else if (depth_ == 3 && in_items_) {
      in_item_ = true;
      if (items_n_ == r_->items.size()) r_->items.emplace_back();
      Item &it = r_->items[items_n_++];
      it.name.clear();
      it.type.clear();
      it.size = 0;
      it.count = 1;
      item_fields_ = 0;
    } else if (depth_ >= 3 && in_after_ && *image_n_ > 0) {
      value().nested = true;
    }
    return true;
  }
  bool end_object() override {
    if (depth_ == 3 && in_item_) {
      in_item_ = false;
      if ((item_fields_ & 3) != 3) bad("an entry of \"items\" lacks its \"name\" or \"type\"");
    } else if (depth_ == 2 && in_after_) {
      finish_value();
      in_after_ = false;
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 1) return true;  // refused after the parse: not an object
    if (depth_ == 2) {
      if (member_ == Member::kItems) {
        in_items_ = true;
        seen_items_ = true;
        items_n_ = 0;
      } else if (member_ == Member::kAfter) {
        bad("\"after\" is not an object");
      }
    } else if (depth_ == 3 && in_after_ && *image_n_ > 0) {
      value().array = true;
    } else if (depth_ >= 4 && in_after_ && *image_n_ > 0) {
      value().nested = true;
    }
    return true;
  }
  bool end_array() override {
    if (depth_ == 2 && in_items_) in_items_ = false;
    --depth_;
    return true;
  }
  bool key(string_t &k) override {
    if (depth_ == 1) {
      member_ = member_of(k);
      if (member_ == Member::kBeforeHex || member_ == Member::kAfterHex) hex_or_error_ = true;
      // A member given twice has two values, and which one the capture
      // meant is not known: refused, as an item given twice in an image is.
      if (member_ != Member::kOther) {
        const unsigned bit = 1U << static_cast<unsigned>(member_);
        if ((given_ & bit) != 0) bad("the member \"" + k + "\" is given twice");
        given_ |= bit;
      }
    } else if (depth_ == 2 && in_after_) {
      finish_value();
      if (*image_n_ == image_->size()) image_->emplace_back();
      auto &[name, v] = (*image_)[(*image_n_)++];
      name.assign(k);
      v.array = v.nested = false;
      elems_n_ = 0;
    } else if (depth_ == 3 && in_item_) {
      item_key_ = item_key_of(k);
    }
    return true;
  }
  bool parse_error(std::size_t pos, const std::string &,
                   const nlohmann::detail::exception &) override {
    error_pos_ = pos;
    return false;
  }

  // Cuts the items and the images to the entries this record gave.
  void finish() {
    finish_value();
    r_->items.resize(items_n_);
    r_->after.resize(after_n_);
    r_->before.resize(before_n_);
  }

  bool top_object() const { return top_object_; }
  size_t error_pos() const { return error_pos_; }
  const std::string &problem() const { return problem_; }
  bool seen(unsigned member) const { return (seen_ & member) != 0; }
  bool hex_or_error() const { return hex_or_error_; }
  bool seen_items() const { return seen_items_; }

 private:
  void bad(const std::string &why) {
    if (problem_.empty()) problem_ = why;
  }
  Value &value() { return (*image_)[*image_n_ - 1].second; }
  // The next element of the value being read.
  Scalar &element() {
    Value &v = value();
    if (elems_n_ == v.elems.size()) v.elems.emplace_back();
    return v.elems[elems_n_++];
  }
  // The value being read keeps the elements it was given.
  void finish_value() {
    if (*image_n_ > 0) value().elems.resize(elems_n_);
  }
  bool scalar(const Event &e) {
    if (depth_ == 0) return true;  // refused after the parse: not an object
    if (depth_ == 1) return member(e);
    if (depth_ == 2 && in_after_ && *image_n_ > 0) {
      elems_n_ = 0;
      put(&element(), e);
    } else if (depth_ == 3 && in_after_ && *image_n_ > 0) {
      if (value().array) put(&element(), e);
    } else if (depth_ == 2 && in_items_) {
      bad("an entry of \"items\" is not an object");
    } else if (depth_ == 3 && in_item_) {
      item_field(e);
    }
    return true;
  }
  void item_field(const Event &e) {
    Item &it = r_->items[items_n_ - 1];
    switch (item_key_) {
      case ItemKey::kName:
        if (e.kind != Scalar::kString) return item_wrong("name");
        it.name.assign(*e.text);
        item_fields_ |= 1;
        return;
      case ItemKey::kType:
        if (e.kind != Scalar::kString) return item_wrong("type");
        it.type.assign(*e.text);
        item_fields_ |= 2;
        return;
      case ItemKey::kSize:
        if (e.kind != Scalar::kInt) return item_wrong("size");
        it.size = e.i;
        return;
      case ItemKey::kCount:
        if (e.kind != Scalar::kInt) return item_wrong("count");
        it.count = e.i;
        return;
      case ItemKey::kOther:
        return;
    }
  }
  void item_wrong(const char *field) {
    bad(std::string("an entry of \"items\" has a \"") + field + "\" of the wrong type");
  }
  bool member(const Event &e) {
    auto text = [&](std::string *dest) {
      if (e.kind != Scalar::kString)
        bad(std::string("\"") + member_name(member_) + "\" is not a string");
      else
        dest->assign(*e.text);
    };
    switch (member_) {
      case Member::kOp:
        seen_ |= kOp;
        if (e.kind != Scalar::kString)
          bad("\"op\" is not a string");
        else if (*e.text == "insert")
          r_->op = Op::kInsert;
        else if (*e.text == "update")
          r_->op = Op::kUpdate;
        else if (*e.text == "delete")
          r_->op = Op::kDelete;
        else
          bad("unknown \"op\" \"" + *e.text + "\"");
        break;
      case Member::kDb:
        seen_ |= kDb;
        text(&r_->db);
        break;
      case Member::kDataset:
        seen_ |= kDataset;
        text(&r_->dataset);
        break;
      case Member::kTime:
        text(&r_->time);
        break;
      case Member::kPosition:
        seen_ |= kPosition;
        text(&r_->position);
        break;
      case Member::kRecnum:
        seen_ |= kRecnum;
        if (e.kind != Scalar::kInt) bad("\"recnum\" is not an integer of 64 bits");
        r_->recnum = e.i;
        break;
      case Member::kAfter:
        if (e.kind != Scalar::kNull) bad("\"after\" is not an object");
        r_->has_after = false;
        after_n_ = 0;
        break;
      case Member::kBefore:  // looked at only where it is needed (a history row)
        r_->has_before = false;
        before_n_ = 0;
        break;
      case Member::kSeq:
        if (e.kind == Scalar::kInt) r_->seq = e.i;
        break;
      case Member::kItems:
        bad("\"items\" is not an array");
        break;
      case Member::kError:
        hex_or_error_ = true;
        if (e.kind == Scalar::kString) r_->capture_error.assign(*e.text);
        break;
      case Member::kBeforeHex:
      case Member::kAfterHex:
      case Member::kOther:
        break;
    }
    return true;
  }

  Record *r_;
  int depth_ = 0;
  bool top_object_ = false;
  Member member_ = Member::kOther;  // the record's member being read
  bool in_items_ = false, seen_items_ = false, in_item_ = false, in_after_ = false;
  size_t items_n_ = 0, after_n_ = 0, before_n_ = 0, elems_n_ = 0;  // entries given so far
  // The image being read, and its entries given so far.
  std::vector<std::pair<std::string, Value>> *image_ = &r_->after;
  size_t *image_n_ = &after_n_;
  ItemKey item_key_ = ItemKey::kOther;
  int item_fields_ = 0;
  unsigned seen_ = 0;
  unsigned given_ = 0;  // the members met so far, a bit each (Member)
  std::string problem_;
  bool hex_or_error_ = false;
  size_t error_pos_ = 0;
};

#if QUILLON_HAVE_SIMDJSON

// A JSON number's kind as nlohmann-json's lexer tells them apart: an
// integer without a sign, one with a sign, or a number with a fraction or an
// exponent.  kNone: not a number by JSON's grammar.  (An integer too large
// for 64 bits, which nlohmann-json gives as a floating-point number, is left
// to nlohmann-json by the caller.)
enum class NumberKind { kNone, kUnsigned, kSigned, kFloat };

// Follows JSON's grammar strictly because from_chars would take forms that JSON forbids, such as
// 01. Traced: "-12" is kSigned, "0" kUnsigned, "1e3" kFloat, and "01" stops after the zero with a
// character left, so kNone.
NumberKind number_kind(std::string_view t) {
  size_t i = 0;
  const bool minus = i < t.size() && t[i] == '-';
  if (minus) ++i;
  auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (!digit(i)) return NumberKind::kNone;
  // After a leading zero no further digit may follow; one that does is left unread and fails the
  // length test at the end.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  bool fractional = false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return NumberKind::kNone;
    while (digit(i)) ++i;
    fractional = true;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return NumberKind::kNone;
    while (digit(i)) ++i;
    fractional = true;
  }
  if (i != t.size()) return NumberKind::kNone;
  if (fractional) return NumberKind::kFloat;
  return minus ? NumberKind::kSigned : NumberKind::kUnsigned;
}

// Gives the events of one record to a reader the way nlohmann-json's
// parser would; false as soon as it is unsure (the events given so far are
// then to be forgotten and the record read again by nlohmann-json).
class FastReader {
 public:
  // Events go to the reader while the parse is still running, so a false result can come after
  // many of them. The caller must then use a fresh RecordReader and clear the Record's members
  // again.
  bool read(const char *data, size_t len, RecordReader *reader) {
    for (size_t i = 0; i < len; ++i) {
      const unsigned char c = static_cast<unsigned char>(data[i]);
      // The test is coarse: an escaped backslash followed by the letter u also matches. That costs
      // a second, slower read and never a wrong one.
      if (c < 0x20 || (c == '\\' && i + 1 < len && data[i + 1] == 'u')) return false;
    }
    buf_.assign(data, len);
    // simdjson may read past the end of its input, so the record is copied into a buffer with the
    // padding it asks for. The buffer is kept between records to avoid allocating again.
    buf_.resize(len + simdjson::SIMDJSON_PADDING);
    simdjson::ondemand::document doc;
    if (parser_.iterate(buf_.data(), len, buf_.size()).get(doc) != simdjson::SUCCESS) return false;
    simdjson::ondemand::object top;
    if (doc.get_object().get(top) != simdjson::SUCCESS) return false;
    reader_ = reader;
    if (!object(top)) return false;
    // Nothing may follow the object.
    return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
  }

 private:
  // On-Demand parses as it goes, so each value must be consumed in document order before the next
  // is asked for. Errors show up only when a value is reached, which is why every step is checked.
  bool value(simdjson::ondemand::value v) {
    simdjson::ondemand::json_type t;
    if (v.type().get(t) != simdjson::SUCCESS) return false;
    switch (t) {
      case simdjson::ondemand::json_type::object: {
        simdjson::ondemand::object o;
        return v.get_object().get(o) == simdjson::SUCCESS && object(o);
      }
      case simdjson::ondemand::json_type::array: {
        simdjson::ondemand::array a;
        if (v.get_array().get(a) != simdjson::SUCCESS) return false;
        // The size is given as unknown, the way nlohmann-json does for JSON text; the reader
        // ignores it.
        reader_->start_array(static_cast<std::size_t>(-1));
        for (auto e : a) {
          simdjson::ondemand::value ev;
          if (e.get(ev) != simdjson::SUCCESS || !value(ev)) return false;
        }
        return reader_->end_array();
      }
      case simdjson::ondemand::json_type::string: {
        std::string_view sv;
        if (v.get_string().get(sv) != simdjson::SUCCESS) return false;
        // text_ and key_ are shared by all levels of the recursion. This works because the reader
        // copies what it needs before its callback returns.
        text_.assign(sv);
        return reader_->string(text_);
      }
      case simdjson::ondemand::json_type::number:
        // The raw token is used rather than simdjson's number, since the kind must match
        // nlohmann-json's and a float must keep its text.
        return number(v.raw_json_token());
      case simdjson::ondemand::json_type::boolean: {
        bool b = false;
        return v.get_bool().get(b) == simdjson::SUCCESS && reader_->boolean(b);
      }
      case simdjson::ondemand::json_type::null: {
        bool null = false;
        return v.is_null().get(null) == simdjson::SUCCESS && null && reader_->null();
      }
    }
    // Any type without a case above leaves the record to nlohmann-json.
    return false;
  }
  bool object(simdjson::ondemand::object o) {
    reader_->start_object(static_cast<std::size_t>(-1));
    for (auto field : o) {
      std::string_view k;
      if (field.unescaped_key().get(k) != simdjson::SUCCESS) return false;
      key_.assign(k);
      reader_->key(key_);
      simdjson::ondemand::value fv;
      if (field.value().get(fv) != simdjson::SUCCESS || !value(fv)) return false;
    }
    return reader_->end_object();
  }
  // A number's token runs to the next token: the spaces after it are cut.
  bool number(std::string_view token) {
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                              token.back() == '\r'))
      token.remove_suffix(1);
    const char *end = token.data() + token.size();
    switch (number_kind(token)) {
      case NumberKind::kNone:
        return false;
      case NumberKind::kUnsigned: {
        uint64_t u = 0;
        auto [p, ec] = std::from_chars(token.data(), end, u);
        // An integer beyond 64 bits fails here with an out-of-range error, which sends the record
        // to nlohmann-json, as is the case for a signed one below INT64_MIN.
        return ec == std::errc() && p == end && reader_->number_unsigned(u);
      }
      case NumberKind::kSigned: {
        int64_t i = 0;
        auto [p, ec] = std::from_chars(token.data(), end, i);
        return ec == std::errc() && p == end && reader_->number_integer(i);
      }
      case NumberKind::kFloat: {
        double d = 0;
        auto [p, ec] = std::from_chars(token.data(), end, d);
        // A number such as 1e400 has no finite double; nlohmann-json then decides what to say of
        // it.
        if (ec != std::errc() || p != end || !std::isfinite(d)) return false;
        text_.assign(token);
        return reader_->number_float(d, text_);
      }
    }
    return false;
  }

  simdjson::ondemand::parser parser_;
  std::string buf_;  // the record and simdjson's padding
  std::string key_, text_;
  RecordReader *reader_ = nullptr;
};

#endif  // QUILLON_HAVE_SIMDJSON

// What is wrong with a "position": nullptr when it is one, the form
// "GGGGGGGGGG-FFFFFFFFFF.TTTTTTTTTT" of three parts of ten digits, each an
// unsigned 32-bit number.  A part beyond 32 bits is no position the log
// gives, and compared as text it would lie beyond every later change of its
// table.
const char *position_fault(const std::string &p) {
  if (p.size() != 32) return "is not a forward-log position (32 characters)";
  uint64_t part = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (i == 10 || i == 21) {
      if (c != (i == 10 ? '-' : '.')) return "is not a forward-log position";
      part = 0;
    } else if (c < '0' || c > '9') {
      return "is not a forward-log position";
    } else {
      part = part * 10 + static_cast<uint64_t>(c - '0');
      if (part > UINT32_MAX) return "is not a forward-log position (a part beyond 32 bits)";
    }
  }
  return nullptr;
}

// COPY's text format: backslash, tab, newline and carriage return escaped.
void copy_escape(std::string_view s, std::string *out) {
  // Stretches without a special character are appended in one piece; from is the start of the
  // stretch not yet written.
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char *esc;
    switch (s[i]) {
      case '\\':
        esc = "\\\\";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      default:
        continue;
    }
    out->append(s.data() + from, i - from);
    out->append(esc, 2);
    from = i + 1;
  }
  out->append(s.data() + from, s.size() - from);
}

std::string digits_of(int64_t v) {
  return std::to_string(v);
}

void append_digits(int64_t v, std::string *out) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code need not be looked at. It writes no terminating zero, hence the length
  // from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

void append_digits(uint64_t v, std::string *out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// The decimal digits of an integer text without sign and leading zeros;
// false when it is not "-?[0-9]+".
bool decimal_digits(std::string_view s, size_t *ndigits) {
  // A lone "-" or an empty text is refused, and so is a leading "+". "-007" counts as 1 digit and
  // "000" as 1 as well, so padding with zeros does not use up a column's precision.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i == s.size()) return false;
  size_t first = std::string::npos;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
    if (first == std::string::npos && s[j] != '0') first = j;
  }
  *ndigits = first == std::string::npos ? 1 : s.size() - first;
  return true;
}

// The whole number written from `mark` on ("-?[0-9]+") divided by 10^scale:
// its digits with a decimal point before the last `scale` of them, zeros
// put in front where there are fewer ("-5" with 2 gives "-0.05").
void place_point(size_t mark, int scale, std::string *out) {
  const size_t from = mark + ((*out)[mark] == '-' ? 1 : 0);
  const size_t digits = out->size() - from, want = static_cast<size_t>(scale) + 1;
  if (digits < want) out->insert(from, want - digits, '0');
  out->insert(out->size() - static_cast<size_t>(scale), 1, '.');
}

// Words for the messages of append_element; both integer kinds read alike to the user.
const char *kind_word(Scalar::Kind k) {
  switch (k) {
    case Scalar::kNull:
      return "null";
    case Scalar::kBool:
      return "a boolean";
    case Scalar::kInt:
    case Scalar::kUint:
      return "an integer";
    case Scalar::kFloat:
      return "a number";
    case Scalar::kString:
      return "a string";
  }
  return "a value";
}

// Appends one element's text, or gives a reason.  Outside an array the text
// is COPY's (a text escaped, NULL as \N; every other kind writes only digits,
// signs, points and exponents); inside one it is the array literal's
// element, escaped with the whole literal by the caller.
bool append_element(const Column &c, const Scalar &s, bool in_array, std::string *out,
                    std::string *why) {
  auto wrong = [&] {
    *why = "item " + c.item + ": " + kind_word(s.kind) + " does not fit a column of type " + c.type;
    return false;
  };
  if (s.kind == Scalar::kNull) {
    out->append(in_array ? "NULL" : "\\N");
    return true;
  }
  switch (c.kind) {
    case Kind::kInt:
      if (s.kind != Scalar::kInt) return wrong();
      if (s.i < c.lo || s.i > c.hi) {
        *why = "item " + c.item + ": " + digits_of(s.i) + " is outside the range of " + c.type;
        return false;
      }
      append_digits(s.i, out);
      return true;
    case Kind::kNumeric: {
      const size_t mark = out->size();
      if (s.kind == Scalar::kInt)
        append_digits(s.i, out);
      else if (s.kind == Scalar::kUint)
        append_digits(s.u, out);
      else if (s.kind == Scalar::kString)
        out->append(s.text);
      else
        return wrong();
      const std::string_view t = std::string_view(*out).substr(mark);
      size_t n = 0;
      if (!decimal_digits(t, &n)) {
        *why = "item " + c.item + ": \"" + std::string(t) + "\" is not a whole decimal number";
        return false;
      }
      if (n > static_cast<size_t>(c.precision)) {
        *why =
            "item " + c.item + ": " + std::string(t) + " has more digits than " + c.type + " keeps";
        return false;
      }
      if (c.unsigned64) {
        // 0 to 2^64-1, compared as digits (n of them at the text's end).
        static const std::string_view kMax = "18446744073709551615";
        const std::string_view d = t.substr(t.size() - n);
        if (t.front() == '-' || (n == kMax.size() && d > kMax)) {
          *why = "item " + c.item + ": " + std::string(t) +
                 " is outside the range of an unsigned item of 8 bytes";
          return false;
        }
      }
      if (c.scale > 0) place_point(mark, c.scale, out);
      return true;
    }
    case Kind::kReal:
    case Kind::kDouble: {
      if (s.kind == Scalar::kInt) {
        append_digits(s.i, out);
        return true;
      }
      if (s.kind == Scalar::kUint) {
        append_digits(s.u, out);
        return true;
      }
      if (s.kind != Scalar::kFloat) return wrong();
      bool fits =
          c.kind == Kind::kReal ? std::isfinite(static_cast<float>(s.d)) : std::isfinite(s.d);
      if (!fits) {
        *why = "item " + c.item + ": " + s.text + " is outside the range of " + c.type;
        return false;
      }
      out->append(s.text);
      return true;
    }
    case Kind::kText:
      if (s.kind != Scalar::kString) return wrong();
      if (s.text.find('\0') != std::string::npos) {
        *why = "item " + c.item + ": a text with a NUL character (PostgreSQL cannot store it)";
        return false;
      }
      if (!in_array) {
        copy_escape(s.text, out);
        return true;
      }
      out->push_back('"');
      for (char ch : s.text) {
        if (ch == '"' || ch == '\\') out->push_back('\\');
        out->push_back(ch);
      }
      out->push_back('"');
      return true;
  }
  return wrong();
}
bool append_value(const Column &c, const Value &v, std::string *out, std::string *why) {
  if (v.nested) {
    *why = "item " + c.item + ": an object or a nested array does not fit a column";
    return false;
  }
  if (c.count == 1) {
    if (v.array) {
      *why = "item " + c.item + ": an array does not fit a column of type " + c.type;
      return false;
    }
    static const Scalar kNullScalar;
    return append_element(c, v.elems.empty() ? kNullScalar : v.elems.front(), false, out, why);
  }
  if (!v.array) {
    if (!v.elems.empty() && v.elems.front().kind == Scalar::kNull) {
      *out += "\\N";
      return true;
    }
    *why =
        "item " + c.item + ": has " + std::to_string(c.count) + " elements, the value is no array";
    return false;
  }
  if (static_cast<int64_t>(v.elems.size()) != c.count) {
    *why = "item " + c.item + ": has " + std::to_string(c.count) + " elements, the array " +
           std::to_string(v.elems.size());
    return false;
  }
  std::string lit = "{";
  for (size_t i = 0; i < v.elems.size(); ++i) {
    if (i > 0) lit += ',';
    if (!append_element(c, v.elems[i], true, &lit, why)) return false;
  }
  lit += '}';
  copy_escape(lit, out);
  return true;
}

}  // namespace

namespace {

void clear_members(Record *out) {
  out->op = Op::kInsert;
  out->db.clear();
  out->dataset.clear();
  out->time.clear();
  out->position.clear();
  out->recnum = 0;
  out->has_after = false;
  out->has_before = false;
  out->seq = -1;
  out->capture_error.clear();
}

// What the events of a whole record came to.
bool check_record(const RecordReader &reader, Record *out, std::string *why);

}  // namespace

bool parse_record_with(Parser parser, const char *data, size_t len, Record *out, std::string *why) {
#if QUILLON_HAVE_SIMDJSON
  if (parser == Parser::kFast) {
    // One parser for each thread keeps its buffers from record to record without any locking.
    thread_local FastReader fast;
    clear_members(out);
    RecordReader reader(out);
    if (fast.read(data, len, &reader)) {
      reader.finish();
      return check_record(reader, out, why);
    }
  }
#else
  (void)parser;
#endif
  // Reached as well after the fast parser gave up halfway, when the members hold part of the
  // record; hence the second clearing and the new reader, whose counters start at zero.
  clear_members(out);
  RecordReader reader(out);
  // The last argument asks for strict parsing: anything but spaces after the value is an error.
  bool ok = json::sax_parse(data, data + len, &reader, json::input_format_t::json, true);
  // Runs before the result is looked at, so that even a failed parse does not leave entries of the
  // record before in *out.
  reader.finish();
  if (!ok) {
    *why = "not JSON (at byte " + std::to_string(reader.error_pos()) + ")";
    return false;
  }
  return check_record(reader, out, why);
}

bool parse_record(const char *data, size_t len, Record *out, std::string *why) {
  return parse_record_with(Parser::kFast, data, len, out, why);
}

bool fast_parser_built() {
  return QUILLON_HAVE_SIMDJSON != 0;
}

namespace {

bool check_record(const RecordReader &reader, Record *out, std::string *why) {
  if (!reader.top_object()) {
    *why = "not a JSON object";
    return false;
  }
  if (reader.hex_or_error()) {
    *why = "the capture could not convert its image" +
           (out->capture_error.empty() ? std::string() : " (" + out->capture_error + ")");
    return false;
  }
  if (!reader.problem().empty()) {
    *why = reader.problem();
    return false;
  }
  const std::pair<unsigned, const char *> required[] = {
      {kOp, "op"}, {kDb, "db"}, {kDataset, "dataset"}, {kRecnum, "recnum"}};
  for (auto [bit, name] : required) {
    if (!reader.seen(bit)) {
      *why = std::string("no \"") + name + "\" member";
      return false;
    }
  }
  if (out->db.empty() || out->dataset.empty()) {
    *why = "an empty \"db\" or \"dataset\"";
    return false;
  }
  if (!reader.seen(kPosition)) {
    *why =
        "no \"position\" member (applying exactly once needs the forward-log position of "
        "every change)";
    return false;
  }
  if (const char *fault = position_fault(out->position)) {
    *why = "\"position\" \"" + out->position + "\" " + fault;
    return false;
  }
  if (!reader.seen_items()) {
    *why = "no \"items\" member";
    return false;
  }
  if (out->op != Op::kDelete && !out->has_after) {
    *why = std::string("an ") + (out->op == Op::kInsert ? "insert" : "update") +
           " without an after image";
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Where a record's top-level members "db", "dataset" and "items" have their
// values, as found by scan_members.
struct MemberSpans {
  // Views into the record's own bytes, quotes and brackets included; they are valid as long as
  // those bytes are.
  std::string_view db, dataset, items;
};

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Moves i past a string whose opening quote is at i; false at the input's
// end.  escaped: the string holds a backslash.
bool skip_string(std::string_view s, size_t *i, bool *escaped) {
  for (size_t j = *i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      *escaped = true;
      ++j;
    } else if (s[j] == '"') {
      *i = j + 1;
      return true;
    }
  }
  return false;
}

// Moves i past the value starting at i: a string, an array or object
// (brackets counted, strings skipped), or a scalar up to the next delimiter.
bool skip_value(std::string_view s, size_t *i) {
  bool escaped = false;
  if (*i >= s.size()) return false;
  if (s[*i] == '"') return skip_string(s, i, &escaped);
  if (s[*i] == '[' || s[*i] == '{') {
    // Both kinds of bracket share one count, so a mismatch such as [} passes. A real parser still
    // reads the rest of the record, and an "items" value taken from the cache has been through one
    // before.
    size_t depth = 0;
    for (size_t j = *i; j < s.size();) {
      const char c = s[j];
      if (c == '"') {
        if (!skip_string(s, &j, &escaped)) return false;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) {
          *i = j + 1;
          return true;
        }
      }
      ++j;
    }
    return false;
  }
  size_t j = *i;
  while (j < s.size() && !json_space(s[j]) && s[j] != ',' && s[j] != '}' && s[j] != ']' &&
         s[j] != '"' && s[j] != '[' && s[j] != '{' && s[j] != ':')
    ++j;
  // An empty value, as in "db":, moves nothing and is refused. A true result thus means at least
  // one character was passed, on which value.front() in scan_members relies.
  if (j == *i) return false;
  *i = j;
  return true;
}

// Finds the values of the members of the record's own object.  It checks
// only what it needs to be sure of them: false for anything else than one
// object with nothing but spaces after it, a member name with an escape, a
// name given twice, and an "items" that does not start as an array.  Exact
// for every record that is JSON.
bool scan_members(std::string_view s, MemberSpans *out) {
  size_t i = 0;
  auto space = [&] {
    while (i < s.size() && json_space(s[i])) ++i;
  };
  space();
  if (i == s.size() || s[i] != '{') return false;
  ++i;
  space();
  bool have_db = false, have_dataset = false, have_items = false;
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      space();
      if (i == s.size() || s[i] != '"') return false;
      const size_t name_from = i + 1;
      bool escaped = false;
      // A name with an escape could spell "items" in another way, so the record goes to the full
      // parser.
      if (!skip_string(s, &i, &escaped) || escaped) return false;
      const std::string_view name = s.substr(name_from, i - 1 - name_from);
      space();
      if (i == s.size() || s[i] != ':') return false;
      ++i;
      space();
      const size_t value_from = i;
      if (!skip_value(s, &i)) return false;
      const std::string_view value = s.substr(value_from, i - value_from);
      auto take = [&](bool *have, std::string_view *dest) {
        // With a name given twice, the choice of which counts belongs to the parser, not to this
        // scan.
        if (*have) return false;
        *have = true;
        *dest = value;
        return true;
      };
      if (name == "db" && !take(&have_db, &out->db)) return false;
      if (name == "dataset" && !take(&have_dataset, &out->dataset)) return false;
      if (name == "items" && (!take(&have_items, &out->items) || value.front() != '['))
        return false;
      space();
      if (i == s.size()) return false;
      if (s[i] == '}') {
        ++i;
        break;
      }
      if (s[i] != ',') return false;
      ++i;
    }
  }
  space();
  // A record lacking one of the three is left to parse_record, which gives the reason.
  return i == s.size() && have_db && have_dataset && have_items;
}

}  // namespace

// Records of a dataset repeat the same "items" text, so it is parsed once and then recognized by
// its bytes. The rest of the record is still parsed and checked in full every time.
bool ItemListCache::parse(const char *data, size_t len, Record *out, std::string *why) {
  const std::string_view rec(data, len);
  MemberSpans spans;
  if (!scan_members(rec, &spans)) return parse_record(data, len, out, why);
  Entry *entry = nullptr;
  for (Entry &e : entries_)
    if (e.db == spans.db && e.dataset == spans.dataset) {
      entry = &e;
      break;
    }
  // The bytes were stored after a successful parse, so an equal text is known to be valid JSON
  // with the same meaning.
  if (entry != nullptr && entry->bytes == spans.items) {
    const size_t from = static_cast<size_t>(spans.items.data() - data);
    scratch_.assign(data, from);
    // The empty array keeps the "items" member present, which check_record insists on, while
    // leaving nothing to parse.
    scratch_.append("[]");
    scratch_.append(data + from + spans.items.size(), len - from - spans.items.size());
    // On failure the reason is dropped and the whole record parsed again below, since byte
    // positions in the shortened text would not match the record the user has.
    if (parse_record(scratch_.data(), scratch_.size(), out, &scratch_why_)) {
      out->items = entry->items;
      ++reused_;
      return true;
    }
  }
  // A bad record leaves the cache as it was; entries are changed only after this point.
  if (!parse_record(data, len, out, why)) return false;
  if (entry == nullptr) {
    if (entries_.size() < kMaxEntries) {
      entry = &entries_.emplace_back();
    } else {
      // A full cache gives up its entries in turn, the slot filled longest ago first.
      entry = &entries_[next_];
      next_ = (next_ + 1) % kMaxEntries;
    }
    entry->db.assign(spans.db);
    entry->dataset.assign(spans.dataset);
  }
  // Reached also when the dataset was known with another item list: the new list replaces the old,
  // so a dataset has one entry at a time.
  entry->bytes.assign(spans.items);
  entry->items = out->items;
  return true;
}

// Seconds since 1970 in UTC of a text such as 2001-02-03T04:05:06Z, or -1 when the shape is not
// exactly that. The fields are not checked for range: timegm carries a month of 13 over into the
// next year.
int64_t parse_time(const std::string &iso) {
  struct tm tm {};
  int y, mo, d, h, mi, s;
  char z = 0;
  if (iso.size() != 20 ||
      std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 ||
      z != 'Z')
    return -1;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would apply the time zone of the machine.
  return static_cast<int64_t>(timegm(&tm));
}

// "CUST-NO" becomes "cust_no". Different names can fold to the same one, as "A-B" and "A_B" do, so
// a caller that needs distinct names must check for it, as columns_for does.
std::string fold_name(const std::string &name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z')
        out += static_cast<char>(c - 'A' + 'a');
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
        out += static_cast<char>(c);
      else
        out += '_';
      ++i;
      continue;
    }
    // One character of UTF-8: its lead byte and the continuation bytes.
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    // A whole character gives a single underscore however many bytes it has, so the result is
    // plain ASCII and its length in bytes is its length in characters.
    out += '_';
  }
  return out;
}

std::string column_name(const std::string &item) {
  static const char *const kSystem[] = {"tableoid", "xmin", "cmin", "xmax", "cmax", "ctid"};
  std::string name = fold_name(item);
  for (const char *sys : kSystem)
    if (name == sys) name += '_';
  return name;
}

std::string schema_name(const std::string &prefix, const std::string &db) {
  std::string name = prefix + fold_name(db);
  if (name.compare(0, 3, "pg_") == 0) name.insert(0, 1, '_');
  return name;
}

bool columns_for(const std::vector<Item> &items, std::vector<Column> *out, std::string *why) {
  out->clear();
  std::set<std::string> names{"recnum"};
  for (const Item &it : items) {
    Column c;
    c.item = it.name;
    c.name = column_name(it.name);
    c.count = it.count;
    if (c.name.empty()) {
      *why = "an item without a name";
      return false;
    }
    if (c.name.size() > 63) {
      *why = "item " + it.name + ": the column name " + c.name + " is longer than 63 bytes";
      return false;
    }
    if (!names.insert(c.name).second) {
      *why = "item " + it.name + ": the column name " + c.name +
             (c.name == "recnum" ? " is the record number's column"
                                 : " is that of another item as well");
      return false;
    }
    if (it.count < 0) {
      *why = "item " + it.name + ": a count of " + std::to_string(it.count);
      return false;
    }
    const std::string &t = it.type;
    const int64_t n = it.size;
    auto int_col = [&](const char *type, int64_t lo, int64_t hi) {
      c.kind = Kind::kInt;
      c.type = type;
      c.lo = lo;
      c.hi = hi;
    };
    auto numeric_col = [&](int64_t digits) {
      c.kind = Kind::kNumeric;
      c.precision = static_cast<int>(digits);
      c.type = "numeric(" + std::to_string(digits) + ",0)";
    };
    bool mapped = true;
    if (t == "I" || t == "J") {
      if (n == 1)
        int_col("smallint", -128, 127);
      else if (n == 2)
        int_col("smallint", INT16_MIN, INT16_MAX);
      else if (n == 4)
        int_col("integer", INT32_MIN, INT32_MAX);
      else if (n == 8)
        int_col("bigint", INT64_MIN, INT64_MAX);
      else
        mapped = false;
    } else if (t == "K") {
      if (n == 1)
        int_col("smallint", 0, 255);
      else if (n == 2)
        int_col("integer", 0, 65535);
      else if (n == 4)
        int_col("bigint", 0, 4294967295LL);
      else if (n == 8) {
        numeric_col(20);
        c.unsigned64 = true;
      } else {
        mapped = false;
      }
    } else if (t == "E" || t == "R") {
      if (n == 4) {
        c.kind = Kind::kReal;
        c.type = "real";
      } else if (n == 8) {
        c.kind = Kind::kDouble;
        c.type = "double precision";
      } else {
        mapped = false;
      }
    } else if (t == "P" && n >= 1 && 2 * n - 1 <= 1000) {
      numeric_col(2 * n - 1);
    } else if (t == "Z" && n >= 1 && n <= 1000) {
      numeric_col(n);
    } else if (t == "P" || t == "Z") {
      mapped = false;
    } else {
      c.kind = Kind::kText;
      c.type = "text";
    }
    if (!mapped) {
      *why = "item " + it.name + ": type " + t + " of size " + std::to_string(n) +
             " has no column type";
      return false;
    }
    if (c.count != 1) c.type += "[]";
    out->push_back(std::move(c));
  }
  return true;
}

bool append_copy_row(const std::vector<Column> &cols, int64_t recnum,
                     const std::vector<std::pair<std::string, Value>> &image, std::string *out,
                     std::string *why) {
  // *out may already hold the rows of earlier records. Each failure cuts it back to this mark, so
  // a half-written row never stays in it.
  const size_t mark = out->size();
  append_digits(recnum, out);
  size_t matched = 0;
  for (size_t i = 0; i < cols.size(); ++i) {
    const Column &c = cols[i];
    const Value *v = nullptr;
    // The capture writes the image in item order: the same index first.
    if (i < image.size() && image[i].first == c.item) {
      v = &image[i].second;
    } else {
      for (const auto &kv : image)
        if (kv.first == c.item) {
          v = &kv.second;
          break;
        }
    }
    // A missing item is refused rather than written as NULL, which would pass for a real null in
    // the source.
    if (v == nullptr) {
      *why = "item " + c.item + " is missing from the after image";
      out->resize(mark);
      return false;
    }
    ++matched;
    *out += '\t';
    if (!append_value(c, *v, out, why)) {
      out->resize(mark);
      return false;
    }
  }
  // Every column has found its item by now, and columns_for keeps the items distinct, so equal
  // counts mean nothing is left over. With 3 columns and 4 entries one is unknown or given twice;
  // the sets are built only then, to name it.
  if (matched != image.size()) {
    std::set<std::string> known;
    for (const Column &c : cols) known.insert(c.item);
    std::set<std::string> seen;
    for (const auto &kv : image) {
      if (!known.count(kv.first)) {
        *why = "the after image has an item " + kv.first + " that is not in the item list";
        out->resize(mark);
        return false;
      }
      if (!seen.insert(kv.first).second) {
        *why = "the after image has item " + kv.first + " twice";
        out->resize(mark);
        return false;
      }
    }
  }
  *out += '\n';
  return true;
}

}  // namespace mfa
