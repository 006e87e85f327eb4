// json_test.cpp - JSON capture records (--json) made in process: the value
// of every type letter, size and count at its edges, the members and their
// order, images that do not fit their item list, and no allocation per
// change.  Every record a test makes is checked against the record schema
// (docs/capture-record.schema.json) with python3-jsonschema.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture/capc_internal.h"
#include "tests/support/test_support.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Allocations through operator new while counting is on (the test of the
// memory promise below); every other allocation is left alone.
namespace {
// Both are plain globals without locking, so the count is exact only while a single thread
// allocates. The last test in this file sets them around its loop; elsewhere counting stays off.
bool g_count_news = false;
long g_news = 0;
}  // namespace

// The allocator behind them, out of line so that the compiler does not pair
// the inlined delete with malloc.
__attribute__((noinline)) void *raw_alloc(size_t n) {
  // malloc(0) may return null, which operator new would take for a failure and answer with
  // bad_alloc; asking for one byte keeps null for real exhaustion.
  return std::malloc(n != 0 ? n : 1);
}
__attribute__((noinline)) void raw_free(void *p) {
  std::free(p);
}

// Every replaceable form but the aligned ones (which keep the library's own
// pair), so that no allocation is freed by another allocator.
void *operator new(size_t n) {
  // Counted before the allocation is tried, so a request that then fails is counted too.
  if (g_count_news) g_news++;
  void *p = raw_alloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new[](size_t n) {
  // Forwards to the single-object form, which does the counting; a count here as well would make
  // one array allocation show up as two.
  return operator new(n);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  if (g_count_news) g_news++;
  // This form reports failure by returning null, so the result goes back as it is and nothing is
  // thrown.
  return raw_alloc(n);
}
void *operator new[](size_t n, const std::nothrow_t &t) noexcept {
  return operator new(n, t);
}
void operator delete(void *p) noexcept {
  raw_free(p);
}
void operator delete[](void *p) noexcept {
  raw_free(p);
}
// The sized forms ignore the size, since free() finds the block from the pointer alone.
void operator delete(void *p, size_t) noexcept {
  raw_free(p);
}
void operator delete[](void *p, size_t) noexcept {
  raw_free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
  raw_free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
  raw_free(p);
}

namespace {

using nlohmann::ordered_json;
using testsupport::lines_of;
using testsupport::messages_on_disk;
using testsupport::slurp;

// Copies the object representation, so the bytes are in the host's order: on a little-endian
// machine bytes_of<int16_t>(-5) is FB FF. T has to be trivially copyable for the memcpy to be
// valid.
template <class T>
std::string bytes_of(T v) {
  std::string s(sizeof v, '\0');
  std::memcpy(s.data(), &v, sizeof v);
  return s;
}

// Turns the whole string round, so it has to be applied to one number at a time; reversing a
// finished image would also swap the order of its items.
std::string reversed(std::string s) {
  return std::string(s.rbegin(), s.rend());
}

// snprintf ends the name with a NUL and cuts one that is too long for the field, so a test that
// wants a full-length name has to keep within it.
iteminfo item(const char *name, char type, int size, int count = 1) {
  iteminfo it;
  std::snprintf(it.name, sizeof it.name, "%s", name);
  it.type = type;
  it.size = size;
  it.count = count;
  return it;
}

// Keeps nitems equal to the length of the vector. write() stores only a pointer to the result, so
// the caller must hold it in a variable that lives until the write has returned.
dsetinfo items_of(const std::vector<iteminfo> &list) {
  dsetinfo di;
  di.items = list;
  di.nitems = static_cast<int>(list.size());
  return di;
}

// A capture file set in a temporary directory; changes are written as the
// record callback hands them on, and every JSON record made is kept for the
// schema check at the end of the test.
class JsonCapture : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, but TearDown still runs and then
  // finds ci_ unset, which is why it tests it.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    ci_ = new_capinfo();
  }
  void TearDown() override {
    if (ci_) close_all();
    // Only what went through lines() or messages() is in records_; a test that calls neither has
    // nothing checked and starts no Python process.
    if (!records_.empty()) {
      std::string file = tmp_.file("records.jsonl");
      std::string text;
      for (const auto &r : records_) text += r + "\n";
      testsupport::spit(file, text);
      testsupport::Result r = testsupport::run(
          {"/usr/bin/python3", QUILLON_SOURCE_DIR "/tests/capture/validate_records.py",
           QUILLON_SOURCE_DIR "/docs/capture-record.schema.json", file},
          tmp_.path(), {"/dev/null", tmp_.file("v.out"), tmp_.file("v.err")}, 120);
      // The validator's output is attached to the failure, as the temporary directory is not a
      // place to look for it afterwards.
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
  }

  // A JSON capture file: a text file of JSON Lines with ascii (ASC_ASCII,
  // perhaps ASC_REV), a message file without.
  capfil &add(const std::string &name, uint32_t ascii, capcfg cfg = capcfg{}) {
    // These two settings override whatever the caller put into cfg. As cfg is a copy, the caller's
    // own options stay unchanged and can be used again.
    cfg.json = true;
    cfg.ascii = ascii;
    add_capfile(*ci_, tmp_.file(name).c_str(), cfg);
    return *ci_->capfiles.back();
  }

  // Hands one change to the capture and returns the result of the capture call, 0 on success. The
  // record holds pointers into before, after, di and session, so nothing is copied here. When a
  // test has added several files, this one call writes the change to each of them.
  int write(cap_op op, const std::string &before, const std::string &after, const dsetinfo *di,
            const fwlog_session *session = nullptr, bool pos = false) {
    fwlog_rec r;
    r.dbname = db_;
    r.dsetname = "ORDERS";
    r.logtime = 1709622489;  // 2024-03-05T07:08:09Z
    r.op = static_cast<int>(op);
    r.recnum = 42;
    // One length serves both images, so an update needs before and after of equal size; only the
    // length of before is passed on. An insert has no before image and takes the length of after.
    r.reclen = static_cast<int>(op == cap_op::insert ? after.size() : before.size());
    // A missing image is a null pointer, not an empty string; the record then shows null for that
    // member.
    r.before = op == cap_op::insert ? nullptr : before.data();
    r.after = op == cap_op::remove ? nullptr : after.data();
    r.items = di;
    r.session = session;
    // The tag is the largest 32-bit unsigned value, so a signed conversion on the way would show
    // as -1. In the record, generation and sequence are padded to ten digits:
    // 0000000001-0000000002.4294967295.
    if (pos) {
      r.has_pos = true;
      r.pos_generation = 1;
      r.pos_sequence = 2;
      r.pos_tag = 4294967295u;
    }
    switch (op) {
      case cap_op::insert:
        return capture_write_insert(*ci_, r);
      case cap_op::update:
        return capture_write_update(*ci_, r);
      case cap_op::remove:
        return capture_write_delete(*ci_, r);
    }
    // Reached only with a value outside the three enumerators; being nonzero, it fails the
    // callers' comparison with 0.
    return -1;
  }

  // The records of a JSON Lines file (kept for the schema check).
  std::vector<std::string> lines(const std::string &name) {
    // Tests call this while the capture is still open, so they depend on a record being in the
    // file once write() has returned. A second call for the same file adds its records again,
    // which only repeats their schema check.
    auto out = lines_of(slurp(tmp_.file(name)));
    records_.insert(records_.end(), out.begin(), out.end());
    return out;
  }
  // The records of a JSON message file (kept for the schema check).
  std::vector<std::string> messages(const std::string &name) {
    auto out = messages_on_disk(tmp_.file(name));
    records_.insert(records_.end(), out.begin(), out.end());
    return out;
  }
  // Closing prints the summary to stdout. Capturing it keeps it out of the test's output and lets
  // a test compare the text.
  std::string close_all() {
    CaptureStdout();
    capture_close(ci_);
    return GetCapturedStdout();
  }

  // Members are destroyed in reverse order of declaration, so with tmp_ first, ci_ is gone before
  // the directory object is.
  testsupport::TempDir tmp_{"/tmp/capjson."};
  capinfo_ptr ci_;
  // Points to a literal and is not owned; a test may set it to another name before it writes.
  const char *db_ = "SALES";
  std::vector<std::string> records_;
};

// --- values ------------------------------------------------------------------

struct ValueCase {
  const char *what;
  char type;
  int size;
  int count;
  // Bytes that contain a NUL need the string constructor with a length, or they end at the NUL. In
  // packed decimal each half byte is a digit and the last one the sign: 12 34 5c is +12345, and a
  // final d means minus. In zoned decimal the last character carries digit and sign together: D is
  // +4, J is -1, so "001J" is -11.
  std::string bytes;  // the item's size * count bytes of the image
  // Compared character by character. Decimal types are expected as quoted strings; an invalid
  // digit or sign gives null for that element alone, as in ["123",null].
  const char *json;   // the value as written
};

// JSON has no way to write NaN or an infinity, so both are expected as null.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// clang-format off
const ValueCase kValues[] = {
    {"I2 most negative", 'I', 2, 1, bytes_of<int16_t>(INT16_MIN), "-32768"},
    {"I4 most negative", 'I', 4, 1, bytes_of<int32_t>(INT32_MIN), "-2147483648"},
    {"I8 most negative", 'I', 8, 1, bytes_of<int64_t>(INT64_MIN), "-9223372036854775808"},
    {"J8 2^63-1", 'J', 8, 1, bytes_of<int64_t>(INT64_MAX), "9223372036854775807"},
    {"J2 -1", 'J', 2, 1, bytes_of<int16_t>(-1), "-1"},
    {"K2 largest", 'K', 2, 1, bytes_of<uint16_t>(UINT16_MAX), "65535"},
    {"K4 largest", 'K', 4, 1, bytes_of<uint32_t>(UINT32_MAX), "4294967295"},
    {"K8 largest", 'K', 8, 1, bytes_of<uint64_t>(UINT64_MAX), "18446744073709551615"},
    {"E4 1.5", 'E', 4, 1, bytes_of<float>(1.5f), "1.5"},
    {"E4 0.1 as a single", 'E', 4, 1, bytes_of<float>(0.1f), "0.1"},
    {"R4 largest single", 'R', 4, 1, bytes_of<float>(FLT_MAX), "3.4028235e+38"},
    {"R8 0.1", 'R', 8, 1, bytes_of<double>(0.1), "0.1"},
    {"E8 -0.0", 'E', 8, 1, bytes_of<double>(-0.0), "-0.0"},
    {"E8 smallest subnormal", 'E', 8, 1, bytes_of<double>(5e-324), "5e-324"},
    {"R8 NaN", 'R', 8, 1, bytes_of<double>(kNan), "null"},
    {"E4 infinity", 'E', 4, 1, bytes_of<float>(static_cast<float>(-kInf)), "null"},
    {"P3 +12345", 'P', 3, 1, "\x12\x34\x5c", "\"12345\""},
    {"P3 -123", 'P', 3, 1, std::string("\x00\x12\x3d", 3), "\"-123\""},
    {"P2 negative zero", 'P', 2, 1, std::string("\x00\x0d", 2), "\"0\""},
    {"P2 no sign", 'P', 2, 1, std::string("\x01\x7f", 2), "\"17\""},
    {"P1 -5", 'P', 1, 1, "\x5d", "\"-5\""},
    {"P8 many digits", 'P', 8, 1, "\x12\x34\x56\x78\x90\x12\x34\x5d", "\"-123456789012345\""},
    {"P2 digit A", 'P', 2, 1, "\x1a\x2c", "null"},
    {"P2 sign A", 'P', 2, 1, "\x12\x3a", "null"},
    {"Z4 +1234", 'Z', 4, 1, "123D", "\"1234\""},
    {"Z4 -11", 'Z', 4, 1, "001J", "\"-11\""},
    {"Z4 negative zero", 'Z', 4, 1, "000}", "\"0\""},
    {"Z4 no sign", 'Z', 4, 1, "0012", "\"12\""},
    {"Z1 -9", 'Z', 1, 1, "R", "\"-9\""},
    {"Z4 letter inside", 'Z', 4, 1, "12A4", "null"},
    {"Z4 bad sign", 'Z', 4, 1, "123*", "null"},
    {"X trailing blanks and NULs", 'X', 8, 1, std::string("ab c \0 \0", 8), "\"ab c\""},
    {"X all blank", 'X', 4, 1, "    ", "\"\""},
    {"X empty", 'X', 0, 1, "", "\"\""},
    {"X ISO-8859-1", 'X', 6, 1, "Gr\xfc\xdf\xe9\xff", "\"Gr\xc3\xbc\xc3\x9f\xc3\xa9\xc3\xbf\""},
    {"X escapes", 'X', 8, 1, "\"\\\n\t\x01\x1f/\x7f", "\"\\\"\\\\\\n\\t\\u0001\\u001f/\x7f\""},
    // Longer texts are looked at eight bytes at a time: a byte that needs
    // more than itself at the end of a word, inside the next, in the tail.
    {"X 20 plain", 'X', 20, 1, "abcdefghij/lmnop\x7frst", "\"abcdefghij/lmnop\x7frst\""},
    {"X 20 last of word 1", 'X', 20, 1, "abcdefg\xe9ijklmnopqrst",
     "\"abcdefg\xc3\xa9ijklmnopqrst\""},
    {"X 20 quote in word 2", 'X', 20, 1, "abcdefghij\"lmnopqrst", "\"abcdefghij\\\"lmnopqrst\""},
    {"X 20 backslash in word 2", 'X', 20, 1, "abcdefghijklmn\\pqrst",
     "\"abcdefghijklmn\\\\pqrst\""},
    {"X 16 control in word 1", 'X', 16, 1, "abc\tefgh\x1fjklmnop", "\"abc\\tefgh\\u001fjklmnop\""},
    {"X 20 in the tail", 'X', 20, 1, "abcdefghijklmnopqrs\x01", "\"abcdefghijklmnopqrs\\u0001\""},
    {"X 24 blanks over words", 'X', 24, 1, "ab" + std::string(22, ' '), "\"ab\""},
    {"X 24 blanks and NULs after a word", 'X', 24, 1,
     "abcdefghijklmno`" + std::string("\0 \0 \0 \0 ", 8), "\"abcdefghijklmno`\""},
    {"X 24 a word of near-blanks kept", 'X', 24, 1, "abcdefgh``@@``@@        ",
     "\"abcdefgh``@@``@@\""},
    {"lower-case letter", 'x', 3, 1, "abc", "\"abc\""},
    {"U count 2", 'U', 2, 2, "ab  ", "[\"ab\",\"\"]"},
    {"I2 count 3", 'I', 2, 3, bytes_of<int16_t>(1) + bytes_of<int16_t>(-1) + bytes_of<int16_t>(0),
     "[1,-1,0]"},
    {"P count 2, one invalid", 'P', 2, 2, std::string("\x12\x3c\xab\x0c", 4), "[\"123\",null]"},
    {"count 0", 'J', 4, 0, "", "[]"},
};
// clang-format on

TEST_F(JsonCapture, ValuesByTypeSizeAndCount) {
  // All cases share one record: row i becomes item C<i>, and the images are joined in the same
  // order without padding. An item read with the wrong width would therefore also spoil the ones
  // behind it.
  std::vector<iteminfo> list;
  std::string image;
  for (size_t i = 0; i < std::size(kValues); i++) {
    const ValueCase &c = kValues[i];
    // A row whose bytes do not match its size and count would shift the data of all later items,
    // so the test stops here and names the row.
    ASSERT_EQ(c.bytes.size(), static_cast<size_t>(c.size * c.count)) << c.what;
    // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on
    // "literal" + std::string.
    std::string name = "C";
    name += std::to_string(i);
    list.push_back(item(name.c_str(), c.type, c.size, c.count));
    image += c.bytes;
  }
  dsetinfo di = items_of(list);
  add("v.jsonl", ASC_ASCII);
  ASSERT_EQ(write(cap_op::insert, "", image, &di), 0);
  auto recs = lines("v.jsonl");
  ASSERT_EQ(recs.size(), 1u);
  const std::string &rec = recs[0];
  for (size_t i = 0; i < std::size(kValues); i++) {
    const ValueCase &c = kValues[i];
    SCOPED_TRACE(c.what);
    // The closing quote and colon belong to the key, so that C1 is not found in C10.
    std::string key = "\"C" + std::to_string(i) + "\":";
    // A value ends where the next key starts. The last one has no next key and ends at the two
    // braces that close "after" and the record.
    std::string next = i + 1 < std::size(kValues) ? ",\"C" + std::to_string(i + 1) + "\":" : "}}";
    size_t at = rec.find("\"after\":{");
    ASSERT_NE(at, std::string::npos) << rec;
    at = rec.find(key, at);
    ASSERT_NE(at, std::string::npos) << rec;
    size_t end = rec.find(next, at);
    ASSERT_NE(end, std::string::npos) << rec;
    // The raw text is compared, not a parsed value, because parsing would hide differences in
    // spelling, such as an escape written another way or more digits than 0.1 needs.
    EXPECT_EQ(rec.substr(at + key.size(), end - at - key.size()), c.json);
  }
  // And the numbers read back as the values they came from.
  ordered_json j = ordered_json::parse(rec);
  // The numbers in these names are row positions in kValues, so a row inserted further up means
  // changing them here.
  EXPECT_EQ(j["after"]["C2"].get<int64_t>(), INT64_MIN);
  EXPECT_EQ(j["after"]["C7"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(j["after"]["C9"].get<float>(), 0.1f);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus sign survived.
  EXPECT_TRUE(std::signbit(j["after"]["C12"].get<double>()));
}

// Binary numbers in the host's order, reversed with -asciirev.
TEST_F(JsonCapture, ByteOrderFollowsAsciirev) {
  dsetinfo di = items_of({item("S", 'I', 2), item("U", 'K', 4), item("D", 'R', 8)});
  // Each number is reversed on its own and keeps its place. Read without ASC_REV, -5 (FFFB)
  // becomes FBFF, which is -1025, and 7 becomes 07000000 hex, which is 117440512.
  std::string image = reversed(bytes_of<int16_t>(-5)) + reversed(bytes_of<uint32_t>(7)) +
                      reversed(bytes_of<double>(2.5));
  add("host.jsonl", ASC_ASCII);
  add("rev.jsonl", ASC_ASCII | ASC_REV);
  ASSERT_EQ(write(cap_op::insert, "", image, &di), 0);
  auto host = ordered_json::parse(lines("host.jsonl").at(0))["after"];
  auto rev = ordered_json::parse(lines("rev.jsonl").at(0))["after"];
  EXPECT_EQ(host["S"], -1025);
  EXPECT_EQ(host["U"], 117440512u);
  EXPECT_EQ(rev["S"], -5);
  EXPECT_EQ(rev["U"], 7u);
  EXPECT_EQ(rev["D"], 2.5);
}

// --- members ------------------------------------------------------------------

TEST_F(JsonCapture, MembersInOrderAndTheHeaderOptionsChangeNothing) {
  // Given as the single ISO-8859-1 byte E4; the record has to hold it as UTF-8, C3 A4.
  db_ = "V\xe4RME";  // a database name outside ASCII
  dsetinfo di = items_of({item("N", 'J', 4), item("\xc4REA", 'X', 3)});
  fwlog_session session;
  session.pname = "/usr/bin/caf\xe9 -x";
  session.pid = "4711";
  add("plain.jsonl", ASC_ASCII);
  capcfg opts;
  opts.hdropts = HDROPT_EXTHDR | HDROPT_YYYY | HDROPT_RECNUM | HDROPT_FGA;
  opts.logpos = true;
  opts.infoitem = HDR_USER;
  opts.progterm = ".exe";
  add("options.jsonl", ASC_ASCII, opts);
  add("records.msg", 0);

  const std::string a = bytes_of<int32_t>(7) + "ab ", b = bytes_of<int32_t>(-8) + "xyz";
  ASSERT_EQ(write(cap_op::insert, "", a, &di, &session, true), 0);
  ASSERT_EQ(write(cap_op::update, a, b, &di), 0);  // no session, no position
  ASSERT_EQ(write(cap_op::remove, b, "", &di, &session), 0);

  auto plain = lines("plain.jsonl");
  ASSERT_EQ(plain.size(), 3u);
  // Comparing the whole line fixes the order of the members, the absence of blanks and the
  // conversion to UTF-8 at once. The item value "ab " loses its trailing blank on the way.
  EXPECT_EQ(plain[0],
            "{\"op\":\"insert\",\"db\":\"V\xc3\xa4RME\",\"dataset\":\"ORDERS\","
            "\"time\":\"2024-03-05T07:08:09Z\",\"seq\":0,\"recnum\":42,"
            "\"position\":\"0000000001-0000000002.4294967295\","
            "\"session\":{\"pname\":\"/usr/bin/caf\xc3\xa9 -x\",\"pid\":\"4711\"},"
            "\"items\":[{\"name\":\"N\",\"type\":\"J\",\"size\":4,\"count\":1},"
            "{\"name\":\"\xc3\x84REA\",\"type\":\"X\",\"size\":3,\"count\":1}],"
            "\"before\":null,\"after\":{\"N\":7,\"\xc3\x84REA\":\"ab\"}}");
  // "position" is not in this list: without a position the member is left out, whereas a missing
  // session still gives an empty object.
  const std::vector<std::string> members = {"op",     "db",      "dataset", "time",   "seq",
                                            "recnum", "session", "items",   "before", "after"};
  ordered_json update = ordered_json::parse(plain[1]);
  std::vector<std::string> keys;
  // ordered_json keeps the members as they stand in the text; the plain json type would sort them
  // and hide a wrong order.
  for (auto &[k, v] : update.items()) keys.push_back(k);
  EXPECT_EQ(keys, members);
  EXPECT_EQ(update["op"], "update");
  EXPECT_EQ(update["seq"], 1);
  EXPECT_EQ(update["session"], ordered_json::object());
  EXPECT_EQ(update["before"]["N"], 7);
  EXPECT_EQ(update["after"]["N"], -8);
  ordered_json del = ordered_json::parse(plain[2]);
  EXPECT_EQ(del["op"], "delete");
  EXPECT_EQ(del["before"]["\xc3\x84REA"], "xyz");
  EXPECT_TRUE(del["after"].is_null());

  // The header options make no difference; a message file holds the same
  // objects without the newline.
  EXPECT_EQ(lines("options.jsonl"), plain);
  EXPECT_EQ(messages("records.msg"), plain);
}

// --- images that do not fit -----------------------------------------------------

TEST_F(JsonCapture, ImagesThatDoNotFitAreWrittenInHexAndCounted) {
  // The last case has an image of the right length, 2 + 2 * 2 = 6 bytes, so only the unsupported
  // size of item H can make it fail.
  struct Case {
    const char *what;
    std::vector<iteminfo> items;
    cap_op op;
    std::string image;
    const char *error;
  } cases[] = {
      {"too short",
       {item("A", 'I', 4), item("B", 'X', 4)},
       cap_op::insert,
       "\x01\x02\x03",
       "the image of 3 bytes is shorter than its items (8 bytes)"},
      {"too long",
       {item("A", 'I', 2)},
       cap_op::remove,
       "\x01\x02\x03",
       "the image of 3 bytes is longer than its items (2 bytes)"},
      {"no item list",
       {},
       cap_op::update,
       "ab",
       "the image of 2 bytes is longer than its items (0 bytes)"},
      {"unsupported size",
       {item("OK", 'X', 2), item("H", 'E', 2, 2)},
       cap_op::insert,
       "abcdef",
       "item H: type E of size 2 is not supported"},
  };
  capfil &cf = add("unfit.jsonl", ASC_ASCII);
  for (const Case &c : cases) {
    dsetinfo di = items_of(c.items);
    // An image that does not fit is no write error: the call returns 0 and the record is still
    // written.
    EXPECT_EQ(write(c.op, c.image, c.image, &di), 0) << c.what;
  }
  auto recs = lines("unfit.jsonl");
  ASSERT_EQ(recs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    ordered_json j = ordered_json::parse(recs[i]);
    const bool before = c.op != cap_op::insert, after = c.op != cap_op::remove;
    // Both members are null in each case, also for an image that was given; its bytes appear under
    // the _hex name, which exists only for the images the operation has.
    EXPECT_TRUE(j["before"].is_null());
    EXPECT_TRUE(j["after"].is_null());
    EXPECT_EQ(j.contains("before_hex"), before);
    EXPECT_EQ(j.contains("after_hex"), after);
    std::string hex = testsupport::hex(c.image);
    if (before) {
      EXPECT_EQ(j["before_hex"], hex);
    }
    if (after) {
      EXPECT_EQ(j["after_hex"], hex);
    }
    EXPECT_EQ(j["error"], c.error);
  }
  // Counted by record, not by image: the update has two images that do not fit, five in all, yet
  // the count is four. cf refers into ci_, so its counters are read before close_all().
  EXPECT_EQ(cf.counts.unfit, std::size(cases));
  EXPECT_EQ(cf.counts.errors, 0u);
  EXPECT_EQ(close_all(), "4 records written to capture file " + tmp_.file("unfit.jsonl") +
                             "\n4 records of capture file " + tmp_.file("unfit.jsonl") +
                             " have an image that does not fit its items.\n");
}

// --- texts kept from change to change -----------------------------------------

// The texts made once are made again for an item list or a session that
// differs from the last one in a single thing; each record shows its own.
TEST_F(JsonCapture, EachRecordShowsItsOwnItemListAndSession) {
  const iteminfo base = item("ABCDEFGHIJKLMNOP", 'X', 2);  // a name of all 16 bytes
  iteminfo last_letter = base, type = base, size = base, count = base;
  // Index 15 is the last of the 16 letters, so a comparison of names that stops one short would
  // miss the change.
  last_letter.name[15] = 'Q';
  type.type = 'U';
  size.size = 4;
  count.count = 2;
  fwlog_session who;
  who.user = "CLERK";
  who.pid = "4711";
  fwlog_session other_user = who, other_pid = who, no_pid = who, info = who;
  other_user.user = "CLARK";
  other_pid.pid = "4712";
  // An absent field and an empty one are different: the reset pid disappears from the session
  // object, while the empty info is written as "info":"".
  no_pid.pid.reset();
  info.info = "";
  struct Case {
    const char *what;
    iteminfo it;
    const fwlog_session *session;
    const char *item_list;  // the "items" member's value
    const char *session_member;
  } cases[] = {
      {"first", base, &who, R"([{"name":"ABCDEFGHIJKLMNOP","type":"X","size":2,"count":1}])",
       R"({"user":"CLERK","pid":"4711"})"},
      {"last letter of the name", last_letter, &who,
       R"([{"name":"ABCDEFGHIJKLMNOQ","type":"X","size":2,"count":1}])",
       R"({"user":"CLERK","pid":"4711"})"},
      {"type", type, &other_user, R"([{"name":"ABCDEFGHIJKLMNOP","type":"U","size":2,"count":1}])",
       R"({"user":"CLARK","pid":"4711"})"},
      {"size", size, &other_pid, R"([{"name":"ABCDEFGHIJKLMNOP","type":"X","size":4,"count":1}])",
       R"({"user":"CLERK","pid":"4712"})"},
      {"count", count, &no_pid, R"([{"name":"ABCDEFGHIJKLMNOP","type":"X","size":2,"count":2}])",
       R"({"user":"CLERK"})"},
      {"the first again", base, &info,
       R"([{"name":"ABCDEFGHIJKLMNOP","type":"X","size":2,"count":1}])",
       R"({"user":"CLERK","pid":"4711","info":""})"},
      {"no session", base, nullptr,
       R"([{"name":"ABCDEFGHIJKLMNOP","type":"X","size":2,"count":1}])", "{}"},
  };
  add("own.jsonl", ASC_ASCII);
  for (const Case &c : cases) {
    // Built anew in each round, so successive lists may well lie at the same address; noticing a
    // change takes a comparison of contents, not of pointers.
    dsetinfo di = items_of({c.it});
    // Sized from the case's own item, 4 bytes for size 4 and for count 2. Had the list of an
    // earlier record been used for it, the image could fail to fit and "after" would be null.
    const std::string image(static_cast<size_t>(c.it.size * c.it.count), 'x');
    ASSERT_EQ(write(cap_op::insert, "", image, &di, c.session), 0) << c.what;
  }
  auto recs = lines("own.jsonl");
  ASSERT_EQ(recs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].what);
    ordered_json j = ordered_json::parse(recs[i]);
    EXPECT_EQ(j["items"].dump(), cases[i].item_list);
    EXPECT_EQ(j["session"].dump(), cases[i].session_member);
    EXPECT_NE(j["after"], nullptr);
  }
}

// --- memory -------------------------------------------------------------------

// Once the largest dataset has been seen, writing a change allocates nothing,
// also when changes of two datasets alternate.
TEST_F(JsonCapture, NoAllocationPerChangeOnceTheLargestDatasetWasSeen) {
  std::vector<iteminfo> wide;
  std::string wide_image;
  for (int i = 0; i < 20; i++) {
    // The types cycle through the eight letters, each with size 8. Only P and Z need bytes of a
    // set form: the packed bytes stand for +12345678901234 and the zoned text for +12344. For the
    // other types "12345678" is a valid value, so the 160-byte image fits its items.
    wide.push_back(item(("ITEM" + std::to_string(i)).c_str(), "IJKERPZX"[i % 8], 8));
    wide_image += i % 8 == 5   ? std::string("\x01\x23\x45\x67\x89\x01\x23\x4c", 8)
                  : i % 8 == 6 ? std::string("0001234D")
                               : std::string("12345678");
  }
  dsetinfo small = items_of({item("ID", 'I', 4), item("NAME", 'X', 12)});
  dsetinfo large = items_of(wide);
  const std::string small_image = bytes_of<int32_t>(1) + "name        ";
  fwlog_session session;
  session.user = "CLERK";
  add("a.jsonl", ASC_ASCII);
  add("a.msg", 0);
  // The largest dataset and the smaller one, once each.
  ASSERT_EQ(write(cap_op::update, wide_image, wide_image, &large, &session, true), 0);
  ASSERT_EQ(write(cap_op::insert, "", small_image, &small, &session, true), 0);
  g_news = 0;
  g_count_news = true;
  int failed = 0;
  for (int i = 0; i < 200; i++) {
    // Adds 1 for a failed write, as the comparison binds tighter than +=. Failures are only summed
    // here because a gtest assertion in the loop might allocate and spoil the count.
    failed += write(cap_op::update, wide_image, wide_image, &large, &session, true) != 0;
    failed += write(cap_op::insert, "", small_image, &small, &session, true) != 0;
  }
  // Switched off before the checks below, which may allocate themselves.
  g_count_news = false;
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(g_news, 0);
  // Two writes before the loop and 2 * 200 in it make 402, which shows that the uncounted
  // allocations were not due to changes being dropped.
  EXPECT_EQ(lines("a.jsonl").size(), 402u);
}

}  // namespace
