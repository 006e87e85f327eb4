/*
 * tmf_sys.h - the system-call seam of the message-file library (internal).
 *
 * Every system call the library makes on a message file or a wake-up socket
 * goes through the table tmf_sys, so that tests can replace an entry to
 * inject failures (EIO, ENOSPC, short writes, EINTR, EADDRINUSE) without
 * touching the logic, and so that benchmarks can count the calls an
 * operation costs.  The table starts out pointing at the real calls.
 *
 * Process and thread contract: the table and the counters are plain
 * process-wide globals; like the rest of the library they are used from one
 * thread.  Replacing an entry affects every handle of the process.  Not part
 * of the public interface: programs using message files include optionc.h
 * only.
 */
#ifndef QUILLON_MSGFILE_TMF_SYS_H_
#define QUILLON_MSGFILE_TMF_SYS_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

extern "C" {

/* One entry per system call; each has the signature of the call it wraps
 * (fcntl is split by use: record locks and file-status flags). */
struct tmf_syscalls {
  int (*open)(const char *path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void *buf, size_t n, off_t off);
  ssize_t (*pwrite)(int fd, const void *buf, size_t n, off_t off);
  int (*lock)(int fd, int cmd, struct flock *fl); /* F_SETLK, F_SETLKW, F_GETLK */
  int (*setfl)(int fd, int flags);                /* fcntl(F_SETFL) */
  int (*ftruncate)(int fd, off_t len);
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const struct sockaddr *addr, socklen_t len);
  ssize_t (*sendto)(int fd, const void *buf, size_t n, int flags, const struct sockaddr *to,
                    socklen_t tolen);
  ssize_t (*recvfrom)(int fd, void *buf, size_t n, int flags, struct sockaddr *from,
                      socklen_t *fromlen);
  int (*poll)(struct pollfd *fds, nfds_t n, int timeout_ms);
  int (*fstat)(int fd, struct stat *st); /* the file's size, checked at the open */
};

/* The table in use, and a copy of the real calls to restore it from. */
extern struct tmf_syscalls tmf_sys;
extern const struct tmf_syscalls tmf_sys_real;

/* Number of calls made through the table since the last reset. */
extern uint64_t tmf_sys_calls;

void tmf_sys_reset(void); /* restores the real calls and zeroes the counter */
}

#endif /* QUILLON_MSGFILE_TMF_SYS_H_ */
