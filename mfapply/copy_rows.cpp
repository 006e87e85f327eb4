// copy_rows.cpp - after images as rows of COPY's text format
// (copy_rows.h).
#include "mfapply/copy_rows.h"

#include <charconv>
#include <cmath>
#include <set>
#include <string_view>

namespace mfa {

namespace {

// COPY's text format: backslash, tab, newline and carriage return escaped.
void copy_escape(std::string_view s, std::string *out) {
  // `from` is the start of the stretch not yet written. Plain characters are copied in whole
  // stretches, and only the four special ones interrupt them.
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
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars cannot run out of room and its error code needs no look.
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
  // "-007" counts 1 digit and "000" also 1, so zero has a digit too; an empty text and a lone "-"
  // are refused.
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
  // One digit has to stand before the point, hence scale + 1 digits at least. The zeros go in
  // after the sign.
  if (digits < want) out->insert(from, want - digits, '0');
  out->insert(out->size() - static_cast<size_t>(scale), 1, '.');
}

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
    // Unquoted NULL is the null element of an array literal. A text "NULL" stays a text because
    // text elements are always quoted below.
    out->append(in_array ? "NULL" : "\\N");
    return true;
  }
  switch (c.kind) {
    case Kind::kInt:
      if (s.kind != Scalar::kInt) return wrong();
      // Checked against the item's range, not the column type's: an unsigned one-byte item refuses
      // 256, though its smallint could hold it.
      if (s.i < c.lo || s.i > c.hi) {
        *why = "item " + c.item + ": " + digits_of(s.i) + " is outside the range of " + c.type;
        return false;
      }
      append_digits(s.i, out);
      return true;
    case Kind::kNumeric: {
      // The number is written to *out first and checked there through the view t, so *out must not
      // change while t is in use. After a refusal the text is still there; append_copy_row cuts it
      // off.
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
      // Leading zeros are not counted, so "0012" fits two digits. A number too long is refused
      // here with the item's name, before the server would reject the COPY.
      if (n > static_cast<size_t>(c.precision)) {
        *why =
            "item " + c.item + ": " + std::string(t) + " has more digits than " + c.type + " keeps";
        return false;
      }
      if (c.unsigned64) {
        // 0 to 2^64-1, compared as digits (n of them at the text's end).
        static const std::string_view kMax = "18446744073709551615";
        // Leading zeros are dropped so that two texts of 20 digits compare as numbers:
        // 18446744073709551616 is refused. Shorter ones are smaller anyway, and longer ones failed
        // the precision test. Any minus sign is refused, even "-0".
        const std::string_view d = t.substr(t.size() - n);
        if (t.front() == '-' || (n == kMax.size() && d > kMax)) {
          *why = "item " + c.item + ": " + std::string(t) +
                 " is outside the range of an unsigned item of 8 bytes";
          return false;
        }
      }
      // Comes last: the insert may move the buffer and leave t dangling, and the digit checks are
      // meant for the whole number without a point.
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
      // A real column is tested after narrowing to float, where 1e39 becomes infinite; a double
      // column accepts it. What gets written is the original text, so no digit is lost to the
      // conversion.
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
      // Within the quotes only the quote and the backslash need escaping; commas and braces may
      // stand. append_value then escapes the whole literal for COPY, so one backslash in the text
      // ends up as four.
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
    // Stands in for a value that has no element, which is written as NULL.
    static const Scalar kNullScalar;
    return append_element(c, v.elems.empty() ? kNullScalar : v.elems.front(), false, out, why);
  }
  if (!v.array) {
    // A plain null makes the whole column NULL, which differs from an array of null elements.
    if (!v.elems.empty() && v.elems.front().kind == Scalar::kNull) {
      *out += "\\N";
      return true;
    }
    *why =
        "item " + c.item + ": has " + std::to_string(c.count) + " elements, the value is no array";
    return false;
  }
  // PostgreSQL doesn't enforce array lengths, so the count is checked here. A count of 0 takes
  // only the empty array, written as {}.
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
  // The elements were added without COPY escapes, so the finished literal is escaped exactly once.
  // Built in `lit`, a refused array leaves *out untouched.
  copy_escape(lit, out);
  return true;
}

}  // namespace

bool append_copy_row(const std::vector<Column> &cols, int64_t recnum,
                     const std::vector<std::pair<std::string, Value>> &image, std::string *out,
                     std::string *why) {
  // Every failure below cuts *out back to this length, so it holds whole rows only and the caller
  // can go on appending after a refused record.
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
      // Searched from the front when the order differs; of an item given twice the first is taken,
      // and the count after the loop exposes the second.
      for (const auto &kv : image)
        if (kv.first == c.item) {
          v = &kv.second;
          break;
        }
    }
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
  // Each column found its item and the item names in cols differ, so equal counts mean the image
  // has nothing extra and nothing twice. The sets are built only on a mismatch, to name the item
  // at fault, and the usual row doesn't pay for them.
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
