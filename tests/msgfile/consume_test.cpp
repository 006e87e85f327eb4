/*
 * consume_test.cpp - tmf_consume_at on real files: it leaves a file exactly
 * as the same number of consuming reads does (also across many records, at
 * the last record and with the truncation of a large file), refuses a
 * moved read position, a count beyond the records and a frame it cannot
 * walk with the file byte for byte unchanged, and lets a copy-mode handle
 * read on after what it consumed.  Records are written before a reader
 * opens, or by a child process (a writer opened in this process beside a
 * reader would sweep the reader's slot: a lock test does not see the
 * caller's own locks).
 */
#include <sys/wait.h>

#include "mf_test_util.h"

namespace {

using mft::bytes;

constexpr int kStart = TMC_DATA_START;

class ConsumeTest : public mft::TempDir {
 protected:
  static void fill(const std::string &file, const std::vector<std::string> &recs) {
    tmf *w = tmf_fopen(file.c_str(), 0);
    ASSERT_NE(w, nullptr);
    for (auto &r : recs) ASSERT_EQ(tmf_fwrite(w, r.data(), static_cast<int>(r.size())), 0);
    ASSERT_EQ(tmf_fclose(w), 0);
  }
  /* Appends from a child process, while this process holds a reader. */
  static void append_from_child(const std::string &file, const std::string &rec) {
    pid_t pid = fork();
    if (pid == 0) {
      tmf *w = tmf_fopen(file.c_str(), 0);
      bool ok = w && tmf_fwrite(w, rec.data(), static_cast<int>(rec.size())) == 0;
      ok = w && tmf_fclose(w) == 0 && ok;
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  static std::string read1(tmf *r, int flags = 0) {
    std::vector<char> buf(32768);
    int n = tmf_fread(r, buf.data(), static_cast<int>(buf.size()), flags);
    EXPECT_GE(n, 0) << mft::errmsg(r);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  }
  /* The file without its file id, which depends on the second of creation. */
  static bytes image(const std::string &file) {
    bytes b = mft::read_file(file);
    if (b.size() >= TMC_SIZE) std::fill(b.begin() + 84, b.begin() + 92, 0);
    return b;
  }
};

std::vector<std::string> records(int n, int spread) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) {
    // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on
    // "literal" + std::string.
    std::string r = "r";
    r += std::to_string(i);
    r.append(static_cast<size_t>(i * 37 % spread), 'x');
    v.push_back(std::move(r));
  }
  return v;
}

/* Frames on both sides of the length from which the walk reads the next
 * length alone, wide ones in runs and alone, and records that straddle the
 * walk's 64 KiB reads. */
std::vector<std::string> wide_and_narrow() {
  std::vector<std::string> v;
  for (size_t n : {5, 4092,  4093, 4094, 9000,          3,    32761, 32761, 7,     4095,
                   1, 20000, 2,    2,    60000 % 32761, 4096, 4096,  11,    30000, 8})
    v.push_back(std::string(n, static_cast<char>('a' + v.size() % 26)));
  return v;
}

/* Consuming in batches leaves the file, the read position it reports and
 * the last position exactly as the same number of consuming reads. */
TEST_F(ConsumeTest, BatchesLeaveTheFileAsConsumingReadsDo) {
  struct {
    const char *name;
    std::vector<std::string> recs;
    std::vector<int> batches;
  } cases[] = {
      {"part of three", {"one", "two", "three"}, {2}},
      {"the last record", {"one", "two", "three"}, {1, 2}},
      {"all in one", {"one", "two", "three"}, {3}},
      {"count 0 only checks", {"one", "two"}, {0}},
      {"many records past 64 KiB, truncated when emptied", records(2000, 700), {512, 1, 999, 488}},
      {"largest records", std::vector<std::string>(6, std::string(32761, 'L')), {2, 4}},
      {"many records, some left", records(900, 300), {300, 299}},
      {"wide records among narrow ones", wide_and_narrow(), {3, 1, 5, 7, 4}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string by_read = path(std::string(c.name) + ".read");
    std::string by_consume = path(std::string(c.name) + ".consume");
    fill(by_read, c.recs);
    fill(by_consume, c.recs);
    tmf *r = tmf_fopen(by_read.c_str(), TMF_OPEN_READ);
    tmf *k = tmf_fopen(by_consume.c_str(), TMF_OPEN_READ);
    ASSERT_TRUE(r && k);
    size_t done = 0;
    for (int n : c.batches) {
      int32_t pos = mft::info(k, TMF_INFO_READPOS), next = -1;
      ASSERT_EQ(tmf_consume_at(k, pos, n, &next), n) << mft::errmsg(k);
      EXPECT_EQ(tmf_geterrno(k), 0);
      for (int i = 0; i < n; ++i, ++done) ASSERT_EQ(read1(r), c.recs[done]);
      EXPECT_EQ(next, mft::info(r, TMF_INFO_READPOS));
      int32_t last_r = 0, last_k = 0;
      tmf_finfo(r, TMF_FINFO_LASTPOS, &last_r, 4);
      tmf_finfo(k, TMF_FINFO_LASTPOS, &last_k, 4);
      if (n > 0) {
        EXPECT_EQ(last_k, last_r);
      }
      EXPECT_EQ(image(by_consume), image(by_read));
    }
    // What is left is read on as usual.
    if (done < c.recs.size()) {
      EXPECT_EQ(read1(k), c.recs[done]);
    }
    tmf_fclose(r);
    tmf_fclose(k);
  }
}

/* A moved read position, too many records, a damaged frame on the way, a
 * negative count or a writer's handle: refused with its code, the file byte
 * for byte as it was, and the head still there for a read. */
TEST_F(ConsumeTest, RefusalsChangeNothing) {
  const std::vector<std::string> recs{"one", "two", "three"};  // frames of 9, 9, 11
  const unsigned char short_len[2] = {0, 5}, long_len[2] = {0, 40};
  struct {
    const char *name;
    int pos_delta;  // added to the read position
    int count;
    long patch_at;  // offset of a length to overwrite, or -1
    const unsigned char *patch;
    bool writer;
    int code;
  } cases[] = {
      {"position one past", 1, 1, -1, nullptr, false, TMF_ECOMMIT},
      {"position of a record already taken", -9, 1, -1, nullptr, false, TMF_ECOMMIT},
      {"more records than left", 0, 3, -1, nullptr, false, TMF_ECOMMIT},
      {"negative count", 0, -1, -1, nullptr, false, TMF_EBUFSIZE},
      {"length shorter than its framing", 0, 2, kStart + 18, short_len, false, TMF_EDATA_READERR},
      {"length past the write position", 0, 2, kStart + 18, long_len, false, TMF_EDATA_READEOF},
      {"writer's handle", 0, 1, -1, nullptr, true, TMF_ENOTREADER},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path(c.name);
    fill(file, recs);
    if (c.patch_at >= 0) mft::patch_file(file, c.patch_at, c.patch, 2);
    tmf *r = tmf_fopen(file.c_str(), c.writer ? 0 : TMF_OPEN_READ);
    ASSERT_NE(r, nullptr);
    if (!c.writer) {
      ASSERT_EQ(read1(r), "one");  // read position now kStart + 9
    }
    bytes before = mft::read_file(file);
    int32_t next = -7;
    int32_t pos = mft::get32(before, TMC_READ_POS) + c.pos_delta;
    EXPECT_EQ(tmf_consume_at(r, pos, c.count, &next), c.code);
    EXPECT_EQ(tmf_geterrno(r), c.code);
    EXPECT_EQ(next, -7);
    EXPECT_EQ(mft::read_file(file), before);
    if (!c.writer) {
      EXPECT_EQ(read1(r, TMF_READ_KEEP), "two");
    }
    tmf_fclose(r);
  }
  EXPECT_EQ(tmf_consume_at(nullptr, kStart, 1, nullptr), TMF_EBADHANDLE);
}

/* The length after a wide frame, read alone (past the walk's first 64 KiB
 * read), is checked as every other: too short for its framing or past the
 * write position, refused with the file unchanged. */
TEST_F(ConsumeTest, ADamagedLengthAfterAWideRecordIsRefused) {
  const std::string wide(30000, 'w');
  const std::vector<std::string> recs{"one", wide, wide, wide, "three"};
  const long fifth = kStart + 9 + 3 * 30006;  // frames of 9, 30006 three times, 11
  const unsigned char short_len[2] = {0, 5}, long_len[2] = {0, 40};
  for (auto [patch, code] :
       {std::pair{short_len, TMF_EDATA_READERR}, {long_len, TMF_EDATA_READEOF}}) {
    std::string file = path(std::to_string(code));
    fill(file, recs);
    mft::patch_file(file, fifth, patch, 2);
    tmf *r = tmf_fopen(file.c_str(), TMF_OPEN_READ);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(read1(r), "one");
    bytes before = mft::read_file(file);
    EXPECT_EQ(tmf_consume_at(r, mft::get32(before, TMC_READ_POS), 4, nullptr), code);
    EXPECT_EQ(mft::read_file(file), before);
    EXPECT_EQ(read1(r, TMF_READ_KEEP), recs[1]);
    tmf_fclose(r);
  }
}

/* A copy-mode handle consumes what it has read ahead and reads on after it;
 * consuming past what it returned, and emptying the file, moves it to the
 * new read position, where a record appended later is found. */
TEST_F(ConsumeTest, CopyModeReadsOnAfterWhatItConsumed) {
  fill(path(), {"a", "b", "c", "d", "e"});
  tmf *c = tmf_fopen(path().c_str(), TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE | TMF_OPEN_COPY);
  ASSERT_NE(c, nullptr) << mft::errmsg(nullptr);
  EXPECT_EQ(read1(c), "a");
  EXPECT_EQ(read1(c), "b");
  EXPECT_EQ(read1(c), "c");
  int32_t next = 0;
  ASSERT_EQ(tmf_consume_at(c, kStart, 2, &next), 2) << mft::errmsg(c);
  EXPECT_EQ(next, kStart + 14);
  EXPECT_EQ(mft::info(c, TMF_INFO_NRECS), 3);
  EXPECT_EQ(read1(c), "d");
  // "c" and "d" were returned, "e" not yet: all three go, and the file resets.
  ASSERT_EQ(tmf_consume_at(c, next, 3, &next), 3) << mft::errmsg(c);
  EXPECT_EQ(next, kStart);
  bytes b = mft::read_file(path());
  EXPECT_EQ(mft::get32(b, TMC_NRECS), 0);
  EXPECT_EQ(mft::get32(b, TMC_WRITE_POS), kStart);
  EXPECT_EQ(read1(c), "");
  append_from_child(path(), "new");
  EXPECT_EQ(read1(c), "new");
  EXPECT_EQ(tmf_consume_at(c, kStart, 1, &next), 1);
  EXPECT_EQ(mft::info(c, TMF_INFO_NRECS), 0);
  tmf_fclose(c);
}

}  // namespace
