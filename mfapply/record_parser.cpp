// record_parser.cpp - parsing JSON capture records (record_parser.h).
//
// The records are read as a stream of events (nlohmann-json's SAX
// interface): the members mfapply needs are taken as they pass, and no
// document is built.  Where simdjson is at hand, a plain record (no control
// characters, no \u escapes, numbers in 64 bits) has its events given by
// simdjson's On-Demand parser, several times faster; any record it is unsure
// of is read by nlohmann-json instead, which thus decides every reason given
// for a bad record.
#include "mfapply/record_parser.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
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
  Scalar::Kind kind = Scalar::kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const std::string *text = nullptr;
};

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

NumberKind number_kind(std::string_view t) {
  size_t i = 0;
  const bool minus = i < t.size() && t[i] == '-';
  if (minus) ++i;
  auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (!digit(i)) return NumberKind::kNone;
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
  bool read(const char *data, size_t len, RecordReader *reader) {
    for (size_t i = 0; i < len; ++i) {
      const unsigned char c = static_cast<unsigned char>(data[i]);
      if (c < 0x20 || (c == '\\' && i + 1 < len && data[i + 1] == 'u')) return false;
    }
    buf_.assign(data, len);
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
        text_.assign(sv);
        return reader_->string(text_);
      }
      case simdjson::ondemand::json_type::number:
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

bool parse_record_with(Parser parser, const char *data, size_t len, Record *out, std::string *why) {
#if QUILLON_HAVE_SIMDJSON
  if (parser == Parser::kFast) {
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
  clear_members(out);
  RecordReader reader(out);
  bool ok = json::sax_parse(data, data + len, &reader, json::input_format_t::json, true);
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
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace mfa
