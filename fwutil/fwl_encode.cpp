/*
 * fwl_encode.cpp - typed images, raw images, schemas and sessions from the
 * JSON that `fwlog append` reads (encodings in fwl_encode.h).
 *
 * Pure functions; every value is range-checked against its item so that a
 * bad line is refused whole instead of being written cut or wrapped.
 */
#include "fwutil/fwl_encode.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace fwl {

using nlohmann::json;

namespace {

bool is_int_type(int t) {
  return t == 'I' || t == 'J' || t == 'K';
}
bool is_float_type(int t) {
  return t == 'E' || t == 'R';
}
// Items left out of a typed image are zero bytes for these types, blanks
// for all others.
bool is_zero_filled(int t) {
  return is_int_type(t) || is_float_type(t) || t == 'P';
}

// Appends the low `size` bytes of u, lowest first, so 300 in two bytes becomes 2C 01. Bytes above
// `size` are dropped silently, which is why the callers check the range first. A negative number
// arrives already cast to uint64_t, and its low bytes are its two's-complement form: -2 in two
// bytes is FE FF.
void put_le(std::string *out, uint64_t u, int size) {
  for (int i = 0; i < size; i++) out->push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// Common start of the encoders' error texts, for example "item QTY (I 2)": the name, the type
// letter and the size in bytes.
std::string item_desc(const Item &it) {
  return "item " + it.name + " (" + std::string(1, static_cast<char>(it.type)) + " " +
         std::to_string(it.size) + ")";
}

// A decimal text: optional sign, then digits.  sign is '+', '-' or 0.
bool parse_decimal(const json &v, char *sign, std::string *digits) {
  // Both forms of input are brought to one text, so a JSON integer goes through the same sign and
  // digit checks as a string. dump() never writes a plus, so a JSON integer yields '-' or no sign;
  // '+' can only come from a string.
  std::string t;
  if (v.is_string())
    t = v.get<std::string>();
  else if (v.is_number_integer())
    t = v.dump();
  else
    return false;
  *sign = 0;
  size_t i = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) *sign = t[i++];
  // Refuses an empty text and a lone sign. Past this point there is at least one digit, so a text
  // of zeros only can be reduced to "0", while "-007" gives the sign '-' and the digits "7".
  if (i == t.size()) return false;
  for (size_t k = i; k < t.size(); k++)
    if (t[k] < '0' || t[k] > '9') return false;
  // Leading zeros do not count against the field's digits.
  size_t nz = t.find_first_not_of('0', i);
  *digits = nz == std::string::npos ? "0" : t.substr(nz);
  return true;
}

// Integers I, J (signed) and K (unsigned) of 1, 2, 4 or 8 bytes, little
// endian, from a JSON integer in the item's range.
bool encode_integer(const Item &it, const json &v, std::string *out, std::string *err) {
  const int n = it.size;
  if (n != 1 && n != 2 && n != 4 && n != 8) {
    *err = item_desc(it) + ": integers of this size cannot be given as numbers";
    return false;
  }
  if (!v.is_number_integer()) {
    *err = item_desc(it) + ": expected an integer";
    return false;
  }
  const int bits = 8 * n;
  if (it.type == 'K') {
    if (!v.is_number_unsigned()) {
      *err = item_desc(it) + ": expected an unsigned integer";
      return false;
    }
    uint64_t u = v.get<uint64_t>();
    // Any bit left above the item's width means the value does not fit: 256 in one byte leaves 1
    // after the shift by 8. Eight-byte items skip the test, since shifting a 64-bit value by 64 is
    // undefined and every uint64_t fits anyway.
    if (bits < 64 && u >> bits) {
      *err = item_desc(it) + ": " + v.dump() + " out of range";
      return false;
    }
    put_le(out, u, n);
    return true;
  }
  // The JSON library keeps signed and unsigned integers as separate kinds. Reading an unsigned
  // value above INT64_MAX as int64_t would wrap to a negative number, so that kind is read as
  // uint64_t and compared before it is converted.
  bool neg = v.is_number_integer() && !v.is_number_unsigned();
  int64_t s;
  if (neg) {
    s = v.get<int64_t>();
  } else {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      *err = item_desc(it) + ": " + v.dump() + " out of range";
      return false;
    }
    s = static_cast<int64_t>(u);
  }
  // For two bytes the limits are -32768 and 32767. With 64 bits the shift in hi would overflow,
  // and every int64_t fits, so the test is left out.
  if (bits < 64) {
    int64_t lo = -(int64_t{1} << (bits - 1)), hi = (int64_t{1} << (bits - 1)) - 1;
    if (s < lo || s > hi) {
      *err = item_desc(it) + ": " + v.dump() + " out of range";
      return false;
    }
  }
  put_le(out, static_cast<uint64_t>(s), n);
  return true;
}

// Floating point E and R: IEEE single (4 bytes) or double (8), little endian.
bool encode_float(const Item &it, const json &v, std::string *out, std::string *err) {
  const int n = it.size;
  if (!v.is_number()) {
    *err = item_desc(it) + ": expected a number";
    return false;
  }
  // The value's bits are copied into an integer of the same width and written by put_le, so the
  // byte order in the image does not depend on the host. JSON integers are accepted here as well
  // as fractions.
  if (n == 4) {
    // A finite value beyond the single range would turn into an infinity
    // (strictly, the conversion is undefined); it is refused instead.
    double d = v.get<double>();
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
      *err = item_desc(it) + ": " + v.dump() + " out of range";
      return false;
    }
    float f = static_cast<float>(d);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put_le(out, u, 4);
  } else if (n == 8) {
    double d = v.get<double>();
    uint64_t u;
    std::memcpy(&u, &d, 8);
    put_le(out, u, 8);
  } else {
    *err = item_desc(it) + ": floating-point items are 4 or 8 bytes";
    return false;
  }
  return true;
}

// Packed (P: 2n-1 digits and a sign half-byte) and zoned (Z: n digits, the
// sign overpunched on the last) decimals from a decimal text or integer.
bool encode_decimal(const Item &it, const json &v, std::string *out, std::string *err) {
  const int n = it.size;
  char sign;
  std::string digits;
  if (!parse_decimal(v, &sign, &digits)) {
    *err = item_desc(it) + ": expected a decimal text such as \"-123\"";
    return false;
  }
  // Digits the field can hold: a packed item of 2 bytes takes 3, a zoned item of 2 bytes takes 2.
  // For a size of 0 the packed formula wraps to a huge number, so the test below must look at n
  // itself and not only at the digit count.
  const size_t room = it.type == 'P' ? 2 * static_cast<size_t>(n) - 1 : static_cast<size_t>(n);
  if (n < 1 || digits.size() > room) {
    *err = item_desc(it) + ": " + v.dump() + " has more than " + std::to_string(room) + " digits";
    return false;
  }
  // Left-padding to exactly `room` digits fixes the output length: packed gets 2n-1 digits plus
  // the sign half-byte, which makes n bytes, and zoned gets n characters.
  std::string d = std::string(room - digits.size(), '0') + digits;
  if (it.type == 'P') {
    // 2n-1 digit half-bytes, then the sign half-byte.
    std::string nib;
    for (char c : d) nib.push_back(static_cast<char>(c - '0'));
    // With "-123" in a 2-byte packed item the half-bytes are 1, 2, 3, D, giving the bytes 12 3D.
    // The same digits without a sign end in 3F.
    nib.push_back(static_cast<char>(sign == '-' ? 0xD : sign == '+' ? 0xC : 0xF));
    for (int i = 0; i < n; i++)
      out->push_back(static_cast<char>((nib[2 * i] << 4) | nib[2 * i + 1]));
  } else {
    // The sign replaces the last digit's character, so no extra byte is needed: "-123" in four
    // zoned bytes is "012L", and "+120" in three is "12{". Zero needs its own character because
    // the letters start at the digit 1.
    int last = d.back() - '0';
    if (sign == '+')
      d.back() = last == 0 ? '{' : static_cast<char>('A' + last - 1);
    else if (sign == '-')
      d.back() = last == 0 ? '}' : static_cast<char>('J' + last - 1);
    out->append(d);
  }
  return true;
}

// Every other type: a text, cut or padded with blanks to the item's size.
bool encode_text(const Item &it, const json &v, std::string *out, std::string *err) {
  if (!v.is_string()) {
    *err = item_desc(it) + ": expected a text";
    return false;
  }
  std::string t = v.get<std::string>();
  // The size counts bytes. "AB" in a 4-byte item becomes "AB" and two blanks, and "ABCDE" becomes
  // "ABCD"; a text that is too long is cut, not refused as an over-long number is.
  t.resize(static_cast<size_t>(it.size), ' ');
  out->append(t);
  return true;
}

}  // namespace

// Picks the encoder by the type letter. Each encoder appends exactly it.size bytes on success and
// nothing on failure, which encode_image relies on to keep the items at their offsets. A letter
// without a rule of its own is handled as text.
bool encode_element(const Item &it, const json &v, std::string *out, std::string *err) {
  if (is_int_type(it.type)) return encode_integer(it, v, out, err);
  if (is_float_type(it.type)) return encode_float(it, v, out, err);
  if (it.type == 'P' || it.type == 'Z') return encode_decimal(it, v, out, err);
  return encode_text(it, v, out, err);
}

bool encode_image(const SchemaBody &s, const json &obj, std::string *out, std::string *err) {
  if (!obj.is_object()) {
    *err = "a typed image is an object of item names";
    return false;
  }
  // The first pass collects the names and the full length without building anything. The sum is 64
  // bits wide because one item's size times its count can already exceed 32 bits.
  std::set<std::string> known;
  uint64_t total = 0;
  for (const Item &it : s.items) {
    known.insert(it.name);
    total += static_cast<uint64_t>(it.size) * static_cast<uint64_t>(it.count);
  }
  // A schema may declare items far larger than any record can hold; refuse
  // before building such an image.
  if (total > kMaxImage) {
    *err = "image too long (" + std::to_string(total) + " bytes for " + s.db + "." + s.set + ")";
    return false;
  }
  // Keys are checked against the schema before encoding, because the loop further down looks up
  // schema items only and would pass over a misspelled key without an error.
  for (auto kv = obj.begin(); kv != obj.end(); ++kv) {
    if (!known.count(kv.key())) {
      *err = "unknown item " + kv.key() + " in " + s.db + "." + s.set;
      return false;
    }
  }
  // Built in schema order, whatever order the object's keys have, and moved to *out only when
  // every item has been encoded, so a failure halfway leaves *out as it was.
  std::string img;
  for (const Item &it : s.items) {
    auto v = obj.find(it.name);
    const size_t elems = static_cast<size_t>(it.count);
    const char fill = is_zero_filled(it.type) ? '\0' : ' ';
    // Only a missing key gets the fill. An explicit null is found, goes on to the encoders and is
    // refused there.
    if (v == obj.end()) {
      img.append(static_cast<size_t>(it.size) * elems, fill);
      continue;
    }
    if (elems > 1) {
      if (!v->is_array() || v->size() > elems) {
        *err =
            item_desc(it) + ": expected an array of at most " + std::to_string(elems) + " values";
        return false;
      }
      for (const json &e : *v)
        if (!encode_element(it, e, &img, err)) return false;
      img.append(static_cast<size_t>(it.size) * (elems - v->size()), fill);
    } else if (!encode_element(it, *v, &img, err)) {
      return false;
    }
  }
  *out = std::move(img);
  return true;
}

bool decode_hex(const std::string &hex, std::string *out, std::string *err) {
  // Two digits make one byte, so an even length also keeps hex[i + 1] inside the text in the loop
  // below. An empty text passes and gives an empty image.
  if (hex.size() % 2) {
    *err = "hex image has an odd number of digits";
    return false;
  }
  std::string b;
  b.reserve(hex.size() / 2);
  // Returns the digit's value, or -1 for any other character, so "2a" yields 2 and 10 and is
  // joined to 2A.
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      *err = "hex image has a character that is not a hex digit";
      return false;
    }
    b.push_back(static_cast<char>(hi << 4 | lo));
  }
  *out = std::move(b);
  return true;
}

namespace {

// Reads a required name into *v. An embedded NUL is refused, as is a length above 0xFFFF, since
// encode_schema stores name lengths in 16 bits. *v may already be overwritten when this fails, so
// callers pass fields of a local object.
bool name_string(const json &j, const char *key, std::string *v, std::string *err) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) {
    *err = std::string("\"") + key + "\" must be a non-empty text";
    return false;
  }
  *v = it->get<std::string>();
  if (v->find('\0') != std::string::npos || v->size() > 0xFFFF) {
    *err = std::string("\"") + key + "\" is not a valid name";
    return false;
  }
  return true;
}

// Reads an integer from lo to 0xFFFFFF. A default below lo marks the key as required: "size" is
// read with lo 1 and default 0 and must be present, while "count" has default 1 and may be left
// out. The upper bound makes the value fit an int and keeps size times count far inside 64 bits.
bool int_field(const json &j, const char *key, int lo, int dflt, int *v, std::string *err) {
  auto it = j.find(key);
  if (it == j.end()) {
    if (dflt < lo) {
      *err = std::string("item needs \"") + key + "\"";
      return false;
    }
    *v = dflt;
    return true;
  }
  if (!it->is_number_integer() || it->get<int64_t>() < lo || it->get<int64_t>() > 0xFFFFFF) {
    *err = std::string("item \"") + key + "\" must be an integer of at least " + std::to_string(lo);
    return false;
  }
  *v = it->get<int>();
  return true;
}

}  // namespace

bool parse_schema_json(const json &j, SchemaBody *s, std::string *err) {
  if (!j.is_object()) {
    *err = "\"schema\" must be an object";
    return false;
  }
  // Unknown keys are errors here and in each item, so a misspelled optional key such as "count" is
  // reported and does not quietly fall back to its default.
  for (auto kv = j.begin(); kv != j.end(); ++kv) {
    if (kv.key() != "db" && kv.key() != "set" && kv.key() != "items") {
      *err = "unknown schema key \"" + kv.key() + "\"";
      return false;
    }
  }
  SchemaBody v;
  if (!name_string(j, "db", &v.db, err) || !name_string(j, "set", &v.set, err)) return false;
  auto items = j.find("items");
  if (items == j.end() || !items->is_array()) {
    *err = "schema needs an \"items\" array";
    return false;
  }
  // Item names must be unique because encode_image finds values by name; two items with the same
  // name would both receive the same value.
  std::set<std::string> seen;
  for (const json &ij : *items) {
    if (!ij.is_object()) {
      *err = "each schema item must be an object";
      return false;
    }
    for (auto kv = ij.begin(); kv != ij.end(); ++kv) {
      const std::string &k = kv.key();
      if (k != "name" && k != "type" && k != "size" && k != "count") {
        *err = "unknown item key \"" + k + "\"";
        return false;
      }
    }
    Item it;
    if (!name_string(ij, "name", &it.name, err)) return false;
    if (!seen.insert(it.name).second) {
      *err = "item " + it.name + " declared twice";
      return false;
    }
    auto t = ij.find("type");
    if (t == ij.end() || !t->is_string() || t->get<std::string>().size() != 1) {
      *err = "item " + it.name + ": \"type\" must be one letter";
      return false;
    }
    // Going through unsigned char keeps the type non-negative even where char is signed.
    it.type = static_cast<unsigned char>(t->get<std::string>()[0]);
    if (!int_field(ij, "size", 1, 0, &it.size, err) ||
        !int_field(ij, "count", 1, 1, &it.count, err)) {
      *err = "item " + it.name + ": " + *err;
      return false;
    }
    v.items.push_back(std::move(it));
  }
  *s = std::move(v);
  return true;
}

bool parse_session_json(const json &j, SessionBody *s, std::string *err) {
  if (!j.is_object()) {
    *err = "\"session\" must be an object";
    return false;
  }
  SessionBody v;
  for (auto kv = j.begin(); kv != j.end(); ++kv) {
    const std::string &k = kv.key();
    if (k == "data") {
      if (!kv->is_array()) {
        *err = "session \"data\" must be an array of texts";
        return false;
      }
      for (const json &d : *kv) {
        if (!d.is_string()) {
          *err = "session \"data\" must be an array of texts";
          return false;
        }
        v.data.push_back(d.get<std::string>());
      }
      continue;
    }
    // The position of the key in kSessionKeys is also its slot in v.entry. encode_session uses
    // that same position as the bit number in its mask, so the order of the table is part of the
    // stored layout.
    int idx = -1;
    for (int i = 0; i < 5; i++)
      if (k == kSessionKeys[i]) idx = i;
    if (idx < 0) {
      *err = "unknown session key \"" + k + "\"";
      return false;
    }
    if (!kv->is_string()) {
      *err = "session \"" + k + "\" must be a text";
      return false;
    }
    // An entry given as an empty text still counts as present and is stored with length 0; only a
    // key that is left out keeps its slot unset.
    v.entry[idx] = kv->get<std::string>();
  }
  *s = std::move(v);
  return true;
}

}  // namespace fwl
