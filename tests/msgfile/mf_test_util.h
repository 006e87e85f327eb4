/*
 * mf_test_util.h - helpers for the message-file tests: a private temporary
 * directory per test, raw access to a file's bytes, common-area fields, and
 * spreading the reader ports of a file so that parallel test runs rarely
 * meet on the same UDP port.
 *
 * Each helper aborts the test (gtest ASSERT/ADD_FAILURE) on a failing system
 * call; temporary directories are removed by the fixture.
 */
#ifndef QUILLON_TESTS_MSGFILE_MF_TEST_UTIL_H_
#define QUILLON_TESTS_MSGFILE_MF_TEST_UTIL_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "msgfile/tmf_format.h"
#include "optionc.h"

namespace mft {

using bytes = std::vector<unsigned char>;

/* Opening and closing a descriptor of a file drops every record lock this
 * process holds on it, so the raw helpers do their file access in a child
 * process: the test's own handles keep their locks. */
inline bytes read_file(const std::string &path) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int fd = ::open(path.c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) {
      if (::write(fds[1], buf, static_cast<size_t>(n)) != n) break;
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  bytes out;
  unsigned char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  ::close(fds[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return out;
}

/* Replaces the file's contents (in a child process, see read_file). */
inline void write_file(const std::string &path, const bytes &b) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = fd >= 0 && ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    ::_exit(ok ? 0 : 1);
  }
  int st;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << path;
}

/* Overwrites bytes at an offset without truncating (in a child process). */
inline void patch_file(const std::string &path, long off, const void *p, size_t n) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_WRONLY);
    bool ok = fd >= 0 && ::pwrite(fd, p, n, off) == static_cast<ssize_t>(n);
    ::_exit(ok ? 0 : 1);
  }
  int st;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << path;
}

inline int32_t get32(const bytes &b, size_t off) {
  int32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
inline int get16(const bytes &b, size_t off) {
  int16_t v;
  std::memcpy(&v, b.data() + off, 2);
  return v;
}
inline void put32(bytes &b, size_t off, int32_t v) {
  std::memcpy(b.data() + off, &v, 4);
}
inline void put16(bytes &b, size_t off, int v) {
  int16_t s = static_cast<int16_t>(v);
  std::memcpy(b.data() + off, &s, 2);
}
inline void patch32(const std::string &path, long off, int32_t v) {
  patch_file(path, off, &v, 4);
}
inline void patch16(const std::string &path, long off, int v) {
  int16_t s = static_cast<int16_t>(v);
  patch_file(path, off, &s, 2);
}

inline std::string errmsg(tmf *mf) {
  char buf[1024];
  return tmf_geterrmsg(mf, buf, sizeof buf);
}

inline int32_t info(tmf *mf, int item) {
  int32_t v = -12345;
  int rc = tmf_getinfo(mf, item, &v, 0, nullptr);
  EXPECT_EQ(rc, 0);
  return v;
}

/* True when a UDP port of 127.0.0.1 is bound by some socket. */
inline bool port_bound(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return bound;
}

/* The ports a reader of a slot whose port is `port` tries, in order, when
 * each one before is in use: the class of the port (port mod 16), 15 in all. */
inline std::vector<int> port_path(int port) {
  std::vector<int> path;
  for (int i = 0; i < 15; ++i)
    path.push_back(((port - TMC_PORT_BASE + 16 * i) & TMC_PORT_MASK) + TMC_PORT_BASE);
  return path;
}

/* Stores, for every reader slot of the file, a port in that slot's own
 * class (port mod 16), starting from a row picked from the process id and
 * skipping rows where any port slot 0, 1 or 2 would try is in use, so that
 * tests running side by side wait and move on different ports.  Creates the
 * file as an empty message file when it does not exist yet.  Returns the
 * port of slot 0; a reader opened afterwards waits on it. */
inline int spread_ports(const std::string &path) {
  if (::access(path.c_str(), F_OK) != 0) {
    tmf *mf = tmf_fopen(path.c_str(), 0);
    EXPECT_NE(mf, nullptr) << path;
    if (mf) tmf_fclose(mf);
  }
  auto row_free = [](int base) {
    for (int slot = 0; slot < 3; ++slot)
      for (int p : port_path(base + slot))
        if (port_bound(p)) return false;
    return true;
  };
  int k = static_cast<int>(::getpid()) % 100 + 10;
  for (int tries = 0; tries < 128; ++tries, k = (k + 1) % 128) {
    if (k != 0 && row_free(TMC_PORT_BASE + 16 * k)) break;
  }
  int base = TMC_PORT_BASE + 16 * k;
  unsigned char ports[32];
  for (int i = 0; i < 16; ++i) {
    ports[2 * i] = static_cast<unsigned char>((base + i) >> 8);
    ports[2 * i + 1] = static_cast<unsigned char>(base + i);
  }
  patch_file(path, TMC_SIGNAL_PORTS, ports, sizeof ports);
  return base;
}

/* The waitlist bit of a reader slot in the file. */
inline bool listed(const bytes &b, int slot) {
  return (b[TMC_WAITLIST + slot / 8] >> (slot % 8) & 1) != 0;
}

/* Port stored for a reader slot in the file (0: default). */
inline int stored_port(const bytes &b, int slot) {
  return (b[TMC_SIGNAL_PORTS + 2 * slot] << 8) | b[TMC_SIGNAL_PORTS + 1 + 2 * slot];
}

/* Polls a condition every 10 ms for at most the given time. */
template <class Pred>
bool wait_until(Pred pred, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (pred()) return true;
    ::usleep(10000);
  }
  return pred();
}

/* A fixture with a fresh directory removed at the end. */
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mftest.XXXXXX";
    char *d = ::mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir_ = d;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string &name = "mf") const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace mft

#endif  // QUILLON_TESTS_MSGFILE_MF_TEST_UTIL_H_
