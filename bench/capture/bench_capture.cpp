/*
 * bench_capture.cpp - capture throughput and memory of quillon, and the cost
 * of ASCII field conversion, each beside a baseline measured in the same run.
 *
 *   log A: N inserts with 100-byte images spread over five datasets, written
 *          with `fwlog append`.  Reported: the bare five-call append loop
 *          (records of the capture record's length), the stand-in's delivery
 *          rate to a do-nothing callback, and `quillon -synconly` into one
 *          message file, into one ASCII text file, and into five message
 *          files with disjoint -dset patterns; peak resident size of the
 *          message-file run beside the same run over N/100 changes.
 *   log B: N updates of a 20-item dataset: `quillon -synconly -ascii` beside
 *          the message-file capture of the same log.
 *   put_ascii: nanoseconds per field for each type letter and size, beside
 *          formatting the same values with snprintf.
 *
 * Usage: bench_capture [--quick]   (or QUICK=1: N = 10,000 instead of 1,000,000)
 *
 * Processes: runs fwlog and quillon as child processes in a temporary
 * directory (removed at the end) and waits for each with a time limit; calls
 * the stand-in library in-process for the delivery rate.  Exit status 0 when
 * every figure was measured, 2 when a step failed (the message says which).
 */
#include <sys/resource.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cmath>
#include <random>

#include "bench/common/bench_util.h"
#include "capture/ascc.h"
#include "driver/fwutil.h"
#include "optionc.h"

namespace {

using bench::die;
using bench::now_ns;

const char *const kQuillon = QUILLON_PATH;
const char *const kFwlog = FWLOG_PATH;
constexpr int kImageLen = 100;
constexpr int kChildLimitSec = 1800;

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(2);
}

struct RunResult {
  double secs = 0;
  long maxrss_kb = 0;
  std::string out;
};

// Runs argv in directory cwd with `input` on standard input (written by the
// generator callback, which may produce it piece by piece), standard output
// collected into a file, standard error passed through.  Fails the benchmark
// on a nonzero exit or when the child outlives kChildLimitSec.
template <typename Feed>
RunResult run_child(const std::vector<std::string> &argv, const std::string &cwd, Feed feed) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) die("pipe");
  std::string outfile = cwd + "/.child.out";
  int64_t t0 = now_ns();
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int out = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) _exit(126);
    dup2(in[0], 0);
    dup2(out, 1);
    alarm(kChildLimitSec);  // survives exec: a stalled child ends itself
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  feed(in[1]);
  close(in[1]);
  int st = 0;
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  if (wait4(pid, &st, 0, &ru) != pid) die("wait4");
  RunResult r;
  r.secs = static_cast<double>(now_ns() - t0) / 1e9;
  r.maxrss_kb = ru.ru_maxrss;
  FILE *f = std::fopen(outfile.c_str(), "r");
  if (f) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
    std::fclose(f);
  }
  unlink(outfile.c_str());
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string cmd;
    for (const std::string &a : argv) cmd += a + " ";
    fail("\"" + cmd + "\" ended with status " + std::to_string(st) + "; output:\n" + r.out);
  }
  return r;
}

RunResult run_child(const std::vector<std::string> &argv, const std::string &cwd) {
  return run_child(argv, cwd, [](int) {});
}

// Writes JSON lines to a pipe, in large pieces.
class LineSink {
 public:
  explicit LineSink(int fd) : fd_(fd) {}
  ~LineSink() { flush(); }
  void line(const std::string &s) {
    buf_ += s;
    buf_ += '\n';
    if (buf_.size() > (1 << 16)) flush();
  }
  void flush() {
    size_t done = 0;
    while (done < buf_.size()) {
      ssize_t n = write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("writing to fwlog");
      done += static_cast<size_t>(n);
    }
    buf_.clear();
  }

 private:
  int fd_;
  std::string buf_;
};

std::string hex_of(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h.push_back(kDigits[c >> 4]);
    h.push_back(kDigits[c & 15]);
  }
  return h;
}

// Log A: the schema of five datasets with 100-byte images, then n inserts
// spread over them in turn.
void feed_log_a(int fd, long n) {
  LineSink out(fd);
  const char *items =
      "[{\"name\":\"ID\",\"type\":\"I\",\"size\":4,\"count\":1},"
      "{\"name\":\"NAME\",\"type\":\"X\",\"size\":40,\"count\":1},"
      "{\"name\":\"QTY\",\"type\":\"J\",\"size\":2,\"count\":4},"
      "{\"name\":\"PRICE\",\"type\":\"R\",\"size\":8,\"count\":1},"
      "{\"name\":\"CODE\",\"type\":\"K\",\"size\":4,\"count\":1},"
      "{\"name\":\"NOTE\",\"type\":\"X\",\"size\":36,\"count\":1}]";
  for (int s = 1; s <= 5; ++s)
    out.line("{\"schema\":{\"db\":\"BENCH\",\"set\":\"S" + std::to_string(s) +
             "\",\"items\":" + items + "}}");
  out.line(
      "{\"session\":{\"pname\":\"/opt/bench/bin/loader\",\"user\":\"BENCH\","
      "\"login\":\"bench@BENCH\",\"pid\":\"4242\"}}");
  std::string image(kImageLen, ' ');
  for (long i = 0; i < n; ++i) {
    int32_t id = static_cast<int32_t>(i);
    std::memcpy(&image[0], &id, 4);
    char name[48];
    std::snprintf(name, sizeof name, "%-40s", ("customer " + std::to_string(i % 9973)).c_str());
    std::memcpy(&image[4], name, 40);
    for (int q = 0; q < 4; ++q) {
      int16_t v = static_cast<int16_t>(i % 1000 + q);
      std::memcpy(&image[44 + 2 * q], &v, 2);
    }
    double price = 0.25 * static_cast<double>(i % 40000);
    std::memcpy(&image[52], &price, 8);
    uint32_t code = static_cast<uint32_t>(i * 2654435761u);
    std::memcpy(&image[60], &code, 4);
    std::memcpy(&image[64], "note", 4);  // the rest of NOTE stays blank
    char head[128];
    std::snprintf(head, sizeof head,
                  "{\"op\":\"insert\",\"db\":\"BENCH\",\"set\":\"S%ld\",\"time\":%ld,"
                  "\"recnum\":%ld,\"after_hex\":\"",
                  i % 5 + 1, 1709622489L + i / 100, i + 1);
    out.line(std::string(head) + hex_of(image) + "\"}");
  }
}

// Log B: one dataset of 20 items covering every type letter, then n updates
// given as typed images (fwlog encodes them).
void feed_log_b(int fd, long n) {
  LineSink out(fd);
  out.line(
      "{\"schema\":{\"db\":\"BENCH\",\"set\":\"WIDE\",\"items\":["
      "{\"name\":\"ID\",\"type\":\"I\",\"size\":4,\"count\":1},"
      "{\"name\":\"SMALL\",\"type\":\"I\",\"size\":2,\"count\":1},"
      "{\"name\":\"BIG\",\"type\":\"I\",\"size\":8,\"count\":1},"
      "{\"name\":\"J2\",\"type\":\"J\",\"size\":2,\"count\":1},"
      "{\"name\":\"J4\",\"type\":\"J\",\"size\":4,\"count\":1},"
      "{\"name\":\"K2\",\"type\":\"K\",\"size\":2,\"count\":1},"
      "{\"name\":\"K4\",\"type\":\"K\",\"size\":4,\"count\":1},"
      "{\"name\":\"K8\",\"type\":\"K\",\"size\":8,\"count\":1},"
      "{\"name\":\"E4\",\"type\":\"E\",\"size\":4,\"count\":1},"
      "{\"name\":\"E8\",\"type\":\"E\",\"size\":8,\"count\":1},"
      "{\"name\":\"R4\",\"type\":\"R\",\"size\":4,\"count\":1},"
      "{\"name\":\"R8\",\"type\":\"R\",\"size\":8,\"count\":1},"
      "{\"name\":\"P4\",\"type\":\"P\",\"size\":4,\"count\":1},"
      "{\"name\":\"P8\",\"type\":\"P\",\"size\":8,\"count\":1},"
      "{\"name\":\"Z4\",\"type\":\"Z\",\"size\":4,\"count\":1},"
      "{\"name\":\"Z8\",\"type\":\"Z\",\"size\":8,\"count\":1},"
      "{\"name\":\"NAME\",\"type\":\"X\",\"size\":20,\"count\":1},"
      "{\"name\":\"CODE\",\"type\":\"U\",\"size\":4,\"count\":1},"
      "{\"name\":\"FLAGS\",\"type\":\"I\",\"size\":2,\"count\":3},"
      "{\"name\":\"NOTE\",\"type\":\"X\",\"size\":16,\"count\":1}]}}");
  auto image = [](long i, int salt) {
    char buf[640];
    long v = i * 7 + salt;
    std::snprintf(buf, sizeof buf,
                  "{\"ID\":%ld,\"SMALL\":%ld,\"BIG\":%ld,\"J2\":%ld,\"J4\":%ld,\"K2\":%ld,"
                  "\"K4\":%ld,\"K8\":%ld,\"E4\":%.3f,\"E8\":%.6f,\"R4\":%.2f,\"R8\":%.4f,"
                  "\"P4\":\"%ld\",\"P8\":\"-%ld\",\"Z4\":\"%ld\",\"Z8\":\"-%ld\","
                  "\"NAME\":\"name %ld\",\"CODE\":\"C%03ld\",\"FLAGS\":[%d,%ld,%d],"
                  "\"NOTE\":\"updated\"}",
                  i, v % 30000, v * 1000003L, -(v % 30000), v * 31, v % 60000, v * 17,
                  v * 1000000007L, static_cast<double>(v % 1000) / 8, static_cast<double>(v) / 3.0,
                  static_cast<double>(v % 5000) / 4, static_cast<double>(v) * 1.5, v % 9999999,
                  v % 999999999999999L, v % 999, v % 9999999, i % 100000, v % 1000, salt, v % 7,
                  -1);
    return std::string(buf);
  };
  for (long i = 0; i < n; ++i) {
    char head[160];
    std::snprintf(head, sizeof head,
                  "{\"op\":\"update\",\"db\":\"BENCH\",\"set\":\"WIDE\",\"time\":%ld,"
                  "\"recnum\":%ld,",
                  1709622489L + i / 100, i % 5000 + 1);
    out.line(std::string(head) + "\"before\":" + image(i, 0) + ",\"after\":" + image(i, 1) + "}");
  }
}

void build_log(const std::string &dir, long n, void (*feed)(int, long), const char *what) {
  if (mkdir(dir.c_str(), 0700) != 0) die("mkdir");
  RunResult r = run_child({kFwlog, "append", "fwlog"}, dir, [&](int fd) { feed(fd, n); });
  std::printf("  %s: %ld changes written by fwlog in %.1f s\n", what, n, r.secs);
}

// quillon -synconly with a fresh status file; checks the change count.
RunResult capture(const std::string &dir, const std::vector<std::string> &files, long n) {
  static int runs = 0;
  std::string stat = "run" + std::to_string(++runs) + ".status";
  std::vector<std::string> argv = {kQuillon, "-synconly", "-stat", stat};
  argv.insert(argv.end(), files.begin(), files.end());
  RunResult r = run_child(argv, dir);
  std::string want = std::to_string(n) + " Eloquence forward log file records processed.\n";
  if (r.out.find(want) != 0) fail("unexpected quillon summary:\n" + r.out);
  return r;
}

void remove_files(const std::string &dir, const std::vector<std::string> &names) {
  for (const std::string &f : names) unlink((dir + "/" + f).c_str());
}

// Length of the first record of a message file, read in copy mode.
int first_record_length(const std::string &path) {
  tmf *mf = tmf_fopen(path.c_str(), TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE | TMF_OPEN_COPY);
  if (mf == nullptr) fail("cannot open " + path);
  std::vector<char> buf(40000);
  int n = tmf_fread(mf, buf.data(), static_cast<int>(buf.size()), 0);
  tmf_fclose(mf);
  if (n <= 0) fail("no record in " + path);
  return n;
}

// The stand-in's delivery rate: Fwu_process over the log with a callback
// that does nothing.
long g_delivered = 0;
extern "C" int count_only(void *, const char *, const char *, long, int, long, int, const char *,
                          const char *) {
  ++g_delivered;
  return 0;
}

double delivery_seconds(const std::string &dir, long n) {
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) die("getcwd");
  if (chdir(dir.c_str()) != 0) die("chdir");
  static int runs = 0;
  std::string stat = "deliver" + std::to_string(++runs) + ".status";
  g_delivered = 0;
  Fwu_synconly(1);
  int64_t t0 = now_ns();
  int rc = Fwu_process(count_only, nullptr, stat.c_str(), nullptr);
  double secs = static_cast<double>(now_ns() - t0) / 1e9;
  if (chdir(here) != 0) die("chdir back");
  if (rc != 0 || g_delivered != n)
    fail("stand-in delivered " + std::to_string(g_delivered) + " of " + std::to_string(n));
  return secs;
}

void rate_line(const char *what, long n, double secs, double bare_rate, double deliver_rate) {
  double rate = static_cast<double>(n) / secs;
  std::printf("  %-44s %9.0f changes/s  %5.1f %% of bare loop  %5.1f %% of delivery\n", what, rate,
              100.0 * rate / bare_rate, 100.0 * rate / deliver_rate);
}

void bench_log_a(const bench::TempDir &tmp, long n) {
  const std::string dir = tmp.file("a"), small = tmp.file("a-small");
  const long n_small = n / 100;
  std::printf("log A: inserts with %d-byte images over five datasets\n", kImageLen);
  build_log(dir, n, feed_log_a, "log A");
  build_log(small, n_small, feed_log_a, "log A/100");

  RunResult msg = capture(dir, {"one.msg"}, n);
  int reclen = first_record_length(dir + "/one.msg");
  remove_files(dir, {"one.msg"});
  double bare = bench::bare_append_loop(dir + "/bare.dat", n, reclen);
  remove_files(dir, {"bare.dat"});
  double deliver = delivery_seconds(dir, n);
  double bare_rate = n / bare, deliver_rate = n / deliver;
  std::printf("  %-44s %9.0f records/s (%d-byte records)\n", "bare five-call append loop",
              bare_rate, reclen);
  std::printf("  %-44s %9.0f changes/s\n", "stand-in delivery, do-nothing callback", deliver_rate);
  rate_line("quillon -> 1 message file", n, msg.secs, bare_rate, deliver_rate);

  RunResult txt = capture(dir, {"-ascii", "one.txt"}, n);
  remove_files(dir, {"one.txt"});
  rate_line("quillon -> 1 ASCII file", n, txt.secs, bare_rate, deliver_rate);

  std::vector<std::string> five;
  for (int s = 1; s <= 5; ++s) {
    five.push_back("-dset");
    five.push_back("BENCH:S" + std::to_string(s));
    five.push_back("set" + std::to_string(s) + ".msg");
  }
  RunResult many = capture(dir, five, n);
  remove_files(dir, {"set1.msg", "set2.msg", "set3.msg", "set4.msg", "set5.msg"});
  rate_line("quillon -> 5 message files, disjoint -dset", n, many.secs, bare_rate, deliver_rate);

  RunResult few = capture(small, {"one.msg"}, n_small);
  std::printf(
      "  peak RSS of quillon -> 1 message file: %ld kB after %ld changes, %ld kB after %ld"
      " (ratio %.3f)\n",
      msg.maxrss_kb, n, few.maxrss_kb, n_small,
      static_cast<double>(msg.maxrss_kb) / static_cast<double>(few.maxrss_kb));
}

void bench_log_b(const bench::TempDir &tmp, long n) {
  const std::string dir = tmp.file("b");
  std::printf("log B: updates of a 20-item dataset\n");
  build_log(dir, n, feed_log_b, "log B");
  RunResult msg = capture(dir, {"wide.msg"}, n);
  remove_files(dir, {"wide.msg"});
  RunResult txt = capture(dir, {"-ascii", "wide.txt"}, n);
  remove_files(dir, {"wide.txt"});
  double msg_rate = n / msg.secs, txt_rate = n / txt.secs;
  std::printf("  %-44s %9.0f changes/s\n", "quillon -> 1 message file", msg_rate);
  std::printf("  %-44s %9.0f changes/s  (%.2fx the message-file rate)\n", "quillon -> 1 ASCII file",
              txt_rate, txt_rate / msg_rate);
}

// ------------------------------------------------------------ put_ascii

struct FieldCase {
  int type, size;
};

// Element values that exercise each converter: integers of mixed magnitude
// and sign, finite floats, valid packed and zoned decimals, printable text.
std::string make_elements(const FieldCase &c, int count) {
  std::mt19937_64 rng(12345);
  std::string img;
  for (int i = 0; i < count; ++i) {
    uint64_t r = rng();
    int digits_bits = static_cast<int>(r % 64);
    uint64_t mag = digits_bits == 0 ? 0 : (rng() >> (64 - digits_bits));
    char el[16] = {};
    switch (c.type) {
      case 'I':
      case 'J': {
        int64_t v = (r & 1) ? -static_cast<int64_t>(mag >> 1) : static_cast<int64_t>(mag >> 1);
        std::memcpy(el, &v, static_cast<size_t>(c.size));  // little-endian: low bytes
        break;
      }
      case 'K':
        std::memcpy(el, &mag, static_cast<size_t>(c.size));
        break;
      case 'E':
      case 'R':
        if (c.size == 4) {
          float f = static_cast<float>((static_cast<double>(mag % 100000000) - 5e7) / 997.0);
          std::memcpy(el, &f, 4);
        } else {
          double d = (static_cast<double>(mag) - 4e18) / 12345.678;
          std::memcpy(el, &d, 8);
        }
        break;
      case 'P':
        for (int b = 0; b < c.size; ++b) {
          int hi = static_cast<int>(rng() % 10), lo = static_cast<int>(rng() % 10);
          if (b == c.size - 1) lo = (r & 1) ? 0xD : 0xC;
          el[b] = static_cast<char>(hi << 4 | lo);
        }
        break;
      case 'Z':
        for (int b = 0; b < c.size; ++b) el[b] = static_cast<char>('0' + rng() % 10);
        el[c.size - 1] = (r & 1) ? '}' : 'C';
        break;
      default:
        for (int b = 0; b < c.size; ++b) el[b] = static_cast<char>('a' + rng() % 26);
    }
    img.append(el, static_cast<size_t>(c.size));
  }
  return img;
}

// snprintf of the same element's value, as a program without in-place
// formatting would do it; the baseline for the integer and float fields.
int snprintf_field(const FieldCase &c, char *out, int width, const char *el) {
  switch (c.type) {
    case 'I':
    case 'J': {
      int64_t v = 0;
      if (c.size == 2) {
        int16_t s;
        std::memcpy(&s, el, 2);
        v = s;
      } else if (c.size == 4) {
        int32_t s;
        std::memcpy(&s, el, 4);
        v = s;
      } else {
        std::memcpy(&v, el, 8);
      }
      return std::snprintf(out, static_cast<size_t>(width) + 1, "%*" PRId64, width, v);
    }
    case 'K': {
      uint64_t v = 0;
      std::memcpy(&v, el, static_cast<size_t>(c.size));
      return std::snprintf(out, static_cast<size_t>(width) + 1, "%*" PRIu64, width, v);
    }
    case 'E':
    case 'R': {
      double d;
      if (c.size == 4) {
        float f;
        std::memcpy(&f, el, 4);
        d = f;
      } else {
        std::memcpy(&d, el, 8);
      }
      return std::snprintf(out, static_cast<size_t>(width) + 1, "%*.*e", width,
                           c.size == 4 ? 6 : 15, d);
    }
    default:
      std::memcpy(out, el, static_cast<size_t>(width < c.size ? width : c.size));
      return width;
  }
}

void bench_put_ascii(bool quick) {
  const FieldCase cases[] = {{'I', 2}, {'I', 4}, {'I', 8}, {'J', 2}, {'J', 4}, {'J', 8},
                             {'K', 2}, {'K', 4}, {'K', 8}, {'E', 4}, {'E', 8}, {'R', 4},
                             {'R', 8}, {'P', 4}, {'P', 8}, {'Z', 4}, {'Z', 8}, {'X', 16}};
  const int count = 1000;
  const int passes = quick ? 20 : 2000;
  std::printf("put_ascii: one item of %d elements per call, %d calls per type\n", count, passes);
  std::printf("  %-5s %5s %9s %11s %9s\n", "type", "width", "ns/field", "snprintf ns", "ratio");
  for (const FieldCase &c : cases) {
    dsetinfo di;
    di.nitems = 1;
    di.items.resize(1);
    std::snprintf(di.items[0].name, sizeof di.items[0].name, "F");
    di.items[0].type = c.type;
    di.items[0].size = c.size;
    di.items[0].count = count;
    std::string img = make_elements(c, count);
    int width = static_cast<int>(ascii_field_width(c.type, c.size));
    std::vector<char> buf;
    int len = 0, bufsize = 0;
    if (put_ascii(ASC_ASCII, buf, len, bufsize, img.data(), static_cast<int>(img.size()), di) != 0)
      fail("put_ascii refused a field of type " + std::string(1, static_cast<char>(c.type)));
    int64_t t0 = now_ns();
    for (int p = 0; p < passes; ++p) {
      len = 0;
      put_ascii(ASC_ASCII, buf, len, bufsize, img.data(), static_cast<int>(img.size()), di);
    }
    double ns = static_cast<double>(now_ns() - t0) / (static_cast<double>(passes) * count);
    std::vector<char> out(static_cast<size_t>(width) + 64);
    volatile int sink = 0;
    t0 = now_ns();
    for (int p = 0; p < passes; ++p)
      for (int i = 0; i < count; ++i)
        sink = sink + snprintf_field(c, out.data(), width, img.data() + i * c.size);
    double base = static_cast<double>(now_ns() - t0) / (static_cast<double>(passes) * count);
    char name[8];
    std::snprintf(name, sizeof name, "%c%d", c.type, c.size);
    std::printf("  %-5s %5d %9.1f %11.1f %8.2fx\n", name, width, ns, base, ns / base);
  }
}

}  // namespace

int main(int argc, char **argv) {
  bool quick = bench::quick_mode(argc, argv);
  const long n = quick ? 10000 : 1000000;
  bench::TempDir tmp;
  std::printf("capture benchmarks, N = %ld%s (shared machine: figures are noisy, compare ratios)\n",
              n, quick ? " (quick mode)" : "");
  std::fflush(stdout);
  bench_log_a(tmp, n);
  std::fflush(stdout);
  bench_log_b(tmp, n);
  std::fflush(stdout);
  bench_put_ascii(quick);
  return 0;
}
