/*
 * bench_util.h - small helpers shared by the benchmark programs: clocks,
 * temporary directories, percentiles, resident size, the quick-mode switch,
 * and the bare append loop that message-file appends are measured against.
 *
 * Single-threaded helpers; each process uses its own copies.  Failures of the
 * system calls they make end the benchmark with a message (die()), which
 * first kills the helper processes registered with adopt().
 */
#ifndef QUILLON_BENCH_COMMON_BENCH_UTIL_H_
#define QUILLON_BENCH_COMMON_BENCH_UTIL_H_

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// Helper processes a benchmark started and has not reaped yet: a benchmark
// that gives up kills them, so none outlives it.
inline std::vector<pid_t> &children() {
  static std::vector<pid_t> pids;
  return pids;
}
inline void adopt(pid_t pid) {
  if (pid > 0) children().push_back(pid);
}
inline void disown(pid_t pid) {
  auto &c = children();
  c.erase(std::remove(c.begin(), c.end(), pid), c.end());
}
inline void kill_children() {
  for (pid_t pid : children()) kill(pid, SIGKILL);
  for (pid_t pid : children()) waitpid(pid, nullptr, 0);
  children().clear();
}

[[noreturn]] inline void die(const char *what) {
  std::fprintf(stderr, "benchmark failed: %s: %s\n", what, std::strerror(errno));
  kill_children();
  std::exit(2);
}

inline int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// --quick on the command line or QUICK=1 in the environment: sizes / 100.
inline bool quick_mode(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) return true;
  const char *q = std::getenv("QUICK");
  return q != nullptr && *q != '\0' && std::strcmp(q, "0") != 0;
}

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quillon-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) die("mkdtemp");
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Percentile p (0..100) of the samples, nearest rank.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(rank, v.size() - 1)];
}

// Resident set size and its peak, in kB, from /proc/self/status.
inline long status_kb(const char *key) {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  size_t klen = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, key, klen) == 0 && line[klen] == ':') v = std::atol(line + klen + 1);
  std::fclose(f);
  return v;
}
inline long rss_kb() {
  return status_kb("VmRSS");
}
inline long peak_rss_kb() {
  return status_kb("VmHWM");
}

// Bytes of heap in use (glibc).
inline size_t heap_in_use() {
  return mallinfo2().uordblks;
}

// The five system calls of one message-file append, done bare on a file laid
// out like a message file: lock the 256-byte common area, read it, write the
// framed record (length, user id, data, length, end mark) at the write
// position, write the common area back, unlock.  With sync, an fdatasync
// before the unlock as well: what per-record durability adds.  Returns the
// elapsed seconds for n records of reclen data bytes.
inline double bare_append_loop(const std::string &path, long n, int reclen, bool sync = false) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open bare file");
  unsigned char common[256] = {};
  int32_t write_pos = 4352;
  std::memcpy(common + 44, &write_pos, 4);
  if (pwrite(fd, common, sizeof common, 0) != static_cast<ssize_t>(sizeof common))
    die("pwrite common");
  const int framed = reclen + 6;
  std::vector<unsigned char> rec(static_cast<size_t>(framed) + 2, 'x');
  rec[0] = static_cast<unsigned char>(framed >> 8);
  rec[1] = static_cast<unsigned char>(framed);
  rec[2] = 0;
  rec[3] = 17;
  rec[4 + reclen] = rec[0];
  rec[5 + reclen] = rec[1];
  rec[6 + reclen] = 0xFF;
  rec[7 + reclen] = 0xFF;
  struct flock lk;
  std::memset(&lk, 0, sizeof lk);
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 256;
  int64_t t0 = now_ns();
  for (long i = 0; i < n; ++i) {
    lk.l_type = F_WRLCK;
    if (fcntl(fd, F_SETLKW, &lk) != 0) die("fcntl lock");
    if (pread(fd, common, sizeof common, 0) != static_cast<ssize_t>(sizeof common))
      die("pread common");
    int32_t pos, nrecs;
    std::memcpy(&pos, common + 44, 4);
    std::memcpy(&nrecs, common + 16, 4);
    if (pwrite(fd, rec.data(), rec.size(), pos) != static_cast<ssize_t>(rec.size()))
      die("pwrite record");
    pos += framed;
    ++nrecs;
    std::memcpy(common + 44, &pos, 4);
    std::memcpy(common + 16, &nrecs, 4);
    if (pwrite(fd, common, sizeof common, 0) != static_cast<ssize_t>(sizeof common))
      die("pwrite common");
    if (sync && fdatasync(fd) != 0) die("fdatasync");
    lk.l_type = F_UNLCK;
    if (fcntl(fd, F_SETLK, &lk) != 0) die("fcntl unlock");
  }
  double secs = static_cast<double>(now_ns() - t0) / 1e9;
  close(fd);
  return secs;
}

}  // namespace bench

#endif  // QUILLON_BENCH_COMMON_BENCH_UTIL_H_
