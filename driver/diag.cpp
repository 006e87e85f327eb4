// diag.cpp - the driver's run-wide globals and the process-id file.
//
// One thread; nothing here is locked.  write_pidfile prints its failure once
// (set_error_f) and returns -1; the file is closed on every path.
#include "driver/diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

uint32_t g_flags = 0;
int32_t g_nlogrecs = 0;
int g_needsetinfo = 0;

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
