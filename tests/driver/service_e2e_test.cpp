// service_e2e_test.cpp - quillon run as a service would run it: the set-up
// checks (--check, --preflight), the --metrics file against the run's own
// summary, the service manager's notifications read from a Unix datagram
// socket the test binds for NOTIFY_SOCKET (READY, STATUS, WATCHDOG, also
// while a change is stuck, STOPPING), the --log file and SIGHUP, and the pid
// file's removal.
//
// Real processes: the built quillon and mfutil on forward logs written by the
// built fwlog, in a temporary run directory; every wait is bounded and a
// process still running when a test ends is killed (testsupport::Child).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_run.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CaptureRun;
using testsupport::Child;
using testsupport::Result;
using testsupport::slurp;

const std::string kSchema =
    R"({"schema": {"db": "SHOP", "set": "ORDERS", "items": [{"name": "N", "type": "I", "size": 4, "count": 1}]}})"
    "\n"
    R"({"schema": {"db": "SHOP", "set": "STAFF", "items": [{"name": "N", "type": "I", "size": 4, "count": 1}]}})"
    "\n";
const std::string kEnd = "{\"end\": true}\n";
const std::string kErr = "ERROR encountered during processing.\n";

std::string change(const std::string &op, const std::string &set, int n) {
  std::string img = R"({"N": )" + std::to_string(n) + "}";
  std::string line = R"({"op": ")" + op + R"(", "db": "SHOP", "set": ")" + set +
                     R"(", "time": 1709622489, "recnum": )" + std::to_string(n);
  if (op != "insert") line += R"(, "before": )" + img;
  if (op != "delete") line += R"(, "after": )" + img;
  return line + "}\n";
}
std::string ins(int n, const std::string &set = "ORDERS") {
  return change("insert", set, n);
}

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

// Polls pred every 20 ms for at most ms milliseconds.
bool eventually(const std::function<bool()> &pred, int ms) {
  const int64_t end = testsupport::now_ms() + ms;
  for (;;) {
    if (pred()) return true;
    if (testsupport::now_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The samples of a metrics file: "name{labels}" -> value.  Checks on the way
// that every sample's family has its HELP and TYPE lines before it.
std::map<std::string, double> parse_metrics(const std::string &text) {
  std::map<std::string, double> out;
  std::map<std::string, int> described;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      described[name]++;
      continue;
    }
    size_t sp = line.rfind(' ');
    if (sp == std::string::npos) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    std::string key = line.substr(0, sp);
    std::string family = key.substr(0, key.find('{'));
    EXPECT_EQ(described[family], 2) << "HELP and TYPE before " << key;
    EXPECT_EQ(out.count(key), 0u) << "twice: " << key;
    out[key] = std::stod(line.substr(sp + 1));
  }
  return out;
}

double value(const std::map<std::string, double> &m, const std::string &key) {
  auto it = m.find(key);
  EXPECT_NE(it, m.end()) << "no sample " << key;
  return it == m.end() ? -1 : it->second;
}

std::string captured(const std::string &file, const std::string &op) {
  return "quillon_changes_captured_total{file=\"" + file + "\",op=\"" + op + "\"}";
}
std::string per_file(const std::string &name, const std::string &file) {
  return name + "{file=\"" + file + "\"}";
}

// "N <text>" lines of a summary: the number before text, -1 when none.
long summary_count(const std::string &out, const std::string &text) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    if (sp != std::string::npos && line.substr(sp + 1) == text)
      return std::stol(line.substr(0, sp));
  }
  return -1;
}

// A Unix datagram socket bound in the run directory, for NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string &path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof sa.sun_path) return;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  NotifySocket(const NotifySocket &) = delete;
  NotifySocket &operator=(const NotifySocket &) = delete;
  bool ok() const { return ok_; }

  // The messages that come within ms milliseconds, until one satisfies
  // `until` (kept as the last one).
  std::vector<std::string> collect(
      int ms, const std::function<bool(const std::string &)> &until = [](const std::string &) {
        return false;
      }) {
    std::vector<std::string> got;
    const int64_t end = testsupport::now_ms() + ms;
    for (;;) {
      int64_t left = end - testsupport::now_ms();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      got.emplace_back(buf, static_cast<size_t>(n));
      if (until(got.back())) break;
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

size_t count_of(const std::vector<std::string> &msgs, const std::string &text) {
  size_t n = 0;
  for (const auto &m : msgs) n += m == text ? 1 : 0;
  return n;
}

class Service : public CaptureRun {
 protected:
  using Env = testsupport::Env;

  Service() : CaptureRun("/tmp/service_e2e.") {}

  // A following quillon on pipes, with env added; null when it cannot start.
  std::unique_ptr<Child> follow(const std::vector<std::string> &args, const Env &env = {}) {
    std::vector<std::string> argv{"/usr/bin/env", "TZ=UTC"};
    for (const auto &[k, v] : env) argv.push_back(k + "=" + v);
    for (const auto &a : quillon_args(args)) argv.push_back(a);
    auto q = std::make_unique<Child>(argv, dir_, true);
    if (q->pid() <= 0) return nullptr;
    q->close_stdin();
    return q;
  }

  std::map<std::string, double> metrics(const std::string &name = "m.prom") {
    return parse_metrics(slurp(path(name)));
  }
};

// ---- checks -------------------------------------------------------------------

// A broken set-up is found at once, by --check and by --preflight in a real
// (following) run, with one line that names the path; the status file keeps
// its bytes and nothing is created.
TEST_F(Service, ChecksFindAMissingDirectoryAtOnceAndConsumeNothing) {
  fwlog(kSchema + ins(1));
  Result first = quillon({"-synconly", "c.msg"});
  ASSERT_EQ(first.status, 0) << first.err;
  fwlog(ins(2) + ins(3));
  const std::string status_before = slurp(path("fw.status"));
  ASSERT_FALSE(status_before.empty());
  const std::string missing = path("missing") + "/x.msg";
  const std::string line = "Capture file " + missing + ": directory " + path("missing") +
                           " does not exist; create it or name a capture file in another "
                           "directory.\n";
  struct check_case {
    const char *name;
    std::vector<std::string> args;
  };
  const check_case cases[] = {
      {"check", {"--check", "c.msg", missing}},
      {"preflight", {"--preflight", "c.msg", missing}},  // follows the log once started
      {"preflight, background", {"--preflight", "-bg", "c.msg", missing}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t began = testsupport::now_ms();
    Result r = quillon(c.args);
    EXPECT_LT(testsupport::now_ms() - began, 1000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line);
    EXPECT_TRUE(contains(r.out, kErr)) << r.out;
    EXPECT_FALSE(contains(r.out, "records processed")) << r.out;
    EXPECT_EQ(slurp(path("fw.status")), status_before);
    EXPECT_EQ(testsupport::count_on_disk(path("c.msg")), 1u);  // nothing more captured
  }
  // The same command line without the checks captures the pending changes
  // first and fails only at the missing directory's first record.
}

TEST_F(Service, CheckHintsAtTheMeantPatternAndPassesASoundSetUp) {
  // No forward log yet: the stand-in's own check (Fwu_check) says so, as
  // its run would.
  Result r = quillon({"--check", "c.msg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "fwutil: cannot read log directory " + path("fwlog") + ": No such file or directory\n");

  fwlog(kSchema + ins(1));
  r = quillon({"--check", "-dset", "SHOP.STAFF", "-dset", "SHOP:ORDERS", "c.msg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Pattern SHOP.STAFF (-dset) has a \".\" and no \":\", so it names a dataset "
            "\"SHOP.STAFF\" in every database; patterns are DB:DATASET: did you mean -dset "
            "SHOP:STAFF?\n");

  testsupport::spit(path("text.msg"), "not a message file\n");
  r = quillon({"--check", "text.msg", "-ascii", "text.msg.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Capture file text.msg exists and is not a message file; name another file, "
            "give -ascii for a text capture file, or move it away so a new message file "
            "is made.\n");

  r = quillon({"--check", "-dset", "SHOP:STAFF", "c.msg", "--metrics=m.prom"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Check passed: 1 capture file, status file " + path("fw.status") + ".\n");
  EXPECT_FALSE(fs::exists(path("c.msg")));
  EXPECT_FALSE(fs::exists(path("fw.status")));
  EXPECT_FALSE(fs::exists(path("m.prom")));
}

// A set-up that passes runs as without --preflight: same output, nothing on
// standard error.
TEST_F(Service, PreflightThatPassesLeavesTheRunAsItWas) {
  fwlog(kSchema + ins(1) + ins(2, "STAFF"));
  Result plain = quillon({"-synconly", "-dset", "SHOP:ORDERS", "a.msg"});
  Result checked = quillon({"--preflight", "-synconly", "-dset", "SHOP:ORDERS", "b.msg"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(checked.err, "");
  EXPECT_EQ(checked.out,
            "0 Eloquence forward log file records processed.\n"
            "0 records written to capture file b.msg\n");
  EXPECT_EQ(plain.out,
            "2 Eloquence forward log file records processed.\n"
            "1 records written to capture file a.msg\n");
}

// ---- metrics --------------------------------------------------------------------

// The counts of the metrics file agree with the summary the run prints.
TEST_F(Service, MetricsAgreeWithTheSummary) {
  std::string log = kSchema;
  for (int i = 0; i < 5; i++) log += ins(i);
  log +=
      change("update", "ORDERS", 1) + change("update", "ORDERS", 2) + change("delete", "ORDERS", 3);
  log += ins(10, "STAFF") + ins(11, "STAFF");
  fwlog(log);
  Result r = quillon({"-synconly", "--metrics=m.prom", "-dset", "SHOP:ORDERS", "orders.msg",
                      "-ascii", "-dset", "SHOP:ORDERS", "-dset", "@:NONE", "orders.txt", "-dset",
                      "X:Y", "nothing.msg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto m = metrics();
  const long processed = summary_count(r.out, "Eloquence forward log file records processed.");
  EXPECT_EQ(processed, 10);
  EXPECT_EQ(value(m, "quillon_changes_processed_total"), processed);
  for (const std::string f : {"orders.msg", "orders.txt", "nothing.msg"}) {
    SCOPED_TRACE(f);
    double sum = value(m, captured(f, "insert")) + value(m, captured(f, "update")) +
                 value(m, captured(f, "delete"));
    EXPECT_EQ(sum, summary_count(r.out, "records written to capture file " + f));
    EXPECT_EQ(value(m, per_file("quillon_capture_errors_total", f)), 0);
    EXPECT_EQ(value(m, per_file("quillon_rollovers_total", f)), 0);
  }
  EXPECT_EQ(value(m, captured("orders.msg", "insert")), 5);
  EXPECT_EQ(value(m, captured("orders.msg", "update")), 2);
  EXPECT_EQ(value(m, captured("orders.msg", "delete")), 1);
  EXPECT_EQ(value(m, "quillon_changes_skipped_total"), 2);
  // The message file holds the 8 records nobody has read; the text file and
  // the file that got nothing (never opened) have no backlog.
  EXPECT_EQ(value(m, per_file("quillon_msgfile_records", "orders.msg")), 8);
  double framed = 0;
  for (const auto &rec : testsupport::messages_on_disk(path("orders.msg")))
    framed += static_cast<double>(rec.size() + testsupport::kFrame);
  EXPECT_EQ(value(m, per_file("quillon_msgfile_backlog_bytes", "orders.msg")), framed);
  EXPECT_EQ(m.count(per_file("quillon_msgfile_records", "orders.txt")), 0u);
  EXPECT_EQ(m.count(per_file("quillon_msgfile_records", "nothing.msg")), 0u);
  EXPECT_GE(value(m, "quillon_status_saves_total"), 1);
  EXPECT_EQ(value(m, "quillon_last_change_time_seconds"), 1709622489);
  EXPECT_EQ(value(m, "quillon_lag_seconds"), 0);
  EXPECT_EQ(value(m, "quillon_log_generation"), 1);
  EXPECT_EQ(value(m, "quillon_log_file"), 1);
  EXPECT_GT(value(m, "quillon_log_tag"), 10);
  const double start = value(m, "quillon_start_time_seconds");
  EXPECT_GT(start, static_cast<double>(time(nullptr)) - 120);
  EXPECT_LE(start, static_cast<double>(time(nullptr)) + 1);
  // Written whole through a rename: no temporary file is left beside it.
  for (const auto &e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Roll-overs and failed records are counted per capture file.
TEST_F(Service, MetricsCountRolloversAndErrors) {
  std::string log = kSchema;
  for (int i = 0; i < 30; i++) log += ins(i);
  log += ins(100, "STAFF");
  fwlog(log);
  Result r = quillon({"-synconly", "--metrics=m.prom", "-rollover", "-dset", "SHOP:ORDERS", "r.msg",
                      "-dset", "SHOP:STAFF", path("missing") + "/s.msg"},
                     {{"QUILLON_MAXCAP", "5000"}});
  EXPECT_EQ(r.status, 1);
  auto m = metrics();
  int rolled = 0;
  // The name built by appending: g++ 12 at -O3 warns falsely (-Wrestrict)
  // on "literal" + std::string.
  auto rolled_name = [](int n) {
    std::string s = "r";
    s += std::to_string(n);
    return s + ".msg";
  };
  while (fs::exists(path(rolled_name(rolled + 1)))) rolled++;
  EXPECT_GE(rolled, 2);
  EXPECT_EQ(value(m, per_file("quillon_rollovers_total", "r.msg")), rolled);
  EXPECT_EQ(value(m, captured("r.msg", "insert")), 30);
  EXPECT_EQ(value(m, per_file("quillon_capture_errors_total", path("missing") + "/s.msg")), 1);
  EXPECT_EQ(value(m, "quillon_changes_processed_total"), 30);
}

// While the run follows the log the file is rewritten every second: the
// backlog falls when a reader consumes and the reader shows as waiting; the
// lag is the age of the last change while changes come, 0 once idle.
TEST_F(Service, MetricsFollowTheBacklogReadersAndLag) {
  fwlog(kSchema);
  auto q = follow({"--metrics=m.prom", "c.msg"});
  ASSERT_TRUE(q);
  fwlog(ins(1) + ins(2) + ins(3));
  auto records = [&] {
    auto m = parse_metrics(slurp(path("m.prom")));
    auto it = m.find(per_file("quillon_msgfile_records", "c.msg"));
    return it == m.end() ? -1.0 : it->second;
  };
  EXPECT_TRUE(eventually([&] { return records() == 3; }, 5000)) << slurp(path("m.prom"));

  Child reader({MFUTIL_BIN, "read", "-n", "4", path("c.msg")}, dir_, true);
  ASSERT_GT(reader.pid(), 0);
  EXPECT_TRUE(eventually(
      [&] {
        auto m = parse_metrics(slurp(path("m.prom")));
        return m[per_file("quillon_msgfile_records", "c.msg")] == 0 &&
               m[per_file("quillon_msgfile_backlog_bytes", "c.msg")] == 0 &&
               m[per_file("quillon_msgfile_readers_waiting", "c.msg")] == 1 &&
               m[per_file("quillon_msgfile_readers_registered", "c.msg")] == 1;
      },
      5000))
      << slurp(path("m.prom"));
  // Idle for a while: caught up.
  EXPECT_TRUE(eventually([&] { return metrics()["quillon_lag_seconds"] == 0; }, 5000));

  // A change that is years old: right after it the lag is its age.
  fwlog(ins(4));
  EXPECT_TRUE(eventually([&] { return metrics()["quillon_lag_seconds"] > 86400.0 * 365; }, 3000))
      << slurp(path("m.prom"));
  EXPECT_TRUE(reader.wait_exit(10000));
  EXPECT_TRUE(eventually([&] { return metrics()["quillon_lag_seconds"] == 0; }, 6000));

  fwlog(kEnd);
  ASSERT_TRUE(q->wait_exit(20000));
  EXPECT_EQ(q->status(), 0) << q->err();
  auto m = metrics();
  EXPECT_EQ(value(m, captured("c.msg", "insert")), 4);
  EXPECT_EQ(value(m, "quillon_changes_processed_total"),
            summary_count(q->out(), "Eloquence forward log file records processed."));
}

// ---- service manager ---------------------------------------------------------------

#ifdef QUILLON_HAVE_SYSTEMD

TEST_F(Service, NotifiesReadyStatusAndStopping) {
  NotifySocket sock(path("notify"));
  ASSERT_TRUE(sock.ok());
  fwlog(kSchema + ins(1));
  auto q = follow({"--preflight", "c.msg"}, {{"NOTIFY_SOCKET", path("notify")}});
  ASSERT_TRUE(q);
  auto msgs = sock.collect(5000, [](const std::string &m) { return contains(m, "READY=1"); });
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front(), "READY=1\nSTATUS=Following the forward log, 0 changes processed");

  // STATUS= follows the position now and then.
  fwlog(ins(2));
  msgs =
      sock.collect(6000, [](const std::string &m) { return contains(m, "2 changes processed"); });
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(msgs.back().rfind("STATUS=Position 1-1.", 0) == 0) << msgs.back();
  EXPECT_TRUE(contains(msgs.back(), ", lag ")) << msgs.back();

  kill(q->pid(), SIGTERM);
  msgs = sock.collect(5000, [](const std::string &m) { return contains(m, "STOPPING=1"); });
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().rfind("STOPPING=1\n", 0), 0u) << msgs.back();
  ASSERT_TRUE(q->wait_exit(10000));
  EXPECT_EQ(q->status(), 0) << q->err();
  EXPECT_EQ(q->err(), "");
  // Once only.
  EXPECT_TRUE(sock.collect(300).empty());
}

// WATCHDOG=1 comes at half the manager's interval, and stops while a change
// is stuck for longer than the interval (here the capture file is a FIFO
// nobody reads, so the callback waits in its open); once the change goes
// through, it comes again.
TEST_F(Service, WatchdogStopsWhileAChangeIsStuck) {
  NotifySocket sock(path("notify"));
  ASSERT_TRUE(sock.ok());
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  fwlog(kSchema);
  auto q =
      follow({"-ascii", "fifo"}, {{"NOTIFY_SOCKET", path("notify")}, {"WATCHDOG_USEC", "400000"}});
  ASSERT_TRUE(q);
  auto msgs = sock.collect(5000, [](const std::string &m) { return contains(m, "READY=1"); });
  ASSERT_FALSE(msgs.empty());
  EXPECT_GE(count_of(sock.collect(1000), "WATCHDOG=1"), 3u);

  fwlog(ins(1));
  sock.collect(800);  // the change comes in and stays longer than the interval
  EXPECT_EQ(count_of(sock.collect(1000), "WATCHDOG=1"), 0u);

  int fd = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_GE(count_of(sock.collect(1500), "WATCHDOG=1"), 3u);
  fwlog(kEnd);
  ASSERT_TRUE(q->wait_exit(10000));
  close(fd);
  EXPECT_EQ(q->status(), 0) << q->err();
}

#endif  // QUILLON_HAVE_SYSTEMD

// Outside a service manager nothing is sent, and a plain run has no thread
// to wait for: it ends as quickly and prints as before.
TEST_F(Service, NoNotificationsWithoutNotifySocket) {
  fwlog(kSchema + ins(1));
  Result r = quillon({"-synconly", "c.msg"}, {{"WATCHDOG_USEC", "100000"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "1 Eloquence forward log file records processed.\n"
            "1 records written to capture file c.msg\n");
}

// ---- log file, SIGHUP, pid file ----------------------------------------------------

// Diagnostics and errors go to the --log file; after SIGHUP, to a new file
// of that name (the old one moved away, as logrotate does); the run goes on.
TEST_F(Service, LogFileIsReopenedOnHangup) {
  fwlog(kSchema);
  const std::string bad = path("missing") + "/s.msg";
  auto q = follow(
      {"--log=q.log", "-verbose", "-dset", "SHOP:ORDERS", "c.msg", "-dset", "SHOP:STAFF", bad});
  ASSERT_TRUE(q);
  fwlog(ins(1));
  ASSERT_TRUE(
      eventually([&] { return contains(slurp(path("q.log")), "Opened capture file c.msg"); }, 5000))
      << slurp(path("q.log"));
  fs::rename(path("q.log"), path("q.log.1"));
  kill(q->pid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return fs::exists(path("q.log")); }, 5000));
  EXPECT_FALSE(q->wait_exit(200));  // a hang-up does not end the run

  fwlog(ins(2, "STAFF"));  // refused: the run ends with the error
  ASSERT_TRUE(q->wait_exit(10000));
  EXPECT_EQ(q->status(), 1);
  // Only what was printed while the command line was read (the set-up lines
  // of -verbose) went to standard error, before the run opened the log.
  EXPECT_FALSE(contains(q->err(), "Opened capture file")) << q->err();
  EXPECT_FALSE(contains(q->err(), "Error")) << q->err();
  const std::string after = slurp(path("q.log")), before = slurp(path("q.log.1"));
  EXPECT_TRUE(contains(after, "Error opening message capture file: " + bad + "\n")) << after;
  EXPECT_TRUE(contains(after, "Fwu_process() failed.\n")) << after;
  EXPECT_FALSE(contains(before, "Error opening")) << before;
  EXPECT_TRUE(contains(q->out(), kErr));  // standard output stays where it was
}

// In the background, --log takes standard output along, and after SIGHUP
// both go to the new file: the summary at the end is there, and nothing of
// it in the file moved away.
TEST_F(Service, BackgroundLogFileTakesStandardOutputAlongOnHangup) {
  fwlog(kSchema + ins(1));
  auto q = follow({"-bg", "--log=q.log", "-pidfile", "q.pid", "c.msg"});
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->wait_exit(30000));  // the parent ends at once; the child follows
  EXPECT_EQ(q->status(), 0) << q->err();
  pid_t bg = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string t = slurp(path("q.pid"));
        if (t.empty() || t.back() != '\n') return false;
        bg = static_cast<pid_t>(std::stol(t));
        return true;
      },
      30000));
  ASSERT_TRUE(eventually([&] { return testsupport::count_on_disk(path("c.msg")) == 1; }, 30000));
  fs::rename(path("q.log"), path("q.log.1"));
  ASSERT_EQ(kill(bg, SIGHUP), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(path("q.log")); }, 30000));

  fwlog(ins(2) + kEnd);
  const std::string summary = "2 Eloquence forward log file records processed.\n";
  ASSERT_TRUE(eventually(
      [&] {
        return contains(slurp(path("q.log")), summary) || contains(slurp(path("q.log.1")), summary);
      },
      30000))
      << "no summary in either file";
  EXPECT_TRUE(contains(slurp(path("q.log")), summary + "2 records written to capture file c.msg\n"))
      << slurp(path("q.log"));
  EXPECT_FALSE(contains(slurp(path("q.log.1")), summary)) << slurp(path("q.log.1"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(path("q.pid")); }, 30000))
      << "the background run did not end";
}

TEST_F(Service, HangupWithoutLogFileDoesNotEndTheRun) {
  fwlog(kSchema + ins(1));
  auto q = follow({"c.msg"});
  ASSERT_TRUE(q);
  ASSERT_TRUE(eventually([&] { return testsupport::count_on_disk(path("c.msg")) == 1; }, 5000));
  kill(q->pid(), SIGHUP);
  EXPECT_FALSE(q->wait_exit(300));
  fwlog(ins(2) + kEnd);
  ASSERT_TRUE(q->wait_exit(10000));
  EXPECT_EQ(q->status(), 0);
  EXPECT_EQ(q->out(),
            "2 Eloquence forward log file records processed.\n"
            "2 records written to capture file c.msg\n");
}

// The pid file is there while the run lasts and gone after a normal end and
// after a clean stop.
TEST_F(Service, PidFileIsRemovedAtTheEnd) {
  fwlog(kSchema + ins(1));
  Result r = quillon({"-synconly", "-pidfile", "q.pid", "c.msg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(path("q.pid")));

  auto q = follow({"-pidfile", "q.pid", "c.msg"});
  ASSERT_TRUE(q);
  ASSERT_TRUE(
      eventually([&] { return slurp(path("q.pid")) == std::to_string(q->pid()) + "\n"; }, 5000));
  kill(q->pid(), SIGTERM);
  ASSERT_TRUE(q->wait_exit(10000));
  EXPECT_EQ(q->status(), 0) << q->err();
  EXPECT_FALSE(fs::exists(path("q.pid")));
}

}  // namespace
