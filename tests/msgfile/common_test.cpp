/*
 * common_test.cpp - the small operations on the common area (bitmaps, byte
 * order, ports, the waitlist), reset and truncation, and the refusal of
 * corrupt or foreign files.  Single process, no sockets.
 */
#include <sys/stat.h>

#include "mf_test_util.h"
#include "msgfile/tmf_internal.h"

namespace {

using mft::bytes;

TEST(Bitmap, BitIsByteDivEightShiftModEight) {
  struct {
    int bit;
    size_t byte;
    unsigned char mask;
  } cases[] = {{0, 0, 0x01}, {7, 0, 0x80}, {8, 1, 0x01}, {13, 1, 0x20}, {1007, 125, 0x80}};
  for (auto &c : cases) {
    unsigned char map[126] = {};
    tmu_set_bit(map, c.bit);
    EXPECT_EQ(map[c.byte], c.mask) << c.bit;
    EXPECT_EQ(tmu_get_bit(map, c.bit), 1);
    EXPECT_EQ(tmu_get_bit(map, c.bit ^ 1), 0);
    tmu_clear_bit(map, c.bit);
    EXPECT_EQ(bytes(map, map + 126), bytes(126, 0)) << c.bit;
  }
}

/* The first bytes of a file tell a message file from other files, in
 * either byte order; nothing shorter than the mark and the magic does. */
TEST(Recognise, MarkOfEitherOrderThenMagic) {
  struct {
    const char *name;
    bytes head;
    int len;
    int want;
  } cases[] = {
      {"little-endian", {0xFF, 0xFE, 0, 0, 'T', 'M', '0', '1'}, 8, 1},
      {"big-endian", {0xFE, 0xFF, 0, 0, 'T', 'M', '0', '1'}, 8, 1},
      {"more bytes given", {0xFF, 0xFE, 0, 0, 'T', 'M', '0', '1', 0, 1}, 10, 1},
      {"one byte short", {0xFF, 0xFE, 0, 0, 'T', 'M', '0', '1'}, 7, 0},
      {"no mark", {0xFF, 0xFF, 0, 0, 'T', 'M', '0', '1'}, 8, 0},
      {"other magic", {0xFF, 0xFE, 0, 0, 'T', 'M', '0', '2'}, 8, 0},
      {"text", {'T', 'M', '0', '1', 'T', 'M', '0', '1'}, 8, 0},
  };
  for (auto &c : cases) EXPECT_EQ(tmf_is_msgfile(c.head.data(), c.len), c.want) << c.name;
  EXPECT_EQ(tmf_is_msgfile(nullptr, 8), 0);
  unsigned char area[TMC_SIZE];
  tmfc_init_tmc(area);  // what every open writes
  EXPECT_EQ(tmf_is_msgfile(area, TMF_HEAD_SIZE), 1);
}

TEST(ByteOrder, ReverseOnlyTwoAndFour) {
  unsigned char b[4] = {1, 2, 3, 4};
  tmu_reverse(b, 2);
  EXPECT_EQ(bytes(b, b + 4), (bytes{2, 1, 3, 4}));
  tmu_reverse(b, 4);
  EXPECT_EQ(bytes(b, b + 4), (bytes{4, 3, 1, 2}));
  tmu_reverse(b, 3);
  EXPECT_EQ(bytes(b, b + 4), (bytes{4, 3, 1, 2}));
}

/* A common area with distinct bytes, converted: each numeric field is
 * reversed, the reserved word at 20 and everything from 80 on is not. */
TEST(ByteOrder, ConversionTouchesExactlyTheNumericFields) {
  unsigned char c[256];
  for (int i = 0; i < 256; ++i) c[i] = static_cast<unsigned char>(i);
  c[72] = 0;
  c[73] = 0;  // flags: the change mark is checked separately
  unsigned char orig[256];
  std::memcpy(orig, c, 256);
  tmfc_reverse_common_byte_order(c);
  const int f16[] = {0, 2, 64, 66, 68, 70, 74, 76, 78};
  const int f32[] = {8, 12, 16, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60};
  bytes want(orig, orig + 256);
  for (int o : f16) std::swap(want[o], want[o + 1]);
  for (int o : f32) {
    std::swap(want[o], want[o + 3]);
    std::swap(want[o + 1], want[o + 2]);
  }
  want[72] = 1;  // changed (native little-endian here)
  EXPECT_EQ(bytes(c, c + 256), want);
}

TEST(Ports, DefaultsStoredAndMoves) {
  unsigned char c[256];
  tmfc_init_tmc(c);
  EXPECT_EQ(tmc_get_signal_port(c, 0), 53248);
  EXPECT_EQ(tmc_get_signal_port(c, 5), 53253);
  EXPECT_EQ(tmc_get_signal_port(c, 15), 53263);
  tmc_set_signal_port(c, 5, 0xD123);
  EXPECT_EQ(c[92 + 10], 0xD1);
  EXPECT_EQ(c[92 + 11], 0x23);
  EXPECT_EQ(tmc_get_signal_port(c, 5), 0xD123);
  struct {
    int from, to;
  } moves[] = {{53253, 53269}, {55285, 53253}, {53248, 53264}, {55280, 53248}};
  for (auto &m : moves) EXPECT_EQ(tmc_new_signal_port(c, m.from), m.to) << m.from;
}

TEST(Waitlist, AddMarksChangeOnlyWhenSomethingChanges) {
  unsigned char c[256];
  tmfc_init_tmc(c);
  tmc_add_waitlist(c, 3, 53251);
  EXPECT_TRUE(tmfc_is_dirty(c));
  EXPECT_EQ(c[124], 0x08);
  tmfc_set_dirty(c, 0);
  tmc_add_waitlist(c, 3, 53251);
  EXPECT_FALSE(tmfc_is_dirty(c));
  tmc_add_waitlist(c, 3, 53267);
  EXPECT_TRUE(tmfc_is_dirty(c));
  EXPECT_EQ(tmc_get_signal_port(c, 3), 53267);
  tmfc_set_dirty(c, 0);
  tmc_remove_waitlist(c, 3);
  EXPECT_TRUE(tmfc_is_dirty(c));
  EXPECT_EQ(c[124], 0);
  EXPECT_EQ(tmc_get_signal_port(c, 3), 53267);  // the port stays
}

TEST(Datagram, TwelveBytes) {
  unsigned char c[256];
  tmfc_init_tmc(c);
  std::memcpy(c + 84, "0123abcd", 8);
  unsigned char m[12];
  ASSERT_EQ(tmfc_calc_msg(c, 'W', m), 12);
  EXPECT_EQ(bytes(m, m + 12), (bytes{'m', 'W', 0, 8, '0', '1', '2', '3', 'a', 'b', 'c', 'd'}));
}

class FileTest : public mft::TempDir {};

TEST_F(FileTest, ResetTruncatesOnlyPastTheLimit) {
  struct {
    int high_water;
    off_t size_after;
    int high_after;
  } cases[] = {{65536, 70000, 65536}, {65537, 65536, 4352}};
  for (auto &c : cases) {
    std::string p = path("r" + std::to_string(c.high_water));
    tmf *w = tmf_fopen(p.c_str(), 0);
    ASSERT_NE(w, nullptr);
    tmf_fclose(w);
    ASSERT_EQ(truncate(p.c_str(), 70000), 0);
    mft::patch32(p, 60, c.high_water);
    mft::patch32(p, 36, 5000);
    mft::patch32(p, 44, 6000);
    tmf mf;
    mf.fd = open(p.c_str(), O_RDWR);
    ASSERT_GE(mf.fd, 0);
    ASSERT_EQ(pread(mf.fd, mf.common, 256, 0), 256);
    EXPECT_EQ(tmf_reset(&mf), 0);
    EXPECT_EQ(tmc_get32(mf.common, 36), 4352);
    EXPECT_EQ(tmc_get32(mf.common, 44), 4352);
    EXPECT_EQ(tmc_get32(mf.common, 60), c.high_after);
    struct stat st;
    ASSERT_EQ(fstat(mf.fd, &st), 0);
    EXPECT_EQ(st.st_size, c.size_after);
    close(mf.fd);
  }
}

TEST_F(FileTest, ReleaseWithoutTheLockWritesNothing) {
  tmf *w = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(w, nullptr);
  tmf_fclose(w);
  bytes before = mft::read_file(path());
  tmf mf;
  mf.fd = open(path().c_str(), O_RDWR);
  std::memcpy(mf.common, before.data(), 256);
  tmc_put32(mf.common, 16, 99);
  tmfc_set_dirty(mf.common, 1);
  EXPECT_EQ(tmf_release_common(&mf), TMF_EINTERNAL);
  EXPECT_EQ(mft::read_file(path()), before);
  close(mf.fd);
}

/* Files that are not message files, or not ones this library can use, are
 * refused at the open with their code, and left exactly as they were. */
TEST_F(FileTest, CorruptOrForeignFilesAreRefusedUnchanged) {
  unsigned char area[256];
  tmfc_init_tmc(area);
  bytes good(area, area + 256);
  good.resize(4352, 0);
  auto with = [&](auto edit) {
    bytes b = good;
    edit(b);
    return b;
  };
  struct {
    const char *name;
    bytes content;
    int code;
  } cases[] = {
      {"text", bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, TMF_ENOTMSGFILE},
      {"mark-but-no-magic", with([](bytes &b) { b.at(7) = '2'; }), TMF_ENOTMSGFILE},
      {"bad-mark", with([](bytes &b) { mft::put16(b, 0, 0x1234); }), TMF_EINCOMPAT},
      {"format-1", with([](bytes &b) { mft::put16(b, 74, 1); }), TMF_ERECFORMAT},
      {"format-3", with([](bytes &b) { mft::put16(b, 74, 3); }), TMF_ERECFORMAT},
      {"short-before-format", bytes(good.begin(), good.begin() + 40), TMF_ERECFORMAT},
      {"truncated-common-area", bytes(good.begin(), good.begin() + 200), TMF_ECOMMON_INITREADEOF},
      {"swapped-format-3", with([](bytes &b) {
         mft::put16(b, 74, 3);
         tmfc_reverse_common_byte_order(b.data());
       }),
       TMF_ERECFORMAT},
  };
  for (auto &c : cases) {
    for (int flags : {0, TMF_OPEN_READ}) {
      std::string p = path(c.name);
      mft::write_file(p, c.content);
      EXPECT_EQ(tmf_fopen(p.c_str(), flags), nullptr) << c.name;
      EXPECT_EQ(tmf_geterrno(nullptr), c.code) << c.name;
      EXPECT_EQ(mft::read_file(p), c.content) << c.name;
    }
  }
  EXPECT_EQ(std::string(tmf_code_text(TMF_ENOTMSGFILE)), "File is not a message file.");
}

/* A file whose common area was written on a machine of the other byte order
 * is converted at the open and written back in ours. */
TEST_F(FileTest, OtherByteOrderIsConvertedAndWrittenBack) {
  tmf *w = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(tmf_fwrite(w, "hello", 5), 0);
  ASSERT_EQ(tmf_fclose(w), 0);
  bytes native = mft::read_file(path());
  bytes foreign = native;
  tmfc_reverse_common_byte_order(foreign.data());
  foreign[72] = native[72];  // same flags value, other order
  foreign[73] = native[73];
  std::swap(foreign[72], foreign[73]);
  mft::write_file(path(), foreign);
  EXPECT_EQ(foreign[0], native[1]);
  EXPECT_EQ(foreign[1], native[0]);

  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr) << mft::errmsg(nullptr);
  bytes after = mft::read_file(path());
  EXPECT_EQ(after[0], native[0]);  // back in this machine's order
  EXPECT_EQ(after[1], native[1]);
  EXPECT_EQ(mft::get32(after, 16), 1);
  EXPECT_EQ(mft::get32(after, 44), 4352 + 11);
  char buf[16];
  EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  tmf_fclose(r);
}

}  // namespace

// The lock area is placed by the common area's lock-start field; a negative
// start (a damaged area) is refused before anything is written.
TEST(LockArea, NegativeStartIsRefused) {
  tmf mf;
  tmfc_init_tmc(mf.common);
  tmc_put32(mf.common, TMC_LOCK_START, -1);
  EXPECT_EQ(tmf_write_lock_area(&mf), TMF_ELOCKAREA_SEEKERR);
}
