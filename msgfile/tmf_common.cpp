/*
 * tmf_common.cpp - byte-range locks, bitmaps, ports, the waitlist, and the
 * common area of a message file on disk.
 *
 * Every operation on an open message file takes the 256-byte common area
 * under an exclusive record lock on bytes 0..255 (tmf_get_common, or
 * tmf_ensure_common within the open), works on the handle's copy, and ends
 * with tmf_release_common, which writes the copy back only when it was
 * marked changed.  Operations of all processes on one file are thereby
 * serialised.  Failures return a negative TMF_E* code and leave the area
 * unlocked; nothing is printed.
 *
 * About the locks.  They are POSIX record locks (fcntl F_SETLK, F_SETLKW,
 * F_GETLK at explicit offsets), the same locks lockf(3) takes, so processes
 * using lockf on the same bytes exclude us and we them.  These locks are
 * sharp-edged, and the slot locks and the dead-user sweep depend on exactly
 * these edges:
 *   - A record lock belongs to the process, not to the descriptor.  Two
 *     handles of one process on one file do not exclude each other.
 *   - The system drops ALL of a process's locks on a file as soon as the
 *     process closes ANY descriptor of that file, and when the process ends.
 *     The second half is what makes a dead user's slot detectable; the first
 *     half means this library must never open and close a second descriptor
 *     on a file whose locks it holds (it opens each file exactly once per
 *     handle and closes it only when the handle goes away).
 *   - A lock test (F_GETLK) does not report the caller's own locks.  A slot
 *     held by another handle of the same process therefore tests free.
 * The library is single-threaded and holds the common area of at most one
 * handle at a time.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "msgfile/tmf_internal.h"
#include "msgfile/tmf_sys.h"

namespace {

/* One record-lock request on [off, off+len).  An offset or length the file
 * position could not be set to is a bad handle. */
int lock_range(int fd, int cmd, short type, long off, long len, struct flock *fl) {
  if (off < 0 || len <= 0) return TMF_EBADHANDLE;
  *fl = {};
  fl->l_type = type;
  fl->l_whence = SEEK_SET;
  fl->l_start = off;
  fl->l_len = len;
  return tmf_sys.lock(fd, cmd, fl) == 0 ? 0 : -1;
}

bool is_busy(int err) {
  return err == EACCES || err == EAGAIN;
}

}  // namespace

int tf_lock_file_wait(int fd, long off, long len) {
  struct flock fl;
  for (;;) {
    int rc = lock_range(fd, F_SETLKW, F_WRLCK, off, len, &fl);
    if (rc == 0 || rc == TMF_EBADHANDLE) return rc;
    /* A signal handler returning must not turn into a failed operation. */
    if (errno == EINTR) continue;
    return is_busy(errno) ? 1 : TMF_EWAITLOCK;
  }
}

int tf_lock_file_nowait(int fd, long off, long len) {
  struct flock fl;
  int rc = lock_range(fd, F_SETLK, F_WRLCK, off, len, &fl);
  if (rc == 0 || rc == TMF_EBADHANDLE) return rc;
  return is_busy(errno) ? 1 : TMF_ENOWAITLOCK;
}

int tf_lock_file_test(int fd, long off, long len) {
  struct flock fl;
  int rc = lock_range(fd, F_GETLK, F_WRLCK, off, len, &fl);
  if (rc == TMF_EBADHANDLE) return rc;
  if (rc != 0) return is_busy(errno) ? 1 : TMF_ETESTLOCK;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

int tf_unlock_file(int fd, long off, long len) {
  struct flock fl;
  int rc = lock_range(fd, F_SETLK, F_UNLCK, off, len, &fl);
  if (rc == TMF_EBADHANDLE) return rc;
  return rc == 0 ? 0 : TMF_EUNLOCK;
}

void tmu_reverse(void *p, int n) {
  auto *b = static_cast<unsigned char *>(p);
  if (n == 2) {
    std::swap(b[0], b[1]);
  } else if (n == 4) {
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
  }
}

void tmfc_init_tmc(unsigned char *tmc) {
  std::memset(tmc, 0, TMC_SIZE);
  tmc_put16(tmc, TMC_BYTE_ORDER, TMC_MARK);
  std::memcpy(tmc + TMC_MAGIC, TMC_MAGIC_TEXT, TMC_MAGIC_LEN);
  tmc_put32(tmc, TMC_COMMON_SIZE, TMC_SIZE);
  tmc_put32(tmc, TMC_LOCK_SIZE_OFF, TMC_LOCK_SIZE);
  tmc_put32(tmc, TMC_DATA_START_OFF, TMC_DATA_START);
  tmc_put32(tmc, TMC_LOCK_START, TMC_SIZE);
  tmc_put16(tmc, TMC_MAX_READERS, TMC_READER_SLOTS);
  tmc_put16(tmc, TMC_MAX_WRITERS, TMC_WRITER_SLOTS);
  tmc_put16(tmc, TMC_REC_FORMAT, TMF_REC_FORMAT);
  tmc_put16(tmc, TMC_WRITER_DATA_SIZE, TMC_SLOT_SIZE);
  tmc_put16(tmc, TMC_READER_DATA_SIZE, TMC_SLOT_SIZE);
  std::memcpy(tmc + TMC_SIGNAL_ADDR, TMC_LOOPBACK, TMC_SIGNAL_ADDR_LEN);
}

void tmfc_reverse_common_byte_order(unsigned char *tmc) {
  for (int off : TMC_FIELDS16) tmu_reverse(tmc + off, 2);
  for (int off : TMC_FIELDS32) tmu_reverse(tmc + off, 4);
  tmfc_set_dirty(tmc, 1);
}

void tmfc_first_user_setup(unsigned char *tmc) {
  char id[32];
  std::snprintf(id, sizeof id, "%08lx", static_cast<unsigned long>(std::time(nullptr)));
  std::memcpy(tmc + TMC_FILE_ID, id, TMC_FILE_ID_LEN);
  tmfc_set_dirty(tmc, 1);
}

/* Ports of the 16 reader slots: big-endian pairs; 0 is the default. */
int tmc_get_signal_port(const unsigned char *tmc, int slot) {
  if (slot < 0 || slot >= 16) return TMC_PORT_BASE + (slot & 0x7FF);
  const unsigned char *p = tmc + TMC_SIGNAL_PORTS + 2 * slot;
  int port = (p[0] << 8) | p[1];
  return port != 0 ? port : TMC_PORT_BASE + slot;
}

void tmc_set_signal_port(unsigned char *tmc, int slot, int port) {
  if (slot < 0 || slot >= 16) return;
  unsigned char *p = tmc + TMC_SIGNAL_PORTS + 2 * slot;
  p[0] = static_cast<unsigned char>((port >> 8) & 0xFF);
  p[1] = static_cast<unsigned char>(port & 0xFF);
}

int tmc_new_signal_port(const unsigned char *tmc, int port) {
  return ((tmc_get16(tmc, TMC_MAX_READERS) + port) & 0x7FF) | TMC_PORT_BASE;
}

void tmc_add_waitlist(unsigned char *tmc, int slot, int port) {
  if (slot < 0 || slot >= 16) return;
  unsigned char *map = tmc + TMC_WAITLIST;
  if (!tmu_get_bit(map, slot)) {
    tmu_set_bit(map, slot);
  } else if (tmc_get_signal_port(tmc, slot) == port) {
    return;
  }
  tmc_set_signal_port(tmc, slot, port);
  tmfc_set_dirty(tmc, 1);
}

void tmc_remove_waitlist(unsigned char *tmc, int slot) {
  if (slot < 0 || slot >= 16) return;
  tmu_clear_bit(tmc + TMC_WAITLIST, slot);
  tmfc_set_dirty(tmc, 1);
}

int tmf_lock_common_area(tmf *mf) {
  int rc = tf_lock_file_wait(mf->fd, 0, TMC_SIZE);
  if (rc == 0) mf->common_locked = 1;
  return rc;
}

int tmf_unlock_common_area(tmf *mf) {
  if (!mf->common_locked) return 0;
  int rc = tf_unlock_file(mf->fd, 0, TMC_SIZE);
  mf->common_locked = 0;
  return rc;
}

int tmf_write_lock_area(tmf *mf) {
  long start = tmc_get32(mf->common, TMC_LOCK_START);
  int size = tmc_get32(mf->common, TMC_LOCK_SIZE_OFF);
  if (start < 0) return TMF_ELOCKAREA_SEEKERR;
  if (size <= 0) return 0;
  std::unique_ptr<unsigned char[]> zeros(new unsigned char[size]());
  ssize_t n = tmf_sys.pwrite(mf->fd, zeros.get(), static_cast<size_t>(size), start);
  if (n < 0) return TMF_ELOCKAREA_WRITEERR;
  if (n < size) return TMF_ELOCKAREA_WRITEEOF;
  return 0;
}

/* The file is cut only after the emptied common area is on disk: a process
 * that dies between the two then leaves an empty file that is longer than
 * its high water mark, which every open accepts, never a high water mark
 * past the end of a shortened file, which every open refuses.  When the area
 * cannot be written first the file is left at its length (still logically
 * empty); the write-back at unlock reports the failure.  Called with the
 * common area locked, as every change of it. */
int tmf_reset(tmf *mf) {
  unsigned char *c = mf->common;
  int start = tmc_get32(c, TMC_DATA_START_OFF);
  tmc_put32(c, TMC_READ_POS, start);
  tmc_put32(c, TMC_WRITE_POS, start);
  int32_t high = tmc_get32(c, TMC_HIGH_WATER);
  if (high > TMC_TRUNCATE_SIZE) {
    tmc_put32(c, TMC_HIGH_WATER, start);
    if (tmf_sys.pwrite(mf->fd, c, TMC_SIZE, 0) != TMC_SIZE) {
      tmc_put32(c, TMC_HIGH_WATER, high);
      return 0;
    }
    if (tmf_sys.ftruncate(mf->fd, TMC_TRUNCATE_SIZE) != 0) {
      tmc_put32(c, TMC_HIGH_WATER, high);
      tmfc_set_dirty(c, 1);
      return TMF_ETRUNCATE;
    }
  }
  return 0;
}

namespace {

/* A position field as the file holds it: unsigned, so that a record that
 * ended past 2^31-1 (a negative field, see tmc_advance) still compares with
 * the file's size. */
uint32_t upos(const unsigned char *c, int off) {
  return static_cast<uint32_t>(tmc_get32(c, off));
}

std::string say(const char *fmt, long long a = 0, long long b = 0, long long c = 0) {
  char buf[200];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

}  // namespace

/* The fields the library computes offsets and counts from, against the
 * format and the file's size.  Every value here is one that no correct
 * writer of the format produces; the code is the nearest of the existing
 * ones.  Runs on a copy only: nothing has been written yet.  A sound area
 * makes no string. */
std::vector<tmc_fault> tmfc_area_faults(const unsigned char *c, int64_t size) {
  std::vector<tmc_fault> f;
  /* The layout: every file of this format has exactly these. */
  struct {
    int off, width;
    const char *field;
    int want;
  } const layout[] = {
      {TMC_COMMON_SIZE, 4, "common_size", TMC_SIZE},
      {TMC_LOCK_SIZE_OFF, 4, "lock_size", TMC_LOCK_SIZE},
      {TMC_LOCK_START, 4, "lock_start", TMC_SIZE},
      {TMC_DATA_START_OFF, 4, "data_start", TMC_DATA_START},
      {TMC_MAX_READERS, 2, "max_readers", TMC_READER_SLOTS},
      {TMC_MAX_WRITERS, 2, "max_writers", TMC_WRITER_SLOTS},
      {TMC_READER_DATA_SIZE, 2, "reader_data_size", TMC_SLOT_SIZE},
      {TMC_WRITER_DATA_SIZE, 2, "writer_data_size", TMC_SLOT_SIZE},
  };
  for (const auto &l : layout) {
    long long v = l.width == 4 ? tmc_get32(c, l.off) : tmc_get16(c, l.off);
    if (v != l.want)
      f.push_back({TMF_EINCOMPAT, l.field,
                   std::string(l.field) + say(" is %lld, must be %lld", v, l.want)});
  }
  /* The counts are the bits of their bitmaps (the sweep and the close count
   * down from them, so a count below its bits would go negative). */
  auto bits = [c](int off, int n) {
    int k = 0;
    for (int i = 0; i < n; ++i) k += tmu_get_bit(c + off, i);
    return k;
  };
  int nreaders = tmc_get16(c, TMC_NREADERS), nwriters = tmc_get16(c, TMC_NWRITERS);
  int rbits = bits(TMC_READER_MAP, TMC_READER_SLOTS),
      wbits = bits(TMC_WRITER_MAP, TMC_WRITER_SLOTS);
  if (nreaders != rbits)
    f.push_back({TMF_EINCOMPAT, "nreaders",
                 say("nreaders is %lld, but reader_map has %lld slots set", nreaders, rbits)});
  if (nwriters != wbits)
    f.push_back({TMF_EINCOMPAT, "nwriters",
                 say("nwriters is %lld, but writer_map has %lld slots set", nwriters, wbits)});
  /* An exclusive user is a registered one. */
  unsigned flags = tmc_getu16(c, TMC_FLAGS);
  if ((flags & TMC_FLAG_XREAD) && nreaders == 0)
    f.push_back(
        {TMF_EINCOMPAT, "flags",
         say("flags 0x%04llx mark an exclusive reader, but no reader is registered", flags)});
  if ((flags & TMC_FLAG_XWRITE) && nwriters == 0)
    f.push_back(
        {TMF_EINCOMPAT, "flags",
         say("flags 0x%04llx mark an exclusive writer, but no writer is registered", flags)});
  for (int i = 0; i < TMC_READER_SLOTS; ++i) {
    const unsigned char *p = c + TMC_SIGNAL_PORTS + 2 * i;
    int port = (p[0] << 8) | p[1];
    if (port != 0 && (port & ~TMC_PORT_MASK) != TMC_PORT_BASE)
      f.push_back(
          {TMF_EINCOMPAT, "signal_ports",
           say("signal_ports of reader slot %lld is %lld, outside %lld..", i, port, TMC_PORT_BASE) +
               std::to_string(TMC_PORT_BASE | TMC_PORT_MASK)});
  }
  /* The lock area lies whole in the file. */
  if (size < TMC_DATA_START)
    f.push_back({TMF_ELOCKAREA_SEEKEOF, nullptr,
                 say("the file is %lld bytes, shorter than its common and lock areas (%lld)", size,
                     TMC_DATA_START)});
  /* data_start <= read_pos <= write_pos <= size, and the count fits. */
  uint32_t rp = upos(c, TMC_READ_POS), wp = upos(c, TMC_WRITE_POS);
  uint32_t hw = upos(c, TMC_HIGH_WATER);
  if (rp < TMC_DATA_START)
    f.push_back({TMF_EDATA_SEEKERR, "read_pos",
                 say("read_pos %lld is below the data start %lld", rp, TMC_DATA_START)});
  if (wp < rp)
    f.push_back(
        {TMF_EDATA_SEEKERR, "write_pos", say("write_pos %lld is below read_pos %lld", wp, rp)});
  if (wp > size)
    f.push_back({TMF_EDATA_SEEKEOF, "write_pos",
                 say("write_pos %lld is beyond the end of the file (%lld bytes)", wp, size)});
  if (hw != 0 && hw < TMC_DATA_START)
    f.push_back({TMF_EDATA_SEEKERR, "high_water",
                 say("high_water %lld lies below the data start %lld", hw, TMC_DATA_START)});
  if (hw > size)
    f.push_back({TMF_EDATA_SEEKEOF, "high_water",
                 say("high_water %lld is beyond the end of the file (%lld bytes)", hw, size)});
  int32_t nrecs = tmc_get32(c, TMC_NRECS);
  const uint32_t min_record = TMF_REC_OVERHEAD + 1;
  if (nrecs < 0)
    f.push_back({TMF_EDATA_READERR, "nrecs", say("nrecs %lld is negative", nrecs)});
  else if (nrecs == 0 && wp > rp)
    f.push_back({TMF_EDATA_READERR, "nrecs",
                 say("nrecs is 0, but %lld bytes lie between read_pos and write_pos", wp - rp)});
  else if (nrecs > 0 && wp == rp)
    f.push_back({TMF_EDATA_READERR, "nrecs",
                 say("nrecs is %lld, but read_pos and write_pos are equal", nrecs)});
  else if (wp > rp && static_cast<uint64_t>(nrecs) * min_record > wp - rp)
    f.push_back({TMF_EDATA_READERR, "nrecs",
                 say("nrecs is %lld, more records than fit in the %lld bytes between read_pos "
                     "and write_pos (a record takes at least %lld)",
                     nrecs, wp - rp, min_record)});
  return f;
}

namespace {

int check_last_frame(tmf *mf) {
  if (tmfc_ends_at_write_pos(mf->fd, mf->common)) return 0;
  return tmf_field_error(mf, TMF_EDATA_SEEKERR, "write_pos");
}

/* The open's test of an existing area, after the read of `got` bytes of a
 * file of `size` bytes. */
int check_common(tmf *mf, ssize_t got, off_t size) {
  unsigned char *c = mf->common;
  /* Another kind of file: no field of a message file is wrong. */
  if (std::memcmp(c + TMC_MAGIC, TMC_MAGIC_TEXT, TMC_MAGIC_LEN) != 0) return TMF_ENOTMSGFILE;
  unsigned mark = tmc_getu16(c, TMC_BYTE_ORDER);
  if (mark == TMC_MARK_SWAPPED) {
    tmfc_reverse_common_byte_order(c);
  } else if (mark != TMC_MARK) {
    return tmf_field_error(mf, TMF_EINCOMPAT, "byte_order");
  }
  /* A converted area is held to the same record format as a native one:
   * nothing else can be read. */
  if (tmc_get16(c, TMC_REC_FORMAT) != TMF_REC_FORMAT)
    return tmf_field_error(mf, TMF_ERECFORMAT, "rec_format");
  /* A common area cut short cannot hold valid positions; accepting it would
   * let the first write land on the area itself.  Refused, file unchanged. */
  if (got < TMC_SIZE) return TMF_ECOMMON_INITREADEOF;
  std::vector<tmc_fault> faults = tmfc_area_faults(c, size);
  if (!faults.empty()) return tmf_field_error(mf, faults[0].code, faults[0].field);
  return mf->is_reader ? 0 : check_last_frame(mf);
}

}  // namespace

int tmf_ensure_common(tmf *mf) {
  int rc = tmf_lock_common_area(mf);
  if (rc != 0) return rc;
  std::memset(mf->common, 0, TMC_SIZE);
  ssize_t got = tmf_sys.pread(mf->fd, mf->common, TMC_SIZE, 0);
  off_t size = TMC_DATA_START;
  if (got > 0) {
    struct stat st;
    if (tmf_sys.fstat(mf->fd, &st) != 0) {
      tmf_unlock_common_area(mf);
      return TMF_EFFILEINFO;
    }
    size = st.st_size;
  }
  if (got < 0) {
    rc = TMF_ECOMMON_INITREADEOF;
  } else if (got == 0) {
    tmfc_init_tmc(mf->common);
    rc = tmf_reset(mf);
    if (rc == 0) {
      ssize_t n = tmf_sys.pwrite(mf->fd, mf->common, TMC_SIZE, 0);
      if (n < 0)
        rc = TMF_ECOMMON_INITWRITEERR;
      else if (n < TMC_SIZE)
        rc = TMF_ECOMMON_INITWRITEEOF;
      else
        rc = tmf_write_lock_area(mf);
    }
    /* A creation that failed half-way is undone: the file was empty, and an
     * empty file is created afresh by the next open, where a half-written
     * one would be refused as damaged. */
    if (rc != 0) (void)tmf_sys.ftruncate(mf->fd, 0);
    got = TMC_SIZE;
  }
  if (rc == 0) rc = check_common(mf, got, size);
  if (rc != 0) {
    tmf_unlock_common_area(mf);
    return rc;
  }
  mf->rec_overhead = 3 * tmc_get16(mf->common, TMC_REC_FORMAT);
  mf->max_recsize = TMF_REC_MAX_FRAMED - mf->rec_overhead;
  mf->recbuf.reset(new unsigned char[TMF_RECBUF_INITIAL]());
  mf->recbuf_size = TMF_RECBUF_INITIAL;
  mf->copy_pos = tmc_get32(mf->common, TMC_READ_POS);
  mf->copy_nread = 0;
  mf->last_pos = 0;
  return 0;
}

/* A writer appends at write_pos, so a record must end exactly there.  It
 * does when the trailing length just before write_pos names a record whose
 * leading length is the same, or, for a last record whose leading length is
 * itself damaged, when the end mark FF FF that every append leaves follows
 * write_pos.  A write position a byte or two off the end of its record has
 * neither, and the next append would overwrite that record's trailing
 * length or leave a stale byte in front of the new record. */
bool tmfc_ends_at_write_pos(int fd, const unsigned char *c) {
  uint32_t rp = upos(c, TMC_READ_POS), wp = upos(c, TMC_WRITE_POS);
  if (rp >= wp) return true;
  unsigned char tail[2], head[2];
  if (wp - rp >= 2 && tmf_sys.pread(fd, tail, 2, static_cast<off_t>(wp) - 2) == 2) {
    uint32_t L = static_cast<uint32_t>(tail[0] << 8 | tail[1]);
    if (L >= TMF_REC_OVERHEAD + 1 && L <= wp - rp &&
        tmf_sys.pread(fd, head, 2, static_cast<off_t>(wp - L)) == 2 &&
        static_cast<uint32_t>(head[0] << 8 | head[1]) == L)
      return true;
  }
  unsigned char mark[2];
  return tmf_sys.pread(fd, mark, 2, static_cast<off_t>(wp)) == 2 && mark[0] == 0xFF &&
         mark[1] == 0xFF;
}

int tmf_is_msgfile(const void *head, int len) {
  if (!head || len < TMF_HEAD_SIZE) return 0;
  const auto *b = static_cast<const unsigned char *>(head);
  bool mark = (b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF);
  return mark && std::memcmp(b + TMC_MAGIC, TMC_MAGIC_TEXT, TMC_MAGIC_LEN) == 0;
}

int tmf_get_common(tmf *mf) {
  int rc = tmf_lock_common_area(mf);
  if (rc != 0) return rc;
  ssize_t got = tmf_sys.pread(mf->fd, mf->common, TMC_SIZE, 0);
  if (got < 0)
    rc = TMF_ECOMMON_READERR;
  else if (got < TMC_SIZE)
    rc = TMF_ECOMMON_READEOF;
  if (rc != 0) {
    tmf_unlock_common_area(mf);
    return rc;
  }
  tmfc_set_dirty(mf->common, 0);
  return 0;
}

int tmf_release_common(tmf *mf) {
  int rc = 0;
  if (tmfc_is_dirty(mf->common)) {
    if (mf->common_locked) {
      ssize_t n = tmf_sys.pwrite(mf->fd, mf->common, TMC_SIZE, 0);
      if (n < 0)
        rc = TMF_ECOMMON_WRITEERR;
      else if (n < TMC_SIZE)
        rc = TMF_ECOMMON_WRITEEOF;
      tmfc_set_dirty(mf->common, 0);
    } else {
      rc = TMF_EINTERNAL;
    }
  }
  int urc = tmf_unlock_common_area(mf);
  return rc != 0 ? rc : urc;
}
