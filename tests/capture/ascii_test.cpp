// ascii_test.cpp - the text fields of every type letter and size, the option
// bits (-asciirev, -dirty, -bwfmt), the walk over an item list with its three
// errors, and the growth of the record buffer.
//
// Runs in one process; the error texts are read from captured stderr.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture/ascc.h"

namespace {

// Tests the conversion of binary images to text by calling put_ascii and some of its parts
// directly. items and item build the description of a dataset, and convert runs one image through
// it and returns the result code, the text and the captured messages. run_table adds the common
// checks for single fields and repeats each case with ASC_BWFMT set. The walk test calls put_ascii
// itself because it follows the buffer and its two lengths over several calls.
constexpr uint32_t A = ASC_ASCII;
constexpr uint32_t BW = ASC_ASCII | ASC_BWFMT;

std::string blanks(int n) {
  return std::string(static_cast<size_t>(n), ' ');
}

// Gives the bytes in the order of the host, so the integer and float tables hold whatever that
// order is. hexbytes fixes the order itself.
template <class T>
std::string bytes_of(T v) {
  std::string s(sizeof v, '\0');
  std::memcpy(s.data(), &v, sizeof v);
  return s;
}

std::string hexbytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

dsetinfo items(std::initializer_list<iteminfo> list) {
  dsetinfo di;
  di.items = list;
  di.nitems = static_cast<int>(list.size());
  return di;
}

iteminfo item(int type, int size, int count = 1) {
  iteminfo it;
  std::strcpy(it.name, "ITEM");
  it.type = type;
  it.size = size;
  it.count = count;
  return it;
}

struct Result {
  int rc;
  std::string text;  // what was appended behind the header
  std::string err;   // standard error
};

constexpr int kHdr = 10;

// Converts image by di into a buffer holding a 10-byte header of '#'.
Result convert(uint32_t flags, const std::string &image, const dsetinfo &di) {
  // Only 4 free bytes follow the header, so a 14-character integer field already forces put_ascii
  // to enlarge the buffer. The marks show whether the header survives that.
  std::vector<char> buf(kHdr + 4, '#');
  int bufsize = kHdr + 4;
  int len = kHdr;
  // An exactly-sized heap copy, so that ASan sees any read past the image.
  std::vector<char> img(image.begin(), image.end());
  testing::internal::CaptureStderr();
  // The call updates buf, len and bufsize: the text goes to the old len, and len ends up behind
  // it. An empty image is passed as null with size 0.
  int rc = put_ascii(flags, buf, len, bufsize, img.empty() ? nullptr : img.data(),
                     static_cast<int>(img.size()), di);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(buf.data(), kHdr), std::string(kHdr, '#')) << "header overwritten";
  EXPECT_LE(len, bufsize);
  // bufsize may be smaller than the allocation but not larger, or a later field could be written
  // past the end.
  EXPECT_GE(static_cast<int>(buf.size()), bufsize);
  return {rc, std::string(buf.data() + kHdr, static_cast<size_t>(len - kHdr)), err};
}

struct Case {
  const char *what;
  int type;
  int size;
  std::string image;
  std::string plain;  // flags 1
  std::string bwfmt;  // flags 1 | 8
};

void run_table(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dsetinfo di = items({item(c.type, c.size)});
    Result r = convert(A, c.image, di);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, c.plain);
    EXPECT_EQ(r.err, "");
    Result b = convert(BW, c.image, di);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.text, c.bwfmt);
    EXPECT_EQ(r.text.size(), static_cast<size_t>(ascii_field_width(c.type, c.size)));
  }
}

TEST(AsciiIntegers, ValuesAndZeroFill) {
  // Signed values of 2 and 4 bytes fill 14 characters, unsigned ones 15, and 8-byte values 30.
  // ASC_BWFMT pads the shorter types to 7 digits, or 8 for K, but a longer number keeps its
  // digits: 123456789 is the same in both columns. The minima matter because their magnitude does
  // not fit the signed type.
  run_table({
      {"I2 -5", 'I', 2, bytes_of<int16_t>(-5), blanks(12) + "-5", blanks(6) + "-0000005"},
      {"I2 min", 'I', 2, bytes_of<int16_t>(-32768), blanks(8) + "-32768", blanks(6) + "-0032768"},
      {"I2 max", 'I', 2, bytes_of<int16_t>(32767), blanks(9) + "32767", blanks(7) + "0032767"},
      {"J4 42", 'J', 4, bytes_of<int32_t>(42), blanks(12) + "42", blanks(7) + "0000042"},
      {"I4 0", 'I', 4, bytes_of<int32_t>(0), blanks(13) + "0", blanks(7) + "0000000"},
      {"I4 min", 'I', 4, bytes_of<int32_t>(INT32_MIN), blanks(3) + "-2147483648",
       blanks(3) + "-2147483648"},
      {"I4 more digits than the fill", 'I', 4, bytes_of<int32_t>(123456789),
       blanks(5) + "123456789", blanks(5) + "123456789"},
      {"J4 -1234567", 'J', 4, bytes_of<int32_t>(-1234567), blanks(6) + "-1234567",
       blanks(6) + "-1234567"},
      {"I8 -1 never filled", 'I', 8, bytes_of<int64_t>(-1), blanks(28) + "-1", blanks(28) + "-1"},
      {"I8 min", 'I', 8, bytes_of<int64_t>(INT64_MIN), blanks(10) + "-9223372036854775808",
       blanks(10) + "-9223372036854775808"},
      {"J8 max", 'J', 8, bytes_of<int64_t>(INT64_MAX), blanks(11) + "9223372036854775807",
       blanks(11) + "9223372036854775807"},
      {"K2 7", 'K', 2, bytes_of<uint16_t>(7), blanks(14) + "7", blanks(7) + "00000007"},
      {"K2 65535", 'K', 2, bytes_of<uint16_t>(65535), blanks(10) + "65535", blanks(7) + "00065535"},
      {"K4 max", 'K', 4, bytes_of<uint32_t>(4294967295u), blanks(5) + "4294967295",
       blanks(5) + "4294967295"},
      {"K8 0 never filled", 'K', 8, bytes_of<uint64_t>(0), blanks(29) + "0", blanks(29) + "0"},
      {"K8 max", 'K', 8, bytes_of<uint64_t>(UINT64_MAX), blanks(10) + "18446744073709551615",
       blanks(10) + "18446744073709551615"},
  });
}

TEST(AsciiFloats, Formats) {
  // The size sets the format, not the letter E or R: 4 bytes give 7 significant digits in 15
  // characters, 8 bytes give 12 digits in 25. 12345678 has 8 digits and is therefore rounded to
  // 1.234568E+07.
  run_table({
      {"E4 1.5", 'E', 4, bytes_of<float>(1.5f), blanks(12) + "1.5", blanks(12) + "1.5"},
      {"E4 12345678", 'E', 4, bytes_of<float>(12345678.0f), blanks(3) + "1.234568E+07",
       blanks(3) + "1.234568E+07"},
      {"R4 -0.25", 'R', 4, bytes_of<float>(-0.25f), blanks(10) + "-0.25", blanks(10) + "-0.25"},
      {"R8 pi", 'R', 8, bytes_of<double>(3.141592653589793), blanks(12) + "3.14159265359",
       blanks(12) + "3.14159265359"},
      {"E8 1e300", 'E', 8, bytes_of<double>(1e300), blanks(19) + "1E+300", blanks(19) + "1E+300"},
      {"E8 0", 'E', 8, bytes_of<double>(0.0), blanks(24) + "0", blanks(24) + "0"},
  });
}

// The float fields are the texts of "%15.7G" and "%25.12G" for every kind of
// value: random bit patterns cover denormals, infinities and NaNs.
TEST(AsciiFloats, SameTextAsPrintfFormats) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 gen(7);
  for (int i = 0; i < 100000; i++) {
    uint64_t bits = gen();
    // The mask clears the exponent of the double and keeps its sign and the low 20 bits, which
    // leaves a denormal or a zero. Plain random bits would hardly ever hit those.
    if (i % 3 == 0) bits &= 0x80000000000FFFFFull;  // small magnitudes and zeros
    char elem[8];
    std::memcpy(elem, &bits, 8);
    char want[64], got[32];
    float f;
    std::memcpy(&f, elem, 4);
    std::snprintf(want, sizeof want, "%15.7G", static_cast<double>(f));
    // The comparison takes exactly 15 characters and so needs no terminator in got. The element
    // here is a 4-byte float despite the 2 in the name, and put_ascii_e4 below takes the 8-byte
    // double.
    put_ascii_e2(A, got, 15, elem);
    ASSERT_EQ(std::string(got, 15), want) << std::hex << bits;
    double d;
    std::memcpy(&d, elem, 8);
    std::snprintf(want, sizeof want, "%25.12G", d);
    put_ascii_e4(A, got, 25, elem);
    ASSERT_EQ(std::string(got, 25), want) << std::hex << bits;
  }
}

TEST(AsciiPacked, ValidAndInvalid) {
  // Each byte holds two digits except the last, whose low half is the sign: C is plus, D minus,
  // and F none, shown as a blank. So 12 34 5C has 5 digits and fills 6 characters. A digit above 9
  // or one of the signs A, B, E and 0 gives a star and the raw bytes, right-aligned: 41 42 4E
  // becomes a star, two blanks and ABN.
  run_table({
      {"+12345", 'P', 3, hexbytes({0x12, 0x34, 0x5C}), "+12345", blanks(1) + "12345"},
      {"-00123", 'P', 3, hexbytes({0x00, 0x12, 0x3D}), "-00123", blanks(2) + "-123"},
      {"negative zero", 'P', 2, hexbytes({0x00, 0x0D}), "-000", blanks(3) + "0"},
      {"unsigned F", 'P', 2, hexbytes({0x04, 0x2F}), " 042", blanks(2) + "42"},
      {"one byte -5", 'P', 1, hexbytes({0x5D}), "-5", "-5"},
      {"one byte -0", 'P', 1, hexbytes({0x0D}), "-0", " 0"},
      {"digit A", 'P', 2, hexbytes({0x1A, 0x2C}), "* ~,", "* ~,"},
      {"high digit F", 'P', 2, hexbytes({0xF1, 0x2C}), "* ~,", "* ~,"},
      {"sign A", 'P', 2, hexbytes({0x12, 0x3A}), "* ~:", "* ~:"},
      {"sign B", 'P', 1, hexbytes({0x4B}), "*K", "*K"},
      {"sign E", 'P', 3, hexbytes({0x41, 0x42, 0x4E}), "*  ABN", "*  ABN"},
      {"sign 0", 'P', 1, hexbytes({0x30}), "*0", "*0"},
  });
}

TEST(AsciiPacked, InvalidCleaning) {
  // The raw bytes of an invalid element are cleaned: 0x12 becomes '~'.
  dsetinfo di = items({item('P', 2)});
  EXPECT_EQ(convert(A, hexbytes({0x12, 0x3A}), di).text, "* ~:");
  // ASC_DIRTY affects the raw bytes only; the star and the blank stay.
  EXPECT_EQ(convert(A | ASC_DIRTY, hexbytes({0x12, 0x3A}), di).text, "* \x12:");
}

TEST(AsciiZoned, ValidAndInvalid) {
  run_table({
      {"123D", 'Z', 4, "123D", "+1234", blanks(1) + "1234"},
      {"001J", 'Z', 4, "001J", "-0011", blanks(2) + "-11"},
      {"000}", 'Z', 4, "000}", "-0000", blanks(4) + "0"},
      {"000{", 'Z', 4, "000{", "+0000", blanks(4) + "0"},
      {"0012", 'Z', 4, "0012", " 0012", blanks(3) + "12"},
      {"1234I", 'Z', 5, "1234I", "+12349", " 12349"},
      {"R", 'Z', 1, "R", "-9", "-9"},
      {"}", 'Z', 1, "}", "-0", " 0"},
      {"12A4", 'Z', 4, "12A4", "*12A4", "*12A4"},
      {"last S", 'Z', 2, "1S", "*1S", "*1S"},
      {"blank inside", 'Z', 3, "1 2", "*1 2", "*1 2"},
      {"control byte", 'Z', 2, hexbytes({'1', 0x01}), "*1~", "*1~"},
  });
}

TEST(AsciiRaw, CleanedUnlessDirty) {
  // Bytes from blank to ~ are kept and others become ~, unless ASC_DIRTY is set. Images with a
  // zero byte are built with an explicit length, since the string would otherwise end there.
  struct {
    int type;
    std::string image;
    uint32_t flags;
    std::string want;
  } cases[] = {
      {'X', "ab\x01z", A, "ab~z"},
      {'X', "ab\x01z", A | ASC_DIRTY, "ab\x01z"},
      {'U', std::string("\x00\x7f\x80\xff", 4), A, "~~~~"},
      {'e', " ~}!", A, " ~}!"},  // lower case: copied, printable bytes kept
      {'A', "0123", BW, "0123"},
      {'D', std::string("a\0b\n", 4), A | ASC_DIRTY, std::string("a\0b\n", 4)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.type)) + " flags " + std::to_string(c.flags));
    Result r = convert(c.flags, c.image, items({item(c.type, static_cast<int>(c.image.size()))}));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, c.want);
  }
}

TEST(AsciiReverse, BinaryNumbersOnly) {
  // The numbers are stored high byte first. FF FB is -5 when reversed, but -1025 when a
  // low-byte-first host reads it as it stands. Reversing 12 3C or 1A would move the sign away from
  // the last byte and make the element invalid.
  struct {
    int type;
    int size;
    std::string image;
    uint32_t flags;
    std::string want;
  } cases[] = {
      {'I', 2, hexbytes({0xFF, 0xFB}), A | ASC_REV, blanks(12) + "-5"},
      {'I', 2, hexbytes({0xFF, 0xFB}), A, blanks(9) + "-1025"},
      {'J', 4, hexbytes({0x00, 0x00, 0x01, 0x02}), A | ASC_REV, blanks(11) + "258"},
      {'K', 8, hexbytes({0, 0, 0, 0, 0, 0, 0, 1}), A | ASC_REV, blanks(29) + "1"},
      {'E', 4, hexbytes({0x3F, 0xC0, 0x00, 0x00}), A | ASC_REV, blanks(12) + "1.5"},
      {'R', 8, hexbytes({0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}), A | ASC_REV,
       blanks(12) + "3.14159265359"},
      // Packed, zoned and raw bytes are never reversed.
      {'P', 2, hexbytes({0x12, 0x3C}), A | ASC_REV, "+123"},
      {'Z', 2, "1A", A | ASC_REV, "+11"},
      {'X', 2, "ab", A | ASC_REV, "ab"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.type)).append(std::to_string(c.size)));
    Result r = convert(c.flags, c.image, items({item(c.type, c.size)}));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, c.want);
  }
}

TEST(AsciiWalk, ItemsElementsAndBufferGrowth) {
  // Three items, one with three elements; the text is the fields end to end.
  std::string image = bytes_of<int16_t>(1) + bytes_of<int16_t>(-2) + bytes_of<int16_t>(3) + "NAME" +
                      hexbytes({0x12, 0x3C});
  dsetinfo di = items({item('I', 2, 3), item('X', 4), item('P', 2)});
  std::vector<char> buf(kHdr, '#');
  // There is no free byte at the start, so even the first field has to make the buffer grow.
  int bufsize = kHdr;
  int len = kHdr;
  ASSERT_EQ(put_ascii(A, buf, len, bufsize, image.data(), static_cast<int>(image.size()), di), 0);
  // Three fields of 14 characters and two of 4 make 50 in all, so len ends at 60 and the vector at
  // 62.
  std::string want = blanks(13) + "1" + blanks(12) + "-2" + blanks(13) + "3" + "NAME" + "+123";
  EXPECT_EQ(std::string(buf.data() + kHdr, static_cast<size_t>(len - kHdr)), want);
  // Grown field by field to exactly what is needed, 2 spare bytes allocated.
  EXPECT_EQ(bufsize, len);
  EXPECT_EQ(buf.size(), static_cast<size_t>(bufsize) + 2);

  // A second image continues where the first stopped; a roomy buffer stays.
  int before = len;
  ASSERT_EQ(put_ascii(A, buf, len, bufsize, image.data(), static_cast<int>(image.size()), di), 0);
  EXPECT_EQ(std::string(buf.data() + before, static_cast<size_t>(len - before)), want);
  bufsize = len + 100;
  buf.resize(static_cast<size_t>(bufsize));
  ASSERT_EQ(put_ascii(A, buf, len, bufsize, image.data(), static_cast<int>(image.size()), di), 0);
  // len has grown by the 50 new characters, so this equals the value set before the call: 160 +
  // 100 - 50 = 210.
  EXPECT_EQ(bufsize, len + 100 - static_cast<int>(want.size()));
  EXPECT_EQ(buf.size(), static_cast<size_t>(bufsize));

  // No items and an empty image: nothing, result 0.
  Result r = convert(A, "", items({}));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "");
}

TEST(AsciiErrors, MessagesAndTextKept) {
  // Text converted before the error stays. After an unsupported element the walk steps on by its
  // size to the end of that item and then stops, so three E elements give three messages, and the
  // z left over is not reported as too large. In the last case the second 3-byte element finds
  // only 1 byte left of the 4, which adds the second message.
  struct {
    const char *what;
    dsetinfo di;
    std::string image;
    std::string text;  // what stays in the buffer
    std::string err;
  } cases[] = {
      {"element beyond the image", items({item('I', 2), item('J', 4)}), bytes_of<int16_t>(7) + "ab",
       blanks(13) + "7", "ASCII mode source buffer too small.\n"},
      {"image longer than the items", items({item('X', 2)}), "abc", "ab",
       "ASCII mode source buffer too large.\n"},
      {"unsupported size, once per element, later items dropped",
       items({item('X', 1), item('E', 2, 3), item('X', 1)}),
       std::string("a").append(6, '\0').append("z"), "a",
       "ASCII unsupported data type: E size 2\n"
       "ASCII unsupported data type: E size 2\n"
       "ASCII unsupported data type: E size 2\n"},
      {"the unsupported item is finished before it stops", items({item('K', 3), item('X', 1)}),
       "abc"
       "d",
       "", "ASCII unsupported data type: K size 3\n"},
      {"packed of no bytes", items({item('P', 0)}), "", "",
       "ASCII unsupported data type: P size 0\n"},
      {"negative size reported once", items({item('X', -4, 5)}), "", "",
       "ASCII unsupported data type: X size -4\n"},
      {"too small inside an unsupported item", items({item('I', 3, 2)}), "abcd", "",
       "ASCII unsupported data type: I size 3\nASCII mode source buffer too small.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = convert(A, c.image, c.di);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(AsciiLeadingZeros, BlankingRule) {
  // Zeros are blanked up to the last digit, which stays even if it is 0. A minus moves next to the
  // first digit kept, a plus becomes a blank, and a zero loses its minus: -010 gives a blank and
  // -10, while -00 gives two blanks and 0. A sign without digits is blanked.
  struct {
    std::string in, out;
  } cases[] = {
      {"+000", "   0"}, {"-000", "   0"}, {"-010", " -10"}, {" 100", " 100"},
      {"-5", "-5"},     {"-0", " 0"},     {"+0", " 0"},     {"-00", "  0"},
      {"+1", " 1"},     {"-001", "  -1"}, {"-", " "},
  };
  for (const auto &c : cases) {
    std::string f = c.in;
    // The function works in place and keeps the length, so the fields behind it would not shift.
    strip_leading_zeros_pz(f.data(), static_cast<int>(f.size()));
    EXPECT_EQ(f, c.out) << c.in;
  }
}

}  // namespace
