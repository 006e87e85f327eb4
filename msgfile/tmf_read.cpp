/*
 * tmf_read.cpp - reading records and waiting for writers.
 *
 * tmf_fread and tmf_freadx return the oldest record of a message file to a
 * reader, consuming it unless asked to keep it; a copy-mode reader walks
 * the records without consuming them (tmf_freadv: as many as fit a buffer,
 * under one hold of the common area), and tmf_consume_at takes records a
 * reader has already seen off the head in one pass, as that many consuming
 * reads would, once it finds the read position where the caller saw it.
 * When the file is empty and a writer
 * may still add records, the reader binds its own UDP port on 127.0.0.1
 * (kept from the first wait until the port moves or the handle is closed),
 * puts itself on the waitlist with that port, releases the common area and
 * waits for a writer's wake-up datagram, in passes of at most 60 seconds,
 * re-testing the file after every datagram or time-out.  A port held by
 * another socket moves the reader 16 ports on, within 53248..55295, up to
 * 15 tries; the moved port goes into the common area in the same pass.
 *
 * The window between listing and binding.  A reader that put itself on the
 * waitlist, released the common area and only then bound its port would
 * lose a datagram sent in between (a writer that appended in that window
 * signals a port nobody listens on yet), and would find the record only when
 * its pass timed out: 4 seconds on a handle's first wait, up to 60 later; a
 * port moved at the bind would likewise reach the file only at the next
 * pass.  This reader closes the window by binding while it still holds the
 * common area, before it lists itself: any writer that sees the listing
 * sends to a socket that is already bound, and the datagram waits in the
 * socket's queue until the reader polls.  Writers send their datagrams after
 * they have written back and unlocked the common area (tmf_open.cpp), so the
 * woken reader finds the record at once.
 *
 * Failures: nothing is consumed by a read that fails before its record was
 * copied; every failure of a read is recorded in the handle.  Socket
 * failures keep the "#errno on call()" detail for tmf_geterrmsg.  One thread
 * per handle; signals interrupt a wait (see the read flags).
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "msgfile/tmf_internal.h"
#include "msgfile/tmf_sys.h"

namespace {

constexpr int kPassMax = 60;  /* longest pass of a wait, seconds */
constexpr int kFirstPass = 4; /* first pass when no time is given */
constexpr int kBindAttempts = 15;

/* Largest framed record the 16-bit length can describe; a larger caller
 * buffer does not make the staging buffer larger. */
constexpr int kMaxFramed = 65535;

enum wait_result { WAIT_DATAGRAM = 1, WAIT_TIMEOUT = 2, WAIT_INTERRUPTED = 3 };

int tmf_set_nonblocking(tmf *mf, int sock, int on) {
  if (tmf_sys.setfl(sock, on ? O_NONBLOCK : 0) != 0)
    return tmf_network_error(mf, TMF_ENONBLOCK, "fcntl()", errno);
  return 0;
}

/* Reads the framed record at pos into the staging buffer and copies its data
 * (cut to size) to buf.  Returns the data length, with L the framed length.
 * The record must end at or before the write position: beyond it lie stale
 * bytes, never a record. */
int read_framed(tmf *mf, int pos, void *buf, int size, int *L) {
  int want = std::min(size, kMaxFramed) + mf->rec_overhead;
  if (mf->recbuf_size < want) {
    int rc = tmf_grow_recbuf(mf, want + 128);
    if (rc != 0) return rc;
  }
  if (pos < 0) return TMF_EDATA_SEEKERR;
  unsigned char *p = mf->recbuf.get();
  ssize_t got = tmf_sys.pread(mf->fd, p, static_cast<size_t>(want), pos);
  if (got < 0) return TMF_EDATA_READERR;
  if (got < mf->rec_overhead) return TMF_EDATA_READEOF;
  *L = (p[0] << 8) | p[1];
  /* A length shorter than its own framing is not a record. */
  if (*L < mf->rec_overhead) return TMF_EDATA_READERR;
  if (static_cast<uint32_t>(*L) >
      static_cast<uint32_t>(tmc_get32(mf->common, TMC_WRITE_POS)) - static_cast<uint32_t>(pos))
    return TMF_EDATA_READEOF;
  int d = std::min(*L - mf->rec_overhead, size);
  /* The data must be in the file, not past its end. */
  if (4 + d > got) return TMF_EDATA_READEOF;
  if (d > 0) std::memcpy(buf, p + 4, static_cast<size_t>(d));
  return d;
}

/* The record count against the positions: records are there exactly when
 * the read position is below the write position.  A count that disagrees
 * would make a read return end of file with records unread, or read the end
 * mark as a record; the read stops instead, naming the count.  A copy-mode
 * handle is held to the same rule from where it stands: of the records
 * counted it has read copy_nread, and some are left exactly when its copy
 * position is below the write position.  So a count too low, a read
 * position moved back or a last length too short stops a copy read where
 * it stops a consuming one, instead of ending the records early. */
int check_counts(tmf *mf) {
  const unsigned char *c = mf->common;
  int32_t n = tmc_get32(c, TMC_NRECS);
  int32_t wp = tmc_get32(c, TMC_WRITE_POS);
  bool empty = tmc_get32(c, TMC_READ_POS) == wp;
  bool fits = n >= 0 && (n == 0) == empty;
  if (fits && mf->copy_mode) {
    uint32_t at = static_cast<uint32_t>(mf->copy_pos), end = static_cast<uint32_t>(wp);
    fits = n > mf->copy_nread ? at < end : n == mf->copy_nread && at == end;
  }
  return fits ? 0 : tmf_field_error(mf, TMF_EDATA_READERR, "nrecs");
}

int tmf_delete_record(tmf *mf, int L) {
  return tmf_delete_records(mf, L, 1);
}

/* The framed records from pos, `count` of them, walked by their leading
 * lengths in reads of up to kSpanChunk bytes (a batch of small records costs
 * one read).  After a frame of kWideFrame bytes or more, the next length is
 * read alone: a chunk would hold a few lengths and copy all the bytes of
 * the records between them.  Each must have a length that holds its framing
 * and end at or before the write position.  Returns the bytes they span and
 * the start of the last in *last, or a code; reads only. */
constexpr int kSpanChunk = 65536;
constexpr uint32_t kWideFrame = 4096;

int64_t span_records(tmf *mf, int32_t pos, int count, int32_t *last) {
  if (pos < 0) return TMF_EDATA_SEEKERR;
  const uint32_t wp = static_cast<uint32_t>(tmc_get32(mf->common, TMC_WRITE_POS));
  if (mf->recbuf_size < kSpanChunk) {
    int rc = tmf_grow_recbuf(mf, kSpanChunk);
    if (rc != 0) return rc;
  }
  unsigned char *p = mf->recbuf.get();
  uint32_t q = static_cast<uint32_t>(pos);
  uint32_t L = 0;  // the length of the frame walked last
  int k = 0;
  while (k < count) {
    if (q > INT32_MAX) return TMF_EDATA_SEEKERR;
    if (q >= wp) return TMF_EDATA_READEOF;
    size_t want = std::min<uint32_t>(L >= kWideFrame ? 2 : kSpanChunk, wp - q);
    ssize_t got = tmf_sys.pread(mf->fd, p, want, static_cast<off_t>(q));
    if (got < 0) return TMF_EDATA_READERR;
    if (got < 2) return TMF_EDATA_READEOF;
    uint32_t i = 0;
    while (k < count && i + 2 <= static_cast<uint32_t>(got)) {
      L = static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
      /* As a consuming read: a length shorter than its framing is not a
       * record; nor is one that runs past the records written. */
      if (L < static_cast<uint32_t>(mf->rec_overhead)) return TMF_EDATA_READERR;
      if (L > wp - q) return TMF_EDATA_READEOF;
      *last = static_cast<int32_t>(q);
      q += L;
      i += L;
      ++k;
    }
  }
  return static_cast<int64_t>(q) - pos;
}

int tmf_read_record(tmf *mf, void *buf, int size, int flags) {
  const unsigned char *c = mf->common;
  if (tmc_get32(c, TMC_NRECS) == 0) return 0;
  int pos = tmc_get32(c, TMC_READ_POS);
  int L = 0;
  int d = read_framed(mf, pos, buf, size, &L);
  if (d < 0) return d;
  ++mf->nread;
  mf->last_pos = pos;
  if (!(flags & TMF_READ_KEEP)) {
    /* Consuming the last record resets the file.  When only the truncation
     * of that reset fails, the record has still been consumed and copied and
     * the file is logically empty; the file just stays longer than it need
     * be.  The read succeeds, so the record is not lost to the caller, and
     * the truncation code is left in the handle for tmf_geterrno. */
    int rc = tmf_delete_record(mf, L);
    if (rc == TMF_ETRUNCATE)
      tmf_set_error(mf, rc);
    else if (rc != 0)
      return rc;
  }
  return d;
}

int tmf_read_record_copy(tmf *mf, void *buf, int size) {
  if (mf->copy_nread >= tmc_get32(mf->common, TMC_NRECS)) return 0;
  int L = 0;
  int d = read_framed(mf, mf->copy_pos, buf, size, &L);
  if (d < 0) return d;
  ++mf->nread;
  ++mf->copy_nread;
  mf->copy_pos = tmc_advance(mf->copy_pos, L);
  return d;
}

/* Whether a reader that has `seen` of the file's records (0 for a consuming
 * reader; the records it returned for a copy-mode one) must wait.  A count
 * out of range ends the wait, for the read's count check to refuse. */
bool must_wait(tmf *mf, int flags, int seen) {
  if (seen == 0) return tmfc_need_to_wait(mf->common, flags) != 0;
  int32_t n = tmc_get32(mf->common, TMC_NRECS);
  return n >= 0 && n <= seen &&
         (tmc_get16(mf->common, TMC_NWRITERS) != 0 || (flags & TMF_READ_WAIT));
}

/* The records a copy-mode handle has not returned yet, from its copy
 * position, placed back to back in buf (size bytes) with their data lengths
 * in lens, as many whole ones as fit, at most max.  The file is read in
 * chunks of up to kVecChunk bytes, at most what the records that can still
 * fit may take, so a batch of small records costs one read.  Each record is
 * checked as read_framed checks one; a record that fails ends the batch
 * before it, and is the result when it is the first (TMF_EBUFSIZE for a
 * first record longer than size, its length in lens[0]).  Reads only. */
constexpr uint32_t kVecChunk = kSpanChunk;
static_assert(kVecChunk >= kMaxFramed, "a chunk holds any record");

int read_records_copy(tmf *mf, unsigned char *buf, int size, int32_t *lens, int max) {
  const unsigned char *c = mf->common;
  int n = std::min(max, tmc_get32(c, TMC_NRECS) - mf->copy_nread);
  if (n <= 0) return 0;
  const uint32_t wp = static_cast<uint32_t>(tmc_get32(c, TMC_WRITE_POS));
  const uint32_t ov = static_cast<uint32_t>(mf->rec_overhead);
  if (mf->recbuf_size < static_cast<int>(kVecChunk)) {
    int rc = tmf_grow_recbuf(mf, static_cast<int>(kVecChunk));
    if (rc != 0) return rc;
  }
  unsigned char *p = mf->recbuf.get();
  uint32_t q = static_cast<uint32_t>(mf->copy_pos);
  uint32_t cs = q, ce = q; /* the file's bytes [cs, ce) are in p */
  int used = 0, k = 0, fault = 0;
  while (k < n) {
    if (q > INT32_MAX) {
      fault = TMF_EDATA_SEEKERR;
      break;
    }
    if (q >= wp) {
      fault = TMF_EDATA_READEOF;
      break;
    }
    /* The chunk may end inside the last record's trailing length, which
     * is not looked at: q is then past its end. */
    if (q >= ce || ce - q < ov) {
      /* Refill from this record: what the records that can still fit take
       * at most, so any record that fits the buffer is read whole. */
      uint64_t may = static_cast<uint64_t>(size - used) + ov * static_cast<uint64_t>(n - k);
      size_t want = static_cast<size_t>(std::min<uint64_t>({may, kVecChunk, wp - q}));
      ssize_t got = tmf_sys.pread(mf->fd, p, want, static_cast<off_t>(q));
      if (got < 0) {
        fault = TMF_EDATA_READERR;
        break;
      }
      cs = q;
      ce = q + static_cast<uint32_t>(got);
      if (ce - q < ov) {
        fault = TMF_EDATA_READEOF;
        break;
      }
    }
    const unsigned char *r = p + (q - cs);
    uint32_t L = static_cast<uint32_t>(r[0] << 8 | r[1]);
    if (L < ov) {
      fault = TMF_EDATA_READERR;
      break;
    }
    if (L > wp - q) {
      fault = TMF_EDATA_READEOF;
      break;
    }
    int d = static_cast<int>(L - ov);
    if (d > size - used) {
      if (k == 0) {
        lens[0] = d;
        fault = TMF_EBUFSIZE;
      }
      break;
    }
    if (ce - q < 4 + static_cast<uint32_t>(d)) {
      /* The data must be in the file, not past its end; a record that only
       * runs past the chunk is read anew with what follows it. */
      if (cs == q) {
        fault = TMF_EDATA_READEOF;
        break;
      }
      ce = q;
      continue;
    }
    if (d > 0) std::memcpy(buf + used, r + 4, static_cast<size_t>(d));
    lens[k++] = d;
    used += d;
    q += L;
  }
  if (k == 0) return fault;
  mf->nread += k;
  mf->copy_nread += k;
  mf->copy_pos = static_cast<int32_t>(q);
  return k;
}

int tmf_fread_wait(tmf *mf, int flags, int T, int seen = 0) {
  int rc = tmf_update_users(mf);
  if (rc == 0 && must_wait(mf, flags, seen)) {
    int t = T <= 0 ? kFirstPass : std::min(T, kPassMax);
    for (;;) {
      /* Bound before listed: the port put on the waitlist is the one the
       * socket is bound to (moved here if it had to be), so every datagram a
       * writer sends after seeing the listing is queued on the socket. */
      rc = tmf_bind_signal_port(mf);
      if (rc != 0) break;
      tmc_add_waitlist(mf->common, mf->slot, mf->signal_port);
      rc = tmf_release_common(mf);
      if (rc != 0) break;
      int r = tmf_wait(mf, t);
      if (r < 0) {
        rc = r;
        break;
      }
      if (r == WAIT_INTERRUPTED && (flags & TMF_READ_SIGNAL)) {
        rc = TMF_ESIGNAL;
        break;
      }
      if (r != WAIT_DATAGRAM) {
        if (flags & TMF_READ_TIMED) {
          T -= t;
          if (T <= 0) {
            rc = TMF_ETIMEOUT;
            break;
          }
          t = std::min(T, kPassMax);
        } else {
          t = kPassMax;
        }
      }
      rc = tmf_get_common(mf);
      if (rc != 0) break;
      if (must_wait(mf, flags, seen)) {
        rc = tmf_update_users(mf);
        if (rc != 0) break;
      }
      if (!must_wait(mf, flags, seen)) break;
    }
  }
  tmc_remove_waitlist(mf->common, mf->slot);
  return rc;
}

}  // namespace

int tmf_delete_records(tmf *mf, int32_t bytes, int n) {
  unsigned char *c = mf->common;
  int32_t rp = tmc_advance(tmc_get32(c, TMC_READ_POS), bytes);
  tmc_put32(c, TMC_READ_POS, rp);
  int left = tmc_get32(c, TMC_NRECS) - n;
  tmc_put32(c, TMC_NRECS, left);
  int rc = 0;
  /* Bytes left behind the last counted record are records the count missed:
   * they stay, and the next read refuses the count rather than a reset
   * dropping them unseen. */
  if (left == 0 && rp == tmc_get32(c, TMC_WRITE_POS)) rc = tmf_reset(mf);
  tmfc_set_dirty(c, 1);
  return rc;
}

int tmfc_need_to_wait(const unsigned char *tmc, int flags) {
  return tmc_get32(tmc, TMC_NRECS) == 0 &&
         (tmc_get16(tmc, TMC_NWRITERS) != 0 || (flags & TMF_READ_WAIT));
}

int tmf_udp_bind(tmf *mf, int port, int seconds) {
  if (mf->recv_sock >= 0 && mf->recv_port == port) return 0;
  tmf_close_socket(&mf->recv_sock);
  mf->recv_port = port;
  int s = tmf_sys.socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return tmf_network_error(mf, TMF_EUDPRECV, "socket()", errno);
  /* Wake-ups come from writers on this machine only (the address in the
   * common area is 127.0.0.1), so the port is bound on loopback alone. */
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (tmf_sys.bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
    int err = errno;
    tmf_sys.close(s);
    if (err == EADDRINUSE) return TMF_EPORTINUSE;
    return tmf_network_error(mf, TMF_EUDPRECV, "bind()", err);
  }
  if (seconds != 0) {
    int rc = tmf_set_nonblocking(mf, s, 1);
    if (rc != 0) {
      tmf_sys.close(s);
      return rc;
    }
  }
  mf->recv_sock = s;
  return 0;
}

int tmf_bind_signal_port(tmf *mf) {
  int attempts = kBindAttempts;
  for (;;) {
    /* Any time but 0 makes the socket non-blocking, as every wait needs. */
    int r = tmf_udp_bind(mf, mf->signal_port, 1);
    if (r != TMF_EPORTINUSE) return r;
    if (--attempts == 0) return TMF_EPORTINUSE;
    mf->signal_port = static_cast<uint16_t>(tmc_new_signal_port(mf->common, mf->signal_port));
  }
}

int tmf_udp_recv(tmf *mf, int port, int seconds, unsigned char *buf, int len) {
  int rc = tmf_udp_bind(mf, port, seconds);
  if (rc != 0) return rc;
  ssize_t n = tmf_sys.recvfrom(mf->recv_sock, buf, static_cast<size_t>(len), 0, nullptr, nullptr);
  if (n >= 0) return static_cast<int>(n);
  int err = errno;
  if ((err == EAGAIN || err == EWOULDBLOCK) && seconds != 0) {
    struct pollfd pfd = {mf->recv_sock, POLLIN, 0};
    int r = tmf_sys.poll(&pfd, 1, seconds > 0 ? seconds * 1000 : -1);
    if (r < 0) {
      if (errno == EINTR) return TMF_EINTERRUPT;
      return tmf_network_error(mf, TMF_EUDPRECV, "select()", errno);
    }
    if (r == 0) return 0;
    n = tmf_sys.recvfrom(mf->recv_sock, buf, static_cast<size_t>(len), 0, nullptr, nullptr);
    if (n >= 0) return static_cast<int>(n);
    err = errno;
  }
  return tmf_network_error(mf, TMF_EUDPRECV, "recvfrom()", err);
}

int tmf_wait(tmf *mf, int seconds) {
  int attempts = kBindAttempts;
  unsigned char msg[16];
  for (;;) {
    int r = tmf_udp_recv(mf, mf->signal_port, seconds, msg, sizeof msg);
    if (r == TMF_EPORTINUSE) {
      if (--attempts == 0) return TMF_EPORTINUSE;
      mf->signal_port = static_cast<uint16_t>(tmc_new_signal_port(mf->common, mf->signal_port));
      continue;
    }
    if (r == TMF_EINTERRUPT) return WAIT_INTERRUPTED;
    if (r < 0) return r;
    if (r == 0) return WAIT_TIMEOUT;
    /* Every datagram is a wake-up; its kind and file id are not looked at. */
    return WAIT_DATAGRAM;
  }
}

int tmf_fread_record(tmf *mf, void *buf, int size, int flags, int seconds) {
  if (!mf->is_reader) {
    tmf_set_error(mf, TMF_ENOTREADER);
    return TMF_ENOTREADER;
  }
  if (size < 0 || (size > 0 && !buf)) {
    tmf_set_error(mf, TMF_EBUFSIZE);
    return TMF_EBUFSIZE;
  }
  int rc = tmf_get_common(mf);
  if (rc != 0) {
    tmf_set_error(mf, rc);
    return rc;
  }
  int result = check_counts(mf);
  if (result != 0) {
    /* nothing is read or waited for */
  } else if (mf->copy_mode) {
    result = tmf_read_record_copy(mf, buf, size);
  } else {
    if (mf->nread == 0) flags |= TMF_READ_WAIT;
    result = 0;
    if (tmc_get32(mf->common, TMC_NRECS) == 0 && tmfc_need_to_wait(mf->common, flags))
      result = tmf_fread_wait(mf, flags, seconds);
    /* The wait may have let another process change the area. */
    if (result == 0) result = check_counts(mf);
    if (result == 0) result = tmf_read_record(mf, buf, size, flags);
  }
  int rrc = tmf_release_common(mf);
  if (result < 0) {
    tmf_set_error(mf, result);
    return result;
  }
  if (rrc != 0) {
    tmf_set_error(mf, rrc);
    return rrc;
  }
  return result;
}

extern "C" {

int tmf_fread(tmf *mf, void *buf, int size, int flags) {
  if (!mf) return TMF_EBADHANDLE;
  return tmf_fread_record(mf, buf, size, flags, kFirstPass);
}

int tmf_freadx(tmf *mf, void *buf, int size, int flags, int seconds) {
  if (!mf) return TMF_EBADHANDLE;
  int rc = tmf_fread_record(mf, buf, size, flags | TMF_READ_TIMED | TMF_READ_SIGNAL, seconds);
  if (rc == TMF_ETIMEOUT || rc == TMF_ESIGNAL) return 0;
  return rc;
}

int tmf_freadv(tmf *mf, void *buf, int size, int32_t *lens, int max, int flags, int seconds) {
  if (!mf) return TMF_EBADHANDLE;
  int bad = !mf->is_reader                                       ? TMF_ENOTREADER
            : !mf->copy_mode                                     ? TMF_ECOPYMODE
            : size < 0 || (size > 0 && !buf) || max < 1 || !lens ? TMF_EBUFSIZE
                                                                 : 0;
  if (bad != 0) {
    tmf_set_error(mf, bad);
    return bad;
  }
  int rc = tmf_get_common(mf);
  if (rc != 0) {
    tmf_set_error(mf, rc);
    return rc;
  }
  flags |= TMF_READ_TIMED | TMF_READ_SIGNAL;
  int result = check_counts(mf);
  /* Only asked to: a copy-mode reader usually has other work between reads. */
  if (result == 0 && (flags & TMF_READ_WAIT) && must_wait(mf, flags, mf->copy_nread)) {
    result = tmf_fread_wait(mf, flags, seconds, mf->copy_nread);
    if (result == 0) result = check_counts(mf);
  }
  if (result == 0)
    result = read_records_copy(mf, static_cast<unsigned char *>(buf), size, lens, max);
  int rrc = tmf_release_common(mf);
  if (result < 0) {
    tmf_set_error(mf, result);
    return result == TMF_ETIMEOUT || result == TMF_ESIGNAL ? 0 : result;
  }
  if (rrc != 0) {
    tmf_set_error(mf, rrc);
    return rrc;
  }
  return result;
}

int tmf_consume_at(tmf *mf, int32_t pos, int count, int32_t *next_pos) {
  if (!mf) return TMF_EBADHANDLE;
  if (!mf->is_reader) {
    tmf_set_error(mf, TMF_ENOTREADER);
    return TMF_ENOTREADER;
  }
  if (count < 0) {
    tmf_set_error(mf, TMF_EBUFSIZE);
    return TMF_EBUFSIZE;
  }
  int rc = tmf_get_common(mf);
  if (rc != 0) {
    tmf_set_error(mf, rc);
    return rc;
  }
  unsigned char *c = mf->common;
  int result = 0;
  bool truncated = false;
  int32_t last = pos;
  /* The position names the records the caller saw only while it is still
   * the read position; a record another reader took moved it.  Nothing is
   * written when it moved, when fewer records are left than asked for, or
   * when a frame cannot be walked: the copy of the area is left clean. */
  if (tmc_get32(c, TMC_READ_POS) != pos || count > tmc_get32(c, TMC_NRECS)) {
    result = TMF_ECOMMIT;
  } else if (count > 0) {
    int64_t span = span_records(mf, pos, count, &last);
    if (span < 0) {
      result = static_cast<int>(span);
    } else {
      /* As the consuming read of a last record: when only the truncation of
       * the reset fails, the records are consumed and the code is left in
       * the handle. */
      truncated = tmf_delete_records(mf, static_cast<int32_t>(span), count) == TMF_ETRUNCATE;
      result = count;
    }
  }
  int32_t after = tmc_get32(c, TMC_READ_POS);
  int rrc = tmf_release_common(mf);
  if (result < 0 || rrc != 0) {
    tmf_set_error(mf, result < 0 ? result : rrc);
    return result < 0 ? result : rrc;
  }
  if (count > 0) {
    mf->last_pos = last;
    if (!mf->copy_mode) {
      mf->nread += count;
    } else if (count >= mf->copy_nread) {
      /* Past everything this handle returned: its next copy read starts at
       * the new read position (the data start after a reset). */
      mf->copy_pos = after;
      mf->copy_nread = 0;
    } else {
      mf->copy_nread -= count;
    }
  }
  if (truncated) tmf_set_error(mf, TMF_ETRUNCATE);
  if (next_pos) *next_pos = after;
  return result;
}
}
