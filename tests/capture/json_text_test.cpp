// json_text_test.cpp - the pieces of JSON text a --json record is made of
// (capture/json_text.h): every number as std::to_chars writes it, byte for
// byte (integers of every length at their ends, binary floating-point values
// that come from short decimals and ones that do not, for both sizes), and
// strings with a byte that needs an escape at every place in texts of every
// length the word-wise copy treats apart.
#include "capture/json_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

template <class T>
std::string library_text(T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// What a writer wrote, with a guard behind the room it was given: a writer
// must not go beyond it.
template <class Write>
std::string written(size_t room, Write write) {
  std::vector<char> buf(room + 16, '\x7f');
  char *end = write(buf.data());
  EXPECT_LE(static_cast<size_t>(end - buf.data()), room);
  for (size_t i = room; i < buf.size(); i++)
    EXPECT_EQ(buf[i], '\x7f') << "beyond the room at " << i;
  return std::string(buf.data(), end);
}

std::string u64_text(uint64_t v) {
  return written(json_text::kIntRoom, [v](char *p) { return json_text::put_u64(p, v); });
}
std::string i64_text(int64_t v) {
  return written(json_text::kIntRoom, [v](char *p) { return json_text::put_i64(p, v); });
}
template <class F>
std::string real_text(F v) {
  return written(json_text::kRealRoom, [v](char *p) { return json_text::put_real(p, v); });
}

TEST(JsonText, IntegersOfEveryLengthAtTheirEnds) {
  std::vector<uint64_t> unsigned_values = {0, UINT16_MAX, UINT32_MAX, UINT64_MAX,
                                           uint64_t{UINT32_MAX} + 1};
  uint64_t p = 1;
  for (int d = 1; d <= 20; d++, p *= 10) {
    // The smallest and the largest of d digits, and one with every digit.
    unsigned_values.push_back(p);
    unsigned_values.push_back(p - 1);
    unsigned_values.push_back(p + p / 10 * 2 + 3);
    if (d < 20) unsigned_values.push_back(p * 10 - 1);
  }
  for (uint64_t v : unsigned_values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(u64_text(v), library_text(v));
    const int64_t s = static_cast<int64_t>(v & INT64_MAX);
    EXPECT_EQ(i64_text(s), library_text(s));
    EXPECT_EQ(i64_text(-s), library_text(-s));
  }
  for (int64_t v : {int64_t{INT16_MIN}, int64_t{INT16_MAX}, int64_t{INT32_MIN}, int64_t{INT32_MAX},
                    INT64_MIN, INT64_MAX, int64_t{-1}}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(i64_text(v), library_text(v));
  }
}

// clang-format off
const double kDoubles[] = {
    0.0, -0.0, 1.0, -1.0, 0.1, 0.25, -0.75, 0.5, 2.5, 9999.75, 12.375, 0.3, 1.0 / 3,
    2.0 / 3 * 1e7, 123.4567891, 1234.5678912, 0.001, 0.0001, 0.00012, 1e-7, 1.5e-7,
    10.0, 100.0, 1000.0, 10000.0, 100000.0, 120000.0, 1200000.0, 1230000.0, 100000.5,
    1e15, 1e16, 123456789012345.0, 0x1p50, 0x1p50 - 1, 0x1p50 + 1, 0x1p53, 0x1p53 + 2,
    1125899906842623.5, 0.1 + 0.2, 1e22, 1e23, 5e-324, DBL_MIN, DBL_MAX, DBL_EPSILON,
    1234567.0, 12345678.9, 4.35, 2.675, 1.005, 9.999999, 99999.99999,
};
const float kFloats[] = {
    0.0f, -0.0f, 1.0f, 0.1f, 0.2f, 0.3f, 1.5f, -2.25f, 12.375f, 123.456f, 3.14159f,
    12345.67f, 1234567.0f, 100000.0f, 16777216.0f, 16777217.0f, 0x1p21f, 0x1p21f - 1,
    2097151.5f, 0.001f, 0.0001f, 1e-6f, 7.0e-7f, 1e10f, FLT_MIN, FLT_MAX, FLT_EPSILON,
    1.0f / 3, 4.35f, 9.999999f, 65504.0f,
};
// clang-format on

// The library's text, but "-0.0" for a negative zero.
template <class F>
void expect_library_text(F v) {
  SCOPED_TRACE(library_text(v));
  EXPECT_EQ(real_text(v), v == 0 && std::signbit(v) ? "-0.0" : library_text(v));
}

TEST(JsonText, RealsAsTheLibraryWritesThem) {
  for (double v : kDoubles) {
    expect_library_text(v);
    expect_library_text(-v);
  }
  for (float v : kFloats) {
    expect_library_text(v);
    expect_library_text(-v);
  }
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(real_text(v), "null");
  EXPECT_EQ(real_text(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(real_text(-std::numeric_limits<float>::infinity()), "null");
}

// Decimals of up to nine fractional digits and of every magnitude the short
// path takes or passes on, and values of any bits: the same text as the
// library for each.
template <class F, class Bits>
void compare_many(uint64_t max_units) {
  std::mt19937_64 rng(20240305);
  int shown = 0;
  auto check = [&](F v) {
    if (!std::isfinite(v) || (v == 0 && std::signbit(v))) return;
    const std::string want = library_text(v), got = real_text(v);
    if (got != want && shown++ < 10) ADD_FAILURE() << "wrote " << got << " for " << want;
  };
  for (int i = 0; i < 200000; i++) {
    const int k = static_cast<int>(rng() % 10);
    const uint64_t units = rng() % (rng() % 2 ? max_units : 100000);
    check(static_cast<F>(static_cast<double>(units) / std::pow(10.0, k)));
    Bits bits = static_cast<Bits>(rng());
    F any;
    std::memcpy(&any, &bits, sizeof any);
    check(any);
  }
}

TEST(JsonText, RealsOfManyValuesAsTheLibraryWritesThem) {
  compare_many<double, uint64_t>(uint64_t{1} << 53);
  compare_many<float, uint32_t>(uint64_t{1} << 24);
}

// The text a JSON string holds for the bytes s, one by one.
std::string escaped(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    char esc[8];
    if (c >= 0x80) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

TEST(JsonText, StringsWithAByteToEscapeAtEveryPlace) {
  const char kSpecial[] = {'"', '\\', '\n', '\x01', '\x1f', '\x7f', '\x80', '\xe9', '\xff', ' '};
  for (size_t n = 0; n <= 26; n++) {
    std::string plain;
    for (size_t i = 0; i < n; i++) plain += static_cast<char>('a' + i % 26);
    auto str_text = [](const std::string &s) {
      return written(json_text::str_room(s.size()),
                     [&s](char *p) { return json_text::put_str(p, s.data(), s.size()); });
    };
    EXPECT_EQ(str_text(plain), escaped(plain)) << n;
    for (char c : kSpecial) {
      const std::string all(n, c);
      EXPECT_EQ(str_text(all), escaped(all)) << "length " << n << " of byte " << int(c);
      for (size_t at = 0; at < n; at++) {
        std::string s = plain;
        s[at] = c;
        EXPECT_EQ(str_text(s), escaped(s)) << "length " << n << ", byte " << int(c) << " at " << at;
      }
    }
  }
}

}  // namespace
