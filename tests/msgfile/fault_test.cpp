/*
 * fault_test.cpp - failures of the system calls under each operation,
 * injected through the library's system-call seam: every code the library
 * derives from a failing open, read, write, lock, truncate or socket call,
 * what is left in the file, and the detail text of socket failures.
 * Single process; the seam is restored after every test.
 */
#include <cerrno>

#include "mf_test_util.h"
#include "msgfile/tmf_internal.h"
#include "msgfile/tmf_sys.h"
#include "msgfile/tmf_testing.h"

namespace {

using mft::bytes;

enum class Call { pread, pwrite, lock, setfl, ftruncate, socket, bind, sendto, recvfrom, poll };

/* One planned fault: the matching call (by kind, and by size or lock
 * command when given) after `skip` matching calls fails with `err`, or, for
 * reads and writes with `short_by` > 0, transfers that many bytes less. */
struct Fault {
  Call call;
  long size = -1;  // byte count of a read/write, or lock command; -1: any
  int skip = 0;
  int err = EIO;
  long short_by = 0;
  int times = 1;  // how many matching calls fail
};

Fault g_fault;
bool g_armed = false;

bool hit(Call c, long size) {
  if (!g_armed || c != g_fault.call) return false;
  if (g_fault.size >= 0 && size != g_fault.size) return false;
  if (g_fault.skip > 0) {
    --g_fault.skip;
    return false;
  }
  if (--g_fault.times <= 0) g_armed = false;
  return true;
}

ssize_t fake_pread(int fd, void *b, size_t n, off_t off) {
  if (hit(Call::pread, static_cast<long>(n))) {
    if (g_fault.short_by > 0) return tmf_sys_real.pread(fd, b, n - g_fault.short_by, off);
    errno = g_fault.err;
    return -1;
  }
  return tmf_sys_real.pread(fd, b, n, off);
}
ssize_t fake_pwrite(int fd, const void *b, size_t n, off_t off) {
  if (hit(Call::pwrite, static_cast<long>(n))) {
    if (g_fault.short_by > 0) return tmf_sys_real.pwrite(fd, b, n - g_fault.short_by, off);
    errno = g_fault.err;
    return -1;
  }
  return tmf_sys_real.pwrite(fd, b, n, off);
}
int fake_lock(int fd, int cmd, struct flock *fl) {
  if (hit(Call::lock, cmd)) {
    errno = g_fault.err;
    return -1;
  }
  return tmf_sys_real.lock(fd, cmd, fl);
}
int fake_setfl(int fd, int flags) {
  if (hit(Call::setfl, -1)) {
    errno = g_fault.err;
    return -1;
  }
  return tmf_sys_real.setfl(fd, flags);
}
int fake_ftruncate(int fd, off_t len) {
  if (hit(Call::ftruncate, -1)) {
    errno = g_fault.err;
    return -1;
  }
  return tmf_sys_real.ftruncate(fd, len);
}
int fake_socket(int d, int t, int p) {
  if (hit(Call::socket, -1)) {
    errno = g_fault.err;
    return -1;
  }
  return tmf_sys_real.socket(d, t, p);
}
int fake_bind(int fd, const struct sockaddr *a, socklen_t l) {
  if (hit(Call::bind, -1)) {
    errno = g_fault.err;
    return -1;
  }
  return tmf_sys_real.bind(fd, a, l);
}
ssize_t fake_sendto(int fd, const void *b, size_t n, int f, const struct sockaddr *a, socklen_t l) {
  if (hit(Call::sendto, -1)) {
    errno = g_fault.err;
    return -1;
  }
  return tmf_sys_real.sendto(fd, b, n, f, a, l);
}
ssize_t fake_recvfrom(int fd, void *b, size_t n, int f, struct sockaddr *a, socklen_t *l) {
  if (hit(Call::recvfrom, -1)) {
    errno = g_fault.err;
    return -1;
  }
  return tmf_sys_real.recvfrom(fd, b, n, f, a, l);
}
int fake_poll(struct pollfd *p, nfds_t n, int ms) {
  if (hit(Call::poll, -1)) {
    errno = g_fault.err;
    return -1;
  }
  return tmf_sys_real.poll(p, n, ms);
}

class FaultTest : public mft::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    tmf_sys.pread = fake_pread;
    tmf_sys.pwrite = fake_pwrite;
    tmf_sys.lock = fake_lock;
    tmf_sys.setfl = fake_setfl;
    tmf_sys.ftruncate = fake_ftruncate;
    tmf_sys.socket = fake_socket;
    tmf_sys.bind = fake_bind;
    tmf_sys.sendto = fake_sendto;
    tmf_sys.recvfrom = fake_recvfrom;
    tmf_sys.poll = fake_poll;
  }
  void TearDown() override {
    g_armed = false;
    tmf_sys_reset();
    TempDir::TearDown();
  }
  void arm(const Fault &f) {
    g_fault = f;
    g_armed = true;
  }
  /* A writer on a file that already holds one record. */
  tmf *writer() {
    tmf *w = tmf_fopen(path().c_str(), 0);
    EXPECT_NE(w, nullptr);
    EXPECT_EQ(tmf_fwrite(w, "first", 5), 0);
    return w;
  }
};

/* A failing call under tmf_fwrite: its code, and whether the record was
 * appended and counted. */
TEST_F(FaultTest, WriteFailures) {
  struct {
    const char *name;
    Fault fault;
    int code;
    int nrecs_after;
  } cases[] = {
      {"record write error", {Call::pwrite, 15, 0, ENOSPC}, TMF_EDATA_WRITEERR, 1},
      {"record write short", {Call::pwrite, 15, 0, 0, 4}, TMF_EDATA_WRITEEOF, 1},
      {"end mark cut off", {Call::pwrite, 15, 0, 0, 2}, 0, 2},
      {"common read error", {Call::pread, 256}, TMF_ECOMMON_READERR, 1},
      {"common read short", {Call::pread, 256, 0, 0, 1}, TMF_ECOMMON_READEOF, 1},
      {"common write error", {Call::pwrite, 256}, TMF_ECOMMON_WRITEERR, 1},
      {"common write short", {Call::pwrite, 256, 0, 0, 250}, TMF_ECOMMON_WRITEEOF, 1},
      {"wait lock", {Call::lock, F_SETLKW, 0, ENOLCK}, TMF_EWAITLOCK, 1},
      {"unlock", {Call::lock, F_SETLK, 0, EINVAL}, TMF_EUNLOCK, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    tmf *w = tmf_fopen(p.c_str(), 0);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(tmf_fwrite(w, "first", 5), 0);
    arm(c.fault);
    EXPECT_EQ(tmf_fwrite(w, "second", 7), c.code);
    EXPECT_EQ(tmf_geterrno(w), c.code);
    g_armed = false;
    bytes b = mft::read_file(p);
    EXPECT_EQ(mft::get32(b, 16), c.nrecs_after);
    EXPECT_EQ(mft::get32(b, 44), 4352 + 11 + (c.nrecs_after - 1) * 13);
    // The file is usable afterwards: the lock was released.
    EXPECT_EQ(tmf_fwrite(w, "third", 5), 0);
    EXPECT_EQ(tmf_fclose(w), 0);
  }
}

TEST_F(FaultTest, EintrOnTheBlockingLockIsRetried) {
  tmf *w = writer();
  arm({Call::lock, F_SETLKW, 0, EINTR, 0, 3});
  EXPECT_EQ(tmf_fwrite(w, "again", 5), 0);
  EXPECT_EQ(mft::info(w, TMF_INFO_NRECS), 2);
  tmf_fclose(w);
}

/* A failing call while a new file is created or an open registers. */
TEST_F(FaultTest, OpenFailures) {
  struct {
    const char *name;
    Fault fault;
    int flags;
    int code;
  } cases[] = {
      {"initial read", {Call::pread, 256}, 0, TMF_ECOMMON_INITREADEOF},
      {"initial write", {Call::pwrite, 256}, 0, TMF_ECOMMON_INITWRITEERR},
      {"initial write short", {Call::pwrite, 256, 0, 0, 6}, 0, TMF_ECOMMON_INITWRITEEOF},
      {"lock area write", {Call::pwrite, 4096}, 0, TMF_ELOCKAREA_WRITEERR},
      {"lock area short", {Call::pwrite, 4096, 0, 0, 96}, 0, TMF_ELOCKAREA_WRITEEOF},
      {"common lock", {Call::lock, F_SETLKW, 0, ENOLCK}, 0, TMF_EWAITLOCK},
      {"common lock busy", {Call::lock, F_SETLKW, 0, EAGAIN}, 0, 1},
      {"slot lock", {Call::lock, F_SETLK, 0, ENOLCK}, TMF_OPEN_READ, TMF_ENOWAITLOCK},
      {"reader slot busy", {Call::lock, F_SETLK, 0, EAGAIN}, TMF_OPEN_READ, TMF_ERAREA_LOCKED},
      {"writer slot busy", {Call::lock, F_SETLK, 0, EACCES}, 0, TMF_EWAREA_LOCKED},
      {"reader pid write", {Call::pwrite, 4}, TMF_OPEN_READ, TMF_ERAREA_WRITEERR},
      {"reader pid short", {Call::pwrite, 4, 0, 0, 1}, TMF_OPEN_READ, TMF_ERAREA_WRITEEOF},
      {"writer pid write", {Call::pwrite, 4}, 0, TMF_EWAREA_WRITEERR},
      {"writer pid short", {Call::pwrite, 4, 0, 0, 3}, 0, TMF_EWAREA_WRITEEOF},
      {"final release", {Call::pwrite, 256, 1}, 0, TMF_ECOMMON_WRITEERR},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    arm(c.fault);
    EXPECT_EQ(tmf_fopen(p.c_str(), c.flags), nullptr);
    EXPECT_EQ(tmf_geterrno(nullptr), c.code);
    g_armed = false;
    // A creation that failed half-way left an empty file behind, which the
    // next open creates afresh.
    if (c.code == TMF_ECOMMON_INITWRITEERR || c.code == TMF_ECOMMON_INITWRITEEOF ||
        c.code == TMF_ELOCKAREA_WRITEERR || c.code == TMF_ELOCKAREA_WRITEEOF) {
      EXPECT_TRUE(mft::read_file(p).empty());
    }
    // Afterwards nobody is registered (a later open sweeps what is left).
    tmf *mf = tmf_fopen(p.c_str(), 0);
    ASSERT_NE(mf, nullptr) << mft::errmsg(nullptr);
    EXPECT_EQ(mft::info(mf, TMF_INFO_NREADERS), 0);
    EXPECT_EQ(mft::info(mf, TMF_INFO_NWRITERS), 1);
    tmf_fclose(mf);
  }
}

TEST_F(FaultTest, SweepFailureFailsTheOpen) {
  pid_t pid = fork();
  if (pid == 0) {
    tmf_sys_reset();
    _exit(tmf_fopen(path().c_str(), 0) ? 0 : 1);  // dies registered
  }
  int st;
  waitpid(pid, &st, 0);
  ASSERT_EQ(WEXITSTATUS(st), 0);
  arm({Call::lock, F_GETLK, 0, EINVAL});
  EXPECT_EQ(tmf_fopen(path().c_str(), 0), nullptr);
  EXPECT_EQ(tmf_geterrno(nullptr), TMF_ETESTLOCK);
  EXPECT_EQ(mft::get16(mft::read_file(path()), 70), 1);  // nothing was changed
}

TEST_F(FaultTest, TruncateFailureAfterTheLastRecord) {
  tmf *w = writer();
  ASSERT_EQ(truncate(path().c_str(), 70000), 0);
  mft::patch32(path(), 60, 70000);  // high water past the limit
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  arm({Call::ftruncate});
  char buf[16] = {};
  // The record is consumed and handed over: a reader must not lose it because
  // the file could not be made shorter.  The code stays visible in the handle.
  EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "first");
  EXPECT_EQ(tmf_geterrno(r), TMF_ETRUNCATE);
  bytes b = mft::read_file(path());
  EXPECT_EQ(mft::get32(b, 16), 0);
  EXPECT_EQ(mft::get32(b, 36), 4352);
  EXPECT_EQ(mft::get32(b, 44), 4352);
  EXPECT_EQ(mft::get32(b, 60), 70000);
  tmf_fclose(r);
  tmf_fclose(w);
}

/* What a process that dies right after the truncation of an emptied file
 * leaves behind: the file as it is on disk at that moment. */
std::string g_snapshot_of, g_snapshot_to;
int truncate_then_snapshot(int fd, off_t len) {
  int rc = tmf_sys_real.ftruncate(fd, len);
  if (!g_snapshot_of.empty()) mft::write_file(g_snapshot_to, mft::read_file(g_snapshot_of));
  return rc;
}

TEST_F(FaultTest, ADeathRightAfterTheTruncationLeavesAFileEveryOpenAccepts) {
  tmf *w = writer();
  ASSERT_EQ(truncate(path().c_str(), 70000), 0);
  mft::patch32(path(), 60, 70000);  // high water past the limit
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  g_snapshot_of = path();
  g_snapshot_to = path("dead");
  tmf_sys.ftruncate = truncate_then_snapshot;
  char buf[16] = {};
  EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), 5);
  g_snapshot_of.clear();
  tmf_fclose(r);
  tmf_fclose(w);
  bytes b = mft::read_file(path("dead"));
  ASSERT_EQ(b.size(), 65536u);
  EXPECT_LE(mft::get32(b, 60), 65536);  // the high water fits the shorter file
  EXPECT_EQ(mft::get32(b, 16), 0);      // and the file is empty
  for (int mode : {TMF_OPEN_READ, 0}) {
    SCOPED_TRACE(mode);
    tmf *mf = tmf_fopen(path("dead").c_str(), mode);
    ASSERT_NE(mf, nullptr) << tmf_geterrno(nullptr);
    tmf_fclose(mf);
  }
}

TEST_F(FaultTest, DataReadFailures) {
  struct {
    const char *name;
    Fault fault;
    int code;
  } cases[] = {
      {"error", {Call::pread, 64 + 6}, TMF_EDATA_READERR},
      {"shorter than framing", {Call::pread, 64 + 6, 0, 0, 65}, TMF_EDATA_READEOF},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    tmf *w = tmf_fopen(p.c_str(), 0);
    ASSERT_EQ(tmf_fwrite(w, "data", 4), 0);
    tmf *r = tmf_fopen(p.c_str(), TMF_OPEN_READ);
    ASSERT_NE(r, nullptr);
    arm(c.fault);
    char buf[64];
    EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), c.code);
    EXPECT_EQ(tmf_geterrno(r), c.code);
    g_armed = false;
    EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), 4);  // nothing was consumed
    tmf_fclose(r);
    tmf_fclose(w);
  }
}

/* Failing calls under tmf_consume_at: the walk's read of the frames and the
 * write-back of the common area leave the file as it was and the records
 * there for the next call; a failed truncation of the emptied file still
 * consumes, as a consuming read of the last record does. */
TEST_F(FaultTest, ConsumeAtFailures) {
  struct {
    const char *name;
    Fault fault;
    bool grow;  // the file has grown past 65536 bytes
    int result;
    int code;
  } cases[] = {
      {"walk read error", {Call::pread, 3 * 10}, false, TMF_EDATA_READERR, TMF_EDATA_READERR},
      {"walk read of one byte",
       {Call::pread, 3 * 10, 0, 0, 29},
       false,
       TMF_EDATA_READEOF,
       TMF_EDATA_READEOF},
      {"write-back error",
       {Call::pwrite, TMC_SIZE},
       false,
       TMF_ECOMMON_WRITEERR,
       TMF_ECOMMON_WRITEERR},
      {"truncation of the emptied file", {Call::ftruncate}, true, 3, TMF_ETRUNCATE},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    tmf *w = tmf_fopen(p.c_str(), 0);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tmf_fwrite(w, "data", 4), 0);
    ASSERT_EQ(tmf_fclose(w), 0);
    if (c.grow) {
      ASSERT_EQ(truncate(p.c_str(), 70000), 0);
      mft::patch32(p, TMC_HIGH_WATER, 70000);
    }
    tmf *r = tmf_fopen(p.c_str(), TMF_OPEN_READ);
    ASSERT_NE(r, nullptr);
    bytes before = mft::read_file(p);
    arm(c.fault);
    EXPECT_EQ(tmf_consume_at(r, TMC_DATA_START, 3, nullptr), c.result);
    EXPECT_EQ(tmf_geterrno(r), c.code);
    g_armed = false;
    bytes after = mft::read_file(p);
    if (c.result < 0) {
      EXPECT_EQ(after, before);
      EXPECT_EQ(tmf_consume_at(r, TMC_DATA_START, 3, nullptr), 3) << mft::errmsg(r);
    } else {
      EXPECT_EQ(mft::get32(after, TMC_NRECS), 0);
      EXPECT_EQ(mft::get32(after, TMC_READ_POS), TMC_DATA_START);
      EXPECT_EQ(mft::get32(after, TMC_WRITE_POS), TMC_DATA_START);
      EXPECT_EQ(mft::get32(after, TMC_HIGH_WATER), 70000);
      EXPECT_EQ(after.size(), 70000u);
    }
    tmf_fclose(r);
  }
}

/* Socket failures of a writer signalling a waiting reader.  The waiting
 * reader is simulated by its waitlist bit and a port in the common area. */
TEST_F(FaultTest, SendFailures) {
  struct {
    const char *name;
    Fault fault;
    int code;
    const char *text;
  } cases[] = {
      {"sendto",
       {Call::sendto, -1, 0, EPERM},
       TMF_EUDPSEND,
       "Error #1 on sendto() sending udp data."},
      {"socket",
       {Call::socket, -1, 0, EMFILE},
       TMF_EUDPSEND,
       "Error #24 on socket() sending udp data."},
      {"eagain", {Call::sendto, -1, 0, EAGAIN}, 0, "Message file error #0"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    tmf *w = tmf_fopen(p.c_str(), 0);
    ASSERT_NE(w, nullptr);
    mft::spread_ports(p);
    unsigned char wl[2] = {0x01, 0};
    mft::patch_file(p, 124, wl, 2);
    arm(c.fault);
    EXPECT_EQ(tmf_fwrite(w, "x", 1), c.code);
    EXPECT_EQ(mft::errmsg(w), c.text);
    EXPECT_EQ(mft::info(w, TMF_INFO_NRECS), 1);  // appended all the same
    tmf_fclose(w);
  }
}

/* Socket failures of a waiting reader: the read fails with the code and
 * the detail names the failing call. */
TEST_F(FaultTest, ReceiveFailures) {
  struct {
    const char *name;
    Fault fault;
    int code;
    const char *text;
  } cases[] = {
      {"socket",
       {Call::socket, -1, 0, EMFILE},
       TMF_EUDPRECV,
       "Error #24 on socket() receiving udp data."},
      {"bind",
       {Call::bind, -1, 0, EACCES},
       TMF_EUDPRECV,
       "Error #13 on bind() receiving udp data."},
      {"fcntl",
       {Call::setfl, -1, 0, EBADF},
       TMF_ENONBLOCK,
       "Error #9 on fcntl() setting non-blocking socket."},
      {"select",
       {Call::poll, -1, 0, ENOMEM},
       TMF_EUDPRECV,
       "Error #12 on select() receiving udp data."},
      {"recvfrom",
       {Call::recvfrom, -1, 0, ECONNREFUSED},
       TMF_EUDPRECV,
       "Error #111 on recvfrom() receiving udp data."},
      {"port in use",
       {Call::bind, -1, 0, EADDRINUSE, 0, 15},
       TMF_EPORTINUSE,
       "Error waiting: UDP port already in use."},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    mft::spread_ports(p);
    tmf *r = tmf_fopen(p.c_str(), TMF_OPEN_READ);
    ASSERT_NE(r, nullptr);
    arm(c.fault);
    char buf[8];
    EXPECT_EQ(tmf_freadx(r, buf, sizeof buf, TMF_READ_WAIT, 1), c.code);
    EXPECT_EQ(mft::errmsg(r), c.text);
    EXPECT_FALSE(g_armed);  // the planned fault was reached
    g_armed = false;
    tmf_fclose(r);
  }
}

/* Fourteen refused binds move the reader along its class of ports to the
 * fifteenth, which is bound and stored for its slot in the same pass.  The
 * ports are spread (and their whole class probed free) before the reader
 * opens, so it starts from a port of its own. */
TEST_F(FaultTest, FourteenPortsInUseStillBindsTheFifteenth) {
  int base = mft::spread_ports(path());
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->signal_port, base);
  arm({Call::bind, -1, 0, EADDRINUSE, 0, 14});
  char buf[8];
  EXPECT_EQ(tmf_freadx(r, buf, sizeof buf, TMF_READ_WAIT, 1), 0);
  EXPECT_EQ(tmf_geterrno(r), TMF_ETIMEOUT);
  EXPECT_FALSE(g_armed);
  const int fifteenth = mft::port_path(base).back();
  EXPECT_EQ(r->recv_port, fifteenth);
  EXPECT_EQ(r->signal_port, fifteenth);
  EXPECT_EQ(mft::stored_port(mft::read_file(path()), 0), fifteenth);
  tmf_fclose(r);
}

/* A signal during the wait: with the signal flag (tmf_freadx) the read ends
 * at once; without it the interrupted pass counts as a time-out. */
TEST_F(FaultTest, InterruptedWait) {
  mft::spread_ports(path());
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  char buf[8];
  arm({Call::poll, -1, 0, EINTR});
  EXPECT_EQ(tmf_freadx(r, buf, sizeof buf, TMF_READ_WAIT, 30), 0);
  EXPECT_EQ(tmf_geterrno(r), TMF_ESIGNAL);
  EXPECT_EQ(mft::errmsg(r), "Signal received while reading message file.");
  EXPECT_FALSE(g_armed);

  // Without flag 8: the interrupted 1-second pass uses up the time.
  arm({Call::poll, -1, 0, EINTR});
  EXPECT_EQ(tmf_fread(r, buf, sizeof buf, TMF_READ_WAIT | TMF_READ_TIMED), TMF_ETIMEOUT);
  tmf_fclose(r);
}

/* Positions damaged while a handle is open (the open checks them only when
 * it opens): the write or read at them is refused, nothing is written. */
TEST_F(FaultTest, CorruptPositionsGiveSeekErrors) {
  tmf *w = writer();
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  mft::patch32(path(), 44, -5);
  bytes before = mft::read_file(path());
  EXPECT_EQ(tmf_fwrite(w, "x", 1), TMF_EDATA_SEEKERR);
  EXPECT_EQ(mft::read_file(path()), before);
  mft::patch32(path(), 44, 4352 + 11);
  mft::patch32(path(), 36, -5);
  char buf[8];
  EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), TMF_EDATA_SEEKERR);
  tmf_fclose(r);
  tmf_fclose(w);
}

}  // namespace

namespace {

std::vector<int> g_poll_ms;

/* A wait whose every pass times out at once, recording its length. */
int instant_timeout(struct pollfd *, nfds_t, int ms) {
  g_poll_ms.push_back(ms);
  return g_poll_ms.size() > 10 ? -1 : 0;
}

class PassTest : public mft::TempDir {
 protected:
  void TearDown() override {
    tmf_sys_reset();
    TempDir::TearDown();
  }
};

/* The time of a timed read is spent in passes of at most 60 seconds; a time
 * of 0 or less means one pass of 4 seconds. */
TEST_F(PassTest, TimedReadPassLengths) {
  struct {
    int seconds;
    std::vector<int> passes_ms;
  } cases[] = {
      {75, {60000, 15000}}, {10, {10000}}, {0, {4000}}, {-3, {4000}}, {121, {60000, 60000, 1000}},
  };
  mft::spread_ports(path());
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  tmf_sys.poll = instant_timeout;
  for (auto &c : cases) {
    g_poll_ms.clear();
    char buf[4];
    EXPECT_EQ(tmf_freadx(r, buf, sizeof buf, 0, c.seconds), 0) << c.seconds;
    EXPECT_EQ(tmf_geterrno(r), TMF_ETIMEOUT);
    EXPECT_EQ(g_poll_ms, c.passes_ms) << c.seconds;
  }
  // Untimed: 4 seconds first, then 60-second passes until something happens.
  g_poll_ms.clear();
  char buf[4];
  EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), TMF_EUDPRECV);
  ASSERT_GE(g_poll_ms.size(), 3u);
  EXPECT_EQ(g_poll_ms[0], 4000);
  EXPECT_EQ(g_poll_ms[1], 60000);
  EXPECT_EQ(g_poll_ms[2], 60000);
  tmf_fclose(r);
}

}  // namespace

namespace {

/* Reading and writing one slot: the codes of each kind. */
TEST_F(FaultTest, SlotDataCodes) {
  tmf *w = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(w, nullptr);
  tmf_fclose(w);
  tmf mf;
  mf.fd = open(path().c_str(), O_RDWR);
  ASSERT_GE(mf.fd, 0);
  ASSERT_EQ(pread(mf.fd, mf.common, 256, 0), 256);
  unsigned char buf[4] = {1, 2, 3, 4};
  struct {
    const char *name;
    bool reader, write;
    Fault fault;
    long off;
    int code;
  } cases[] = {
      {"reader read error", true, false, {Call::pread, 4}, 256, TMF_ERAREA_READERR},
      {"reader read short", true, false, {Call::pread, 4, 0, 0, 2}, 256, TMF_ERAREA_READEOF},
      {"reader seek", true, false, {Call::pread, 999}, -4, TMF_ERAREA_SEEKEOF},
      {"reader write seek", true, true, {Call::pwrite, 999}, -4, TMF_ERAREA_SEEKEOF},
      {"writer read error", false, false, {Call::pread, 4}, 320, TMF_EWAREA_READERR},
      {"writer read short", false, false, {Call::pread, 4, 0, 0, 1}, 320, TMF_EWAREA_READEOF},
      {"writer seek", false, false, {Call::pread, 999}, -1, TMF_EWAREA_SEEKEOF},
      {"writer write seek", false, true, {Call::pwrite, 999}, -1, TMF_EWAREA_SEEKEOF},
      {"reader fine", true, false, {Call::pread, 999}, 256, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    arm(c.fault);
    int rc;
    if (c.write)
      rc = c.reader ? tmf_write_reader_data(&mf, c.off, buf)
                    : tmf_write_writer_data(&mf, c.off, buf);
    else
      rc = c.reader ? tmf_read_reader_data(&mf, c.off, buf) : tmf_read_writer_data(&mf, c.off, buf);
    EXPECT_EQ(rc, c.code);
    g_armed = false;
  }
  close(mf.fd);
}

/* An append with no reader waiting costs five system calls: lock, read of
 * the common area, write of the record with its end mark, write of the
 * common area, unlock. */
TEST_F(FaultTest, AppendCostsFiveSystemCalls) {
  tmf *w = writer();
  for (int len : {1, 100, 5000}) {
    std::string rec(static_cast<size_t>(len), 'r');
    uint64_t before = tmf_sys_calls;
    ASSERT_EQ(tmf_fwrite(w, rec.data(), len), 0);
    EXPECT_EQ(tmf_sys_calls - before, 5u) << len;
  }
  tmf_fclose(w);
}

}  // namespace
