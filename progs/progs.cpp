// progs.cpp - what the helper programs share (progs.h).
#include "progs.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace progs {

namespace {

// Stop signals are kept pending by blocking them and collected by polling, so start_signal_watch
// and stop_requested must use the same set, built here. Apart from that, status_line writes to
// descriptor 2 and to_int parses bounded numbers.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

std::atomic<bool> g_stop{false};

}  // namespace

void status_line(const char *program, const std::string &text) {
  std::string line = program;
  line += ": ";
  line += text;
  line += '\n';
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void start_signal_watch() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool stop_requested() {
  if (g_stop.load()) return true;
  sigset_t set = stop_signals();
  struct timespec zero = {0, 0};
  // Taking a signal removes it from the pending ones, so g_stop has to remember it for later
  // calls.
  if (sigtimedwait(&set, nullptr, &zero) > 0) g_stop = true;
  return g_stop.load();
}

std::optional<int> to_int(const std::string &s, int lo, int hi) {
  if (s.empty()) return std::nullopt;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // The range is checked while v is still a long, so the cast cannot truncate. For 1 to 10, "12"
  // fails on hi and "5x" on the leftover x.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace progs
