/*
 * read_test.cpp - consuming, keeping and copy-mode reads, buffer sizes,
 * reset of an emptied file, and the wake-up datagrams a writer sends, on
 * real files and real UDP sockets on 127.0.0.1.  Records are written before
 * the reader opens (a reader's open in the same process would sweep the
 * writer's slot: a lock test does not see the caller's own locks).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include "mf_test_util.h"

namespace {

using mft::bytes;

class ReadTest : public mft::TempDir {
 protected:
  /* Writes the records with a writer that closes again. */
  void fill(const std::vector<std::string> &recs, const std::string &p = "") {
    std::string file = p.empty() ? path() : p;
    tmf *w = tmf_fopen(file.c_str(), 0);
    ASSERT_NE(w, nullptr);
    for (auto &r : recs) ASSERT_EQ(tmf_fwrite(w, r.data(), static_cast<int>(r.size())), 0);
    ASSERT_EQ(tmf_fclose(w), 0);
    mft::spread_ports(file);
  }
  std::string read1(tmf *r, int size = 100, int flags = 0) {
    std::vector<char> buf(static_cast<size_t>(size) + 1);
    int n = tmf_fread(r, buf.data(), size, flags);
    EXPECT_GE(n, 0) << mft::errmsg(r);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  }
};

TEST_F(ReadTest, ConsumesInOrderAndResets) {
  fill({"one", "two", "three"});
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(mft::info(r, TMF_INFO_NRECS), 3);
  EXPECT_EQ(read1(r), "one");
  int32_t pos = 0;
  tmf_finfo(r, TMF_FINFO_LASTPOS, &pos, 4);
  EXPECT_EQ(pos, 4352);
  EXPECT_EQ(read1(r), "two");
  tmf_finfo(r, TMF_FINFO_LASTPOS, &pos, 4);
  EXPECT_EQ(pos, 4352 + 9);
  bytes b = mft::read_file(path());
  EXPECT_EQ(mft::get32(b, 36), 4352 + 18);
  EXPECT_EQ(mft::get32(b, 16), 1);
  EXPECT_EQ(read1(r), "three");
  b = mft::read_file(path());
  EXPECT_EQ(mft::get32(b, 16), 0);
  EXPECT_EQ(mft::get32(b, 36), 4352);
  EXPECT_EQ(mft::get32(b, 44), 4352);
  // One record read, no writer: end of file at once.
  char buf[8];
  EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), 0);
  EXPECT_EQ(tmf_geterrno(r), 0);
  tmf_fclose(r);
}

TEST_F(ReadTest, KeepBufferSizesAndBadArguments) {
  fill({"0123456789", "second"});
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read1(r, 100, TMF_READ_KEEP), "0123456789");
  EXPECT_EQ(mft::info(r, TMF_INFO_NRECS), 2);
  EXPECT_EQ(read1(r, 3), "012");  // cut to the buffer, consumed whole
  EXPECT_EQ(mft::info(r, TMF_INFO_NRECS), 1);
  char buf[4];
  EXPECT_EQ(tmf_fread(r, buf, 0, 0), 0);  // size 0 consumes
  EXPECT_EQ(mft::info(r, TMF_INFO_NRECS), 0);
  EXPECT_EQ(tmf_fread(r, buf, -1, 0), TMF_EBUFSIZE);
  EXPECT_EQ(mft::errmsg(r), "Invalid buffer size.");
  tmf_fclose(r);

  tmf *w = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(tmf_fread(w, buf, 4, 0), TMF_ENOTREADER);
  EXPECT_EQ(tmf_freadx(w, buf, 4, 0, 1), TMF_ENOTREADER);
  EXPECT_EQ(mft::errmsg(w), "Attempt to read from a file opened with write access.");
  tmf_fclose(w);
}

TEST_F(ReadTest, LargeRecordsGrowTheBufferAndTruncateOnReset) {
  std::string big(32761, 'q');
  big[0] = 'a';
  big.back() = 'z';
  fill({big, big, big});
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4352 + 3 * 32767 + 2);
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read1(r, 40000), big) << i;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 65536);
  bytes b = mft::read_file(path());
  EXPECT_EQ(mft::get32(b, 60), 4352);
  tmf_fclose(r);
}

TEST_F(ReadTest, CorruptLengthIsNotARecord) {
  fill({"abc"});
  unsigned char len[2] = {0, 3};  // shorter than its own framing
  mft::patch_file(path(), 4352, len, 2);
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  char buf[8];
  EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), TMF_EDATA_READERR);
  unsigned char huge[2] = {0x7F, 0xFF};  // runs past the end of the file
  mft::patch_file(path(), 4352, huge, 2);
  std::vector<char> big(40000);
  EXPECT_EQ(tmf_fread(r, big.data(), 40000, 0), TMF_EDATA_READEOF);
  // Past the write position, into the end mark: stale bytes, not a record.
  unsigned char past[2] = {0, 11};
  mft::patch_file(path(), 4352, past, 2);
  EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), TMF_EDATA_READEOF);
  EXPECT_EQ(mft::info(r, TMF_INFO_NRECS), 1);  // nothing consumed
  tmf_fclose(r);
}

TEST_F(ReadTest, CopyModeReadsWithoutConsuming) {
  fill({"a", "b"});
  tmf *c = tmf_fopen(path().c_str(), TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE | TMF_OPEN_COPY);
  ASSERT_NE(c, nullptr) << mft::errmsg(nullptr);
  EXPECT_EQ(read1(c), "a");
  EXPECT_EQ(read1(c), "b");
  char buf[4];
  EXPECT_EQ(tmf_fread(c, buf, sizeof buf, TMF_READ_WAIT), 0);  // never waits
  EXPECT_EQ(mft::info(c, TMF_INFO_NRECS), 2);
  tmf_fclose(c);
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(read1(r), "a");
  tmf_fclose(r);
}

/* A common area whose count or read position disagrees with the records, or
 * a last record whose length is short: a copy-mode read (one at a time, or a
 * batch) returns what a consuming read returns and stops with the same code
 * and field, where it used to end the records early with end of file.  The
 * copy reads leave the file as it was. */
TEST_F(ReadTest, CopyReadsStopWhereConsumingReadsStop) {
  const std::vector<std::string> recs = {"rec1", "rec2", "rec3", "rec4",
                                         "rec5", "rec6", "rec7", "rec8"};
  const long last = TMC_DATA_START + 7 * 10;  // every record takes 10 bytes
  struct Case {
    const char *name;
    int consumed_first;  // records a reader consumes before the damage
    long off;            // where the damage goes
    std::vector<unsigned char> patch;
    std::vector<std::string> want;  // what every reader returns
  };
  auto le32 = [](int32_t v) {
    std::vector<unsigned char> p(4);
    std::memcpy(p.data(), &v, 4);
    return p;
  };
  const std::vector<Case> cases = {
      {"count one low", 0, TMC_NRECS, le32(7), {recs.begin(), recs.begin() + 7}},
      {"read position moved back over two consumed records",
       2,
       TMC_READ_POS,
       le32(TMC_DATA_START),
       {recs.begin(), recs.begin() + 6}},
      {"last length 3 short",
       0,
       last,
       {0, 7},
       {"rec1", "rec2", "rec3", "rec4", "rec5", "rec6", "rec7", "r"}},
  };
  enum Mode { kConsume, kCopyOne, kCopyBatch };
  for (const Case &c : cases) {
    for (Mode mode : {kConsume, kCopyOne, kCopyBatch}) {
      SCOPED_TRACE(std::string(c.name) + (mode == kConsume   ? ", consuming"
                                          : mode == kCopyOne ? ", copy reads"
                                                             : ", copy batches"));
      std::string p = path(c.name);
      std::filesystem::remove(p);
      fill(recs, p);
      if (c.consumed_first > 0) {
        tmf *r = tmf_fopen(p.c_str(), TMF_OPEN_READ);
        ASSERT_NE(r, nullptr);
        for (int i = 0; i < c.consumed_first; ++i) EXPECT_EQ(read1(r), recs[i]);
        tmf_fclose(r);
      }
      mft::patch_file(p, c.off, c.patch.data(), c.patch.size());
      const bytes damaged = mft::read_file(p);
      tmf *r = tmf_fopen(p.c_str(), mode == kConsume
                                        ? TMF_OPEN_READ
                                        : TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE | TMF_OPEN_COPY);
      ASSERT_NE(r, nullptr) << mft::errmsg(nullptr);
      std::vector<std::string> got;
      int rc = 0;
      std::vector<char> buf(1000);
      for (int calls = 0; calls < 20 && rc >= 0; ++calls) {
        if (mode == kCopyBatch) {
          int32_t lens[16];
          rc = tmf_freadv(r, buf.data(), static_cast<int>(buf.size()), lens, 16, 0, 0);
          for (int i = 0, off = 0; i < rc; off += lens[i++])
            got.emplace_back(buf.data() + off, static_cast<size_t>(lens[i]));
        } else {
          rc = tmf_fread(r, buf.data(), static_cast<int>(buf.size()), 0);
          if (rc > 0) got.emplace_back(buf.data(), static_cast<size_t>(rc));
        }
        if (rc == 0) break;
      }
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(rc, TMF_EDATA_READERR);
      EXPECT_EQ(tmf_geterrno(r), TMF_EDATA_READERR);
      const char *field = tmf_geterrfield(r);
      EXPECT_EQ(std::string(field ? field : "-"), "nrecs");
      tmf_fclose(r);
      if (mode != kConsume) {
        // Every byte as it was but the file id, which the open stamped.
        bytes after = mft::read_file(p);
        ASSERT_EQ(after.size(), damaged.size());
        std::copy(damaged.begin() + 84, damaged.begin() + 92, after.begin() + 84);
        EXPECT_EQ(after, damaged);
      }
    }
  }
}

TEST_F(ReadTest, FirstReadWaitsEvenWithoutWriter) {
  fill({});
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  char buf[4];
  EXPECT_EQ(tmf_freadx(r, buf, sizeof buf, 0, 1), 0);
  EXPECT_EQ(tmf_geterrno(r), TMF_ETIMEOUT);
  EXPECT_EQ(mft::errmsg(r), "Timeout on read of message file.");
  // The slot stays on the waitlist: the wait ended with the area released.
  EXPECT_EQ(mft::read_file(path())[124], 0x01);
  tmf_fclose(r);
}

/* A UDP socket on a free port of 127.0.0.1 standing in for a waiting
 * reader. */
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    for (int p = 0xD000 + 16 * (getpid() % 90 + 20) + 7; p < 0xD800; p += 16) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(p));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        port = p;
        break;
      }
    }
  }
  ~Listener() { close(fd); }
  bytes receive() {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return {};
    unsigned char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? bytes(buf, buf + n) : bytes();
  }
  bool idle() {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, 100) == 0;
  }
};

TEST_F(ReadTest, WriterSignalsEveryWaitingSlot) {
  Listener l3, l9;
  ASSERT_NE(l3.port, 0);
  ASSERT_NE(l9.port, 0);
  tmf *w = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(l3.idle());
  ASSERT_EQ(tmf_fwrite(w, "x", 1), 0);  // nobody waiting: nothing sent
  EXPECT_TRUE(l3.idle());
  bytes b = mft::read_file(path());
  std::string id(b.begin() + 84, b.begin() + 92);
  unsigned char ports[4] = {
      static_cast<unsigned char>(l3.port >> 8), static_cast<unsigned char>(l3.port),
      static_cast<unsigned char>(l9.port >> 8), static_cast<unsigned char>(l9.port)};
  mft::patch_file(path(), 92 + 2 * 3, ports, 2);
  mft::patch_file(path(), 92 + 2 * 9, ports + 2, 2);
  unsigned char wl[2] = {0x08, 0x02};  // slots 3 and 9
  mft::patch_file(path(), 124, wl, 2);
  ASSERT_EQ(tmf_fwrite(w, "y", 1), 0);
  bytes want = {'m', 'W', 0, 8};
  want.insert(want.end(), id.begin(), id.end());
  EXPECT_EQ(l3.receive(), want);
  EXPECT_EQ(l9.receive(), want);
  ASSERT_EQ(tmf_fclose(w), 0);
  want[1] = 'C';
  EXPECT_EQ(l3.receive(), want);
  EXPECT_EQ(l9.receive(), want);
}

}  // namespace

namespace {

/* Wake-ups never leave the machine and always reach a reader of this
 * library, which listens on 127.0.0.1 alone: whatever address the file
 * holds, even another loopback one, the datagram goes to 127.0.0.1. */
TEST_F(ReadTest, ForeignSignalAddressStaysOnLoopback) {
  const unsigned char addrs[][4] = {{192, 0, 2, 1}, {127, 0, 0, 2}, {127, 1, 2, 3}, {0, 0, 0, 0}};
  for (const auto &addr : addrs) {
    SCOPED_TRACE(std::to_string(addr[0]) + "." + std::to_string(addr[1]) + "." +
                 std::to_string(addr[2]) + "." + std::to_string(addr[3]));
    Listener l;
    ASSERT_NE(l.port, 0);
    std::string p = path(std::to_string(addr[0]) + "_" + std::to_string(addr[3]));
    tmf *w = tmf_fopen(p.c_str(), 0);
    ASSERT_NE(w, nullptr);
    mft::patch_file(p, 80, addr, 4);
    unsigned char port[2] = {static_cast<unsigned char>(l.port >> 8),
                             static_cast<unsigned char>(l.port)};
    mft::patch_file(p, 92, port, 2);
    unsigned char wl[2] = {0x01, 0};
    mft::patch_file(p, 124, wl, 2);
    ASSERT_EQ(tmf_fwrite(w, "y", 1), 0);
    bytes got = l.receive();
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[1], 'W');
    tmf_fclose(w);
  }
}

}  // namespace
