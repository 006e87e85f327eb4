/*
 * tmf_open.cpp - opening, writing and closing message files, information,
 * and the wake-up datagrams a writer sends.
 *
 * tmf_fopen registers the caller as a reader or writer (creating the file
 * when it is absent or empty), tmf_fwrite appends one framed record at the
 * write position and, once the common area is written back and unlocked,
 * sends a 12-byte datagram to every reader that was waiting; tmf_fclose
 * unregisters (a writer then tells the readers that were waiting that it
 * has gone) and frees the handle in every case.  Each operation holds the common-area lock from its
 * fetch to its release; between operations a handle holds only its slot lock.
 *
 * Failures: a failed open leaves no handle and its code is kept process-wide
 * (tmf_geterrno(NULL)); a failed write is recorded in the handle; a record
 * that was appended stays appended and counted even when a later step (a
 * datagram) fails.  Nothing is printed.  One thread per handle.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <new>

#include "msgfile/tmf_internal.h"
#include "msgfile/tmf_sys.h"

namespace {

constexpr int kKindWrite = TMF_MSG_WRITE;
constexpr int kKindClose = TMF_MSG_CLOSE;

tmf *tmf_new(int fd, const char *path, int flags) {
  tmf *mf = new (std::nothrow) tmf();
  if (!mf) return nullptr;
  mf->fd = fd;
  mf->fname = path;
  mf->is_reader = flags & TMF_OPEN_READ;
  mf->copy_mode = flags & TMF_OPEN_COPY;
  mf->slot = -1;
  mf->send_sock = -1;
  mf->recv_sock = -1;
  return mf;
}

/* Closes the descriptor and frees the handle.  Closing the descriptor drops
 * every record lock this process holds on the file. */
void tmf_free_mf(tmf *mf) {
  if (mf->fd >= 0) tmf_sys.close(mf->fd);
  delete mf;
}

/* The part of the open common to readers and writers: returns the handle
 * with the common area locked, or nullptr with the open error recorded. */
tmf *tmf_init_tmf_file(const char *path, int flags, int create_mode) {
  if ((flags & TMF_OPEN_COPY) && (flags & 3) != 3) {
    tmf_set_error(nullptr, TMF_ECOPYMODE);
    return nullptr;
  }
  /* Permission bits only: a message file is data, never a program. */
  if (create_mode < 0 || create_mode > 0777) {
    tmf_os_error(nullptr, TMF_EOPEN, EINVAL);
    return nullptr;
  }
  mode_t mode = static_cast<mode_t>(create_mode);
  mode_t old_mask = 0;
  bool shared = flags & TMF_OPEN_SHARED;
  if (shared) old_mask = ::umask(0);
  int fd = tmf_sys.open(path, O_RDWR | O_CREAT | O_CLOEXEC, mode);
  int err = errno;
  if (shared) ::umask(old_mask);
  if (fd < 0) {
    tmf_os_error(nullptr, TMF_EOPEN, err);
    return nullptr;
  }
  tmf *mf = tmf_new(fd, path, flags);
  if (!mf) {
    tmf_sys.close(fd);
    tmf_set_error(nullptr, TMF_EINTERNAL);
    return nullptr;
  }
  int rc = tmf_ensure_common(mf);
  if (rc == 0) rc = tmf_update_users(mf);
  if (rc == 0 && tmc_get16(mf->common, TMC_NREADERS) + tmc_get16(mf->common, TMC_NWRITERS) == 0)
    tmfc_first_user_setup(mf->common);
  if (rc != 0) {
    tmf_set_open_error(mf, rc);
    tmf_unlock_common_area(mf);
    tmf_free_mf(mf);
    return nullptr;
  }
  return mf;
}

/* Unregisters and frees: clears the slot, drops its lock, releases the
 * common area (writing the cleared slot back).  Returns the release's
 * result. */
/* Clears the slot, drops its lock and releases the common area (writing
 * the cleared slot back); the handle stays.  Returns the release's result. */
int tmf_unregister(tmf *mf) {
  if (mf->slot >= 0) {
    if (mf->is_reader) {
      (void)tmfc_clear_reader_user_id(mf->common, mf->slot);
      (void)tmf_unlock_user_reader(mf);
    } else {
      (void)tmfc_clear_writer_user_id(mf->common, mf->slot);
      (void)tmf_unlock_user_writer(mf);
    }
  }
  return tmf_release_common(mf);
}

int tmf_close_file(tmf *mf) {
  int rc = tmf_unregister(mf);
  tmf_clearerr(mf);
  tmf_free_mf(mf);
  return rc;
}

tmf *tmf_fopen_rw(const char *path, int flags, int mode) {
  tmf *mf = tmf_init_tmf_file(path, flags, mode);
  if (!mf) return nullptr;
  int is_reader = mf->is_reader;
  int rc = is_reader ? tmfc_get_reader_user_id(mf->common, flags)
                     : tmfc_get_writer_user_id(mf->common, flags);
  if (rc >= 0) {
    mf->slot = rc;
    rc = is_reader ? tmf_lock_user_reader(mf) : tmf_lock_user_writer(mf);
  }
  if (is_reader && mf->slot >= 0)
    mf->signal_port = static_cast<uint16_t>(tmc_get_signal_port(mf->common, mf->slot));
  if (rc < 0) {
    tmf_set_open_error(mf, rc);
    tmf_close_file(mf);
    return nullptr;
  }
  rc = tmf_release_common(mf);
  if (rc != 0) {
    tmf_set_open_error(mf, rc);
    if (is_reader)
      tmf_unlock_user_reader(mf);
    else
      tmf_unlock_user_writer(mf);
    tmf_free_mf(mf);
    return nullptr;
  }
  return mf;
}

tmf *tmf_fopen_read(const char *path, int flags, int mode) {
  return tmf_fopen_rw(path, flags, mode);
}
tmf *tmf_fopen_write(const char *path, int flags, int mode) {
  return tmf_fopen_rw(path, flags, mode);
}

int tmf_write_record(tmf *mf, const void *buf, int n) {
  unsigned char *c = mf->common;
  int user = mf->slot + 1 + (mf->is_reader ? 0 : tmc_get16(c, TMC_MAX_READERS));
  int len = mf->rec_overhead + n;
  if (mf->recbuf_size < len + 2) {
    int rc = tmf_grow_recbuf(mf, len + 130);
    if (rc != 0) return rc;
  }
  /* L and the user id before the data, L and the end mark FF FF after it:
   * two big-endian words of two 16-bit fields each. */
  const uint32_t L = static_cast<uint32_t>(len) & 0xFFFF;
  unsigned char *p = mf->recbuf.get();
  const uint32_t head = htonl(L << 16 | (static_cast<uint32_t>(user) & 0xFFFF));
  const uint32_t tail = htonl(L << 16 | 0xFFFF);
  std::memcpy(p, &head, 4);
  std::memcpy(p + 4, buf, static_cast<size_t>(n));
  std::memcpy(p + 4 + n, &tail, 4);
  int pos = tmc_get32(c, TMC_WRITE_POS);
  if (pos < 0) return TMF_EDATA_SEEKERR;
  ssize_t put = tmf_sys.pwrite(mf->fd, p, static_cast<size_t>(len + 2), pos);
  if (put < 0) return TMF_EDATA_WRITEERR;
  if (put < len) return TMF_EDATA_WRITEEOF;
  int end = tmc_advance(pos, len);
  tmc_put32(c, TMC_NRECS, tmc_get32(c, TMC_NRECS) + 1);
  tmc_put32(c, TMC_WRITE_POS, end);
  mf->last_pos = end;
  if (end > tmc_get32(c, TMC_HIGH_WATER)) tmc_put32(c, TMC_HIGH_WATER, end);
  tmfc_set_dirty(c, 1);
  return 0;
}

int tmf_getmsginfo(tmf *mf, va_list ap) {
  const unsigned char *c = mf->common;
  for (;;) {
    int item = va_arg(ap, int);
    if (item == 0) return 0;
    int32_t *out = va_arg(ap, int32_t *);
    int32_t v;
    switch (item) {
      case TMF_INFO_NRECS:
        v = tmc_get32(c, TMC_NRECS);
        break;
      case TMF_INFO_NREADERS:
        v = tmc_get16(c, TMC_NREADERS);
        break;
      case TMF_INFO_NWRITERS:
        v = tmc_get16(c, TMC_NWRITERS);
        break;
      case TMF_INFO_FD:
        v = mf->fd;
        break;
      case TMF_INFO_WRITEPOS:
        v = tmc_get32(c, TMC_WRITE_POS);
        break;
      case TMF_INFO_READPOS:
        v = tmc_get32(c, TMC_READ_POS);
        break;
      case TMF_INFO_NWAITING:
        v = std::popcount(static_cast<unsigned>(c[TMC_WAITLIST] | (c[TMC_WAITLIST + 1] << 8)));
        break;
      default:
        return TMF_EBADINFO;
    }
    if (out) *out = v;
  }
}

}  // namespace

int tmf_grow_recbuf(tmf *mf, int size) {
  std::unique_ptr<unsigned char[]> nb(new (std::nothrow) unsigned char[size]());
  if (!nb) return TMF_EINTERNAL;
  mf->recbuf = std::move(nb);
  mf->recbuf_size = size;
  return 0;
}

int tmfc_calc_msg(const unsigned char *tmc, int kind, unsigned char *msg) {
  msg[0] = TMF_MSG_TAG;
  msg[1] = static_cast<unsigned char>(kind);
  msg[2] = 0;
  msg[3] = TMC_FILE_ID_LEN;
  std::memcpy(msg + 4, tmc + TMC_FILE_ID, TMC_FILE_ID_LEN);
  return TMF_MSG_LEN;
}

void tmf_close_socket(int *sock) {
  if (*sock >= 0) {
    tmf_sys.close(*sock);
    *sock = -1;
  }
}

void tmf_net_close(tmf *mf) {
  tmf_close_socket(&mf->send_sock);
  tmf_close_socket(&mf->recv_sock);
}

int tmf_udp_send(tmf *mf, const unsigned char *addr, int port, const void *data, int len) {
  if (mf->send_sock < 0 || mf->send_port != port) {
    tmf_close_socket(&mf->send_sock);
    mf->send_port = port;
    int s = tmf_sys.socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return tmf_network_error(mf, TMF_EUDPSEND, "socket()", errno);
    mf->send_sock = s;
    mf->send_addr = {};
    mf->send_addr.sin_family = AF_INET;
    mf->send_addr.sin_port = htons(static_cast<uint16_t>(port));
    /* Readers bind their ports on 127.0.0.1 alone, so that is where every
     * wake-up goes.  Another address in the file (the file may be writable
     * by other users) must not send datagrams off this machine, and another
     * loopback address such as 127.0.0.2 would reach no reader: either is
     * replaced by 127.0.0.1. */
    (void)addr;
    mf->send_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ssize_t n = tmf_sys.sendto(mf->send_sock, data, static_cast<size_t>(len), MSG_DONTWAIT,
                             reinterpret_cast<const struct sockaddr *>(&mf->send_addr),
                             sizeof mf->send_addr);
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return 0; /* datagram lost; reader times out */
    tmf_close_socket(&mf->send_sock);
    return tmf_network_error(mf, TMF_EUDPSEND, "sendto()", err);
  }
  return 0;
}

/* Most appends find nobody waiting: the two bytes of the waitlist are
 * tested first, and the datagram is made only for a listed reader.  The
 * copy is the one taken under the lock, so a reader that lists itself later
 * finds the record when it looks under the lock itself. */
void tmf_collect_signals(const tmf *mf, int kind, tmf_signals *sig) {
  const unsigned char *c = mf->common;
  sig->nports = 0;
  sig->len = 0;
  unsigned waiting = tmc_waiting_slots(c);
  if (waiting == 0) return;
  sig->len = tmfc_calc_msg(c, kind, sig->msg);
  for (; waiting != 0; waiting &= waiting - 1)
    sig->ports[sig->nports++] = tmc_get_signal_port(c, std::countr_zero(waiting));
}

int tmf_signal_readers(tmf *mf, const tmf_signals *sig) {
  for (int i = 0; i < sig->nports; ++i) {
    int rc = tmf_udp_send(mf, TMC_LOOPBACK, sig->ports[i], sig->msg, sig->len);
    if (rc != 0) return rc;
  }
  return 0;
}

extern "C" {

tmf *tmf_fopen_mode(const char *path, int flags, int mode) {
  if (!path || !*path) {
    tmf_set_error(nullptr, TMF_ENOFILENAME);
    return nullptr;
  }
  return (flags & TMF_OPEN_READ) ? tmf_fopen_read(path, flags, mode)
                                 : tmf_fopen_write(path, flags, mode);
}

tmf *tmf_fopen(const char *path, int flags) {
  return tmf_fopen_mode(path, flags, (flags & TMF_OPEN_SHARED) ? 0666 : 0600);
}

int tmf_fwrite(tmf *mf, const void *buf, int len) {
  if (!mf) return TMF_EBADHANDLE;
  int rc;
  if (mf->is_reader) {
    rc = TMF_ENOTWRITER;
  } else if (len < 1 || len > mf->max_recsize) {
    rc = TMF_ERECSIZE;
  } else if (!buf) {
    rc = TMF_EBUFSIZE;
  } else {
    rc = tmf_get_common(mf);
    if (rc == 0) {
      /* The waiting readers are woken after the release: a woken reader
       * then finds the record written back and the area free, instead of
       * waiting for this writer's unlock. */
      tmf_signals sig;
      rc = tmf_write_record(mf, buf, len);
      if (rc == 0 && tmc_waiting_slots(mf->common) != 0) tmf_collect_signals(mf, kKindWrite, &sig);
      int rrc = tmf_release_common(mf);
      if (rc == 0) rc = rrc;
      if (rc == 0 && sig.nports != 0) rc = tmf_signal_readers(mf, &sig);
    }
  }
  if (rc != 0) tmf_set_error(mf, rc);
  return rc;
}

int tmf_fclose(tmf *mf) {
  if (!mf) return 0;
  int rc = tmf_get_common(mf);
  if (rc != 0) {
    tmf_net_close(mf);
    tmf_free_mf(mf);
    return rc;
  }
  if (mf->is_reader) {
    tmf_net_close(mf);
    return tmf_close_file(mf);
  }
  /* A writer tells the waiting readers it has gone once its slot is
   * cleared and written back, so that a woken reader sees it gone. */
  tmf_signals sig;
  tmf_collect_signals(mf, kKindClose, &sig);
  int rc2 = tmf_unregister(mf);
  (void)tmf_signal_readers(mf, &sig);
  tmf_net_close(mf);
  tmf_clearerr(mf);
  tmf_free_mf(mf);
  return rc2;
}

int tmf_getinfo(tmf *mf, ...) {
  if (!mf) return TMF_EBADHANDLE;
  int rc = tmf_get_common(mf);
  if (rc != 0) return rc;
  rc = tmf_update_users(mf);
  if (rc == 0) {
    va_list ap;
    va_start(ap, mf);
    rc = tmf_getmsginfo(mf, ap);
    va_end(ap);
  }
  int rrc = tmf_release_common(mf);
  return rc != 0 ? rc : rrc;
}

int tmf_finfo(tmf *mf, int item, void *buf, int len) {
  if (!mf || !buf) return 0;
  if (item == TMF_FINFO_ZERO || item == TMF_FINFO_LASTPOS) {
    if (len >= 4) {
      int32_t v = item == TMF_FINFO_ZERO ? 0 : mf->last_pos;
      std::memcpy(buf, &v, 4);
    }
  } else if (len > 0) {
    std::memset(buf, 0, static_cast<size_t>(len));
  }
  return 0;
}

/* Every record is in the file when tmf_fwrite returns: nothing to flush. */
int tmf_fflush(tmf *) {
  return 0;
}

int tmf_fctl(tmf *, ...) {
  return 0;
}
}
