/*
 * wakeup_test.cpp - the order of the wake-up protocol, checked against
 * peers that follow the older order and against the window that order
 * left open:
 *   - a writer sends its datagrams after it has written back and unlocked
 *     the common area, and a reader that binds only after listing itself
 *     (the older order) is still woken and finds the record;
 *   - a reader is woken by a writer that sends while still holding the
 *     area (the older order) and finds the record once the area is free;
 *   - a reader waiting for the first time while a writer appends at the
 *     moment it sets up its port returns at once, not after its pass;
 *   - a write and a writer's close signal exactly the listed slots below
 *     max_readers, in slot order, each with its datagram.
 * Peers of the older order are written here from the file layout alone, in
 * child processes; every wait is bounded and children are killed at the end.
 */
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "mf_test_util.h"
#include "msgfile/tmf_internal.h"
#include "msgfile/tmf_sys.h"

namespace {

using mft::bytes;
using Clock = std::chrono::steady_clock;

/* A forked child, killed and reaped when it goes out of scope. */
struct Child {
  pid_t pid = -1;
  int up = -1;    // the child's messages
  int down = -1;  // to the child
  ~Child() {
    if (up >= 0) close(up);
    if (down >= 0) close(down);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  template <class F>
  static std::unique_ptr<Child> start(F fn) {
    int u[2], d[2];
    if (pipe(u) != 0 || pipe(d) != 0) return nullptr;
    auto c = std::make_unique<Child>();
    c->pid = fork();
    if (c->pid == 0) {
      tmf_sys_reset();  // the real calls, whatever the parent replaced
      close(u[0]);
      close(d[1]);
      _exit(fn(d[0], u[1]));
    }
    close(u[1]);
    close(d[0]);
    c->up = u[0];
    c->down = d[1];
    return c;
  }
  /* One line from the child within the time; "" on time-out or EOF. */
  std::string line(int ms = 10000) {
    std::string s;
    for (;;) {
      pollfd p{up, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) return s;
      char ch;
      if (read(up, &ch, 1) != 1 || ch == '\n') return s;
      s += ch;
    }
  }
  void go() { (void)!write(down, "g", 1); }
};

void tell(int fd, const std::string &s) {
  std::string l = s + "\n";
  (void)!write(fd, l.data(), l.size());
}

bool wait_byte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char ch;
  return poll(&p, 1, ms) == 1 && read(fd, &ch, 1) == 1;
}

/* lockf-style exclusive lock of the common area on fd; `wait` blocks. */
bool lock_common(int fd, bool wait) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = TMC_SIZE;
  return fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == 0;
}
void unlock_common(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = TMC_SIZE;
  (void)fcntl(fd, F_SETLK, &fl);
}

int bind_loopback(int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

class Wakeup : public mft::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    port_ = mft::spread_ports(path());
  }
  void TearDown() override {
    tmf_sys_reset();
    TempDir::TearDown();
  }
  int port_ = 0;
};

/* The parent's writer holds on for a moment after each datagram it sends,
 * so that a writer still holding the common area while it sends would be
 * caught holding it by the woken reader. */
ssize_t slow_sendto(int fd, const void *b, size_t n, int f, const struct sockaddr *a, socklen_t l) {
  ssize_t r = tmf_sys_real.sendto(fd, b, n, f, a, l);
  usleep(200000);
  return r;
}

/* A reader of the older order: lists itself (slot 0, its port) under the
 * lock, releases, then binds, and waits.  Woken, it looks whether the
 * common area is free at once, then reads the count under the lock. */
TEST_F(Wakeup, WriterSendsAfterTheReleaseAndAnOlderReaderIsWoken) {
  const std::string file = path();
  tmf *w = tmf_fopen(file.c_str(), 0);
  ASSERT_NE(w, nullptr);
  auto reader = Child::start([&](int, int up) {
    // A port of the file's class that nothing else on the machine holds
    // now (other tests may run beside this one), found before the listing.
    int port = -1;
    for (int p = port_; p < port_ + 16 * 15 && port < 0; p += 16) {
      int probe = bind_loopback(p);
      if (probe >= 0) {
        close(probe);
        port = p;
      }
    }
    if (port < 0) return 8;
    int fd = open(file.c_str(), O_RDWR);
    unsigned char c[TMC_SIZE];
    if (fd < 0 || !lock_common(fd, true) || pread(fd, c, TMC_SIZE, 0) != TMC_SIZE) return 2;
    tmc_add_waitlist(c, 0, port);
    if (pwrite(fd, c, TMC_SIZE, 0) != TMC_SIZE) return 3;
    unlock_common(fd);
    int s = bind_loopback(port);
    if (s < 0) return 4;
    tell(up, "bound");
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return 5;
    unsigned char dg[32];
    ssize_t n = recv(s, dg, sizeof dg, 0);
    bool area_free = lock_common(fd, false);
    if (!area_free && !lock_common(fd, true)) return 6;
    if (pread(fd, c, TMC_SIZE, 0) != TMC_SIZE) return 7;
    tell(up, std::to_string(n) + (area_free ? " free " : " held ") +
                 std::to_string(tmc_get32(c, TMC_NRECS)));
    return 0;
  });
  ASSERT_EQ(reader->line(), "bound");
  tmf_sys.sendto = slow_sendto;
  ASSERT_EQ(tmf_fwrite(w, "rec", 3), 0);
  tmf_sys_reset();
  EXPECT_EQ(reader->line(), "12 free 1");
  tmf_fclose(w);
}

/* A writer of the older order: appends a framed record, sends its datagram
 * to every listed reader while it still holds the common area, waits a
 * moment, then writes the area back and unlocks.  The library's reader is
 * woken, waits for the area and returns the record. */
TEST_F(Wakeup, ReaderWokenByAnOlderWriterFindsTheRecord) {
  const std::string file = path();
  tmf *r = tmf_fopen(file.c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  auto writer = Child::start([&](int down, int) {
    if (!mft::wait_until([&] { return mft::listed(mft::read_file(file), 0); }, 10)) return 2;
    if (!wait_byte(down, 10000)) return 3;
    int fd = open(file.c_str(), O_RDWR);
    unsigned char c[TMC_SIZE];
    if (fd < 0 || !lock_common(fd, true) || pread(fd, c, TMC_SIZE, 0) != TMC_SIZE) return 4;
    const unsigned char rec[] = {0, 10, 0, 17, 'o', 'l', 'd', '!', 0, 10, 0xFF, 0xFF};
    int32_t pos = tmc_get32(c, TMC_WRITE_POS);
    if (pwrite(fd, rec, sizeof rec, pos) != sizeof rec) return 5;
    tmc_put32(c, TMC_WRITE_POS, pos + 10);
    tmc_put32(c, TMC_NRECS, tmc_get32(c, TMC_NRECS) + 1);
    tmc_put32(c, TMC_HIGH_WATER, pos + 10);
    unsigned char msg[TMF_MSG_LEN];
    tmfc_calc_msg(c, TMF_MSG_WRITE, msg);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < TMC_READER_SLOTS; ++i) {
      if (!tmu_get_bit(c + TMC_WAITLIST, i)) continue;
      sa.sin_port = htons(static_cast<uint16_t>(tmc_get_signal_port(c, i)));
      (void)sendto(s, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    usleep(200000);
    if (pwrite(fd, c, TMC_SIZE, 0) != TMC_SIZE) return 6;
    unlock_common(fd);
    return 0;
  });
  writer->go();
  char buf[16];
  auto t0 = Clock::now();
  int n = tmf_freadx(r, buf, sizeof buf, 0, 10);
  ASSERT_EQ(n, 4) << mft::errmsg(r);
  EXPECT_EQ(std::string(buf, 4), "old!");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(mft::listed(mft::read_file(file), 0));
  tmf_fclose(r);
}

/* The window: a writer in another process appends at the moment the
 * reader sets up its port on its first wait.  The bind is where the reader
 * sets up its port, so the seam's bind starts the writer and gives it
 * 300 ms before binding.  A reader that had listed itself and released the
 * area before binding would miss the datagram and sleep its whole pass
 * (3 seconds here); bound before it is listed, it is woken at once. */
int g_go_fd = -1;
int g_done_fd = -1;
int window_bind(int fd, const struct sockaddr *a, socklen_t l) {
  if (g_go_fd >= 0) {
    (void)!write(g_go_fd, "g", 1);
    g_go_fd = -1;
    (void)wait_byte(g_done_fd, 300);
  }
  return tmf_sys_real.bind(fd, a, l);
}

TEST_F(Wakeup, FirstWaitWhileAWriterAppendsInTheWindow) {
  const std::string file = path();
  tmf *r = tmf_fopen(file.c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  auto writer = Child::start([&](int down, int up) {
    if (!wait_byte(down, 10000)) return 2;
    tmf *w = tmf_fopen(file.c_str(), 0);
    int rc = w ? tmf_fwrite(w, "in the window", 13) : 3;
    tell(up, "done");
    // Held open until the reader has returned: the close's own datagram
    // must not be what wakes it.
    (void)wait_byte(down, 10000);
    if (w) tmf_fclose(w);
    return rc == 0 ? 0 : 4;
  });
  g_go_fd = writer->down;
  g_done_fd = writer->up;
  tmf_sys.bind = window_bind;
  char buf[32];
  auto t0 = Clock::now();
  int n = tmf_freadx(r, buf, sizeof buf, 0, 3);
  auto took = Clock::now() - t0;
  tmf_sys_reset();
  writer->go();
  ASSERT_EQ(n, 13) << mft::errmsg(r);
  EXPECT_EQ(std::string(buf, 13), "in the window");
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_FALSE(mft::listed(mft::read_file(file), 0));
  tmf_fclose(r);
}

/* The datagrams a write and a writer's close send, recorded at the seam
 * instead of sent: which slots of the waitlist are signalled, in slot order,
 * on which ports, with which bytes. */
struct Sent {
  int port;
  bytes msg;
};
std::vector<Sent> g_sent;
ssize_t record_sendto(int, const void *b, size_t n, int, const struct sockaddr *a, socklen_t) {
  const auto *sa = reinterpret_cast<const sockaddr_in *>(a);
  const auto *p = static_cast<const unsigned char *>(b);
  g_sent.push_back({ntohs(sa->sin_port), bytes(p, p + n)});
  return static_cast<ssize_t>(n);
}

TEST_F(Wakeup, EveryListedSlotIsSignalledInSlotOrder) {
  struct {
    const char *name;
    unsigned char list[2];  // bytes 124 and 125
    int max_readers;
    std::vector<int> slots;
  } cases[] = {
      {"nobody", {0x00, 0x00}, 16, {}},
      {"slot 0", {0x01, 0x00}, 16, {0}},
      {"slot 8, the second byte", {0x00, 0x01}, 16, {8}},
      {"slots 1, 7 and 15", {0x82, 0x80}, 16, {1, 7, 15}},
      {"every slot", {0xFF, 0xFF}, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"bits past max_readers", {0x10, 0xFF}, 8, {4}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path(std::string("mf ") + c.name);
    tmf *w = tmf_fopen(file.c_str(), 0);
    ASSERT_NE(w, nullptr);
    // Ports of their own for slots 0 to 14; slot 15 keeps its default.
    unsigned char ports[32] = {};
    for (int i = 0; i < 15; ++i) {
      ports[2 * i] = static_cast<unsigned char>((0xD100 + i) >> 8);
      ports[2 * i + 1] = static_cast<unsigned char>(0xD100 + i);
    }
    mft::patch_file(file, TMC_SIGNAL_PORTS, ports, sizeof ports);
    mft::patch_file(file, TMC_WAITLIST, c.list, 2);
    mft::patch16(file, TMC_MAX_READERS, c.max_readers);
    bytes id = mft::read_file(file);
    id = bytes(id.begin() + TMC_FILE_ID, id.begin() + TMC_FILE_ID + TMC_FILE_ID_LEN);
    std::vector<int> want_ports;
    for (int s : c.slots) want_ports.push_back(s == 15 ? TMC_PORT_BASE + 15 : 0xD100 + s);
    for (unsigned char kind : {TMF_MSG_WRITE, TMF_MSG_CLOSE}) {
      g_sent.clear();
      tmf_sys.sendto = record_sendto;
      int rc = kind == TMF_MSG_WRITE ? tmf_fwrite(w, "x", 1) : tmf_fclose(w);
      tmf_sys_reset();
      ASSERT_EQ(rc, 0) << kind;
      bytes want = {TMF_MSG_TAG, kind, 0, TMC_FILE_ID_LEN};
      want.insert(want.end(), id.begin(), id.end());
      std::vector<int> got_ports;
      for (const Sent &d : g_sent) {
        got_ports.push_back(d.port);
        EXPECT_EQ(d.msg, want) << kind << " to " << d.port;
      }
      EXPECT_EQ(got_ports, want_ports) << kind;
    }
  }
}

}  // namespace
