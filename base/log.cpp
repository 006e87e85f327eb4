// log.cpp - error printing and the time-stamped log under the level mask.
// Threads and the failure rules: see base.h.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/base.h"

int32_t g_loglevel = LOG_NOTICE;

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
