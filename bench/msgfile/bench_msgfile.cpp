/*
 * bench_msgfile.cpp - benchmarks of the message-file library against bare
 * system-call baselines measured in the same run.
 *
 *   append    system calls per tmf_fwrite with no reader waiting (counted by
 *             tracing a child process with ptrace), and records per second
 *             beside a bare loop of the five calls an append needs;
 *   copy reads  records per second of a copy-mode handle reading a file
 *             through tmf_freadv batches, beside one tmf_freadx per record;
 *   wake-up   delay from tmf_fwrite in this process (and from the library's
 *             sendto inside it) to the return of tmf_fread in a reader process
 *             waiting, beside a bare UDP datagram between two processes on
 *             loopback; the rounds include first waits of fresh handles and
 *             of handles whose default port another socket holds;
 *   readers   1, 4 and 16 readers waiting on one file, woken by a burst of
 *             appends, beside as many bare datagrams;
 *   memory    resident size and heap in use of a writer and a reader handle
 *             after a few records and after many, and across open/close.
 *
 * Usage: bench_msgfile [--quick]   (or QUICK=1: sizes / 100, runs in seconds)
 *
 * Processes: forks helper processes (a traced writer, a reader, a UDP
 * receiver) and waits for each with a time limit; a helper that stalls ends
 * the benchmark with an error.  Works in a temporary directory that is
 * removed at the end.  Exit status 0 when every figure was measured, 2 when a
 * step failed (the message says which).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <map>

#include "bench/common/bench_util.h"
#include "msgfile/tmf_sys.h"
#include "optionc.h"

namespace {

using bench::die;
using bench::now_ns;

constexpr int kRecLen = 100;
constexpr int kCopyRecLen = 200;  // the records of the copy-read figures
constexpr int kWaitMs = 10000;    // longest wait for a helper's answer

std::string mf_error(tmf *mf) {
  char buf[1024];
  return tmf_geterrmsg(mf, buf, sizeof buf);
}

[[noreturn]] void die_mf(const char *what, tmf *mf) {
  std::fprintf(stderr, "benchmark failed: %s: %s\n", what, mf_error(mf).c_str());
  std::exit(2);
}

tmf *open_mf(const std::string &path, int flags) {
  tmf *mf = tmf_fopen(path.c_str(), flags);
  if (mf == nullptr) die_mf("tmf_fopen", nullptr);
  return mf;
}

// Reads exactly len bytes from a pipe, waiting at most limit_ms for each part.
void read_pipe(int fd, void *buf, size_t len, int limit_ms = kWaitMs) {
  size_t done = 0;
  while (done < len) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, limit_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      errno = ETIMEDOUT;
      die("waiting for a helper process");
    }
    ssize_t n = read(fd, static_cast<char *>(buf) + done, len - done);
    if (n <= 0) die("helper process ended early");
    done += static_cast<size_t>(n);
  }
}

void write_pipe(int fd, const void *buf, size_t len) {
  if (write(fd, buf, len) != static_cast<ssize_t>(len)) _exit(3);
}

// Waits for a child with a time limit; kills it when the limit passes.
int reap(pid_t pid, int limit_ms = kWaitMs) {
  bench::disown(pid);
  int st = 0;
  for (int waited = 0;; waited += 5) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) die("waitpid");
    if (waited >= limit_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    usleep(5000);
  }
}

std::string make_record() {
  return std::string(kRecLen, 'r');
}

// ---------------------------------------------------------------- append

const char *syscall_name(long nr) {
  switch (nr) {
    case SYS_read:
      return "read";
    case SYS_write:
      return "write";
    case SYS_pread64:
      return "pread64";
    case SYS_pwrite64:
      return "pwrite64";
    case SYS_lseek:
      return "lseek";
    case SYS_fcntl:
      return "fcntl";
#ifdef SYS_flock
    case SYS_flock:
      return "flock";
#endif
    case SYS_sendto:
      return "sendto";
    case SYS_socket:
      return "socket";
    case SYS_close:
      return "close";
    case SYS_getpid:
      return "getpid";
    default:
      return nullptr;
  }
}

// Traces a child that opens a writer, writes some records to warm up, then
// `per` records between two getppid() markers.  Returns the system calls
// counted between the markers by number, or an empty map if tracing is
// refused.
std::map<long, long> count_append_syscalls(const std::string &path, long per) {
  std::map<long, long> counts;
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(4);
    raise(SIGSTOP);
    tmf *mf = tmf_fopen(path.c_str(), 0);
    if (mf == nullptr) _exit(5);
    std::string rec = make_record();
    for (int i = 0; i < 50; ++i)
      if (tmf_fwrite(mf, rec.data(), kRecLen) != 0) _exit(6);
    getppid();
    for (long i = 0; i < per; ++i)
      if (tmf_fwrite(mf, rec.data(), kRecLen) != 0) _exit(6);
    getppid();
    tmf_fclose(mf);
    _exit(0);
  }
  int st;
  if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
    reap(pid);
    return counts;  // tracing refused: the child exited with 4
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int markers = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) break;
    if (waitpid(pid, &st, 0) != pid || WIFEXITED(st) || WIFSIGNALED(st)) break;
    struct __ptrace_syscall_info si;
    std::memset(&si, 0, sizeof si);
    long r = ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof si, &si);
    if (r <= 0 || si.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    long nr = static_cast<long>(si.entry.nr);
    if (nr == SYS_getppid) {
      ++markers;
      continue;
    }
    if (markers == 1) ++counts[nr];
  }
  if (!WIFEXITED(st) && !WIFSIGNALED(st)) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  if (markers < 2 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "benchmark failed: traced writer did not finish (markers %d)\n", markers);
    std::exit(2);
  }
  return counts;
}

double library_append_loop(const std::string &path, long n) {
  unlink(path.c_str());
  tmf *mf = open_mf(path, 0);
  std::string rec = make_record();
  int64_t t0 = now_ns();
  for (long i = 0; i < n; ++i)
    if (tmf_fwrite(mf, rec.data(), kRecLen) != 0) die_mf("tmf_fwrite", mf);
  double secs = static_cast<double>(now_ns() - t0) / 1e9;
  if (tmf_fclose(mf) != 0) die_mf("tmf_fclose", nullptr);
  return secs;
}

void bench_append(const bench::TempDir &dir, bool quick) {
  const long n = quick ? 2000 : 200000;
  const long per = quick ? 100 : 2000;
  std::map<long, long> counts = count_append_syscalls(dir.file("traced.mf"), per);
  std::printf("append: tmf_fwrite of %d-byte records, no reader waiting\n", kRecLen);
  if (counts.empty()) {
    std::printf("  system calls per record   n/a (ptrace refused)\n");
  } else {
    long total = 0;
    std::string detail;
    for (auto [nr, c] : counts) {
      total += c;
      char buf[64];
      const char *name = syscall_name(nr);
      if (name)
        std::snprintf(buf, sizeof buf, "%s%s %.2f", detail.empty() ? "" : ", ", name,
                      static_cast<double>(c) / per);
      else
        std::snprintf(buf, sizeof buf, "%s#%ld %.2f", detail.empty() ? "" : ", ", nr,
                      static_cast<double>(c) / per);
      detail += buf;
    }
    std::printf("  system calls per record   %.2f  (%s)  target <= 5\n",
                static_cast<double>(total) / per, detail.c_str());
  }
  // Alternate the two loops and keep the best of each, so a burst of load on
  // the shared machine does not decide the ratio.
  double best_lib = 1e30, best_bare = 1e30;
  for (int round = 0; round < 3; ++round) {
    best_bare = std::min(best_bare, bench::bare_append_loop(dir.file("bare.dat"), n, kRecLen));
    best_lib = std::min(best_lib, library_append_loop(dir.file("append.mf"), n));
  }
  double lib_rate = n / best_lib, bare_rate = n / best_bare;
  std::printf("  tmf_fwrite                %.0f records/s  (%ld records, best of 3)\n", lib_rate,
              n);
  std::printf("  bare five-call loop       %.0f records/s\n", bare_rate);
  std::printf("  ratio                     %.1f %%  (aim >= 80 %%)\n",
              100.0 * lib_rate / bare_rate);
}

// ----------------------------------------------------------- copy reads

// Seconds to read every record of the file through a fresh copy-mode handle:
// one tmf_freadx per record (max 0, into a buffer of `size` bytes), or
// tmf_freadv batches of up to `max` records.  Checks the count and the bytes.
double copy_read_loop(const std::string &path, long n, int size, int max) {
  tmf *c = open_mf(path, TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE | TMF_OPEN_COPY);
  std::vector<char> buf(static_cast<size_t>(size));
  std::vector<int32_t> lens(static_cast<size_t>(std::max(max, 1)));
  long got = 0, bytes = 0;
  int64_t t0 = now_ns();
  for (;;) {
    int rc = max == 0 ? tmf_freadx(c, buf.data(), size, 0, 0)
                      : tmf_freadv(c, buf.data(), size, lens.data(), max, 0, 0);
    if (rc < 0) die_mf(max == 0 ? "tmf_freadx" : "tmf_freadv", c);
    if (rc == 0) break;
    if (max == 0) {
      ++got;
      bytes += rc;
    } else {
      got += rc;
      for (int i = 0; i < rc; ++i) bytes += lens[static_cast<size_t>(i)];
    }
  }
  double secs = static_cast<double>(now_ns() - t0) / 1e9;
  if (got != n || bytes != n * kCopyRecLen) {
    std::fprintf(stderr, "benchmark failed: copy reads returned %ld records, %ld bytes\n", got,
                 bytes);
    std::exit(2);
  }
  if (tmf_fclose(c) != 0) die_mf("tmf_fclose", nullptr);
  return secs;
}

void bench_copy_reads(const bench::TempDir &dir, bool quick) {
  const long n = quick ? 2000 : 200000;
  const std::string path = dir.file("copy.mf");
  unlink(path.c_str());
  tmf *w = open_mf(path, 0);
  std::string rec(kCopyRecLen, 'c');
  for (long i = 0; i < n; ++i)
    if (tmf_fwrite(w, rec.data(), kCopyRecLen) != 0) die_mf("tmf_fwrite", w);
  if (tmf_fclose(w) != 0) die_mf("tmf_fclose", nullptr);
  struct Way {
    const char *name;
    int size, max;
    double best = 1e30;
  };
  // The baseline first: one tmf_freadx per record, into a buffer of 1 KiB
  // (a copy read reads as much of the file as the buffer is long).
  Way ways[] = {{"tmf_freadx, 1 KiB buffer", 1024, 0},
                {"tmf_freadx, 32 KiB buffer", 32768, 0},
                {"tmf_freadv, 64 KiB, max 16", 65536, 16},
                {"tmf_freadv, 64 KiB, max 256", 65536, 256}};
  for (int round = 0; round < 3; ++round)
    for (Way &way : ways) way.best = std::min(way.best, copy_read_loop(path, n, way.size, way.max));
  std::printf("copy reads: every record of a file of %ld records of %d bytes, copy-mode handle\n",
              n, kCopyRecLen);
  const double base = n / ways[0].best;
  for (const Way &way : ways)
    std::printf("  %-28s %.0f records/s  (best of 3)  ratio %.2f\n", way.name, n / way.best,
                n / way.best / base);
  unlink(path.c_str());
}

// --------------------------------------------------------------- wake-up

// The wake-up bit map and the ports of the reader slots, read from the file
// through a descriptor of its own (kept open: closing it would drop this
// process's locks on the file).
unsigned waitlist_bits(int fd) {
  unsigned char w[2];
  if (pread(fd, w, 2, 124) != 2) die("pread waitlist");
  return w[0] | w[1] << 8;
}

int popcount(unsigned v) {
  return __builtin_popcount(v);
}

// The time of the last datagram this process sent through the library:
// the library's sendto is wrapped, so a wake-up can be timed from the same
// point as the bare datagram it is compared with.
int64_t g_last_send_ns = 0;
ssize_t timed_sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *to,
                     socklen_t tolen) {
  g_last_send_ns = now_ns();
  return tmf_sys_real.sendto(fd, buf, n, flags, to, tolen);
}

struct LatencyStats {
  double median_us, p99_us, max_us;
};

LatencyStats summarize(const std::vector<double> &v) {
  if (v.empty()) return {0, 0, 0};
  return {bench::percentile(v, 50), bench::percentile(v, 99),
          *std::max_element(v.begin(), v.end())};
}

// How a round of the single-reader wake-up starts on the reader's side: a
// wait of the handle it has, the first wait of a freshly opened handle, or
// the first wait of a fresh handle whose port another socket holds, so it
// has to move.  Both processes derive the kind from the round number.
enum RoundKind { kSteady = 0, kFresh = 1, kPortTaken = 2 };
RoundKind round_kind(int i) {
  return i % 10 == 3 ? kFresh : i % 10 == 7 ? kPortTaken : kSteady;
}
const char *const kKindNames[] = {"waits of an open handle", "first waits of fresh handles",
                                  "first waits, default port taken"};

// The port a reader handle opened now on `path` would wait on: the stored
// port of slot 0, or its default.
int next_reader_port(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) _exit(8);
  unsigned char p[2] = {0, 0};
  if (pread(fd, p, 2, 92) != 2) _exit(8);
  close(fd);  // this process holds no lock on the file here
  int port = p[0] << 8 | p[1];
  return port != 0 ? port : 53248;
}

int bind_udp(int port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A reader process blocked in tmf_fread, one record a round; the rounds'
// kinds as round_kind() says.  This process appends once the reader is on
// the waitlist: after 2 ms more for a wait of an open handle (so it is
// blocked), at once for a first wait (so the record comes while the reader
// is between listing itself and blocking).  A round returns the delays from
// the tmf_fwrite call and from the library's sendto to the reader's return.
class LibraryPing {
 public:
  LibraryPing(const std::string &path, int total) {
    unlink(path.c_str());
    writer_ = open_mf(path, 0);  // registered first, so every read waits
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      close(fds[0]);
      tmf *mf = nullptr;
      std::vector<char> buf(4096);
      for (int i = 0; i < total; ++i) {
        RoundKind k = round_kind(i);
        int blocker = -1;
        if (mf == nullptr || k != kSteady) {
          if (mf != nullptr) tmf_fclose(mf);
          if (k == kPortTaken) blocker = bind_udp(next_reader_port(path));
          mf = tmf_fopen(path.c_str(), TMF_OPEN_READ);
          if (mf == nullptr) _exit(5);
        }
        int n = tmf_fread(mf, buf.data(), static_cast<int>(buf.size()), 0);
        int64_t t1 = now_ns();
        if (blocker >= 0) close(blocker);
        if (n != kRecLen) _exit(6);
        write_pipe(fds[1], &t1, sizeof t1);
      }
      tmf_fclose(mf);
      _exit(0);
    }
    bench::adopt(pid_);
    close(fds[1]);
    answers_ = fds[0];
    peek_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (peek_ < 0) die("open for peeking");
  }
  // Delays in microseconds: {from tmf_fwrite, from its sendto}.
  std::pair<double, double> round(int i) {
    int64_t deadline = now_ns() + int64_t{kWaitMs} * 1000000;
    while (waitlist_bits(peek_) == 0) {
      if (now_ns() > deadline) {
        errno = ETIMEDOUT;
        die("reader never waited");
      }
      if (round_kind(i) == kSteady) usleep(50);
    }
    if (round_kind(i) == kSteady) usleep(2000);  // let the reader reach its blocking wait
    g_last_send_ns = 0;
    int64_t t0 = now_ns();
    if (tmf_fwrite(writer_, rec_.data(), kRecLen) != 0) die_mf("tmf_fwrite", writer_);
    int64_t ts = g_last_send_ns;
    int64_t t1;
    read_pipe(answers_, &t1, sizeof t1, 30000);
    return {static_cast<double>(t1 - t0) / 1000.0,
            ts != 0 ? static_cast<double>(t1 - ts) / 1000.0 : -1};
  }
  void finish() {
    close(peek_);
    close(answers_);
    if (reap(pid_) != 0) die("reader process failed");
    tmf_fclose(writer_);
  }

 private:
  std::string rec_ = make_record();
  tmf *writer_ = nullptr;
  pid_t pid_ = -1;
  int answers_ = -1, peek_ = -1;
};

// The same exchange with bare datagrams: `readers` receiver processes, each
// blocked in select() on a non-blocking socket and then receiving, as a
// waiting reader does; a round sends one datagram to each, back to back, and
// returns the delay from the first sendto to the return of the last.
class UdpPing {
 public:
  UdpPing(int total, int readers = 1) {
    for (int r = 0; r < readers; ++r) {
      int fds[2];
      if (pipe(fds) != 0) die("pipe");
      int sock = bind_udp(0);
      if (sock < 0) die("bind");
      struct sockaddr_in a;
      socklen_t alen = sizeof a;
      if (getsockname(sock, reinterpret_cast<sockaddr *>(&a), &alen) != 0) die("getsockname");
      addrs_.push_back(a);
      pid_t pid = fork();
      if (pid < 0) die("fork");
      if (pid == 0) {
        close(fds[0]);
        fcntl(sock, F_SETFL, O_NONBLOCK);
        char buf[16];
        for (int i = 0; i < total; ++i) {
          for (;;) {
            ssize_t n = recvfrom(sock, buf, sizeof buf, 0, nullptr, nullptr);
            if (n > 0) break;
            if (n < 0 && errno != EAGAIN) _exit(6);
            fd_set rs;
            FD_ZERO(&rs);
            FD_SET(sock, &rs);
            struct timeval tv = {10, 0};
            if (select(sock + 1, &rs, nullptr, nullptr, &tv) <= 0) _exit(7);
          }
          int64_t t1 = now_ns();
          write_pipe(fds[1], &t1, sizeof t1);
        }
        _exit(0);
      }
      close(sock);
      close(fds[1]);
      answers_.push_back(fds[0]);
      bench::adopt(pid);
      pids_.push_back(pid);
    }
    out_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (out_ < 0) die("socket");
  }
  double round() {
    static const char msg[12] = {'m', 'W', 0, 8, '0', '0', '0', '0', '0', '0', '0', '0'};
    usleep(2000);
    int64_t t0 = now_ns();
    for (const sockaddr_in &a : addrs_)
      if (sendto(out_, msg, sizeof msg, 0, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 12)
        die("sendto");
    int64_t last = 0;
    for (int fd : answers_) {
      int64_t t1;
      read_pipe(fd, &t1, sizeof t1);
      last = std::max(last, t1);
    }
    return static_cast<double>(last - t0) / 1000.0;
  }
  void finish() {
    close(out_);
    for (int fd : answers_) close(fd);
    for (pid_t pid : pids_)
      if (reap(pid) != 0) die("receiver process failed");
  }

 private:
  std::vector<struct sockaddr_in> addrs_;
  std::vector<pid_t> pids_;
  std::vector<int> answers_;
  int out_ = -1;
};

void bench_wakeup(const bench::TempDir &dir, bool quick) {
  const int rounds = quick ? 100 : 10000;
  const int warmup = 3;
  tmf_sys.sendto = timed_sendto;
  // Both exchanges run side by side, one round of each in turn, so a change
  // in the machine's load hits both alike.
  LibraryPing lib_ping(dir.file("wakeup.mf"), rounds + warmup);
  UdpPing udp_ping(rounds + warmup);
  std::vector<double> lib_all, lib_send, udp, by_kind[3];
  for (int i = 0; i < rounds + warmup; ++i) {
    double u = udp_ping.round();
    auto [l, s] = lib_ping.round(i);
    if (i < warmup) continue;
    udp.push_back(u);
    lib_all.push_back(l);
    if (s >= 0) lib_send.push_back(s);
    by_kind[round_kind(i)].push_back(l);
  }
  lib_ping.finish();
  udp_ping.finish();
  tmf_sys.sendto = tmf_sys_real.sendto;
  LatencyStats lib = summarize(lib_all), from_send = summarize(lib_send), bare = summarize(udp);
  std::printf("wake-up: write in one process to return of a blocked read in another (%d rounds)\n",
              rounds);
  std::printf("  %-38s median %7.1f us  p99 %7.1f us  max %8.1f us\n", "bare UDP datagram",
              bare.median_us, bare.p99_us, bare.max_us);
  std::printf("  %-38s median %7.1f us  p99 %7.1f us  max %8.1f us\n",
              "tmf_fread, from the library's sendto", from_send.median_us, from_send.p99_us,
              from_send.max_us);
  std::printf("  %-38s median %7.1f us  p99 %7.1f us  max %8.1f us\n",
              "tmf_fread, from the tmf_fwrite call", lib.median_us, lib.p99_us, lib.max_us);
  for (int k = 0; k < 3; ++k) {
    LatencyStats s = summarize(by_kind[k]);
    std::printf("    %-36s median %7.1f us  p99 %7.1f us  max %8.1f us  (%zu rounds)\n",
                kKindNames[k], s.median_us, s.p99_us, s.max_us, by_kind[k].size());
  }
  std::printf(
      "  ratio, same starting point (sendto)  median %.2fx (target <= 1.3x)  p99 %.2fx (target "
      "<= 2x)\n",
      from_send.median_us / bare.median_us, from_send.p99_us / bare.p99_us);
  std::printf("  ratio, from the tmf_fwrite call      median %.2fx  p99 %.2fx\n",
              lib.median_us / bare.median_us, lib.p99_us / bare.p99_us);
  std::printf("  slowest wake-up                      %.1f ms (target: none above 10 ms)\n",
              lib.max_us / 1000.0);
}

// R reader processes waiting on one file; a round appends R records back to
// back and returns the delay from the first tmf_fwrite until the last reader
// has returned with a record.  The first write's datagrams wake all R; each
// reader reads one record a round and then waits for the next round.
class ManyReaders {
 public:
  ManyReaders(const std::string &path, int readers, int total) : readers_(readers) {
    unlink(path.c_str());
    writer_ = open_mf(path, 0);
    for (int r = 0; r < readers; ++r) {
      int ans[2], go[2];
      if (pipe(ans) != 0 || pipe(go) != 0) die("pipe");
      pid_t pid = fork();
      if (pid < 0) die("fork");
      if (pid == 0) {
        close(ans[0]);
        close(go[1]);
        tmf *mf = tmf_fopen(path.c_str(), TMF_OPEN_READ);
        if (mf == nullptr) _exit(5);
        std::vector<char> buf(4096);
        for (int i = 0; i < total; ++i) {
          int n = tmf_fread(mf, buf.data(), static_cast<int>(buf.size()), 0);
          int64_t t1 = now_ns();
          if (n != kRecLen) _exit(6);
          write_pipe(ans[1], &t1, sizeof t1);
          char c;
          if (read(go[0], &c, 1) != 1) _exit(7);
        }
        tmf_fclose(mf);
        _exit(0);
      }
      close(ans[1]);
      close(go[0]);
      answers_.push_back(ans[0]);
      go_.push_back(go[1]);
      bench::adopt(pid);
      pids_.push_back(pid);
    }
    peek_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (peek_ < 0) die("open for peeking");
  }
  double round() {
    int64_t deadline = now_ns() + int64_t{kWaitMs} * 1000000;
    while (popcount(waitlist_bits(peek_)) < readers_) {
      if (now_ns() > deadline) {
        errno = ETIMEDOUT;
        die("readers never waited");
      }
      usleep(50);
    }
    usleep(2000);
    int64_t t0 = now_ns();
    for (int r = 0; r < readers_; ++r)
      if (tmf_fwrite(writer_, rec_.data(), kRecLen) != 0) die_mf("tmf_fwrite", writer_);
    int64_t last = 0;
    for (int fd : answers_) {
      int64_t t1;
      read_pipe(fd, &t1, sizeof t1, 30000);
      last = std::max(last, t1);
    }
    for (int fd : go_) write_pipe(fd, "g", 1);
    return static_cast<double>(last - t0) / 1000.0;
  }
  void finish() {
    close(peek_);
    for (int fd : answers_) close(fd);
    for (int fd : go_) close(fd);
    for (pid_t pid : pids_)
      if (reap(pid) != 0) die("reader process failed");
    tmf_fclose(writer_);
  }

 private:
  int readers_;
  std::string rec_ = make_record();
  tmf *writer_ = nullptr;
  std::vector<pid_t> pids_;
  std::vector<int> answers_, go_;
  int peek_ = -1;
};

void bench_many_readers(const bench::TempDir &dir, bool quick) {
  const int rounds = quick ? 10 : 300;
  std::printf(
      "several readers: R waiting readers, R records appended back to back; time until "
      "the last reader returns (%d rounds)\n",
      rounds);
  for (int readers : {1, 4, 16}) {
    ManyReaders lib(dir.file("many.mf"), readers, rounds + 1);
    UdpPing udp(rounds + 1, readers);
    std::vector<double> l, u;
    for (int i = 0; i < rounds + 1; ++i) {
      double a = udp.round(), b = lib.round();
      if (i == 0) continue;
      u.push_back(a);
      l.push_back(b);
    }
    lib.finish();
    udp.finish();
    LatencyStats ls = summarize(l), us = summarize(u);
    std::printf(
        "  R = %2d  library median %7.1f us  p99 %7.1f us  max %8.1f us   bare datagrams median "
        "%7.1f us  p99 %7.1f us   ratio %.2fx / %.2fx\n",
        readers, ls.median_us, ls.p99_us, ls.max_us, us.median_us, us.p99_us,
        ls.median_us / us.median_us, ls.p99_us / us.p99_us);
  }
}

// ---------------------------------------------------------------- memory

struct MemSample {
  long rss_kb;
  size_t heap;
};

MemSample mem_now() {
  return {bench::rss_kb(), bench::heap_in_use()};
}

void bench_memory(const bench::TempDir &dir, bool quick) {
  const long n = quick ? 10000 : 1000000;
  const long early = n / 100 > 1000 ? n / 100 : 1000;  // after the first touches
  const long middle = n / 10;
  const std::string path = dir.file("memory.mf");
  unlink(path.c_str());
  tmf *writer = open_mf(path, 0);
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(fds[0]);
    tmf *mf = tmf_fopen(path.c_str(), TMF_OPEN_READ);
    if (mf == nullptr) _exit(5);
    std::vector<char> buf(4096);
    MemSample s[3] = {mem_now()};  // the first reading touches stdio pages itself
    for (long i = 0; i < n; ++i) {
      if (tmf_fread(mf, buf.data(), static_cast<int>(buf.size()), 0) <= 0) _exit(6);
      if (i + 1 == early) s[0] = mem_now();
      if (i + 1 == middle) s[1] = mem_now();
    }
    s[2] = mem_now();
    tmf_fclose(mf);
    write_pipe(fds[1], s, sizeof s);
    _exit(0);
  }
  bench::adopt(pid);
  close(fds[1]);
  std::string rec = make_record();
  MemSample w[3] = {mem_now()};  // the first reading touches stdio pages itself
  for (long i = 0; i < n; ++i) {
    if (tmf_fwrite(writer, rec.data(), kRecLen) != 0) die_mf("tmf_fwrite", writer);
    if (i + 1 == early) w[0] = mem_now();
    if (i + 1 == middle) w[1] = mem_now();
  }
  w[2] = mem_now();
  MemSample r[3];
  read_pipe(fds[0], r, sizeof r);  // the reader answers when it has read all
  close(fds[0]);
  if (reap(pid) != 0) die("reader process failed");
  tmf_fclose(writer);

  // Opening and closing handles must not leave memory behind either.
  const int opens = quick ? 100 : 2000;
  size_t heap0 = bench::heap_in_use();
  for (int i = 0; i < opens; ++i) {
    tmf *mf = open_mf(path, 0);
    if (tmf_fwrite(mf, rec.data(), kRecLen) != 0) die_mf("tmf_fwrite", mf);
    tmf_fclose(mf);
  }
  size_t heap1 = bench::heap_in_use();

  std::printf("memory: one writer and one reader handle, %ld records of %d bytes\n", n, kRecLen);
  auto line = [&](const char *who, const MemSample *s) {
    std::printf(
        "  %-7s rss %ld / %ld / %ld kB after %ld / %ld / %ld (last/first %.3f); heap %zu ->"
        " %zu B\n",
        who, s[0].rss_kb, s[1].rss_kb, s[2].rss_kb, early, middle, n,
        static_cast<double>(s[2].rss_kb) / static_cast<double>(s[0].rss_kb), s[0].heap, s[2].heap);
  };
  line("writer", w);
  line("reader", r);
  std::printf("  open+write+close x%d: heap %+ld B\n", opens,
              static_cast<long>(heap1) - static_cast<long>(heap0));
}

}  // namespace

int main(int argc, char **argv) {
  bool quick = bench::quick_mode(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  bench::TempDir dir;
  std::printf("message-file benchmarks%s (shared machine: figures are noisy, compare ratios)\n",
              quick ? " (quick mode: sizes / 100)" : "");
  bench_append(dir, quick);
  std::fflush(stdout);
  bench_copy_reads(dir, quick);
  std::fflush(stdout);
  bench_wakeup(dir, quick);
  std::fflush(stdout);
  bench_many_readers(dir, quick);
  std::fflush(stdout);
  bench_memory(dir, quick);
  return 0;
}
