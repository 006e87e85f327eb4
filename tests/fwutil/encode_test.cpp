/*
 * encode_test.cpp - the typed-image encodings of `fwlog append` and the
 * frame checks of the stand-in log format.
 *
 * The packed and zoned cases are the worked examples of the capture files'
 * ASCII conversion read backwards: the bytes fwlog writes for a decimal text
 * are exactly the bytes that the conversion turns back into that number.
 * Single process, no files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "fwutil/fwl_encode.h"
#include "fwutil/fwl_format.h"

using nlohmann::json;

namespace {

std::string hex(const std::string &b) {
  static const char *d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : b) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

struct ElementCase {
  char type;
  int size;
  const char *value;  // JSON text
  const char *bytes;  // expected, hex
};

void PrintTo(const ElementCase &c, std::ostream *os) {
  *os << c.type << c.size << " " << c.value;
}

class ElementEncoding : public ::testing::TestWithParam<ElementCase> {};

TEST_P(ElementEncoding, GivesTheBytesTheReaderDecodes) {
  const ElementCase &c = GetParam();
  fwl::Item it{"F", c.type, c.size, 1};
  std::string out, err;
  ASSERT_TRUE(fwl::encode_element(it, json::parse(c.value), &out, &err)) << err;
  EXPECT_EQ(hex(out), c.bytes) << c.type << c.size << " " << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Types, ElementEncoding,
    ::testing::Values(
        // I, J: two's complement, little-endian.
        ElementCase{'I', 2, "-5", "fbff"}, ElementCase{'I', 2, "-32768", "0080"},
        ElementCase{'J', 4, "42", "2a000000"}, ElementCase{'I', 4, "-2147483648", "00000080"},
        ElementCase{'I', 8, "-1", "ffffffffffffffff"}, ElementCase{'I', 1, "-128", "80"},
        ElementCase{'J', 8, "9223372036854775807", "ffffffffffffff7f"},
        // K: unsigned.
        ElementCase{'K', 2, "7", "0700"}, ElementCase{'K', 4, "4294967295", "ffffffff"},
        ElementCase{'K', 8, "18446744073709551615", "ffffffffffffffff"},
        // E, R: IEEE single and double.
        ElementCase{'E', 4, "1.5", "0000c03f"}, ElementCase{'E', 4, "12345678", "4e613c4b"},
        ElementCase{'R', 8, "3.141592653589793", "182d4454fb210940"},
        ElementCase{'R', 4, "-2", "000000c0"},
        // P: digits two a byte, sign in the last half-byte.
        ElementCase{'P', 3, "\"+12345\"", "12345c"}, ElementCase{'P', 3, "\"-123\"", "00123d"},
        ElementCase{'P', 2, "\"-0\"", "000d"}, ElementCase{'P', 1, "\"-5\"", "5d"},
        ElementCase{'P', 3, "\"123\"", "00123f"}, ElementCase{'P', 3, "-7", "00007d"},
        ElementCase{'P', 2, "\"+000123\"", "123c"},
        // Z: one digit a byte, the sign overpunched on the last.
        ElementCase{'Z', 4, "\"+1234\"", "31323344"},  // "123D"
        ElementCase{'Z', 4, "\"-11\"", "3030314a"},    // "001J"
        ElementCase{'Z', 4, "\"-0\"", "3030307d"},     // "000}"
        ElementCase{'Z', 4, "\"12\"", "30303132"},     // "0012"
        ElementCase{'Z', 1, "\"-9\"", "52"},           // "R"
        ElementCase{'Z', 2, "\"+10\"", "317b"},        // "1{"
        // Any other type: text, blank-filled or cut.
        ElementCase{'X', 5, "\"ab\"", "6162202020"}, ElementCase{'U', 3, "\"abcdef\"", "616263"},
        ElementCase{'x', 2, "\"\"", "2020"}));

struct BadCase {
  char type;
  int size;
  const char *value;
  const char *reason;  // part of the message
};

void PrintTo(const BadCase &c, std::ostream *os) {
  *os << c.type << c.size << " " << c.value;
}

class ElementRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(ElementRefused, NamesTheProblemAndWritesNothing) {
  const BadCase &c = GetParam();
  fwl::Item it{"F", c.type, c.size, 1};
  std::string out = "keep", err;
  EXPECT_FALSE(fwl::encode_element(it, json::parse(c.value), &out, &err));
  EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  EXPECT_EQ(out, "keep");
}

INSTANTIATE_TEST_SUITE_P(
    Types, ElementRefused,
    ::testing::Values(
        BadCase{'I', 2, "32768", "out of range"}, BadCase{'I', 2, "-32769", "out of range"},
        BadCase{'K', 2, "65536", "out of range"}, BadCase{'K', 4, "-1", "unsigned"},
        BadCase{'I', 4, "1.5", "integer"}, BadCase{'I', 4, "\"7\"", "integer"},
        BadCase{'I', 3, "1", "size"}, BadCase{'E', 2, "1.0", "4 or 8"},
        BadCase{'R', 8, "\"x\"", "number"}, BadCase{'P', 2, "\"1234\"", "more than 3 digits"},
        BadCase{'P', 2, "\"12a\"", "decimal text"}, BadCase{'Z', 2, "\"-\"", "decimal text"},
        BadCase{'Z', 2, "\"123\"", "more than 2 digits"}, BadCase{'X', 4, "12", "text"},
        BadCase{'E', 4, "1e300", "out of range"}, BadCase{'E', 4, "-3.5e38", "out of range"}));

TEST(ImageEncoding, FollowsTheItemListAndFillsWhatIsLeftOut) {
  fwl::SchemaBody s;
  s.db = "SALES";
  s.set = "ORDERS";
  s.items = {
      {"N", 'I', 2, 1}, {"P", 'P', 2, 1}, {"T", 'X', 2, 2}, {"Z", 'Z', 2, 1}, {"K", 'K', 2, 3}};
  std::string img, err;
  ASSERT_TRUE(fwl::encode_image(s, json::parse(R"({"T": ["a"], "K": [1, 2]})"), &img, &err)) << err;
  // N zero, P zero, T "a " then blanks, Z blanks, K 1 2 and a zero.
  EXPECT_EQ(hex(img),
            "0000"
            "0000"
            "6120"
            "2020"
            "2020"
            "0100"
            "0200"
            "0000");

  EXPECT_FALSE(fwl::encode_image(s, json::parse(R"({"Q": 1})"), &img, &err));
  EXPECT_NE(err.find("unknown item Q in SALES.ORDERS"), std::string::npos) << err;
  EXPECT_FALSE(fwl::encode_image(s, json::parse(R"({"K": [1, 2, 3, 4]})"), &img, &err));
  EXPECT_NE(err.find("at most 3"), std::string::npos) << err;
  EXPECT_FALSE(fwl::encode_image(s, json::parse(R"({"K": 1})"), &img, &err));
}

TEST(Frames, PartialPrefixesWaitAndDamageIsCorrupt) {
  std::vector<char> buf;
  fwl::append_frame(&buf, fwl::kEnd, 7, "body");
  fwl::Frame f;
  const char *why = "";
  ASSERT_EQ(fwl::parse_frame(buf.data(), buf.size(), &f, &why), fwl::FrameStatus::kComplete);
  EXPECT_EQ(f.tag, 7u);
  EXPECT_EQ(f.body, "body");
  // Every proper prefix is "not yet written".
  for (size_t n = 0; n < buf.size(); n++)
    EXPECT_EQ(fwl::parse_frame(buf.data(), n, &f, &why), fwl::FrameStatus::kPartial) << n;
  // Any single flipped byte is caught, in the header as in the body.
  for (size_t i = 0; i < buf.size(); i++) {
    std::vector<char> bad = buf;
    bad[i] ^= 0x20;
    EXPECT_EQ(fwl::parse_frame(bad.data(), bad.size(), &f, &why), fwl::FrameStatus::kCorrupt)
        << "byte " << i;
  }
}

TEST(Checksum, LanesAreCrc32cAndBothImplementationsAgree) {
  // Nine bytes all go to lane 0, so the value is the CRC-32C check value
  // (0xE3069283) with the length mixed in.
  EXPECT_EQ(fwl::checksum("123456789", 9), 0xE3069283u ^ 9u);
  EXPECT_EQ(fwl::checksum("", 0), 0u);
  std::string data;
  uint32_t x = 12345;
  for (int i = 0; i < 300; i++) {
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<char>(x >> 16));
  }
  for (size_t n = 0; n <= data.size(); n++)
    ASSERT_EQ(fwl::checksum(data.data(), n), fwl::checksum_portable(data.data(), n)) << n;
  // A changed byte in any lane, or swapped words, change the sum.
  std::string swapped = data;
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
  EXPECT_NE(fwl::checksum(swapped.data(), 64), fwl::checksum(data.data(), 64));
}

}  // namespace
