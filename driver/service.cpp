// service.cpp - the --log file, the --metrics file and the service manager's
// notifications (service.h).
#include "driver/service.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/config.h"
#include "driver/fwlib.h"
#include "driver/metrics.h"
#include "driver/run_state.h"
#include "driver/stop.h"

#ifdef QUILLON_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

using clock_type = std::chrono::steady_clock;

const double g_start_time =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch())
             .count() +
         1;  // never 0, which means "none" below
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- log file ---------------------------------------------------------------

// The --log path for the SIGHUP handler: set once before the handler is
// installed and never changed after.
std::string g_log_path;
bool g_log_stdout = false;

int open_log_fd(const char *path) {
  return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0640);
}

// What standard error held while the command line was read: a memory file
// in place of descriptor 2, and the standard error it replaced.
int g_held_fd = -1;
int g_saved_stderr = -1;

// Copies the held text to fd; a text that cannot be written is lost, like
// any diagnostic line.
void copy_held(int fd) {
  char buf[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(g_held_fd, buf, sizeof buf, at);
    if (n <= 0) break;
    at += n;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += w;
    }
  }
}

// Puts the standard error back that holding replaced.
void end_hold() {
  std::fflush(stderr);
  ::dup2(g_saved_stderr, STDERR_FILENO);
  ::close(g_saved_stderr);
  ::close(g_held_fd);
  g_saved_stderr = g_held_fd = -1;
}

// SIGHUP with --log: the file is opened afresh under its name (logrotate
// has moved the old one away) and put in place of standard error (and
// output).  Only async-signal-safe calls; a file that cannot be opened
// leaves the old one in use.
void on_hangup(int) {
  int saved = errno;
  int fd = open_log_fd(g_log_path.c_str());
  if (fd >= 0) {
    ::dup2(fd, STDERR_FILENO);
    if (g_log_stdout) ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  errno = saved;
}

void set_hangup(void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
}

// ---- service manager --------------------------------------------------------

bool manager_present() {
#ifdef QUILLON_HAVE_SYSTEMD
  const char *s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
#else
  return false;
#endif
}

void notify(const std::string &text) {
#ifdef QUILLON_HAVE_SYSTEMD
  sd_notify(0, text.c_str());
#else
  (void)text;
#endif
}

// Microseconds of the manager's watchdog interval for this process; 0 off.
uint64_t watchdog_usec() {
#ifdef QUILLON_HAVE_SYSTEMD
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) return usec;
#endif
  return 0;
}

// ---- run state ----------------------------------------------------------------

// On while the ticking thread runs (set before it starts, cleared after it
// has been joined): the callback keeps the progress.
std::atomic<bool> g_active{false};
// Under the callback lock.
run_progress g_progress;
// Steady-clock milliseconds: when the change in hand came in (0: none in
// hand), and when the last change came in.
std::atomic<int64_t> g_in_callback_since{0};
std::atomic<int64_t> g_last_callback{0};

std::atomic<bool> g_stop_asked{false};
std::atomic<bool> g_status_full{false};
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

struct monitor {
  bool began = false;
  bool manager = false;
  std::string metrics_path;
  uint64_t watchdog = 0;  // microseconds
  std::vector<std::string> labels;
  int wake_read = -1, wake_write = -1;
  std::atomic<bool> quit{false};
  bool stopping_sent = false;
  bool metrics_failing = false;
  std::string last_status;
  std::thread thread;
};
monitor g_mon;

double lag_at(const run_progress &p, double now_wall) {
  if (!p.has_change) return 0;
  const int64_t now = mono_ms();
  const bool in_hand = g_in_callback_since.load() != 0;
  if (!in_hand && now - g_last_callback.load() >= kIdleSeconds * 1000) return 0;
  double lag = now_wall - static_cast<double>(p.last_logtime);
  return lag > 0 ? lag : 0;
}

// Fills s from the run; the caller keeps the callback from running.
void take_snapshot(metrics_snapshot &s) {
  s.start_time = g_start_time;
  const int32_t processed = g_nlogrecs.load();
  s.processed = processed > 0 ? static_cast<uint64_t>(processed) : 0;
  s.progress = g_progress;
  s.status_saves = fwlib().status_saves();
  s.status_file_full = g_status_full.load();
  if (g_ci) {
    s.skipped = ci_skipped(*g_ci);
    metrics_add_files(s, *g_ci, g_mon.labels);
  }
  s.lag = lag_at(s.progress, wall_now());
}

// The snapshot, when the callback lock comes free within a short while.
bool try_snapshot(metrics_snapshot &s) {
  for (int i = 0; i < 10; i++) {
    if (callback_lock().try_lock()) {
      take_snapshot(s);
      callback_lock().unlock();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string status_text(const metrics_snapshot &s) {
  char text[160];
  const long n = static_cast<long>(s.processed);
  if (s.progress.has_pos)
    std::snprintf(text, sizeof text, "STATUS=Position %u-%u.%u, lag %.0f s, %ld changes processed",
                  s.progress.generation, s.progress.sequence, s.progress.tag, s.lag, n);
  else
    std::snprintf(text, sizeof text, "STATUS=Following the forward log, %ld changes processed", n);
  return text;
}

void write_metrics(const metrics_snapshot &s) {
  int err = metrics_write_file(g_mon.metrics_path, metrics_text(s));
  if (err != 0 && !g_mon.metrics_failing)
    set_error_f("Cannot write metrics file %s: %s", g_mon.metrics_path.c_str(), std::strerror(err));
  g_mon.metrics_failing = err != 0;
}

void send_stopping(const std::string &status) {
  if (!g_mon.manager || g_mon.stopping_sent) return;
  g_mon.stopping_sent = true;
  notify("STOPPING=1\nSTATUS=" + status);
}

void tick_loop() {
  using std::chrono::milliseconds;
  const auto start = clock_type::now();
  auto next_metrics = start;
  auto next_status = start + std::chrono::seconds(2);
  const auto wd_period = std::chrono::microseconds(g_mon.watchdog / 2);
  auto next_watchdog = start + wd_period;
  while (!g_mon.quit.load()) {
    auto now = clock_type::now();
    auto due = clock_type::time_point::max();
    if (!g_mon.metrics_path.empty()) due = std::min(due, next_metrics);
    if (g_mon.manager) due = std::min(due, next_status);
    if (g_mon.watchdog > 0) due = std::min(due, next_watchdog);
    int timeout = -1;
    if (due != clock_type::time_point::max())
      timeout =
          due <= now
              ? 0
              : static_cast<int>(std::chrono::duration_cast<milliseconds>(due - now).count() + 1);
    struct pollfd p = {g_mon.wake_read, POLLIN, 0};
    if (::poll(&p, 1, timeout) > 0) {
      char buf[64];
      while (::read(g_mon.wake_read, buf, sizeof buf) > 0) {
      }
    }
    if (g_mon.quit.load()) break;
    if (g_stop_asked.load()) send_stopping("Stopping");
    now = clock_type::now();

    if (g_mon.watchdog > 0 && now >= next_watchdog) {
      // Not while the main thread has been stuck in one change for longer
      // than the whole interval: the manager is to see the hang.
      const int64_t since = g_in_callback_since.load();
      const bool stuck =
          since != 0 && mono_ms() - since > static_cast<int64_t>(g_mon.watchdog / 1000);
      if (!stuck) notify("WATCHDOG=1");
      next_watchdog = now + wd_period;
    }
    const bool metrics_due = !g_mon.metrics_path.empty() && now >= next_metrics;
    const bool status_due = g_mon.manager && now >= next_status;
    if (!metrics_due && !status_due) continue;
    metrics_snapshot s;
    if (!try_snapshot(s)) {
      // A change in hand: try again shortly.
      if (metrics_due) next_metrics = now + milliseconds(100);
      if (status_due) next_status = now + milliseconds(100);
      continue;
    }
    if (metrics_due) {
      write_metrics(s);
      next_metrics = now + std::chrono::seconds(1);
    }
    if (status_due) {
      std::string text = status_text(s);
      if (text != g_mon.last_status) notify(text);
      g_mon.last_status = std::move(text);
      next_status = now + std::chrono::seconds(2);
    }
  }
}

}  // namespace

void service_hold_diagnostics(int argc, char **argv) {
  if (g_held_fd >= 0) return;
  bool maybe = false;
  for (int i = 1; i < argc && !maybe; i++)
    maybe = std::strcmp(argv[i], "--log") == 0 || std::strncmp(argv[i], "--log=", 6) == 0;
  if (!maybe) return;
  int held = ::memfd_create("quillon-diagnostics", MFD_CLOEXEC);
  if (held < 0) return;  // then nothing is held: the lines go where they always went
  int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) {
    ::close(held);
    return;
  }
  std::fflush(stderr);
  ::dup2(held, STDERR_FILENO);
  g_held_fd = held;
  g_saved_stderr = saved;
}

void service_release_diagnostics() {
  if (g_held_fd < 0) return;
  std::fflush(stderr);
  copy_held(g_saved_stderr);
  end_hold();
}

int service_open_log(bool background) {
  if (!g_config.log) {
    service_release_diagnostics();
    // A hang-up does not end a run.
    set_hangup(SIG_IGN);
    return 0;
  }
  int fd = open_log_fd(g_config.log->c_str());
  if (fd < 0) {
    int err = errno;
    service_release_diagnostics();
    if (err == ELOOP)
      return set_error_f("Cannot open log file %s: it is a symbolic link; name the file itself.",
                         g_config.log->c_str());
    return set_error_f("Cannot open log file %s: %s", g_config.log->c_str(), std::strerror(err));
  }
  g_log_path = *g_config.log;
  g_log_stdout = background;
  std::fflush(stdout);
  std::fflush(stderr);
  if (g_held_fd >= 0) {
    copy_held(fd);
    end_hold();
  }
  ::dup2(fd, STDERR_FILENO);
  if (background) ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  set_hangup(on_hangup);
  return 0;
}

void service_log_start(const char *cfgfile, const char *statfile, const char *start) {
  if (!g_config.log) return;
  const std::string status = statfile ? statfile : "fwutil.status";
  const std::string from =
      start ? std::string("-start ") + start : std::string("the first log file");
  std::string where;
  const std::optional<fwlog_start> sp = fwlib().start_point(cfgfile, statfile, start);
  const fwlog_start::kind_t kind = sp ? sp->kind : fwlog_start::kUnknown;
  char pos[64];
  switch (kind) {
    case fwlog_start::kAfterPosition:
      std::snprintf(pos, sizeof pos, "%d-%d.%d", sp->position.generation, sp->position.sequence,
                    sp->position.tag);
      where = std::string("after position ") + pos + " of status file " + status;
      break;
    case fwlog_start::kLogFile:
      where = "at log file " + std::to_string(sp->position.sequence) + " (" + from +
              "; status file " + status + " holds no position)";
      break;
    case fwlog_start::kNoLogYet:
      where = "at the first log file to come (there is none yet; status file " + status +
              " holds no position)";
      break;
    case fwlog_start::kUnknown:
      where = "after the position of status file " + status + ", or without one at " + from +
              " (the forward-log library does not say which before the run)";
      break;
  }
  std::string follows = "following the forward log of ";
  follows += cfgfile ? std::string("configuration ") + cfgfile : "the default configuration";
  if (g_flags & FLAG_SYNCONLY) follows += " up to the data at hand (-synconly)";
  // Written whole like a log line, but not cut at a log line's length.
  char stamp[80];
  log_stamp(stamp, sizeof stamp, std::time(nullptr), static_cast<long>(getpid()));
  const std::string line = std::string(stamp) + " Run starts " + where + ", " + follows + ".\n";
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;  // a log line that cannot be written is lost
}

void service_run_begin() {
  g_mon.began = true;
  g_mon.manager = manager_present();
  g_mon.metrics_path = g_config.metrics ? *g_config.metrics : std::string();
  g_mon.watchdog = g_mon.manager ? watchdog_usec() : 0;
  g_mon.quit.store(false);
  g_mon.stopping_sent = false;
  g_mon.metrics_failing = false;
  g_progress = run_progress{};
  g_in_callback_since.store(0);
  g_last_callback.store(0);
  if (g_mon.manager) {
    g_mon.last_status = "STATUS=Following the forward log, 0 changes processed";
    notify("READY=1\n" + g_mon.last_status);
  }
  if (g_mon.metrics_path.empty() && !g_mon.manager) return;

  g_mon.labels.clear();
  if (g_ci)
    for (int i = 0; i < ci_get_ncf(g_ci.get()); i++)
      g_mon.labels.push_back(ci_capfile(*g_ci, i).name);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds[0] = fds[1] = -1;
  }
  g_mon.wake_read = fds[0];
  g_mon.wake_write = fds[1];
  g_wake_fd.store(fds[1]);
  callback_lock_enable();
  g_active.store(true);
  // Started with every signal blocked: signals for the process reach the
  // main thread, where the handlers expect them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    g_mon.thread = std::thread(tick_loop);
  } catch (const std::system_error &) {
    set_error("Cannot start the metrics and service thread; the run goes on without it.");
    g_active.store(false);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void service_run_end() {
  if (!g_mon.began) return;
  g_mon.began = false;
  if (g_mon.thread.joinable()) {
    g_mon.quit.store(true);
    if (g_mon.wake_write >= 0) {
      char c = 1;
      ssize_t n = ::write(g_mon.wake_write, &c, 1);
      (void)n;  // a full pipe wakes the thread as well
    }
    g_mon.thread.join();
  }
  // The callback no longer runs (the loop has returned, or the thread ending
  // the run holds the callback lock).
  if (!g_mon.metrics_path.empty()) {
    metrics_snapshot s;
    take_snapshot(s);
    // Caught up at the end: a run that has ended lags no more.
    s.lag = 0;
    write_metrics(s);
  }
  g_active.store(false);
  send_stopping("Stopped, " + std::to_string(static_cast<long>(g_nlogrecs.load())) +
                " changes processed");
  g_wake_fd.store(-1);
  if (g_mon.wake_read >= 0) ::close(g_mon.wake_read);
  if (g_mon.wake_write >= 0) ::close(g_mon.wake_write);
  g_mon.wake_read = g_mon.wake_write = -1;
  g_stop_asked.store(false);
  g_status_full.store(false);
}

void service_note_status_full() {
  g_status_full.store(true);
}

void service_stopping() {
  g_stop_asked.store(true);
  int fd = g_wake_fd.load();
  if (fd < 0) return;
  int saved = errno;
  char c = 1;
  ssize_t n = ::write(fd, &c, 1);
  (void)n;
  errno = saved;
}

callback_progress::callback_progress(long logtime) : on_(g_active.load(std::memory_order_relaxed)) {
  if (!on_) return;
  logtime_ = logtime;
  count_ = g_nlogrecs.load(std::memory_order_relaxed);
  const int64_t now = mono_ms();
  g_last_callback.store(now);
  g_in_callback_since.store(now);
}

callback_progress::~callback_progress() {
  if (!on_) return;
  if (g_nlogrecs.load(std::memory_order_relaxed) != count_) {
    g_progress.has_change = true;
    g_progress.last_logtime = logtime_;
    // Inside the callback the library reports the position of the change in
    // hand.
    const fwlog_position p = fwlib().position();
    g_progress.generation = static_cast<uint32_t>(p.generation);
    g_progress.sequence = static_cast<uint32_t>(p.sequence);
    g_progress.tag = static_cast<uint32_t>(p.tag);
    g_progress.has_pos = true;
  }
  g_in_callback_since.store(0);
}
