/*
 * bench_capture.cpp - capture throughput and memory of quillon, and the cost
 * of ASCII field conversion, each beside a baseline measured in the same run.
 *
 *   log A: N inserts with 100-byte images spread over five datasets, written
 *          with `fwlog append`.  Reported: the bare five-call append loop
 *          (records of the capture record's length; also with a second
 *          thread of the process waiting, what a helper thread that lives
 *          through a run would cost the loop), the stand-in's delivery
 *          rate to a do-nothing callback, and `quillon -synconly` into one
 *          message file, into one ASCII text file, and into five message
 *          files with disjoint -dset patterns; peak resident size of the
 *          message-file run beside the same run over N/100 changes.
 *   log B: N updates of a 20-item dataset: `quillon -synconly -ascii` beside
 *          the message-file capture of the same log; `--json -ascii` (JSON
 *          Lines) beside `-ascii`, and `--json` (JSON message records) beside
 *          the message-file capture.
 *   JSON vs ASCII on log A as well (five datasets in turn).
 *   put_ascii: nanoseconds per field for each type letter and size, beside
 *          formatting the same values with snprintf.
 *
 * Usage: bench_capture [--quick] [--log-a]   (--quick or QUICK=1: N = 10,000
 *        instead of 1,000,000; --log-a: log A alone)
 *
 * Processes: runs fwlog and quillon as child processes in a temporary
 * directory (removed at the end) and waits for each with a time limit; calls
 * the stand-in library in-process for the delivery rate.  Exit status 0 when
 * every figure was measured, 2 when a step failed (the message says which).
 */
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "bench/common/bench_util.h"
#include "capture/ascc.h"
#include "fwutil.h"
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
  bench::kill_children();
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
RunResult run_child(const std::vector<std::string> &argv, const std::string &cwd, Feed feed,
                    bool quiet = false) {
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
    if (quiet) dup2(out, 2);
    alarm(kChildLimitSec);  // survives exec: a stalled child ends itself
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  bench::adopt(pid);
  close(in[0]);
  feed(in[1]);
  close(in[1]);
  int st = 0;
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  if (wait4(pid, &st, 0, &ru) != pid) die("wait4");
  bench::disown(pid);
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

// The lines of a text file, each with its newline.
std::vector<std::string> file_lines(const std::string &path) {
  std::vector<std::string> lines;
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) fail("cannot read " + path);
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    }
  }
  std::fclose(f);
  return lines;
}

// What the text capture does per record at the system-call level, bare: one
// write(2) of the line and its newline (quillon's stream is flushed per
// record), optionally with an fdatasync after each.  Returns seconds.
double bare_write_loop(const std::string &path, const std::vector<std::string> &lines,
                       bool sync = false, size_t limit = SIZE_MAX) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open bare text file");
  size_t n = std::min(limit, lines.size());
  int64_t t0 = now_ns();
  for (size_t i = 0; i < n; ++i) {
    if (write(fd, lines[i].data(), lines[i].size()) != static_cast<ssize_t>(lines[i].size()))
      die("write");
    if (sync && fdatasync(fd) != 0) die("fdatasync");
  }
  double secs = static_cast<double>(now_ns() - t0) / 1e9;
  close(fd);
  unlink(path.c_str());
  return secs;
}

// One save of the stand-in's status file as it does it: a temporary file
// written, fsynced and renamed over the status file.  Seconds per save.
double status_save_seconds(const std::string &dir, int saves) {
  const std::string path = dir + "/bench.status", tmp = dir + "/.bench.status.tmp";
  int64_t t0 = now_ns();
  for (int i = 0; i < saves; ++i) {
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open status");
    char text[96];
    int len = std::snprintf(text, sizeof text,
                            "fwutil-status 1\ngeneration 1\nsequence 1\n"
                            "offset %d\n",
                            4096 + i * 165);
    if (write(fd, text, static_cast<size_t>(len)) != len) die("write status");
    if (fsync(fd) != 0) die("fsync status");
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) die("rename status");
  }
  double secs = static_cast<double>(now_ns() - t0) / 1e9 / saves;
  unlink(path.c_str());
  return secs;
}

void rate_line(const char *what, long n, double secs, double base_rate, const char *base,
               double deliver_rate) {
  double rate = static_cast<double>(n) / secs;
  std::printf("  %-44s %9.0f changes/s  %5.1f %% of %s  %5.1f %% of delivery\n", what, rate,
              100.0 * rate / base_rate, base, 100.0 * rate / deliver_rate);
}

// The bare append loop while a second thread of this process waits on a
// condition variable the whole time (in a process of several threads the
// kernel takes a reference on the file of every call that names a
// descriptor).
double bare_append_loop_beside_a_thread(const std::string &path, long n, int reclen) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return done; });
  });
  double secs = bench::bare_append_loop(path, n, reclen);
  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_one();
  waiter.join();
  return secs;
}

// Best of three: each run and its baseline alternate, so a burst of load on
// the shared machine does not decide a ratio.
struct Best {
  double secs = 1e30;
  void take(const RunResult &r) { secs = std::min(secs, r.secs); }
  void take(double s) { secs = std::min(secs, s); }
};

double bench_log_a(const bench::TempDir &tmp, long n) {
  const std::string dir = tmp.file("a"), small = tmp.file("a-small");
  const long n_small = n / 100;
  std::printf("log A: inserts with %d-byte images over five datasets (best of 3, alternating)\n",
              kImageLen);
  build_log(dir, n, feed_log_a, "log A");
  build_log(small, n_small, feed_log_a, "log A/100");

  std::vector<std::string> five;
  for (int s = 1; s <= 5; ++s) {
    five.push_back("-dset");
    five.push_back("BENCH:S" + std::to_string(s));
    five.push_back("set" + std::to_string(s) + ".msg");
  }
  Best msg, txt, json, many, bare, bare_thread, bare_txt, deliver;
  int reclen = 0;
  std::vector<std::string> lines;
  // Peak resident sizes first, while this process is small: a child's
  // ru_maxrss counts what it shares with this process between fork and exec.
  RunResult few = capture(small, {"one.msg"}, n_small);
  RunResult few_json = capture(small, {"--json", "-ascii", "one.jsonl"}, n_small);
  long maxrss_kb = 0, maxrss_json_kb = 0;
  for (int round = 0; round < 3; ++round) {
    RunResult r = capture(dir, {"one.msg"}, n);
    if (round == 0) maxrss_kb = r.maxrss_kb;
    msg.take(r);
    if (reclen == 0) reclen = first_record_length(dir + "/one.msg");
    remove_files(dir, {"one.msg"});
    bare.take(bench::bare_append_loop(dir + "/bare.dat", n, reclen));
    remove_files(dir, {"bare.dat"});
    bare_thread.take(bare_append_loop_beside_a_thread(dir + "/bare.dat", n, reclen));
    remove_files(dir, {"bare.dat"});
    // Before the ASCII lines are loaded here (round 0 gives the peak RSS).
    RunResult j = capture(dir, {"--json", "-ascii", "one.jsonl"}, n);
    if (round == 0) maxrss_json_kb = j.maxrss_kb;
    json.take(j);
    remove_files(dir, {"one.jsonl"});
    txt.take(capture(dir, {"-ascii", "one.txt"}, n));
    if (lines.empty()) lines = file_lines(dir + "/one.txt");
    remove_files(dir, {"one.txt"});
    bare_txt.take(bare_write_loop(dir + "/bare.txt", lines));
    many.take(capture(dir, five, n));
    remove_files(dir, {"set1.msg", "set2.msg", "set3.msg", "set4.msg", "set5.msg"});
    deliver.take(delivery_seconds(dir, n));
  }
  double bare_rate = n / bare.secs, bare_txt_rate = n / bare_txt.secs;
  double deliver_rate = n / deliver.secs;
  std::printf("  %-44s %9.0f records/s (%d-byte records)\n", "bare five-call append loop",
              bare_rate, reclen);
  std::printf("  %-44s %9.0f records/s (%.3f of the loop alone)\n",
              "the same beside a waiting thread", n / bare_thread.secs,
              bare.secs / bare_thread.secs);
  std::printf("  %-44s %9.0f lines/s (the ASCII capture's lines)\n", "bare write(2) loop",
              bare_txt_rate);
  std::printf("  %-44s %9.0f changes/s\n", "stand-in delivery, do-nothing callback", deliver_rate);
  rate_line("quillon -> 1 message file", n, msg.secs, bare_rate, "append loop", deliver_rate);
  rate_line("quillon -> 1 ASCII file", n, txt.secs, bare_txt_rate, "write loop ", deliver_rate);
  rate_line("quillon -> 5 message files, disjoint -dset", n, many.secs, bare_rate, "append loop",
            deliver_rate);
  std::printf("  %-44s %9.0f changes/s  (ratio to the ASCII file %.3f)\n",
              "quillon -> 1 JSON Lines file (--json -ascii)", n / json.secs, txt.secs / json.secs);

  std::printf(
      "  peak RSS of quillon -> 1 message file: %ld kB after %ld changes, %ld kB after %ld"
      " (ratio %.3f)\n",
      maxrss_kb, n, few.maxrss_kb, n_small,
      static_cast<double>(maxrss_kb) / static_cast<double>(few.maxrss_kb));
  std::printf(
      "  peak RSS of quillon -> 1 JSON Lines file: %ld kB after %ld changes, %ld kB after %ld"
      " (ratio %.3f)\n",
      maxrss_json_kb, n, few_json.maxrss_kb, n_small,
      static_cast<double>(maxrss_json_kb) / static_cast<double>(few_json.maxrss_kb));

  // Durability per record: the bare loops with an fdatasync after each
  // record, on the same file system, beside the same loops without.
  const long n_sync = std::min<long>(n, 2000);
  double plain = bench::bare_append_loop(dir + "/bare.dat", n_sync, reclen);
  remove_files(dir, {"bare.dat"});
  double synced = bench::bare_append_loop(dir + "/sync.dat", n_sync, reclen, true);
  double plain_txt = bare_write_loop(dir + "/bare.txt", lines, false, n_sync);
  double synced_txt = bare_write_loop(dir + "/sync.txt", lines, true, n_sync);
  std::printf(
      "  fdatasync per record (%ld records): append loop %.1f us -> %.1f us per record "
      "(%.0fx), write loop %.1f us -> %.1f us (%.0fx)\n",
      n_sync, 1e6 * plain / n_sync, 1e6 * synced / n_sync, synced / plain, 1e6 * plain_txt / n_sync,
      1e6 * synced_txt / n_sync, synced_txt / plain_txt);

  // The status file: saved at the latest every 10,000 changes or every
  // second, on the stand-in's saver thread.
  double save = status_save_seconds(dir, 50);
  long saves = std::max<long>(n / 10000, static_cast<long>(msg.secs)) + 1;
  std::printf(
      "  status-file save (write, fsync, rename): %.2f ms each; %ld saves in the message-"
      "file run = %.1f %% of its time if inline (they run in the library's helper process)\n",
      1e3 * save, saves, 100.0 * save * static_cast<double>(saves) / msg.secs);
  return msg.secs / static_cast<double>(n);
}

void bench_log_b(const bench::TempDir &tmp, long n) {
  const std::string dir = tmp.file("b");
  std::printf("log B: updates of a 20-item dataset (best of 3, alternating)\n");
  build_log(dir, n, feed_log_b, "log B");
  Best msg, txt, bare_txt, json_txt, json_msg;
  std::vector<std::string> lines;
  for (int round = 0; round < 3; ++round) {
    msg.take(capture(dir, {"wide.msg"}, n));
    remove_files(dir, {"wide.msg"});
    txt.take(capture(dir, {"-ascii", "wide.txt"}, n));
    if (lines.empty()) lines = file_lines(dir + "/wide.txt");
    remove_files(dir, {"wide.txt"});
    bare_txt.take(bare_write_loop(dir + "/bare.txt", lines));
    json_txt.take(capture(dir, {"--json", "-ascii", "wide.jsonl"}, n));
    remove_files(dir, {"wide.jsonl"});
    json_msg.take(capture(dir, {"--json", "wide-json.msg"}, n));
    remove_files(dir, {"wide-json.msg"});
  }
  double msg_rate = n / msg.secs, txt_rate = n / txt.secs, bare_rate = n / bare_txt.secs;
  std::printf("  %-44s %9.0f changes/s\n", "quillon -> 1 message file", msg_rate);
  std::printf("  %-44s %9.0f lines/s\n", "bare write(2) loop of the ASCII lines", bare_rate);
  std::printf("  %-44s %9.0f changes/s  (%.1f %% of the write loop; %.2fx the message-file rate)\n",
              "quillon -> 1 ASCII file", txt_rate, 100.0 * txt_rate / bare_rate,
              txt_rate / msg_rate);
  // JSON: the rate of a JSON capture against the ASCII capture of the same
  // log (and of JSON message records against the binary message records).
  std::printf("  %-44s %9.0f changes/s  (ratio to the ASCII file %.3f)\n",
              "quillon -> 1 JSON Lines file (--json -ascii)", n / json_txt.secs,
              txt.secs / json_txt.secs);
  std::printf("  %-44s %9.0f changes/s  (ratio to the message file %.3f, to the ASCII file %.3f)\n",
              "quillon -> 1 JSON message file (--json)", n / json_msg.secs,
              msg.secs / json_msg.secs, txt.secs / json_msg.secs);
}

// ------------------------------------------------------------ end to end

// One change of the end-to-end log, as fwlog takes it.
std::string e2e_line(long i) {
  char line[160];
  std::snprintf(line, sizeof line,
                "{\"op\":\"insert\",\"db\":\"E2E\",\"set\":\"T\",\"time\":%ld,\"recnum\":%ld,"
                "\"after_hex\":\"%08lx%08lx\"}",
                1709622489L + i, i + 1, i, i * 7);
  return line;
}

// When one `fwlog append` of a single change had its input (the change
// handed over) and when it returned (the change committed and the writer
// gone).
struct AppendTimes {
  int64_t handed = 0, returned = 0;
};

AppendTimes append_change(const std::string &dir, long i) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_WRONLY);
    dup2(in[0], 0);
    dup2(null, 1);
    dup2(null, 2);
    alarm(60);
    execl(kFwlog, kFwlog, "append", "fwlog", static_cast<char *>(nullptr));
    _exit(127);
  }
  bench::adopt(pid);
  close(in[0]);
  std::string line = e2e_line(i) + "\n";
  AppendTimes t;
  if (write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write");
  close(in[1]);
  t.handed = now_ns();
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) die("waitpid");
  t.returned = now_ns();
  bench::disown(pid);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) fail("fwlog append failed");
  return t;
}

// Reads one timestamp from a helper's pipe, at most 10 seconds.
int64_t read_stamp(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) fail("a helper process did not answer within 10 s");
  int64_t t;
  if (read(fd, &t, sizeof t) != static_cast<ssize_t>(sizeof t)) fail("a helper process ended");
  return t;
}

void write_stamp(int fd) {
  int64_t t = now_ns();
  if (write(fd, &t, sizeof t) != static_cast<ssize_t>(sizeof t)) _exit(3);
}

// Waits until a reader is on the waitlist of a message file (read through
// `fd`, a descriptor kept open: closing one would drop this process's locks
// on the file), then lets it reach its blocking wait.
void wait_reader_listed(int fd, const std::string &path) {
  int64_t deadline = now_ns() + 10'000'000'000;
  for (;;) {
    unsigned char w[2] = {0, 0};
    if (pread(fd, w, 2, 124) == 2 && (w[0] | w[1]) != 0) break;
    if (now_ns() > deadline) fail("the reader never waited on " + path);
    usleep(100);
  }
  usleep(3000);
}

// A child process reading `total` records of a message file, each answered
// with the time its tmf_fread returned.
pid_t start_reader(const std::string &path, int total, int *answers) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    alarm(600);
    tmf *mf = tmf_fopen(path.c_str(), TMF_OPEN_READ);
    if (mf == nullptr) _exit(5);
    std::vector<char> buf(40000);
    for (int i = 0; i < total; ++i) {
      if (tmf_fread(mf, buf.data(), static_cast<int>(buf.size()), 0) <= 0) _exit(6);
      write_stamp(fds[1]);
    }
    tmf_fclose(mf);
    _exit(0);
  }
  bench::adopt(pid);
  close(fds[1]);
  *answers = fds[0];
  return pid;
}

void stop_child(pid_t pid) {
  kill(pid, SIGTERM);
  bench::disown(pid);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int g_stamp_fd = -1;
extern "C" int stamp_change(void *, const char *, const char *, long, int, long, int, const char *,
                            const char *) {
  write_stamp(g_stamp_fd);
  return 0;
}

// From the return of `fwlog append` (a change committed) to the return of a
// reader blocked on the capture file written by a following quillon, beside
// its parts measured in the same run: the stand-in's wait for log growth
// (append to callback, in a follower of its own), the capture (quillon's
// time per change in the log A run) and the wake-up (tmf_fwrite to the
// return of a blocked reader).
void bench_end_to_end(const bench::TempDir &tmp, bool quick, double capture_secs) {
  const int rounds = quick ? 20 : 300;
  const std::string dir = tmp.file("e2e"), grow = tmp.file("grow");
  if (mkdir(dir.c_str(), 0700) != 0 || mkdir(grow.c_str(), 0700) != 0) die("mkdir");
  std::printf(
      "end to end: fwlog append returns -> reader blocked on quillon's capture file "
      "returns (%d rounds)\n",
      rounds);
  append_change(dir, 0);
  append_change(grow, 0);

  // The whole path: quillon following the log, a reader on its file.
  const std::string cap = dir + "/e2e.msg";
  int reader_answers = -1;
  pid_t reader = start_reader(cap, rounds + 1, &reader_answers);
  pid_t quillon = fork();
  if (quillon < 0) die("fork");
  if (quillon == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    alarm(600);
    execl(kQuillon, kQuillon, "-stat", "e2e.status", "e2e.msg", static_cast<char *>(nullptr));
    _exit(127);
  }
  bench::adopt(quillon);
  read_stamp(reader_answers);  // the change written before quillon started
  int cap_peek = open(cap.c_str(), O_RDONLY | O_CLOEXEC);
  if (cap_peek < 0) die("open capture file");

  // The stand-in alone: a follower whose callback answers at once.
  int grow_fds[2];
  if (pipe2(grow_fds, O_CLOEXEC) != 0) die("pipe");
  pid_t follower = fork();
  if (follower < 0) die("fork");
  if (follower == 0) {
    close(grow_fds[0]);
    if (chdir(grow.c_str()) != 0) _exit(126);
    alarm(600);
    g_stamp_fd = grow_fds[1];
    Fwu_synconly(0);
    Fwu_process(stamp_change, nullptr, "grow.status", nullptr);
    _exit(0);
  }
  bench::adopt(follower);
  close(grow_fds[1]);
  read_stamp(grow_fds[0]);

  // The wake-up alone.
  const std::string wake = tmp.file("wake.msg");
  tmf *writer = tmf_fopen(wake.c_str(), 0);
  if (writer == nullptr) fail("cannot open " + wake);
  int wake_answers = -1;
  pid_t waker = start_reader(wake, rounds, &wake_answers);
  int wake_peek = open(wake.c_str(), O_RDONLY | O_CLOEXEC);
  if (wake_peek < 0) die("open wake-up file");
  const std::string rec(162, 'w');  // a capture record of log A's length

  auto us = [](int64_t from, int64_t to) { return static_cast<double>(to - from) / 1000.0; };
  std::vector<double> total, total_in, growth, growth_in, wakeup;
  for (int i = 1; i <= rounds; ++i) {
    wait_reader_listed(cap_peek, cap);
    AppendTimes a = append_change(dir, i);
    int64_t t1 = read_stamp(reader_answers);
    total.push_back(us(a.returned, t1));
    total_in.push_back(us(a.handed, t1));

    usleep(3000);
    a = append_change(grow, i);
    t1 = read_stamp(grow_fds[0]);
    growth.push_back(us(a.returned, t1));
    growth_in.push_back(us(a.handed, t1));

    wait_reader_listed(wake_peek, wake);
    int64_t t0 = now_ns();
    if (tmf_fwrite(writer, rec.data(), static_cast<int>(rec.size())) != 0) fail("tmf_fwrite");
    wakeup.push_back(static_cast<double>(read_stamp(wake_answers) - t0) / 1000.0);
  }
  stop_child(quillon);
  stop_child(follower);
  if (waitpid(reader, nullptr, 0) != reader || waitpid(waker, nullptr, 0) != waker) die("waitpid");
  tmf_fclose(writer);
  close(reader_answers);
  close(grow_fds[0]);
  close(wake_answers);

  double cap_us = capture_secs * 1e6;
  auto line = [](const char *what, const std::vector<double> &v) {
    std::printf("  %-46s p50 %8.1f us  p99 %8.1f us\n", what, bench::percentile(v, 50),
                bench::percentile(v, 99));
  };
  line("fwlog append returns -> reader returns", total);
  line("fwlog append given the change -> reader returns", total_in);
  line("  stand-in: append returns -> callback", growth);
  line("  stand-in: append given the change -> callback", growth_in);
  std::printf("  %-46s %8.1f us (log A run, per change)\n", "  capture: quillon per change",
              cap_us);
  line("  wake-up: tmf_fwrite -> reader returns", wakeup);
  // The parts from the same starting point as the whole (the change handed
  // to fwlog), so no part is negative.
  double sum50 = bench::percentile(growth_in, 50) + cap_us + bench::percentile(wakeup, 50);
  double sum99 = bench::percentile(growth_in, 99) + cap_us + bench::percentile(wakeup, 99);
  std::printf(
      "  %-46s p50 %8.1f us  p99 %8.1f us  (whole from the hand-over / sum: %.2fx, %.2fx)\n",
      "  sum of the parts, from the hand-over", sum50, sum99,
      bench::percentile(total_in, 50) / sum50, bench::percentile(total_in, 99) / sum99);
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
      // The field's own format: "%15.7G" for 4 bytes, "%25.12G" for 8.
      return std::snprintf(out, static_cast<size_t>(width) + 1, "%*.*G", width,
                           c.size == 4 ? 7 : 12, d);
    }
    default:
      return -1;  // not a printf conversion: see copy_field
  }
}

// A plain copy of the element's bytes into the field: the floor for the
// types that are not printf conversions (P, Z, X), shown apart from the
// snprintf ratios.
int copy_field(const FieldCase &c, char *out, int width, const char *el) {
  std::memcpy(out, el, static_cast<size_t>(width < c.size ? width : c.size));
  return width;
}

bool has_printf_form(int type) {
  return type == 'I' || type == 'J' || type == 'K' || type == 'E' || type == 'R';
}

void bench_put_ascii(bool quick) {
  const FieldCase cases[] = {{'I', 2}, {'I', 4}, {'I', 8}, {'J', 2}, {'J', 4}, {'J', 8},
                             {'K', 2}, {'K', 4}, {'K', 8}, {'E', 4}, {'E', 8}, {'R', 4},
                             {'R', 8}, {'P', 4}, {'P', 8}, {'Z', 4}, {'Z', 8}, {'X', 16}};
  const int count = 1000;
  const int passes = quick ? 20 : 2000;
  std::printf("put_ascii: one item of %d elements per call, %d calls per type\n", count, passes);
  std::printf("  %-5s %5s %9s %11s %9s %9s %9s\n", "type", "width", "ns/field", "snprintf ns",
              "ratio", "copy ns", "ratio");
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
    bool printf_form = has_printf_form(c.type);
    t0 = now_ns();
    for (int p = 0; p < passes; ++p)
      for (int i = 0; i < count; ++i)
        sink = sink + (printf_form ? snprintf_field(c, out.data(), width, img.data() + i * c.size)
                                   : copy_field(c, out.data(), width, img.data() + i * c.size));
    double base = static_cast<double>(now_ns() - t0) / (static_cast<double>(passes) * count);
    char name[8];
    std::snprintf(name, sizeof name, "%c%d", c.type, c.size);
    if (printf_form)
      std::printf("  %-5s %5d %9.1f %11.1f %8.2fx %9s %9s\n", name, width, ns, base, ns / base, "-",
                  "-");
    else
      std::printf("  %-5s %5d %9.1f %11s %9s %9.1f %8.2fx\n", name, width, ns, "-", "-", base,
                  ns / base);
  }
}

}  // namespace

int main(int argc, char **argv) {
  bool quick = bench::quick_mode(argc, argv);
  bool log_a_only = false;
  for (int i = 1; i < argc; i++) log_a_only |= std::strcmp(argv[i], "--log-a") == 0;
  const long n = quick ? 10000 : 1000000;
  bench::TempDir tmp;
  std::printf("capture benchmarks, N = %ld%s (shared machine: figures are noisy, compare ratios)\n",
              n, quick ? " (quick mode)" : "");
  std::fflush(stdout);
  double per_change = bench_log_a(tmp, n);
  std::fflush(stdout);
  if (log_a_only) return 0;
  bench_end_to_end(tmp, quick, per_change);
  std::fflush(stdout);
  bench_log_b(tmp, n);
  std::fflush(stdout);
  bench_put_ascii(quick);
  return 0;
}
