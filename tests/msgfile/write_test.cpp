/*
 * write_test.cpp - creating message files, registering a writer, record
 * framing, and the information calls, checked byte for byte on the file.
 * Single process; no sockets (no reader waits).
 */
#include <sys/stat.h>

#include "mf_test_util.h"

namespace {

using mft::bytes;

class WriteTest : public mft::TempDir {};

TEST_F(WriteTest, WriterOpenCreatesTheLayout) {
  tmf *mf = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(mf, nullptr) << mft::errmsg(nullptr);
  bytes b = mft::read_file(path());
  ASSERT_EQ(b.size(), 4352u);
  const uint16_t mark = 0xFEFF;
  EXPECT_EQ(std::memcmp(b.data(), &mark, 2), 0);
  EXPECT_EQ(std::memcmp(b.data() + 4, "TM01", 4), 0);
  struct {
    size_t off;
    int width;
    int value;
  } fields[] = {
      {8, 4, 256},  {12, 4, 4096}, {16, 4, 0},  {28, 4, 4352}, {36, 4, 4352}, {44, 4, 4352},
      {52, 4, 256}, {60, 4, 0},    {64, 2, 16}, {66, 2, 1008}, {68, 2, 0},    {70, 2, 1},
      {72, 2, 1},   {74, 2, 2},    {76, 2, 4},  {78, 2, 4},
  };
  for (auto &f : fields) {
    int v = f.width == 4 ? mft::get32(b, f.off) : mft::get16(b, f.off);
    EXPECT_EQ(v, f.value) << "offset " << f.off;
  }
  const unsigned char loop[4] = {0x7F, 0, 0, 1};
  EXPECT_EQ(std::memcmp(b.data() + 80, loop, 4), 0);
  for (int i = 84; i < 92; ++i) EXPECT_TRUE(std::isxdigit(b[i]) && !std::isupper(b[i])) << i;
  EXPECT_EQ(b[128], 1);  // writer slot 0
  EXPECT_EQ(mft::get32(b, 320), static_cast<int32_t>(getpid()));
  for (size_t i = 92; i < 128; ++i) EXPECT_EQ(b[i], 0) << i;
  for (size_t i = 129; i < 320; ++i) EXPECT_EQ(b[i], 0) << i;
  for (size_t i = 324; i < 4352; ++i) ASSERT_EQ(b[i], 0) << i;

  EXPECT_EQ(tmf_fclose(mf), 0);
  b = mft::read_file(path());
  EXPECT_EQ(b[128], 0);
  EXPECT_EQ(mft::get16(b, 70), 0);
  EXPECT_EQ(mft::get32(b, 320), 0);
}

TEST_F(WriteTest, ModeBitsOfANewFile) {
  mode_t old = umask(022);
  struct {
    int flags;
    mode_t mode;
  } cases[] = {{0, 0600}, {TMF_OPEN_SHARED, 0666}};
  for (auto &c : cases) {
    std::string p = path("m" + std::to_string(c.flags));
    tmf *mf = tmf_fopen(p.c_str(), c.flags);
    ASSERT_NE(mf, nullptr);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.flags;
    tmf_fclose(mf);
  }
  EXPECT_EQ(umask(old), 022);  // the mask is restored
}

TEST_F(WriteTest, FramingOfOneRecordAndTheNext) {
  tmf *mf = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(mf, nullptr);
  ASSERT_EQ(tmf_fwrite(mf, "A", 1), 0);
  bytes b = mft::read_file(path());
  const unsigned char want[] = {0x00, 0x07, 0x00, 0x11, 0x41, 0x00, 0x07, 0xFF, 0xFF};
  ASSERT_GE(b.size(), 4352u + sizeof want);
  EXPECT_EQ(bytes(b.begin() + 4352, b.begin() + 4352 + sizeof want), bytes(want, want + 9));
  EXPECT_EQ(mft::get32(b, 44), 4359);
  EXPECT_EQ(mft::get32(b, 16), 1);
  EXPECT_EQ(mft::get32(b, 60), 4359);
  int32_t pos = 0;
  EXPECT_EQ(tmf_finfo(mf, TMF_FINFO_LASTPOS, &pos, 4), 0);
  EXPECT_EQ(pos, 4359);
  EXPECT_EQ(mft::info(mf, TMF_INFO_WRITEPOS), 4359);

  ASSERT_EQ(tmf_fwrite(mf, "BC", 2), 0);
  b = mft::read_file(path());
  const unsigned char next[] = {0x00, 0x08, 0x00, 0x11, 'B', 'C', 0x00, 0x08, 0xFF, 0xFF};
  EXPECT_EQ(bytes(b.begin() + 4359, b.begin() + 4359 + sizeof next), bytes(next, next + 10));
  EXPECT_EQ(mft::info(mf, TMF_INFO_NRECS), 2);
  tmf_fclose(mf);
}

TEST_F(WriteTest, RecordSizeLimits) {
  tmf *mf = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(mf, nullptr);
  std::vector<char> big(40000, 'x');
  struct {
    int len;
    int rc;
  } cases[] = {{0, TMF_ERECSIZE}, {-1, TMF_ERECSIZE}, {32762, TMF_ERECSIZE}, {32761, 0}};
  for (auto &c : cases) {
    tmf_clearerr(mf);
    EXPECT_EQ(tmf_fwrite(mf, big.data(), c.len), c.rc) << c.len;
    EXPECT_EQ(tmf_geterrno(mf), c.rc) << c.len;
  }
  EXPECT_EQ(mft::errmsg(mf), "Message file error #0");
  bytes b = mft::read_file(path());
  EXPECT_EQ(b[4352], 0x7F);
  EXPECT_EQ(b[4353], 0xFF);
  EXPECT_EQ(mft::get32(b, 16), 1);  // only the valid record
  EXPECT_EQ(mft::get32(b, 44), 4352 + 32767);
  tmf_fclose(mf);
}

// Positions are signed 32-bit fields.  A record that ends past 2^31-1 is
// written and leaves a negative write position (a writer that checks the
// size takes that as a full file); the next write is refused, and a reader
// still gets the record back and empties the file.  The file is sparse.
TEST_F(WriteTest, RecordEndingPastTwoGigabytes) {
  tmf *w = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(w, nullptr);
  const int32_t start = INT32_MAX - 9;
  for (long off : {36L, 44L, 60L}) mft::patch32(path(), off, start);
  ASSERT_EQ(tmf_fwrite(w, "0123456789", 10), 0);  // L = 16
  const int32_t end = INT32_MIN + 6;              // start + 16, as a 32-bit field
  int32_t last = 0;
  tmf_finfo(w, TMF_FINFO_LASTPOS, &last, 4);
  EXPECT_EQ(last, end);
  EXPECT_EQ(mft::info(w, TMF_INFO_WRITEPOS), end);
  EXPECT_EQ(tmf_fwrite(w, "x", 1), TMF_EDATA_SEEKERR);
  EXPECT_EQ(mft::info(w, TMF_INFO_NRECS), 1);
  ASSERT_EQ(tmf_fclose(w), 0);

  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  char buf[16] = {};
  ASSERT_EQ(tmf_fread(r, buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(mft::info(r, TMF_INFO_WRITEPOS), 4352);
  tmf_fclose(r);
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 65536);  // cut back when emptied
}

TEST_F(WriteTest, SecondWriterGetsNextSlotAndUserId) {
  // Two writers of one process: the second open's sweep does not see the
  // first one's lock (own locks are invisible to a lock test), so the
  // writers are made in two processes via fork.
  tmf *mf = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(mf, nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    tmf *w = tmf_fopen(path().c_str(), 0);
    int rc = w ? tmf_fwrite(w, "Z", 1) : -1;
    char c = rc == 0 ? 'y' : 'n';
    (void)!write(fds[1], &c, 1);
    if (w) tmf_fclose(w);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  int st;
  waitpid(pid, &st, 0);
  close(fds[0]);
  close(fds[1]);
  bytes b = mft::read_file(path());
  EXPECT_EQ(b[4354], 0);
  EXPECT_EQ(b[4355], 18);  // writer slot 1 -> user id 1 + 1 + 16
  EXPECT_EQ(mft::get16(b, 70), 1);
  tmf_fclose(mf);
}

TEST_F(WriteTest, InfoItems) {
  tmf *mf = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(mf, nullptr);
  int32_t fd = -1, nw = -1, nr = -1;
  EXPECT_EQ(
      tmf_getinfo(mf, TMF_INFO_FD, &fd, TMF_INFO_NWRITERS, &nw, TMF_INFO_NREADERS, &nr, 0, nullptr),
      0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(nw, 1);
  EXPECT_EQ(nr, 0);
  EXPECT_EQ(tmf_getinfo(mf, TMF_INFO_NRECS, nullptr, 0, nullptr), 0);
  int32_t before = -7;
  EXPECT_EQ(tmf_getinfo(mf, TMF_INFO_NRECS, &before, 9, &nw, 0, nullptr), TMF_EBADINFO);
  EXPECT_EQ(before, 0);            // items before the bad one are stored
  EXPECT_EQ(tmf_geterrno(mf), 0);  // and nothing is recorded

  unsigned char buf[8];
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(tmf_finfo(mf, TMF_FINFO_ZERO, buf, 2), 0);
  EXPECT_EQ(buf[0], 0xAA);  // too short: nothing stored
  EXPECT_EQ(tmf_finfo(mf, 3, buf, 8), 0);
  EXPECT_EQ(bytes(buf, buf + 8), bytes(8, 0));
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(tmf_finfo(mf, TMF_FINFO_ZERO, buf, 4), 0);
  EXPECT_EQ(bytes(buf, buf + 4), bytes(4, 0));
  EXPECT_EQ(tmf_fflush(mf), 0);
  EXPECT_EQ(tmf_fctl(mf, 1, 2, 3), 0);
  tmf_fclose(mf);
}

// The backlog items: the read position follows a consuming read, so write
// position less read position is the bytes not yet consumed; no reader waits.
TEST_F(WriteTest, BacklogInfoItems) {
  tmf *w = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(tmf_fwrite(w, "A", 1), 0);   // 4352..4359
  ASSERT_EQ(tmf_fwrite(w, "BC", 2), 0);  // 4359..4367
  int32_t rp = -1, wp = -1, waiting = -1;
  ASSERT_EQ(tmf_getinfo(w, TMF_INFO_READPOS, &rp, TMF_INFO_WRITEPOS, &wp, TMF_INFO_NWAITING,
                        &waiting, 0, nullptr),
            0);
  EXPECT_EQ(rp, 4352);
  EXPECT_EQ(wp, 4367);
  EXPECT_EQ(waiting, 0);

  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  char buf[8];
  ASSERT_EQ(tmf_fread(r, buf, sizeof buf, 0), 1);
  EXPECT_EQ(mft::info(w, TMF_INFO_READPOS), 4359);
  EXPECT_EQ(mft::info(w, TMF_INFO_NRECS), 1);
  tmf_fclose(r);
  tmf_fclose(w);
}

TEST_F(WriteTest, ReaderCannotWriteAndFileIsUntouched) {
  tmf *mf = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(mf, nullptr);
  bytes before = mft::read_file(path());
  EXPECT_EQ(tmf_fwrite(mf, "A", 1), TMF_ENOTWRITER);
  EXPECT_EQ(mft::errmsg(mf), "Attempt to write to a file opened with read access.");
  EXPECT_EQ(mft::read_file(path()), before);
  tmf_fclose(mf);
}

TEST_F(WriteTest, FileIdKeptBySecondOpener) {
  tmf *w = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(w, nullptr);
  bytes b = mft::read_file(path());
  std::string id(b.begin() + 84, b.begin() + 92);
  mft::patch_file(path(), 84, "0badf00d", 8);  // recognisable
  pid_t pid = fork();
  if (pid == 0) {
    tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
    _exit(r ? 0 : 1);
  }
  int st;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  b = mft::read_file(path());
  EXPECT_EQ(std::string(b.begin() + 84, b.begin() + 92), "0badf00d");
  tmf_fclose(w);
  // Nobody registered any more: the next opener starts a new generation.
  tmf *again = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(again, nullptr);
  b = mft::read_file(path());
  EXPECT_NE(std::string(b.begin() + 84, b.begin() + 92), "0badf00d");
  tmf_fclose(again);
}

}  // namespace
