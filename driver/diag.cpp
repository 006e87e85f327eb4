// diag.cpp - diagnostics shared by every module: error printing, the
// time-stamped log under the level mask, the process-id file, a bounded string
// copy and a case-insensitive comparison; and the run-wide globals.
//
// One thread; nothing here is locked.  Errors are printed once, where they
// arise: set_error and set_error_f print and return -1, and callers pass the
// nonzero result up without printing again.  logmsg never fails towards its
// caller: a log line that cannot be written is lost.
#include "driver/diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

uint32_t g_flags = 0;
int32_t g_loglevel = LOG_NOTICE;
int32_t g_nlogrecs = 0;
int g_needsetinfo = 0;

int set_error(const char *msg) {
  std::fprintf(stderr, "%s\n", msg);
  return -1;
}

int set_error_f(const char *fmt, ...) {
  char text[1024];  // 1023 characters and the terminator; longer text is cut
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return set_error(text);
}

void log_stamp(char *out, size_t n, time_t when, long pid) {
  if (n == 0) return;
  struct tm lt;
  if (localtime_r(&when, &lt) == nullptr) std::memset(&lt, 0, sizeof lt);
  // Month first, then day, then the year less 2000.
  std::snprintf(out, n, "%02d-%02d-%02d %02d:%02d:%02d %ld", lt.tm_mon + 1, lt.tm_mday,
                lt.tm_year - 100, lt.tm_hour, lt.tm_min, lt.tm_sec, pid);
}

void logmsg(int level, const char *fmt, ...) {
  if ((level & g_loglevel) == 0) return;
  long pid = static_cast<long>(getpid());
  char stamp[80];
  log_stamp(stamp, sizeof stamp, std::time(nullptr), pid);

  char msg[256];  // the message is limited to 255 characters
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);

  // The whole line goes out in one write, so lines of several processes that
  // share the standard error do not interleave within a line.
  std::string line;
  line.reserve(std::strlen(stamp) + std::strlen(msg) + 2);
  line.append(stamp).append(" ").append(msg).append("\n");
  ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  (void)written;  // a line that cannot be written is lost
}

int write_pidfile(const char *fname) {
  long pid = static_cast<long>(getpid());
  int fd = open(fname, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return set_error_f("Error opening pidfile %s: %s", fname, std::strerror(errno));
  logmsg(LOG_DIAG, "Opened pid file %s, #%d", fname, fd);

  int result = 0;
  char text[32];
  int len = std::snprintf(text, sizeof text, "%ld\n", pid);
  ssize_t n = write(fd, text, static_cast<size_t>(len));
  if (n != len) {
    // A short write without an error code is reported as an I/O error.
    int err = n < 0 ? errno : EIO;
    result = set_error_f("Error writing to pidfile %s: %s", fname, std::strerror(err));
  }
  logmsg(LOG_DIAG, "Closed pid file %s, #%d", fname, fd);
  close(fd);
  return result;
}

void strmcpy(char *dst, const char *src, size_t n) {
  if (n == 0) return;
  size_t len = std::strlen(src);
  if (len >= n) len = n - 1;
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

int istrcmp(const char *a, const char *b) {
  for (; *a != '\0'; ++a, ++b) {
    int ca = std::tolower(static_cast<unsigned char>(*a));
    int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca < cb) return -1;
    if (ca > cb) return 1;
  }
  return *b == '\0' ? 0 : -1;
}
