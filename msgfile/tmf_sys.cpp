/*
 * tmf_sys.cpp - the real system calls behind the seam of tmf_sys.h.
 *
 * Each wrapper counts one call and passes its arguments through unchanged;
 * results and errno are those of the call itself.  Process-wide, one thread.
 */
#include "msgfile/tmf_sys.h"

#include <unistd.h>

namespace {

// Callers reach these wrappers through the table tmf_sys, which begins as a copy of the constant
// tmf_sys_real. Overwriting an entry of tmf_sys leaves the constant intact, and tmf_sys_reset
// copies it back. Counting happens inside the wrappers, so a replacement entry shows up in
// tmf_sys_calls only if it raises the counter itself or calls on to the real one.
int real_open(const char *path, int flags, mode_t mode) {
  // Counted before the call, so failed calls count too and nothing runs afterwards that could
  // disturb errno.
  ++tmf_sys_calls;
  return ::open(path, flags, mode);
}
int real_close(int fd) {
  ++tmf_sys_calls;
  return ::close(fd);
}
ssize_t real_pread(int fd, void *buf, size_t n, off_t off) {
  ++tmf_sys_calls;
  return ::pread(fd, buf, n, off);
}
ssize_t real_pwrite(int fd, const void *buf, size_t n, off_t off) {
  ++tmf_sys_calls;
  return ::pwrite(fd, buf, n, off);
}
int real_lock(int fd, int cmd, struct flock *fl) {
  ++tmf_sys_calls;
  return ::fcntl(fd, cmd, fl);
}
// F_SETFL replaces the settable status flags as a whole, so flags must include those to be kept.
int real_setfl(int fd, int flags) {
  ++tmf_sys_calls;
  return ::fcntl(fd, F_SETFL, flags);
}
int real_ftruncate(int fd, off_t len) {
  ++tmf_sys_calls;
  return ::ftruncate(fd, len);
}
int real_socket(int domain, int type, int protocol) {
  ++tmf_sys_calls;
  return ::socket(domain, type, protocol);
}
int real_bind(int fd, const struct sockaddr *addr, socklen_t len) {
  ++tmf_sys_calls;
  return ::bind(fd, addr, len);
}
ssize_t real_sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *to,
                    socklen_t tolen) {
  ++tmf_sys_calls;
  return ::sendto(fd, buf, n, flags, to, tolen);
}
ssize_t real_recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *from,
                      socklen_t *fromlen) {
  ++tmf_sys_calls;
  return ::recvfrom(fd, buf, n, flags, from, fromlen);
}
int real_poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
  ++tmf_sys_calls;
  return ::poll(fds, n, timeout_ms);
}
int real_fstat(int fd, struct stat *st) {
  ++tmf_sys_calls;
  return ::fstat(fd, st);
}

}  // namespace

extern "C" {

// Entries are matched by position and must follow the member order of struct tmf_syscalls.
const struct tmf_syscalls tmf_sys_real = {
    real_open,   real_close, real_pread,  real_pwrite,   real_lock, real_setfl, real_ftruncate,
    real_socket, real_bind,  real_sendto, real_recvfrom, real_poll, real_fstat,
};

struct tmf_syscalls tmf_sys = tmf_sys_real;

uint64_t tmf_sys_calls = 0;

void tmf_sys_reset(void) {
  tmf_sys = tmf_sys_real;
  tmf_sys_calls = 0;
}
}
