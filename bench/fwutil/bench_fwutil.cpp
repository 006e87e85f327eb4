/*
 * bench_fwutil.cpp - how fast the stand-in libfwutil delivers changes.
 *
 * Writes a forward log of changes with 100-byte images (several log files),
 * then, in the same run and alternating, (a) reads the files bare: read(2)
 * and nothing else, in blocks of 64 KiB, 256 KiB and 1 MiB, keeping the
 * fastest of them as the baseline, and (b) lets Fwu_process deliver every
 * change to a callback that does nothing.  Prints both rates, their ratio
 * (target: the stand-in reaches at least half the bare read rate) and the
 * resident size during delivery for a short and a long log (target: flat).
 *
 *   bench_fwutil            4,000,000 changes
 *   bench_fwutil --quick    250,000 changes (a few seconds)
 *   bench_fwutil --smoke    20,000 changes (a check that it runs)
 *
 * Single process, single thread; the log lives in a temporary directory that
 * is removed at the end.  A failing system call ends the run with status 2.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "bench/common/bench_util.h"
#include "driver/fwutil.h"
#include "fwutil/fwl_format.h"

namespace {

constexpr int kImage = 100;

long g_delivered = 0;

// CPU seconds of this process so far: user, system.
struct Cpu {
  double user, sys;
};
Cpu cpu_now() {
  struct rusage r;
  getrusage(RUSAGE_SELF, &r);
  return {static_cast<double>(r.ru_utime.tv_sec) + static_cast<double>(r.ru_utime.tv_usec) / 1e6,
          static_cast<double>(r.ru_stime.tv_sec) + static_cast<double>(r.ru_stime.tv_usec) / 1e6};
}
long g_max_rss = 0;

int nothing_cb(void *, const char *, const char *, long, int, long, int, const char *,
               const char *) {
  if ((++g_delivered & 0xFFFF) == 0) g_max_rss = std::max(g_max_rss, bench::rss_kb());
  return 0;
}

// Writes `n` inserts into `dir`, `per_file` changes per log file.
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
      if (buf.size() > (4u << 20)) flush(fd);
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

// Block sizes tried for the bare read; the fastest is the baseline, so the
// library is measured against the best a plain reader of these files does.
constexpr size_t kBareBlocks[] = {64 << 10, 256 << 10, 1 << 20};

double bare_read(const std::string &dir, size_t block) {
  std::vector<uint32_t> seqs;
  if (!fwl::list_log_files(dir, &seqs)) bench::die("list log files");
  std::vector<char> buf(block);
  int64_t t0 = bench::now_ns();
  for (uint32_t s : seqs) {
    int fd = open(fwl::log_file_name(dir, s).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) bench::die("open");
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  }
  return static_cast<double>(bench::now_ns() - t0) / 1e9;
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

  // Alternate the two so both see the same cache and machine load; keep the
  // best of each.
  double best_bare = 1e30, best_lib = 1e30;
  double best_block[std::size(kBareBlocks)];
  std::fill(std::begin(best_block), std::end(best_block), 1e30);
  Cpu bare_cpu{0, 0}, lib_cpu{0, 0};
  bare_read(dir, kBareBlocks[0]);  // warm the page cache
  for (int r = 0; r < rounds; r++) {
    Cpu c0 = cpu_now();
    for (size_t b = 0; b < std::size(kBareBlocks); b++)
      best_block[b] = std::min(best_block[b], bare_read(dir, kBareBlocks[b]));
    Cpu c1 = cpu_now();
    best_lib = std::min(best_lib, deliver(tmp, cfg, n));
    Cpu c2 = cpu_now();
    bare_cpu.user += c1.user - c0.user;
    bare_cpu.sys += c1.sys - c0.sys;
    lib_cpu.user += c2.user - c1.user;
    lib_cpu.sys += c2.sys - c1.sys;
  }
  size_t fastest = 0;
  for (size_t b = 0; b < std::size(kBareBlocks); b++)
    if (best_block[b] < best_block[fastest]) fastest = b;
  best_bare = best_block[fastest];
  const double per = 1e9 / (static_cast<double>(n) * rounds);
  const double bare_per = per / static_cast<double>(std::size(kBareBlocks));
  g_max_rss = bench::rss_kb();
  deliver(tmp, small_cfg, small_n);
  long rss_small = g_max_rss;
  g_max_rss = bench::rss_kb();
  deliver(tmp, cfg, n);
  long rss_long = g_max_rss;

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("stand-in forward log: %ld changes of %d-byte images, %.1f MB in 4 log files\n", n,
              kImage, mb);
  for (size_t b = 0; b < std::size(kBareBlocks); b++)
    std::printf("  bare read, %4zu KiB     %12.0f changes/s  %8.1f MB/s%s\n", kBareBlocks[b] >> 10,
                n / best_block[b], mb / best_block[b], b == fastest ? "  (baseline)" : "");
  std::printf("  stand-in delivery      %12.0f changes/s  %8.1f MB/s\n", n / best_lib,
              mb / best_lib);
  std::printf("  CPU per change: bare read %.1f ns user + %.1f ns system, delivery %.1f + %.1f\n",
              bare_cpu.user * bare_per, bare_cpu.sys * bare_per, lib_cpu.user * per,
              lib_cpu.sys * per);
  std::printf("  ratio delivery / bare read: %.2f (target >= 0.50)\n", best_bare / best_lib);
  std::printf(
      "  resident size while delivering: %ld kB for %ld changes, %ld kB for %ld (ratio %.2f)\n",
      rss_small, small_n, rss_long, n,
      rss_small > 0 ? static_cast<double>(rss_long) / static_cast<double>(rss_small) : 0.0);
  return 0;
}
