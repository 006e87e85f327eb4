/*
 * reader_test.cpp - LogFileReader over real log files: it hands back every
 * frame whole and in order whatever its size and wherever the read blocks
 * cut it, stops before a damaged frame at that frame's offset, and waits at
 * a frame that is not yet fully written.
 *
 * Single process; each test writes its files in its own temporary directory,
 * removed at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fwutil/fwl_checksum.h"
#include "fwutil/fwl_format.h"
#include "fwutil/fwl_reader.h"

namespace {

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "fwl-reader-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
    path_ = dir_ + "/fwlog.000001";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void append(const std::vector<char> &b, size_t from = 0, size_t to = std::string::npos) {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    to = std::min(to, b.size());
    ASSERT_EQ(write(fd, b.data() + from, to - from), static_cast<ssize_t>(to - from));
    close(fd);
  }

  std::string dir_, path_;
};

// Bodies of every length from 0 to 300 (all word and lane tails of the
// checksum), then frames larger than the reader's check-ahead and its block.
std::vector<std::string> bodies() {
  std::vector<std::string> v;
  for (size_t n = 0; n <= 300; n++) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; i++) b[i] = static_cast<char>((i * 131 + n * 7) & 0xFF);
    v.push_back(b);
  }
  v.push_back(std::string(20000, 'x'));
  v.push_back(std::string(300000, 'y'));
  v.push_back("after the large ones");
  return v;
}

#ifdef FWL_INLINE_HW_CRC
__attribute__((target("sse4.2"))) uint32_t inline_sum(const std::string &b) {
  return fwl::detail::checksum_sse42(b.data(), b.size());
}

// The reader's inline checksum is the log's checksum for every length (the
// reader would fall back to the full check on a mismatch and only be slow).
TEST(InlineChecksum, AgreesWithTheLogChecksum) {
  if (!__builtin_cpu_supports("sse4.2")) GTEST_SKIP() << "no SSE 4.2";
  for (const std::string &b : bodies())
    ASSERT_EQ(inline_sum(b), fwl::checksum_portable(b.data(), b.size())) << b.size() << " bytes";
}
#endif

TEST_F(Reader, EveryFrameComesBackWholeWhateverTheBlockSize) {
  std::vector<std::string> v = bodies();
  std::vector<char> log;
  for (size_t i = 0; i < v.size(); i++)
    fwl::append_frame(&log, fwl::kChange, static_cast<uint32_t>(i), v[i]);
  append(log);
  for (size_t block : {size_t{4096}, size_t{65536}, size_t{1} << 18}) {
    fwl::LogFileReader r(block);
    ASSERT_TRUE(r.open(path_));
    fwl::Frame f;
    const char *why = "";
    for (size_t i = 0; i < v.size(); i++) {
      ASSERT_EQ(r.next(&f, &why), fwl::LogFileReader::kRecord)
          << "block " << block << " frame " << i;
      ASSERT_EQ(f.tag, i);
      ASSERT_EQ(f.body, v[i]) << "frame " << i;
    }
    EXPECT_EQ(r.next(&f, &why), fwl::LogFileReader::kNeedMore);
    EXPECT_EQ(r.next_offset(), log.size());
  }
}

TEST_F(Reader, StopsBeforeADamagedFrameAndWaitsForAPartialOne) {
  std::vector<char> log;
  std::vector<size_t> at;
  for (uint32_t i = 0; i < 200; i++) {
    at.push_back(log.size());
    fwl::append_frame(&log, fwl::kChange, i, std::string(100 + i % 9, 'c'));
  }
  std::vector<char> bad = log;
  bad[at[150] + fwl::kFrameHeader + 50] ^= 1;  // one bit of frame 150's body
  append(bad);
  {
    fwl::LogFileReader r(4096);
    ASSERT_TRUE(r.open(path_));
    fwl::Frame f;
    const char *why = "";
    for (uint32_t i = 0; i < 150; i++) ASSERT_EQ(r.next(&f, &why), fwl::LogFileReader::kRecord);
    EXPECT_EQ(r.next(&f, &why), fwl::LogFileReader::kCorrupt);
    EXPECT_STREQ(why, "bad record checksum");
    EXPECT_EQ(r.next_offset(), at[150]);
  }

  // The good log written in two pieces, the cut inside frame 120: the reader
  // waits before it and takes it whole once the rest is there.
  std::filesystem::remove(path_);
  size_t cut = at[120] + 30;
  append(log, 0, cut);
  fwl::LogFileReader r(4096);
  ASSERT_TRUE(r.open(path_));
  fwl::Frame f;
  const char *why = "";
  for (uint32_t i = 0; i < 120; i++) ASSERT_EQ(r.next(&f, &why), fwl::LogFileReader::kRecord);
  EXPECT_EQ(r.next(&f, &why), fwl::LogFileReader::kNeedMore);
  EXPECT_EQ(r.next_offset(), at[120]);
  append(log, cut);
  for (uint32_t i = 120; i < 200; i++) {
    ASSERT_EQ(r.next(&f, &why), fwl::LogFileReader::kRecord) << i;
    ASSERT_EQ(f.tag, i);
  }
  EXPECT_EQ(r.next(&f, &why), fwl::LogFileReader::kNeedMore);
}

}  // namespace
