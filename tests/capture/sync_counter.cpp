// sync_counter.cpp - a library preloaded into quillon by the capture tests
// (LD_PRELOAD) that counts the syncs a run makes: every fdatasync(2) and
// fsync(2) is done as usual and also noted as one line, the path of the file
// synced, appended to the file that QUILLON_SYNC_LOG names.  Without the
// variable nothing is noted.
//
// Any thread; each note is one write(2) of one line to a file opened with
// O_APPEND, so notes of concurrent syncs do not mix.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void note(int fd) {
  const char *log = std::getenv("QUILLON_SYNC_LOG");
  if (log == nullptr) return;
  char link[64], line[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, line, sizeof line - 1);
  if (n < 0) n = 0;
  line[n++] = '\n';
  int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  ssize_t w = write(out, line, static_cast<size_t>(n));
  (void)w;
  close(out);
}

}  // namespace

extern "C" int fdatasync(int fd) {
  int rc = static_cast<int>(syscall(SYS_fdatasync, fd));
  note(fd);
  return rc;
}

extern "C" int fsync(int fd) {
  int rc = static_cast<int>(syscall(SYS_fsync, fd));
  note(fd);
  return rc;
}
