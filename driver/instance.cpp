// instance.cpp - one quillon run per status file (instance.h).
//
// The lock is an open-file-description lock, not a classic POSIX record
// lock: those belong to the process and vanish when any descriptor of the
// file in the process closes, and they are not inherited by the -bg child.
// An OFD lock belongs to the open file, held by this one descriptor for the
// whole run; the checks look at it through a descriptor of their own
// (F_OFD_GETLK), which sees the lock whichever process holds it and takes
// nothing.
#include "driver/instance.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/base.h"

namespace {

int g_lock_fd = -1;
constexpr int kLockFdFloor = 100;
int g_pid_write_errno = 0;  // why the pid could not be written, or 0

struct flock whole_file(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however long
  fl.l_pid = 0;  // must be 0 for OFD locks
  return fl;
}

// The process id the lock file names, or "unknown" (the holder is just
// starting, or the file was damaged).
std::string holder_of(int fd) {
  char text[32] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  long pid = 0;
  if (n > 0 && std::sscanf(text, "%ld", &pid) == 1 && pid > 0) return std::to_string(pid);
  return "unknown";
}

std::string in_use(const std::string &statfile, int fd) {
  return "Status file " + statfile + " is in use by another quillon run (process " + holder_of(fd) +
         "); only one run may follow a status file.";
}

void write_pid(int fd) {
  char text[32];
  int len = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  // The pid is for the message of a second run only: a failure is harmless
  // to the lock, but one for want of space says the status file's file
  // system is full.
  g_pid_write_errno = 0;
  if (::ftruncate(fd, 0) != 0) {
    g_pid_write_errno = errno;
    return;
  }
  ssize_t n = ::pwrite(fd, text, static_cast<size_t>(len), 0);
  if (n != len) g_pid_write_errno = n < 0 ? errno : ENOSPC;
}

std::string dir_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string instance_lock_name(const std::string &statfile) {
  return statfile + ".lock";
}

int instance_lock(const std::string &statfile) {
  const std::string name = instance_lock_name(statfile);
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0)
    return set_error_f("Cannot lock status file %s (lock file %s: %s).", statfile.c_str(),
                       name.c_str(), std::strerror(errno));
  struct flock fl = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    int result = (err == EAGAIN || err == EACCES)
                     ? set_error(in_use(statfile, fd).c_str())
                     : set_error_f("Cannot lock status file %s (lock file %s: %s).",
                                   statfile.c_str(), name.c_str(), std::strerror(err));
    ::close(fd);
    return result;
  }
  // Kept out of the way of the descriptors the run opens next, so they get
  // the numbers they always had (the -verbose log lines name them).
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kLockFdFloor);
  if (high >= 0) {
    ::close(fd);  // the lock stays: it belongs to the open file, not to fd
    fd = high;
  }
  write_pid(fd);
  g_lock_fd = fd;
  return 0;
}

void instance_lock_forked() {
  if (g_lock_fd >= 0) write_pid(g_lock_fd);
}

void instance_unlock() {
  if (g_lock_fd < 0) return;
  ::close(g_lock_fd);
  g_lock_fd = -1;
}

std::optional<std::string> instance_lock_problem(const std::string &statfile) {
  const std::string name = instance_lock_name(statfile);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;  // no lock file: no run has held it
  struct flock fl = whole_file(F_WRLCK);
  std::optional<std::string> problem;
  if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) problem = in_use(statfile, fd);
  ::close(fd);
  return problem;
}

std::optional<std::string> instance_status_full(const std::string &statfile) {
  bool full = g_pid_write_errno == ENOSPC || g_pid_write_errno == EDQUOT;
  struct statvfs vfs;
  if (!full && ::statvfs(dir_of(statfile).c_str(), &vfs) == 0)
    full = vfs.f_blocks > 0 && vfs.f_bavail == 0;
  if (!full) return std::nullopt;
  return "Status file " + statfile +
         " is on a full file system: the forward-log position cannot be saved there, so the "
         "next run delivers this run's changes again; free space on it.";
}
