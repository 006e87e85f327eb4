/*
 * tmf_users.cpp - reader and writer slots, their locks, and the dead-user
 * sweep.
 *
 * Every process that has a message file open owns a reader or writer slot:
 * its bit in the slot bitmap of the common area, counted there, and an
 * exclusive record lock on its 4-byte slot in the lock area, held for as
 * long as the file is open, with the process id written into the slot for
 * information.  The system drops a process's locks when it ends, so a set
 * bit whose slot tests unlocked belongs to a user that died without closing;
 * the sweep (tmf_update_users) frees such slots.  See tmf_common.cpp for the
 * record-lock semantics this relies on; in particular a slot held by another
 * handle of the calling process tests free.
 *
 * Everything here runs while the caller holds the common area.  Failures
 * return a negative TMF_E* code; limits and exclusive conflicts are refused
 * before anything is changed.
 */
#include <unistd.h>

#include <algorithm>

#include "msgfile/tmf_internal.h"
#include "msgfile/tmf_sys.h"
#include "msgfile/tmf_testing.h"

namespace {

/* The bitmaps hold 16 reader and 1008 writer bits; a corrupt maximum in the
 * file must not take a search past them. */
int reader_slots(const unsigned char *tmc) {
  return std::min(tmc_get16(tmc, TMC_MAX_READERS), 16);
}
int writer_slots(const unsigned char *tmc) {
  return std::min(tmc_get16(tmc, TMC_MAX_WRITERS), 1008);
}

int slot_len(const unsigned char *tmc, int is_reader) {
  return tmc_get16(tmc, is_reader ? TMC_READER_DATA_SIZE : TMC_WRITER_DATA_SIZE);
}

/* Bytes of slot data actually transferred: the 32-bit process id. */
size_t data_len(const unsigned char *tmc, int is_reader) {
  int n = slot_len(tmc, is_reader);
  return n < 0 ? 0 : static_cast<size_t>(std::min(n, 4));
}

struct slot_codes {
  int seekeof, readerr, readeof, writeerr, writeeof, locked;
};
constexpr slot_codes kReaderCodes = {TMF_ERAREA_SEEKEOF,  TMF_ERAREA_READERR,  TMF_ERAREA_READEOF,
                                     TMF_ERAREA_WRITEERR, TMF_ERAREA_WRITEEOF, TMF_ERAREA_LOCKED};
constexpr slot_codes kWriterCodes = {TMF_EWAREA_SEEKEOF,  TMF_EWAREA_READERR,  TMF_EWAREA_READEOF,
                                     TMF_EWAREA_WRITEERR, TMF_EWAREA_WRITEEOF, TMF_EWAREA_LOCKED};

const slot_codes &codes_of(int is_reader) {
  return is_reader ? kReaderCodes : kWriterCodes;
}

int read_slot(tmf *mf, long off, unsigned char *buf, int is_reader) {
  const slot_codes &c = codes_of(is_reader);
  if (off < 0) return c.seekeof;
  size_t n = data_len(mf->common, is_reader);
  ssize_t got = tmf_sys.pread(mf->fd, buf, n, off);
  if (got < 0) return c.readerr;
  if (static_cast<size_t>(got) < n) return c.readeof;
  return 0;
}

int write_slot(tmf *mf, long off, const unsigned char *buf, int is_reader) {
  const slot_codes &c = codes_of(is_reader);
  if (off < 0) return c.seekeof;
  size_t n = data_len(mf->common, is_reader);
  ssize_t put = tmf_sys.pwrite(mf->fd, buf, n, off);
  if (put < 0) return c.writeerr;
  if (static_cast<size_t>(put) < n) return c.writeeof;
  return 0;
}

/* Allocation shared by both kinds. */
int get_user_id(unsigned char *tmc, int flags, int is_reader) {
  int count_off = is_reader ? TMC_NREADERS : TMC_NWRITERS;
  int limit = is_reader ? TMC_MAX_READER_LIMIT : TMC_MAX_WRITER_LIMIT;
  unsigned xbit = is_reader ? TMC_FLAG_XREAD : TMC_FLAG_XWRITE;
  int count = tmc_get16(tmc, count_off);
  if (count > limit) return is_reader ? TMF_EMAXREADERS : TMF_EMAXWRITERS;
  unsigned f = tmc_getu16(tmc, TMC_FLAGS);
  if (f & xbit) return is_reader ? TMF_EXREAD_HELD : TMF_EXWRITE_HELD;
  if (flags & TMF_OPEN_EXCLUSIVE) {
    if (count != 0) return is_reader ? TMF_EXREAD_OPEN : TMF_EXWRITE_OPEN;
    tmc_put16(tmc, TMC_FLAGS, static_cast<int>(f | xbit));
  }
  unsigned char *map = tmc + (is_reader ? TMC_READER_MAP : TMC_WRITER_MAP);
  int nslots = is_reader ? reader_slots(tmc) : writer_slots(tmc);
  for (int i = 0; i < nslots; ++i) {
    if (!tmu_get_bit(map, i)) {
      tmu_set_bit(map, i);
      tmc_put16(tmc, count_off, count + 1);
      tmfc_set_dirty(tmc, 1);
      return i;
    }
  }
  return TMF_EINTERNAL;
}

int clear_user_id(unsigned char *tmc, int slot, int is_reader) {
  int nslots = is_reader ? reader_slots(tmc) : writer_slots(tmc);
  unsigned char *map = tmc + (is_reader ? TMC_READER_MAP : TMC_WRITER_MAP);
  if (slot < 0 || slot >= nslots || !tmu_get_bit(map, slot)) return TMF_EINTERNAL;
  tmu_clear_bit(map, slot);
  int count_off = is_reader ? TMC_NREADERS : TMC_NWRITERS;
  int count = tmc_get16(tmc, count_off) - 1;
  tmc_put16(tmc, count_off, count);
  if (count == 0) {
    unsigned xbit = is_reader ? TMC_FLAG_XREAD : TMC_FLAG_XWRITE;
    tmc_put16(tmc, TMC_FLAGS, static_cast<int>(tmc_getu16(tmc, TMC_FLAGS) & ~xbit));
  }
  tmfc_set_dirty(tmc, 1);
  return 0;
}

int lock_user(tmf *mf, int is_reader) {
  if (mf->slot_locked) return 0;
  long off = tmfc_calc_user_lock_offset(mf->common, mf->slot, is_reader);
  mf->slot_lock_pos = static_cast<int>(off);
  int rc = tf_lock_file_nowait(mf->fd, off, slot_len(mf->common, is_reader));
  if (rc == 1) return codes_of(is_reader).locked;
  if (rc < 0) return rc;
  mf->slot_locked = 1;
  int32_t pid = get_mypid();
  unsigned char buf[4];
  std::memcpy(buf, &pid, 4);
  return write_slot(mf, off, buf, is_reader);
}

int unlock_user(tmf *mf, int is_reader) {
  if (!mf->slot_locked) return 0;
  const unsigned char zero[4] = {0, 0, 0, 0};
  int wrc = write_slot(mf, mf->slot_lock_pos, zero, is_reader);
  int urc = tf_unlock_file(mf->fd, mf->slot_lock_pos, slot_len(mf->common, is_reader));
  mf->slot_locked = 0;
  return urc != 0 ? urc : wrc;
}

int check_user(tmf *mf, int slot, int is_reader) {
  long off = tmfc_calc_user_lock_offset(mf->common, slot, is_reader);
  int rc = tf_lock_file_test(mf->fd, off, slot_len(mf->common, is_reader));
  if (rc == 1) return 0;
  if (rc < 0) return rc;
  /* Nobody holds the slot: its owner has gone without closing. */
  unsigned char buf[4];
  if (read_slot(mf, off, buf, is_reader) == 0) {
    const unsigned char zero[4] = {0, 0, 0, 0};
    (void)write_slot(mf, off, zero, is_reader); /* information only */
  }
  rc = clear_user_id(mf->common, slot, is_reader);
  if (is_reader) tmc_remove_waitlist(mf->common, slot);
  return rc;
}

}  // namespace

long tmfc_calc_user_lock_offset(const unsigned char *tmc, int slot, int is_reader) {
  long start = tmc_get32(tmc, TMC_LOCK_START);
  long stride = tmc_get16(tmc, TMC_READER_DATA_SIZE);
  long index = is_reader ? slot : tmc_get16(tmc, TMC_MAX_READERS) + static_cast<long>(slot);
  return start + index * stride;
}

int tmfc_get_reader_user_id(unsigned char *tmc, int flags) {
  return get_user_id(tmc, flags, 1);
}
int tmfc_get_writer_user_id(unsigned char *tmc, int flags) {
  return get_user_id(tmc, flags, 0);
}
int tmfc_clear_reader_user_id(unsigned char *tmc, int slot) {
  return clear_user_id(tmc, slot, 1);
}
int tmfc_clear_writer_user_id(unsigned char *tmc, int slot) {
  return clear_user_id(tmc, slot, 0);
}

int tmf_read_reader_data(tmf *mf, long off, unsigned char *buf) {
  return read_slot(mf, off, buf, 1);
}
int tmf_write_reader_data(tmf *mf, long off, const unsigned char *buf) {
  return write_slot(mf, off, buf, 1);
}
int tmf_read_writer_data(tmf *mf, long off, unsigned char *buf) {
  return read_slot(mf, off, buf, 0);
}
int tmf_write_writer_data(tmf *mf, long off, const unsigned char *buf) {
  return write_slot(mf, off, buf, 0);
}

int tmf_lock_user_reader(tmf *mf) {
  return lock_user(mf, 1);
}
int tmf_lock_user_writer(tmf *mf) {
  return lock_user(mf, 0);
}
int tmf_unlock_user_reader(tmf *mf) {
  return unlock_user(mf, 1);
}
int tmf_unlock_user_writer(tmf *mf) {
  return unlock_user(mf, 0);
}
int tmf_check_reader(tmf *mf, int slot) {
  return check_user(mf, slot, 1);
}
int tmf_check_writer(tmf *mf, int slot) {
  return check_user(mf, slot, 0);
}

int tmf_update_reader_info(tmf *mf) {
  unsigned char *c = mf->common;
  int n = reader_slots(c);
  for (int i = 0; i < n; ++i) {
    if (!tmu_get_bit(c + TMC_READER_MAP, i)) continue;
    if (mf->is_reader && i == mf->slot) continue;
    int rc = tmf_check_reader(mf, i);
    if (rc != 0) return rc;
  }
  unsigned f = tmc_getu16(c, TMC_FLAGS);
  if (tmc_get16(c, TMC_NREADERS) == 0 && (f & TMC_FLAG_XREAD))
    tmc_put16(c, TMC_FLAGS, static_cast<int>(f & ~TMC_FLAG_XREAD));
  return 0;
}

int tmf_update_writer_info(tmf *mf) {
  unsigned char *c = mf->common;
  int n = writer_slots(c);
  for (int w = 0; w < n; ++w) {
    if (!tmu_get_bit(c + TMC_WRITER_MAP, w)) continue;
    if (!mf->is_reader && w == mf->slot) continue;
    int rc = tmf_check_writer(mf, w);
    if (rc != 0) return rc;
  }
  return 0;
}

int tmf_update_users(tmf *mf) {
  int rc = tmf_update_reader_info(mf);
  if (rc == 0) rc = tmf_update_writer_info(mf);
  return rc;
}

int get_mypid() {
  return static_cast<int>(::getpid());
}
