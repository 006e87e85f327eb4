/*
 * bench_msgfile.cpp - benchmarks of the message-file library against bare
 * system-call baselines measured in the same run.
 *
 *   append    system calls per tmf_fwrite with no reader waiting (counted by
 *             tracing a child process with ptrace), and records per second
 *             beside a bare loop of the five calls an append needs;
 *   wake-up   delay from tmf_fwrite in this process to the return of
 *             tmf_fread in a reader process blocked waiting, beside a bare UDP
 *             datagram between two processes on loopback;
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
#include "optionc.h"

namespace {

using bench::die;
using bench::now_ns;

constexpr int kRecLen = 100;
constexpr int kWaitMs = 10000;  // longest wait for a helper's answer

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

// Reads exactly len bytes from a pipe, waiting at most kWaitMs for each part.
void read_pipe(int fd, void *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, kWaitMs);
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

// --------------------------------------------------------------- wake-up

bool waitlist_nonempty(int fd) {
  unsigned char w[2];
  if (pread(fd, w, 2, 124) != 2) die("pread waitlist");
  return (w[0] | w[1]) != 0;
}

struct LatencyStats {
  double median_us, p99_us;
};

LatencyStats summarize(const std::vector<double> &v) {
  return {bench::percentile(v, 50), bench::percentile(v, 99)};
}

// A reader process blocked in tmf_fread; each round appends one record once
// the reader is on the waitlist and has had time to block, and returns the
// delay in microseconds until the reader had the record.
class LibraryPing {
 public:
  LibraryPing(const std::string &path, int total) : path_(path) {
    unlink(path.c_str());
    writer_ = open_mf(path, 0);  // registered first, so every read waits
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      close(fds[0]);
      tmf *mf = tmf_fopen(path.c_str(), TMF_OPEN_READ);
      if (mf == nullptr) _exit(5);
      std::vector<char> buf(4096);
      for (int i = 0; i < total; ++i) {
        int n = tmf_fread(mf, buf.data(), static_cast<int>(buf.size()), 0);
        int64_t t1 = now_ns();
        if (n != kRecLen) _exit(6);
        write_pipe(fds[1], &t1, sizeof t1);
      }
      tmf_fclose(mf);
      _exit(0);
    }
    close(fds[1]);
    answers_ = fds[0];
    peek_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (peek_ < 0) die("open for peeking");
  }
  double round() {
    int64_t deadline = now_ns() + int64_t{kWaitMs} * 1000000;
    while (!waitlist_nonempty(peek_)) {
      if (now_ns() > deadline) {
        errno = ETIMEDOUT;
        die("reader never waited");
      }
      usleep(50);
    }
    usleep(2000);  // let the reader reach its blocking wait
    int64_t t0 = now_ns();
    if (tmf_fwrite(writer_, rec_.data(), kRecLen) != 0) die_mf("tmf_fwrite", writer_);
    int64_t t1;
    read_pipe(answers_, &t1, sizeof t1);
    return static_cast<double>(t1 - t0) / 1000.0;
  }
  void finish() {
    close(peek_);
    close(answers_);
    if (reap(pid_) != 0) die("reader process failed");
    tmf_fclose(writer_);
  }

 private:
  std::string path_;
  std::string rec_ = make_record();
  tmf *writer_ = nullptr;
  pid_t pid_ = -1;
  int answers_ = -1, peek_ = -1;
};

// The same exchange with a bare datagram: the receiver blocks in select()
// on a non-blocking socket and then receives, as a waiting reader does.
class UdpPing {
 public:
  explicit UdpPing(int total) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) die("socket");
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr_.sin_port = 0;
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr_), sizeof addr_) != 0) die("bind");
    socklen_t alen = sizeof addr_;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&addr_), &alen) != 0) die("getsockname");
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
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
    answers_ = fds[0];
    out_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (out_ < 0) die("socket");
  }
  double round() {
    static const char msg[12] = {'m', 'W', 0, 8, '0', '0', '0', '0', '0', '0', '0', '0'};
    usleep(2000);
    int64_t t0 = now_ns();
    if (sendto(out_, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&addr_), sizeof addr_) != 12)
      die("sendto");
    int64_t t1;
    read_pipe(answers_, &t1, sizeof t1);
    return static_cast<double>(t1 - t0) / 1000.0;
  }
  void finish() {
    close(out_);
    close(answers_);
    if (reap(pid_) != 0) die("receiver process failed");
  }

 private:
  struct sockaddr_in addr_;
  pid_t pid_ = -1;
  int answers_ = -1, out_ = -1;
};

void bench_wakeup(const bench::TempDir &dir, bool quick) {
  const int rounds = quick ? 30 : 2000;
  const int warmup = 3;
  // Both exchanges run side by side, one round of each in turn, so a change
  // in the machine's load hits both alike.
  LibraryPing lib_ping(dir.file("wakeup.mf"), rounds + warmup);
  UdpPing udp_ping(rounds + warmup);
  std::vector<double> lib_samples, udp_samples;
  for (int i = 0; i < rounds + warmup; ++i) {
    double u = udp_ping.round();
    double l = lib_ping.round();
    if (i < warmup) continue;
    udp_samples.push_back(u);
    lib_samples.push_back(l);
  }
  lib_ping.finish();
  udp_ping.finish();
  LatencyStats lib = summarize(lib_samples), udp = summarize(udp_samples);
  std::printf("wake-up: write in one process to return of a blocked read in another (%d rounds)\n",
              rounds);
  std::printf("  tmf_fread woken by tmf_fwrite   median %7.1f us   p99 %7.1f us\n", lib.median_us,
              lib.p99_us);
  std::printf("  bare UDP datagram               median %7.1f us   p99 %7.1f us\n", udp.median_us,
              udp.p99_us);
  std::printf("  ratio of medians                %.2fx  (target <= 2x)\n",
              lib.median_us / udp.median_us);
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
  bench_wakeup(dir, quick);
  bench_memory(dir, quick);
  return 0;
}
