// json_text.h - the pieces of JSON text a --json record is made of, written
// straight into memory the caller has made room for (capture/ only: the JSON
// body format and its tests).
//
// Each writer takes the position to write at and returns the end of what it
// wrote; it checks no bounds.  The room each one needs is given beside it:
// the caller makes room once for a whole record and then writes without a
// check per member.  Numbers are written as std::to_chars writes them, byte
// for byte, by shorter paths for the common values:
//   - integers digit pair by digit pair into a length known beforehand, each
//     pair by a multiplication rather than a division;
//   - a binary floating-point value that some decimal of few fractional
//     digits reads back as (a price, a quantity) from that decimal's digits,
//     when its plain form is not longer than its exponent form; any other
//     value through std::to_chars.
//
// Stateless; any thread.
#ifndef QUILLON_CAPTURE_JSON_TEXT_H_
#define QUILLON_CAPTURE_JSON_TEXT_H_

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capture/digit_pairs.h"

namespace json_text {

// Room put_str needs for n bytes: the quotes and at most six bytes for one.
constexpr size_t str_room(size_t n) {
  return 2 + 6 * n;
}
// Room put_u64 and put_i64 need.
constexpr size_t kIntRoom = 20;
// Room put_real needs (std::to_chars is given this much).
constexpr size_t kRealRoom = 32;

namespace detail {

// Bytes a JSON string holds as they are: printable ASCII but '"' and '\\'.
struct plain_table {
  bool v[256] = {};
  constexpr plain_table() {
    for (int c = 0x20; c < 0x80; c++) v[c] = c != '"' && c != '\\';
  }
  bool operator[](unsigned char c) const { return v[c]; }
};
inline constexpr plain_table kPlain;

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether some byte of w is zero (exact for the whole word).
constexpr uint64_t zero_byte(uint64_t w) {
  return (w - kOnes) & ~w & kHighs;
}

// Eight bytes at a time: true when every byte of w is plain (kPlain); false
// when one may not be.  A byte below 0x20 borrows from the bytes above it, so
// those may be reported too, but only beside one that is not plain.
constexpr bool plain8(uint64_t w) {
  const uint64_t high = w & kHighs;                           // 0x80 and above
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;  // below 0x20
  return (high | control | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) == 0;
}

inline uint64_t load8(const char *s) {
  uint64_t w;
  std::memcpy(&w, s, 8);
  return w;
}
inline uint32_t load4(const char *s) {
  uint32_t w;
  std::memcpy(&w, s, 4);
  return w;
}

// One byte that is not plain, at p: UTF-8 for ISO-8859-1 above 0x7F, else
// its escape.  Returns the end of what was written.
inline char *escape(char *p, unsigned char c) {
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

// The string from byte i on, where s[0..i) are plain and already at p[0..i);
// p is just behind the opening quote.  Out of line: texts that need an escape
// are the rare ones.
__attribute__((noinline)) inline char *str_from(char *p, const char *s, size_t n, size_t i) {
  p += i;
  while (i < n) {
    // Eight plain bytes at a time, copied as they are checked; then one by
    // one up to the next byte that needs more than itself.
    for (; i + 8 <= n; i += 8, p += 8) {
      const uint64_t w = load8(s + i);
      if (!plain8(w)) break;
      std::memcpy(p, &w, 8);
    }
    while (i < n && kPlain[static_cast<unsigned char>(s[i])]) *p++ = s[i++];
    if (i == n) break;
    p = escape(p, static_cast<unsigned char>(s[i]));
    i++;
  }
  *p++ = '"';
  return p;
}

using capdigits::kDigitPairs;

struct powers_of_ten {
  uint64_t v[20] = {};
  constexpr powers_of_ten() {
    uint64_t p = 1;
    for (int i = 0; i < 20; i++, p *= 10) v[i] = p;
  }
};
inline constexpr powers_of_ten kPow10;

// Decimal digits of v (above 0).
inline int digits(uint64_t v) {
  // 1233/4096 is just above log10(2): t is the count or one more.
  const int t = ((64 - __builtin_clzll(v | 1)) * 1233) >> 12;
  return t + 1 - (v < kPow10.v[t]);
}

// The D digits of n (1 <= D <= 8, n < 10^D) at p, zeros in front.  n is
// scaled once to a fixed-point fraction of 2^57 whose top bits are its
// leading digit or pair; each next pair is the top of the rest times 100.
// The scale is rounded up; its error stays below one unit of the last pair
// for every n below 10^8.
template <int D>
[[gnu::always_inline]] inline void fixed_digits(char *p, uint32_t n) {
  static_assert(D >= 1 && D <= 8);
  constexpr int kShift = 57;
  constexpr uint64_t kMask = (uint64_t{1} << kShift) - 1;
  constexpr int kPairs = (D - 1) / 2;  // behind the leading digit or pair
  constexpr uint64_t kDivisor = kPow10.v[2 * kPairs];
  constexpr uint64_t kScale = ((uint64_t{1} << kShift) + kDivisor - 1) / kDivisor;
  uint64_t y = n * kScale;
  if constexpr (D % 2 != 0) {
    *p++ = static_cast<char>('0' + (y >> kShift));
  } else {
    std::memcpy(p, kDigitPairs.v + 2 * (y >> kShift), 2);
    p += 2;
  }
#pragma GCC unroll 4
  for (int i = 0; i < kPairs; i++, p += 2) {
    y = (y & kMask) * 100;
    std::memcpy(p, kDigitPairs.v + 2 * (y >> kShift), 2);
  }
}

// The same for a count known only at run time.
inline void digits_at(char *p, uint32_t n, int d) {
  switch (d) {
    case 1:
      return fixed_digits<1>(p, n);
    case 2:
      return fixed_digits<2>(p, n);
    case 3:
      return fixed_digits<3>(p, n);
    case 4:
      return fixed_digits<4>(p, n);
    case 5:
      return fixed_digits<5>(p, n);
    case 6:
      return fixed_digits<6>(p, n);
    case 7:
      return fixed_digits<7>(p, n);
    default:
      return fixed_digits<8>(p, n);
  }
}

// The d digits of v (v < 10^d) at p, zeros in front: eight digits at a
// time from the right beyond the first eight.
inline void digits_at(char *p, uint64_t v, int d) {
  constexpr uint64_t k8 = 100000000;
  if (d <= 8) return digits_at(p, static_cast<uint32_t>(v), d);
  const uint64_t high = v / k8;
  fixed_digits<8>(p + d - 8, static_cast<uint32_t>(v - high * k8));
  if (d <= 16) return digits_at(p, static_cast<uint32_t>(high), d - 8);
  const uint64_t top = high / k8;
  fixed_digits<8>(p + d - 16, static_cast<uint32_t>(high - top * k8));
  digits_at(p, static_cast<uint32_t>(top), d - 16);
}

// A binary floating-point type and the decimals tried for it: 10^k exact for
// every k up to kMaxFraction, and kLimit so small against the type's
// precision that below it (m below kLimit) two decimals of k fractional
// digits are never read back as the same value.
template <class F>
struct real_kind;
template <>
struct real_kind<double> {
  static constexpr int kMaxFraction = 7;
  static constexpr double kLimit = 0x1p50;  // 2^50 of 53 bits
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
};
template <>
struct real_kind<float> {
  static constexpr int kMaxFraction = 6;
  static constexpr float kLimit = 0x1p21f;  // 2^21 of 24 bits
  static constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f};
};

// The shortest decimal text of a (above 0) in plain form when it is one of few
// fractional digits and that form is not longer than the exponent form (as
// std::to_chars chooses); null when the value is not such a one.
template <class F>
char *short_real(char *p, F a) {
#if FLT_EVAL_METHOD == 0
  using K = real_kind<F>;
  for (int k = 0; k <= K::kMaxFraction; k++) {
    const F t = a * K::kPow10[k];
    if (!(t < K::kLimit)) return nullptr;
    const uint64_t m = static_cast<uint64_t>(t + F(0.5));
    // m/10^k reads back as a: exact m and 10^k, one correctly rounded
    // division, as a reader of the text rounds it.
    if (static_cast<F>(m) / K::kPow10[k] != a) continue;
    // No other decimal of k fractional digits (and so of fewer significant
    // digits) reads back as a (m is below the limit): m's digits are the
    // shortest text.  Plain form unless the exponent form is shorter: d
    // digits, a point after one when there are more, "e+XX".
    const int d = digits(m);
    int plain, significant = d;
    if (k == 0) {
      plain = d;
      for (uint64_t z = m; z % 10 == 0; z /= 10) significant--;
    } else {
      if (m % 10 == 0) return nullptr;  // a shorter k was read back already
      plain = d > k ? d + 1 : k + 2;
    }
    if (plain > significant + (significant > 1) + 4) return nullptr;
    if (k == 0) {
      digits_at(p, m, d);
      return p + d;
    }
    const uint64_t whole = m / kPow10.v[k], fraction = m % kPow10.v[k];
    const int wd = whole < 10 ? 1 : digits(whole);
    digits_at(p, whole, wd);
    p += wd;
    *p++ = '.';
    digits_at(p, static_cast<uint32_t>(fraction), k);  // below 10^7
    return p + k;
  }
#else
  (void)p;
  (void)a;
#endif
  return nullptr;
}

}  // namespace detail

// A quoted string of the bytes s[0..n) read as ISO-8859-1, in UTF-8 with the
// escapes JSON needs.  Room: str_room(n).
[[gnu::always_inline]] inline char *put_str(char *p, const char *s, size_t n) {
  using namespace detail;
  *p++ = '"';
  if (n >= 8) {
    // Whole words, copied as they are checked; the last bytes as the word
    // that ends the text (over bytes already written the same).
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const uint64_t w = load8(s + i);
      if (!plain8(w)) return str_from(p, s, n, i);
      std::memcpy(p + i, &w, 8);
    }
    if (i < n) {
      const uint64_t w = load8(s + n - 8);
      if (!plain8(w)) return str_from(p, s, n, i);
      std::memcpy(p + n - 8, &w, 8);
    }
  } else if (n >= 4) {
    // The first four bytes and the last four, checked as one word.
    const uint32_t a = load4(s), b = load4(s + n - 4);
    if (!plain8(a | static_cast<uint64_t>(b) << 32)) return str_from(p, s, n, 0);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; i++) {
      if (!kPlain[static_cast<unsigned char>(s[i])]) return str_from(p, s, n, i);
      p[i] = s[i];
    }
  }
  p += n;
  *p++ = '"';
  return p;
}

// The decimal digits of v.  Room: kIntRoom.
inline char *put_u64(char *p, uint64_t v) {
  using detail::fixed_digits;
  // Below 10^8 the count of digits by comparisons, each count's digits in
  // straight code.
  if (v < 100) {
    if (v < 10) {
      *p = static_cast<char>('0' + v);
      return p + 1;
    }
    std::memcpy(p, detail::kDigitPairs.v + 2 * v, 2);
    return p + 2;
  }
  const uint32_t n = static_cast<uint32_t>(v);
  if (v < 10000) {
    if (v < 1000) return fixed_digits<3>(p, n), p + 3;
    return fixed_digits<4>(p, n), p + 4;
  }
  if (v < 1000000) {
    if (v < 100000) return fixed_digits<5>(p, n), p + 5;
    return fixed_digits<6>(p, n), p + 6;
  }
  if (v < 100000000) {
    if (v < 10000000) return fixed_digits<7>(p, n), p + 7;
    return fixed_digits<8>(p, n), p + 8;
  }
  const int d = detail::digits(v);
  detail::digits_at(p, v, d);
  return p + d;
}

// v in decimal, "-" in front of a negative value.  Room: kIntRoom.
inline char *put_i64(char *p, int64_t v) {
  if (v >= 0) return put_u64(p, static_cast<uint64_t>(v));
  *p = '-';
  return put_u64(p + 1, 0 - static_cast<uint64_t>(v));
}

// The shortest text that reads back as the same value, as std::to_chars
// writes it; null for NaN and the infinities, which JSON has no number for.
// A negative zero is "-0.0": readers that take "-0" for the integer 0 would
// lose its sign.  Room: kRealRoom.
template <class F>
char *put_real(char *p, F v) {
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (v == 0) {
    if (!std::signbit(v)) {
      *p = '0';
      return p + 1;
    }
    std::memcpy(p, "-0.0", 4);
    return p + 4;
  }
  char *q = p;
  if (v < 0) *q++ = '-';
  if (char *end = detail::short_real(q, std::fabs(v))) return end;
  return std::to_chars(p, p + kRealRoom, v).ptr;
}

}  // namespace json_text

#endif  // QUILLON_CAPTURE_JSON_TEXT_H_
