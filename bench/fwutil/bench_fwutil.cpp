/*
 * bench_fwutil.cpp - how fast the stand-in libfwutil delivers changes.
 *
 * Writes a forward log of changes with 100-byte images (several log files)
 * as a database writes one, a write(2) per record, then, in the same run
 * and alternating: (a) reads the files bare, read(2) and nothing else, in
 * blocks of 64 KiB, 256 KiB and 1 MiB; (b) reads and checks them, read(2) in
 * the library's blocks of 256 KiB and each frame's header and checksum checked
 * with the checksum the library uses (the least a reader of this format
 * must do before it hands a change on: the baseline); (c) lets Fwu_process
 * deliver every change to a callback that does nothing.  Prints the rates,
 * the ratio of delivery to reading and checking (target: at least 0.75) and
 * to the fastest bare read (for reference), and the resident size during delivery
 * for a short and a long log (target: flat).  The bare read of the first
 * log file is also timed on a copy written in 4 MiB blocks: the same bytes
 * read from a page cache laid out by large writes.
 *
 * What the periodic status saves cost: the same delivery through two
 * variants of the library built from the same sources, one that never saves
 * while changes flow and one whose saves (fsync and rename) run in the loop's
 * own thread, alternating with the real library in the same run.  The
 * variants are loaded with dlopen, each with its own symbols.
 *
 * How soon a follower sees an append: a follow-mode Fwu_process on a thread
 * of its own while the main thread appends one change at a time to the
 * newest log file (a write(2), as fwlog does) and times the callback; the
 * baseline is a bare follower that waits on inotify and reads the file.
 *
 *   bench_fwutil            4,000,000 changes
 *   bench_fwutil --quick    250,000 changes (a few seconds)
 *   bench_fwutil --smoke    20,000 changes (a check that it runs)
 *
 * One process (and the library's status-save helper processes, whose CPU
 * counts in the figures) and, but for the followers, one thread; the log
 * lives in a temporary directory that is removed at the end.  A failing system call ends the run
 * with status 2.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_util.h"
#include "fwutil.h"
#include "fwutil/fwl_checksum.h"
#include "fwutil/fwl_format.h"

namespace {

constexpr int kImage = 100;

long g_delivered = 0;

// CPU seconds of this process so far and of its children that have ended
// (the library's status-save helpers, reaped when each Fwu_process
// returns): user, system.
struct Cpu {
  double user, sys;
};
Cpu cpu_now() {
  Cpu c{0, 0};
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage r;
    getrusage(who, &r);
    c.user +=
        static_cast<double>(r.ru_utime.tv_sec) + static_cast<double>(r.ru_utime.tv_usec) / 1e6;
    c.sys += static_cast<double>(r.ru_stime.tv_sec) + static_cast<double>(r.ru_stime.tv_usec) / 1e6;
  }
  return c;
}
long g_max_rss = 0;

int nothing_cb(void *, const char *, const char *, long, int, long, int, const char *,
               const char *) {
  if ((++g_delivered & 0xFFFF) == 0) g_max_rss = std::max(g_max_rss, bench::rss_kb());
  return 0;
}

// Writes `n` inserts into `dir`, `per_file` changes per log file, one
// write(2) per record as a database appends them.
uint64_t write_log(const std::string &dir, long n, long per_file) {
  uint64_t total = 0;
  uint32_t seq = 1;
  std::vector<char> buf;
  auto flush = [&](int fd) {
    if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) bench::die("write");
    total += buf.size();
    buf.clear();
  };
  long done = 0;
  while (done < n) {
    std::string path = fwl::log_file_name(dir, seq);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) bench::die("open log file");
    fwl::HeaderBody h;
    h.sequence = seq;
    uint32_t tag = 0;
    fwl::append_frame(&buf, fwl::kHeader, tag++, fwl::encode_header(h));
    fwl::SchemaBody s{"SALES", "ORDERS", {{"ORDNO", 'I', 4, 1}, {"TEXT", 'X', kImage - 4, 1}}};
    fwl::append_frame(&buf, fwl::kSchema, tag++, fwl::encode_schema(s));
    flush(fd);
    fwl::ChangeBody c;
    c.op = 3;
    c.db = "SALES";
    c.set = "ORDERS";
    c.logtime = 1709622489;
    std::string img(kImage, 'a');
    for (long i = 0; i < per_file && done < n; i++, done++) {
      c.recnum = done;
      std::memcpy(img.data(), &done, 4);
      c.after = img;
      fwl::append_frame(&buf, fwl::kChange, tag++, fwl::encode_change(c));
      flush(fd);
    }
    if (done < n)
      fwl::append_frame(&buf, fwl::kRotate, tag++, fwl::encode_rotate(seq + 1));
    else
      fwl::append_frame(&buf, fwl::kEnd, tag++, "");
    flush(fd);
    close(fd);
    seq++;
  }
  return total;
}

// Block sizes tried for the bare read (the fastest is shown beside the
// library for reference).
constexpr size_t kBareBlocks[] = {64 << 10, 256 << 10, 1 << 20};
// The library's own read block, used for the read with checks.
constexpr size_t kLibraryBlock = 256 << 10;

double bare_read_files(const std::vector<std::string> &paths, size_t block) {
  std::vector<char> buf(block);
  int64_t t0 = bench::now_ns();
  for (const std::string &path : paths) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) bench::die("open");
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  }
  return static_cast<double>(bench::now_ns() - t0) / 1e9;
}

std::vector<std::string> log_files(const std::string &dir) {
  std::vector<uint32_t> seqs;
  if (!fwl::list_log_files(dir, &seqs)) bench::die("list log files");
  std::vector<std::string> paths;
  for (uint32_t s : seqs) paths.push_back(fwl::log_file_name(dir, s));
  return paths;
}

double bare_read(const std::string &dir, size_t block) {
  return bare_read_files(log_files(dir), block);
}

// The checks of one frame at p (n bytes at hand): its size when it is whole
// and good, 0 when more bytes are needed; a damaged frame ends the run.
#ifdef FWL_INLINE_HW_CRC
__attribute__((target("sse4.2"))) size_t checked_frame(const char *p, size_t n) {
#else
size_t checked_frame(const char *p, size_t n) {
#endif
  if (n < fwl::kFrameHeader) return 0;
  uint32_t len, inv, sum;
  std::memcpy(&len, p + 4, 4);
  std::memcpy(&inv, p + 12, 4);
  if (p[0] != fwl::kMagic0 || p[1] != fwl::kMagic1 || inv != ~len || len > fwl::kMaxBody)
    bench::die("damaged frame in the benchmark's log");
  const size_t body_end = fwl::kFrameHeader + len;
  if (n < body_end + fwl::kFrameTrailer) return 0;
  std::memcpy(&sum, p + body_end, 4);
#ifdef FWL_INLINE_HW_CRC
  const uint32_t want = fwl::detail::checksum_sse42(p, body_end);
#else
  const uint32_t want = fwl::checksum(p, body_end);
#endif
  if (sum != want) bench::die("bad checksum in the benchmark's log");
  return body_end + fwl::kFrameTrailer;
}

// Reads the log files in blocks and checks every frame: what a reader of
// this format must do at the least before it hands a change on.  Returns
// the seconds; *changes counts the change records.
double read_and_check(const std::string &dir, size_t block, long *changes) {
  std::vector<std::string> paths = log_files(dir);
  std::vector<char> buf(block);
  *changes = 0;
  int64_t t0 = bench::now_ns();
  for (const std::string &path : paths) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) bench::die("open");
    size_t have = 0;  // bytes of a frame cut by the end of the block, at buf[0]
    for (;;) {
      ssize_t got = read(fd, buf.data() + have, buf.size() - have);
      if (got < 0) bench::die("read");
      if (got == 0) break;
      const char *p = buf.data();
      size_t n = have + static_cast<size_t>(got);
      while (size_t size = checked_frame(p, n)) {
        *changes += p[2] == fwl::kChange;
        p += size;
        n -= size;
      }
      std::memmove(buf.data(), p, n);
      if (n == buf.size()) buf.resize(buf.size() * 2);  // a frame larger than the block
      have = n;
    }
    close(fd);
  }
  return static_cast<double>(bench::now_ns() - t0) / 1e9;
}

// A copy of `from` written in 4 MiB blocks.
void copy_in_large_writes(const std::string &from, const std::string &to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) bench::die("copy of a log file");
  std::vector<char> buf(4 << 20);
  ssize_t n;
  while ((n = read(in, buf.data(), buf.size())) > 0)
    if (write(out, buf.data(), static_cast<size_t>(n)) != n) bench::die("copy of a log file");
  close(in);
  close(out);
}

double deliver(const bench::TempDir &tmp, const std::string &cfg, long expect) {
  std::string stat = tmp.file("status");
  unlink(stat.c_str());
  g_delivered = 0;
  int64_t t0 = bench::now_ns();
  int rc = Fwu_process(nothing_cb, cfg.c_str(), stat.c_str(), nullptr);
  double secs = static_cast<double>(bench::now_ns() - t0) / 1e9;
  if (rc != 0 || g_delivered != expect) {
    std::fprintf(stderr, "benchmark failed: Fwu_process gave %d after %ld of %ld changes\n", rc,
                 g_delivered, expect);
    std::exit(2);
  }
  return secs;
}

std::string make_log(const bench::TempDir &tmp, const std::string &name, long n, long per_file,
                     uint64_t *bytes) {
  std::string dir = tmp.file(name);
  if (mkdir(dir.c_str(), 0755) != 0) bench::die("mkdir");
  *bytes = write_log(dir, n, per_file);
  std::string cfg = tmp.file(name + ".cfg");
  FILE *f = std::fopen(cfg.c_str(), "w");
  if (!f) bench::die("config file");
  std::fprintf(f, "logdir = %s\n", dir.c_str());
  std::fclose(f);
  return cfg;
}

// One build of the library, loaded on its own.
struct Lib {
  const char *name;
  int (*process)(Fwu_callback, const char *, const char *, const char *);
  void (*synconly)(int);
};

Lib load(const char *name, const char *path) {
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "benchmark failed: %s\n", dlerror());
    std::exit(2);
  }
  Lib l{name, reinterpret_cast<decltype(Lib::process)>(dlsym(h, "Fwu_process")),
        reinterpret_cast<decltype(Lib::synconly)>(dlsym(h, "Fwu_synconly"))};
  if (!l.process || !l.synconly) bench::die("dlsym");
  l.synconly(1);
  return l;
}

// A callback at the pace of a capture into a message file: the five system
// calls of an append (here writes of the image to /dev/null).
int g_null = -1;
int paced_cb(void *, const char *, const char *, long, int, long, int, const char *,
             const char *after) {
  for (int i = 0; i < 5; i++)
    if (write(g_null, after, kImage) != kImage) bench::die("write /dev/null");
  ++g_delivered;
  return 0;
}

double deliver_with(const Lib &lib, const bench::TempDir &tmp, const std::string &cfg, long expect,
                    Fwu_callback cb = nothing_cb) {
  std::string stat = tmp.file("status");
  unlink(stat.c_str());
  g_delivered = 0;
  int64_t t0 = bench::now_ns();
  int rc = lib.process(cb, cfg.c_str(), stat.c_str(), nullptr);
  double secs = static_cast<double>(bench::now_ns() - t0) / 1e9;
  if (rc != 0 || g_delivered != expect) {
    std::fprintf(stderr, "benchmark failed: %s gave %d after %ld of %ld changes\n", lib.name, rc,
                 g_delivered, expect);
    std::exit(2);
  }
  return secs;
}

// ---- latency: an append until the follower's callback ----------------------

std::atomic<long> g_seen{0};
std::atomic<int64_t> g_seen_at{0};

int timing_cb(void *, const char *, const char *, long, int, long, int, const char *,
              const char *) {
  g_seen_at.store(bench::now_ns());
  g_seen.fetch_add(1);
  return 0;
}

// A log file of its own for the follower: header and schema; returns its
// path and the next tag.
std::string start_follow_log(const bench::TempDir &tmp, const std::string &name, uint32_t *tag) {
  std::string dir = tmp.file(name);
  if (mkdir(dir.c_str(), 0755) != 0) bench::die("mkdir");
  std::string path = fwl::log_file_name(dir, 1);
  std::vector<char> buf;
  fwl::HeaderBody h;
  fwl::append_frame(&buf, fwl::kHeader, 0, fwl::encode_header(h));
  fwl::SchemaBody s{"SALES", "ORDERS", {{"ORDNO", 'I', 4, 1}, {"TEXT", 'X', kImage - 4, 1}}};
  fwl::append_frame(&buf, fwl::kSchema, 1, fwl::encode_schema(s));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()))
    bench::die("log file");
  close(fd);
  *tag = 2;
  return path;
}

std::vector<char> change_frame(uint32_t tag) {
  fwl::ChangeBody c;
  c.op = 3;
  c.db = "SALES";
  c.set = "ORDERS";
  c.logtime = 1709622489;
  c.recnum = tag;
  c.after = std::string(kImage, 'a');
  std::vector<char> f;
  fwl::append_frame(&f, fwl::kChange, tag, fwl::encode_change(c));
  return f;
}

// Appends `rounds` changes one at a time, each after the follower has gone
// back to waiting, and returns the microseconds from each write(2) until
// the follower saw the change.  `seen` counts what the follower saw and
// `seen_at` says when.
std::vector<double> append_and_time(const std::string &path, uint32_t tag, int rounds,
                                    std::atomic<long> &seen, std::atomic<int64_t> &seen_at) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) bench::die("open log file");
  std::vector<double> us;
  for (int i = 0; i < rounds; i++) {
    std::vector<char> f = change_frame(tag++);
    usleep(1000);  // the follower is waiting again
    long before = seen.load();
    int64_t t0 = bench::now_ns();
    if (write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) bench::die("append");
    while (seen.load() == before) {
      if (bench::now_ns() - t0 > 2000000000) {
        std::fprintf(stderr, "benchmark failed: an append was not seen within 2 s\n");
        std::exit(2);
      }
    }
    us.push_back(static_cast<double>(seen_at.load() - t0) / 1e3);
  }
  std::vector<char> end;
  fwl::append_frame(&end, fwl::kEnd, tag, "");
  if (write(fd, end.data(), end.size()) != static_cast<ssize_t>(end.size())) bench::die("append");
  close(fd);
  return us;
}

std::vector<double> library_latency(const bench::TempDir &tmp, int rounds) {
  uint32_t tag;
  std::string path = start_follow_log(tmp, "follow", &tag);
  std::string cfg = tmp.file("follow.cfg");
  FILE *f = std::fopen(cfg.c_str(), "w");
  if (!f) bench::die("config file");
  std::fprintf(f, "logdir = %s\n", tmp.file("follow").c_str());
  std::fclose(f);
  Fwu_synconly(0);
  int rc = -1;
  std::thread follower([&] {
    rc = Fwu_process(timing_cb, cfg.c_str(), tmp.file("follow.status").c_str(), nullptr);
  });
  while (g_seen.load() == 0 && access(tmp.file("follow.status").c_str(), F_OK) != 0) usleep(1000);
  std::vector<double> us = append_and_time(path, tag, rounds, g_seen, g_seen_at);
  follower.join();
  Fwu_synconly(1);
  if (rc != 0) {
    std::fprintf(stderr, "benchmark failed: the follower ended with %d\n", rc);
    std::exit(2);
  }
  return us;
}

// The bare follower: an inotify watch on the directory, a poll, a read of
// whatever the file has grown by.
std::vector<double> bare_latency(const bench::TempDir &tmp, int rounds) {
  uint32_t tag;
  std::string path = start_follow_log(tmp, "bare", &tag);
  std::atomic<long> seen{0};
  std::atomic<int64_t> seen_at{0};
  std::atomic<bool> ready{false}, done{false};
  std::thread follower([&] {
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || fd < 0 || inotify_add_watch(in, tmp.file("bare").c_str(), IN_MODIFY) < 0)
      bench::die("inotify");
    std::vector<char> buf(1 << 16);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    ready = true;
    while (!done) {
      struct pollfd p = {in, POLLIN, 0};
      poll(&p, 1, 100);
      char ev[4096];
      while (read(in, ev, sizeof ev) > 0) {
      }
      while (read(fd, buf.data(), buf.size()) > 0) {
        seen_at.store(bench::now_ns());
        seen.fetch_add(1);
      }
    }
    close(fd);
    close(in);
  });
  while (!ready) usleep(1000);
  std::vector<double> us = append_and_time(path, tag, rounds, seen, seen_at);
  done = true;
  follower.join();
  return us;
}

}  // namespace

int main(int argc, char **argv) {
  bool smoke = false;
  for (int i = 1; i < argc; i++) smoke |= std::strcmp(argv[i], "--smoke") == 0;
  const long n = smoke ? 20000 : bench::quick_mode(argc, argv) ? 250000 : 4000000;
  const long per_file = std::max(1L, n / 4);
  const int rounds = smoke ? 1 : 5;

  bench::TempDir tmp;
  uint64_t bytes = 0, small_bytes = 0;
  std::string cfg = make_log(tmp, "log", n, per_file, &bytes);
  std::string dir = tmp.file("log");
  const long small_n = std::max(1L, n / 10);
  std::string small_cfg = make_log(tmp, "small", small_n, small_n, &small_bytes);
  Fwu_synconly(1);

  // Alternate the three so all see the same cache and machine load; keep
  // the best of each.
  double best_check = 1e30, best_lib = 1e30;
  double best_block[std::size(kBareBlocks)];
  std::fill(std::begin(best_block), std::end(best_block), 1e30);
  Cpu bare_cpu{0, 0}, check_cpu{0, 0}, lib_cpu{0, 0};
  auto add = [](Cpu *to, const Cpu &from, const Cpu &till) {
    to->user += till.user - from.user;
    to->sys += till.sys - from.sys;
  };
  std::vector<double> round_ratios;  // delivery / read and check, each round
  bare_read(dir, kBareBlocks[0]);    // warm the page cache
  for (int r = 0; r < rounds; r++) {
    Cpu c0 = cpu_now();
    for (size_t b = 0; b < std::size(kBareBlocks); b++)
      best_block[b] = std::min(best_block[b], bare_read(dir, kBareBlocks[b]));
    Cpu c1 = cpu_now();
    long changes = 0;
    const double check = read_and_check(dir, kLibraryBlock, &changes);
    best_check = std::min(best_check, check);
    if (changes != n) bench::die("the checking read counted other changes");
    Cpu c2 = cpu_now();
    const double lib = deliver(tmp, cfg, n);
    best_lib = std::min(best_lib, lib);
    round_ratios.push_back(check / lib);
    Cpu c3 = cpu_now();
    add(&bare_cpu, c0, c1);
    add(&check_cpu, c1, c2);
    add(&lib_cpu, c2, c3);
  }
  size_t fastest = 0;
  for (size_t b = 0; b < std::size(kBareBlocks); b++)
    if (best_block[b] < best_block[fastest]) fastest = b;
  const double best_bare = best_block[fastest];
  const double per = 1e9 / (static_cast<double>(n) * rounds);
  const double bare_per = per / static_cast<double>(std::size(kBareBlocks));

  // The first log file read bare, as written record by record and as a
  // copy written in large blocks, alternating.
  const std::vector<std::string> first = {fwl::log_file_name(dir, 1)};
  const std::vector<std::string> copy = {tmp.file("copy")};
  copy_in_large_writes(first[0], copy[0]);
  bare_read_files(copy, kLibraryBlock);
  double best_first = 1e30, best_copy = 1e30;
  for (int r = 0; r < rounds; r++) {
    best_first = std::min(best_first, bare_read_files(first, kLibraryBlock));
    best_copy = std::min(best_copy, bare_read_files(copy, kLibraryBlock));
  }
  struct stat sb;
  if (stat(copy[0].c_str(), &sb) != 0) bench::die("stat");
  const double first_mb = static_cast<double>(sb.st_size) / 1e6;
  unlink(copy[0].c_str());

  g_max_rss = bench::rss_kb();
  deliver(tmp, small_cfg, small_n);
  long rss_small = g_max_rss;
  g_max_rss = bench::rss_kb();
  deliver(tmp, cfg, n);
  long rss_long = g_max_rss;

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "stand-in forward log: %ld changes of %d-byte images, %.1f MB in 4 log files, a write(2) "
      "per record\n",
      n, kImage, mb);
  for (size_t b = 0; b < std::size(kBareBlocks); b++)
    std::printf("  bare read, %4zu KiB             %12.0f changes/s  %8.1f MB/s%s\n",
                kBareBlocks[b] >> 10, n / best_block[b], mb / best_block[b],
                b == fastest ? "  (fastest)" : "");
  std::printf("  read and check, %4zu KiB        %12.0f changes/s  %8.1f MB/s  (baseline)\n",
              kLibraryBlock >> 10, n / best_check, mb / best_check);
  std::printf("  stand-in delivery              %12.0f changes/s  %8.1f MB/s\n", n / best_lib,
              mb / best_lib);
  std::printf(
      "  CPU per change: bare read %.1f ns user + %.1f ns system, read and check %.1f + %.1f, "
      "delivery %.1f + %.1f\n",
      bare_cpu.user * bare_per, bare_cpu.sys * bare_per, check_cpu.user * per, check_cpu.sys * per,
      lib_cpu.user * per, lib_cpu.sys * per);
  std::printf("  ratio delivery / read and check: %.2f (target >= 0.75); rounds:",
              best_check / best_lib);
  for (double r : round_ratios) std::printf(" %.2f", r);
  std::printf("\n");
  std::printf("  ratio delivery / fastest bare read: %.2f (reference)\n", best_bare / best_lib);
  std::printf(
      "  bare read of log file 1, %zu KiB: %.0f MB/s as written record by record, %.0f MB/s "
      "as a copy written in 4 MiB blocks (%.2fx)\n",
      kLibraryBlock >> 10, first_mb / best_first, first_mb / best_copy, best_first / best_copy);
  std::printf(
      "  resident size while delivering: %ld kB for %ld changes, %ld kB for %ld (ratio %.2f)\n",
      rss_small, small_n, rss_long, n,
      rss_small > 0 ? static_cast<double>(rss_long) / static_cast<double>(rss_small) : 0.0);

  // The status saves: the real library against a build without periodic
  // saves (the baseline) and one that saves in the loop's thread; with the
  // callback that does nothing (saves as often as they can come) and with
  // one at the pace of a capture.
  const Lib libs[3] = {load("no periodic saves", FWUTIL_NOSAVE_LIB),
                       load("saves in the helper process", FWUTIL_LIB),
                       load("saves in the loop's thread", FWUTIL_INLINE_LIB)};
  if ((g_null = open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) bench::die("open /dev/null");
  const long paced_n = std::max(1L, n / 8);
  struct Pace {
    const char *what;
    Fwu_callback cb;
    long n;
    double best[3];  // one per library above
  } paces[] = {{"callback doing nothing", nothing_cb, n, {}},
               {"callback at a capture's pace (5 system calls)", paced_cb, paced_n, {}}};
  for (Pace &p : paces) {
    std::fill(std::begin(p.best), std::end(p.best), 1e30);
    std::string pcfg = p.n == n ? cfg : make_log(tmp, "paced", p.n, p.n, &small_bytes);
    for (int r = 0; r < rounds; r++)
      for (size_t i = 0; i < std::size(libs); i++)
        p.best[i] = std::min(p.best[i], deliver_with(libs[i], tmp, pcfg, p.n, p.cb));
  }
  std::printf("status saves (at the latest every 10000 records or second):\n");
  for (const Pace &p : paces) {
    std::printf("  %s, %ld changes:\n", p.what, p.n);
    for (size_t i = 0; i < std::size(libs); i++)
      std::printf("    %-28s %12.0f changes/s  time %.3f of the baseline%s\n", libs[i].name,
                  p.n / p.best[i], p.best[i] / p.best[0], i == 0 ? "  (baseline)" : "");
    std::printf(
        "    share of the saves: %.1f %% in the helper process, %.1f %% in the loop's thread\n",
        100.0 * (1.0 - p.best[0] / p.best[1]), 100.0 * (1.0 - p.best[0] / p.best[2]));
  }

  // How soon a follower sees an append.
  const int lat_rounds = smoke ? 50 : bench::quick_mode(argc, argv) ? 300 : 2000;
  std::vector<double> lib_us, bare_us;
  for (int r = 0; r < 2; r++) {
    bench::TempDir t;
    std::vector<double> b = bare_latency(t, lat_rounds / 2);
    std::vector<double> l = library_latency(t, lat_rounds / 2);
    bare_us.insert(bare_us.end(), b.begin(), b.end());
    lib_us.insert(lib_us.end(), l.begin(), l.end());
  }
  double bp50 = bench::percentile(bare_us, 50), bp99 = bench::percentile(bare_us, 99);
  double lp50 = bench::percentile(lib_us, 50), lp99 = bench::percentile(lib_us, 99);
  std::printf("append to delivery in follow mode (%d appends each):\n", lat_rounds);
  std::printf("  bare inotify follower    p50 %7.1f us  p99 %7.1f us  (baseline)\n", bp50, bp99);
  std::printf("  stand-in follower        p50 %7.1f us  p99 %7.1f us  ratio p50 %.2f, p99 %.2f\n",
              lp50, lp99, lp50 / bp50, lp99 / bp99);
  return 0;
}
