// pidfile.cpp - the process-id file (pidfile.h).
//
// write_pidfile prints its failure once
// (set_error_f) and returns -1; every descriptor is closed on every path.
//
// The pid file is written whole and never through a symbolic link: the text
// goes into a new file beside it, created exclusively (O_CREAT | O_EXCL |
// O_NOFOLLOW), which is then renamed over the name.  A link someone placed
// at the name is replaced, its target untouched, and a reader of the name
// sees the old file or the whole new one.  A device or pipe at the name is
// written into as it is (never replaced).  The file is removed at the end of
// the run that wrote it (remove_pidfile), when it is still the one written.
#include "driver/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "base/base.h"

namespace {

// The pid file this process wrote, to remove at its end.
struct written_pidfile {
  std::string name;
  pid_t pid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};
written_pidfile g_written;

// Creates a new file beside fname under a name nobody has (fname.PID.RANDOM);
// the descriptor, or -1 with errno set.
int create_beside(const std::string &fname, std::string *tmp) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; attempt++) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%ld.%08x.tmp", static_cast<long>(getpid()),
                  static_cast<unsigned>(rd()));
    *tmp = fname + suffix;
    int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

int write_pidfile(const char *fname) {
  long pid = static_cast<long>(getpid());
  // A device or a pipe at the name (say /dev/null) is written into, as it
  // is; only a regular file, a link or nothing is replaced.
  struct stat at;
  bool replace = true;
  if (::lstat(fname, &at) == 0) {
    if (S_ISDIR(at.st_mode))
      return set_error_f("Error opening pidfile %s: %s", fname, std::strerror(EISDIR));
    replace = S_ISREG(at.st_mode) || S_ISLNK(at.st_mode);
  }
  std::string tmp;
  int fd = replace ? create_beside(fname, &tmp)
                   : ::open(fname, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
  struct stat st {};
  fstat(fd, &st);
  logmsg(LOG_DIAG, "Closed pid file %s, #%d", fname, fd);
  if (close(fd) != 0 && result == 0)
    result = set_error_f("Error writing to pidfile %s: %s", fname, std::strerror(errno));
  if (!replace) return result;  // a device is not ours to remove
  if (result == 0 && ::rename(tmp.c_str(), fname) != 0)
    result = set_error_f("Error opening pidfile %s: %s", fname, std::strerror(errno));
  if (result != 0) {
    ::unlink(tmp.c_str());
    return result;
  }
  g_written = written_pidfile{fname, getpid(), st.st_dev, st.st_ino};
  return 0;
}

void remove_pidfile() {
  if (g_written.name.empty() || g_written.pid != getpid()) return;
  struct stat st;
  // Only the file this run wrote: one that another process has put in its
  // place since is left alone.
  if (::lstat(g_written.name.c_str(), &st) == 0 && st.st_dev == g_written.dev &&
      st.st_ino == g_written.ino)
    ::unlink(g_written.name.c_str());
  g_written = written_pidfile{};
}
