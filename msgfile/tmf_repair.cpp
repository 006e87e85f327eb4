/*
 * tmf_repair.cpp - walking the records of a message file from its read
 * position, reporting damaged frames, and moving the read position past the
 * first one on request (see tmf_repair.h for the rules a frame is held to).
 *
 * The walk reads the data area through a window of the file (never the whole
 * area at once) and holds the common-area lock from the first read of the
 * area to the last byte looked at: a shared lock for a check, which opens the
 * file read-only, the library's exclusive lock for a skip.  Both open the file
 * without creating it and refuse what an open refuses before they look at a
 * record.  One thread; no state between calls.
 */
#include "msgfile/tmf_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "msgfile/tmf_internal.h"
#include "msgfile/tmf_sys.h"

namespace {

constexpr int kFrame = TMF_REC_OVERHEAD;
constexpr int kMaxFramed = TMF_REC_MAX_FRAMED;
constexpr int64_t kWindow = 1 << 18; /* bytes of the data area read at a time */

std::string format(const char *fmt, long long a, long long b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

/* A descriptor closed when the walk ends.  Closing drops this process's
 * locks on the file, the common-area lock included. */
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) tmf_sys.close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/* The bytes of [begin, end) of the file, read a window at a time. */
class DataArea {
 public:
  DataArea(int fd, int64_t begin, int64_t end) : fd_(fd), begin_(begin), end_(end) {}

  /* The bytes from off on, of which at least min(need, end - off) are there;
   * nullptr when off is outside [begin, end) or the file could not be read
   * that far (error() then tells a read error from a short file). */
  const unsigned char *span(int64_t off, int64_t need) {
    if (off < begin_ || off >= end_) return nullptr;
    int64_t want = std::min(need, end_ - off);
    int64_t have = static_cast<int64_t>(buf_.size());
    if (off < start_ || off + want > start_ + have) {
      load(off, std::max<int64_t>(kWindow, want));
      have = static_cast<int64_t>(buf_.size());
    }
    if (off + want > start_ + have) return nullptr;
    return buf_.data() + (off - start_);
  }
  int error() const { return error_; }

 private:
  void load(int64_t off, int64_t len) {
    buf_.resize(static_cast<size_t>(std::min(len, end_ - off)));
    size_t done = 0;
    while (done < buf_.size()) {
      ssize_t n = tmf_sys.pread(fd_, buf_.data() + done, buf_.size() - done,
                                static_cast<off_t>(off + static_cast<int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = TMF_EDATA_READERR;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    buf_.resize(done);
    start_ = off;
  }

  int fd_;
  int64_t begin_, end_;
  int64_t start_ = 0;
  std::vector<unsigned char> buf_;
  int error_ = 0;
};

/* The frame rules of tmf_repair.h over the data area below the write
 * position. */
class Walker {
 public:
  Walker(int fd, const unsigned char *tmc, int64_t begin, int64_t end)
      : area_(fd, begin, end), end_(end) {
    int mr = tmc_get16(tmc, TMC_MAX_READERS), mw = tmc_get16(tmc, TMC_MAX_WRITERS);
    if (mr < 1 || mr > TMC_READER_SLOTS) mr = TMC_READER_SLOTS;
    if (mw < 1 || mw > TMC_WRITER_SLOTS) mw = TMC_WRITER_SLOTS;
    user_min_ = mr + 1;
    user_max_ = mr + mw;
  }

  /* Empty when the frame at q checks (its length in *L), else what is wrong.
   * One window holds the largest frame that starts at q. */
  std::string fault(int64_t q, int *L) {
    *L = 0;
    if (q + kFrame > end_)
      return format("framing cut short: %lld bytes before the write position", end_ - q);
    const unsigned char *p = area_.span(q, kMaxFramed);
    if (p == nullptr) return "data area unreadable";
    *L = p[0] << 8 | p[1];
    int user = p[2] << 8 | p[3];
    if (*L < kFrame) return format("leading length %lld is shorter than the framing (6 bytes)", *L);
    if (*L == kFrame) return "leading length 6 leaves no data (a record holds at least 1 byte)";
    if (q + *L > end_)
      return format("leading length %lld runs past the write position by %lld bytes", *L,
                    q + *L - end_);
    int trailing = p[*L - 2] << 8 | p[*L - 1];
    if (trailing != *L)
      return format("trailing length %lld differs from the leading length %lld", trailing, *L);
    if (user < user_min_ || user > user_max_) {
      char buf[120];
      std::snprintf(buf, sizeof buf, "user id %d is not a writer's (%d to %d)", user, user_min_,
                    user_max_);
      return buf;
    }
    return "";
  }

  bool checks(int64_t q, int *L) { return fault(q, L).empty(); }

  /* The next frame that checks after a damaged frame at p (tmf_repair.h). */
  int64_t resync(int64_t p) {
    int64_t single = -1;
    for (int64_t q = p + 1; q + kFrame <= end_; ++q) {
      int L = 0;
      if (!checks(q, &L)) continue;
      int L2 = 0;
      if (q + L == end_ || checks(q + L, &L2)) return q;
      if (single < 0) single = q;
    }
    return single >= 0 ? single : end_;
  }

  /* Walks [from, end): frames that check are counted, damaged frames listed. */
  long walk(int64_t from, std::vector<tmf_damage> *damage) {
    long frames = 0;
    int64_t pos = from;
    while (pos < end_) {
      int L = 0;
      std::string what = fault(pos, &L);
      if (what.empty()) {
        ++frames;
        pos += L;
        continue;
      }
      int64_t next = resync(pos);
      if (damage) damage->push_back({pos, next - pos, what});
      pos = next;
    }
    return frames;
  }

  /* Frames that check from `from` on, up to the first damaged frame; its
   * offset (or the end) in *stop. */
  long good_run(int64_t from, int64_t *stop) {
    long frames = 0;
    int64_t pos = from;
    int L = 0;
    while (pos < end_ && checks(pos, &L)) {
      ++frames;
      pos += L;
    }
    *stop = pos;
    return frames;
  }

  int error() const { return area_.error(); }
  DataArea &area() { return area_; }

 private:
  DataArea area_;
  int64_t end_;
  int user_min_ = 17, user_max_ = 1024;
};

/* The refusals an open makes before it looks at a record, on an area read
 * from the file (converted to this machine's order when it was written on a
 * machine of the other). */
int test_common(unsigned char *tmc, ssize_t got) {
  if (got < 8 || std::memcmp(tmc + TMC_MAGIC, TMC_MAGIC_TEXT, TMC_MAGIC_LEN) != 0)
    return TMF_ENOTMSGFILE;
  unsigned mark = tmc_getu16(tmc, TMC_BYTE_ORDER);
  if (mark == TMC_MARK_SWAPPED)
    tmfc_reverse_common_byte_order(tmc);
  else if (mark != TMC_MARK)
    return TMF_EINCOMPAT;
  if (tmc_get16(tmc, TMC_REC_FORMAT) != TMF_REC_FORMAT) return TMF_ERECFORMAT;
  if (got < TMC_SIZE) return TMF_ECOMMON_READEOF;
  return 0;
}

/* Faults of the common area: every value an open refuses (code set, in the
 * order an open finds them), then those only a walk can judge (code 0).
 * *walkable is false when the positions or the count leave no data area to
 * walk. */
std::vector<tmc_fault> common_faults(const unsigned char *tmc, int64_t size, bool *walkable) {
  std::vector<tmc_fault> f = tmfc_area_faults(tmc, size);
  int32_t nrecs = tmc_get32(tmc, TMC_NRECS);
  int32_t rp = tmc_get32(tmc, TMC_READ_POS), wp = tmc_get32(tmc, TMC_WRITE_POS);
  *walkable =
      rp >= TMC_DATA_START && wp >= rp && wp <= size && nrecs >= 0 && (nrecs > 0 || wp == rp);
  int32_t hw = tmc_get32(tmc, TMC_HIGH_WATER);
  if (wp > TMC_DATA_START && hw < wp)
    f.push_back({0, "high_water", format("high_water %lld is below write_pos %lld", hw, wp)});
  return f;
}

/* The first fault an open refuses, or, when the data area cannot be walked,
 * the first fault of all; nullptr when a skip may go ahead. */
const tmc_fault *refusal(const std::vector<tmc_fault> &faults, bool walkable) {
  for (const tmc_fault &f : faults)
    if (f.code != 0) return &f;
  return walkable || faults.empty() ? nullptr : &faults.front();
}

/* Lock, read and test the common area: the library's exclusive lock for a
 * handle that may change it, a shared lock (waiting like the library's) for
 * a read-only look. */
int lock_shared(int fd) {
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = TMC_SIZE;
  while (tmf_sys.lock(fd, F_SETLKW, &fl) != 0)
    if (errno != EINTR) return TMF_EWAITLOCK;
  return 0;
}

/* Opens an existing file (never creating one) into *out; a FIFO or device
 * must not hang or be written, and is no message file. */
int open_existing(const char *path, int flags, std::unique_ptr<Descriptor> *out) {
  int fd = tmf_sys.open(path, flags | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    tmf_os_error(nullptr, TMF_EOPEN, errno);
    return TMF_EOPEN;
  }
  *out = std::make_unique<Descriptor>(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return TMF_ENOTMSGFILE;
  return 0;
}

/* Whether a reader that opened the file exclusively is still there: the flag
 * is set and some registered reader's slot is locked by another process. */
bool exclusive_reader_alive(int fd, const unsigned char *tmc) {
  if (!(tmc_getu16(tmc, TMC_FLAGS) & TMC_FLAG_XREAD) || tmc_get16(tmc, TMC_NREADERS) <= 0)
    return false;
  int mr = std::min(tmc_get16(tmc, TMC_MAX_READERS), TMC_READER_SLOTS);
  for (int i = 0; i < mr; ++i) {
    if (!tmu_get_bit(tmc + TMC_READER_MAP, i)) continue;
    long off = tmfc_calc_user_lock_offset(tmc, i, 1);
    if (tf_lock_file_test(fd, off, tmc_get16(tmc, TMC_READER_DATA_SIZE)) != 0) return true;
  }
  return false;
}

int64_t file_size(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

int tmf_check_records(const char *path, tmf_walk *out) {
  *out = tmf_walk();
  std::unique_ptr<Descriptor> file;
  int rc = open_existing(path, O_RDONLY, &file);
  if (rc != 0) return rc;
  const Descriptor &fd = *file;
  rc = lock_shared(fd.get());
  if (rc != 0) return rc;
  unsigned char tmc[TMC_SIZE] = {};
  ssize_t got = tmf_sys.pread(fd.get(), tmc, TMC_SIZE, 0);
  if (got < 0) return TMF_ECOMMON_READERR;
  rc = test_common(tmc, got);
  /* A mark or a record format an open refuses is a field of the area like
   * any other: reported, with nothing walked (records of an unknown order or
   * framing cannot be), and with no other field judged when the order is
   * unknown.  What is not a message file, or an area cut short, is still
   * refused. */
  if (rc == TMF_EINCOMPAT)
    out->common.push_back({rc, "byte_order",
                           format("byte_order is 0x%04llx, must be 0xfeff (or 0xfffe, written on a "
                                  "machine of the other byte order)",
                                  tmc_getu16(tmc, TMC_BYTE_ORDER))});
  else if (rc == TMF_ERECFORMAT)
    out->common.push_back({rc, "rec_format",
                           format("rec_format is %lld, must be %lld",
                                  tmc_get16(tmc, TMC_REC_FORMAT), TMF_REC_FORMAT)});
  else if (rc != 0)
    return rc;
  out->file_size = file_size(fd.get());
  out->read_pos = tmc_get32(tmc, TMC_READ_POS);
  out->write_pos = tmc_get32(tmc, TMC_WRITE_POS);
  out->nrecs = tmc_get32(tmc, TMC_NRECS);
  out->data_start = tmc_get32(tmc, TMC_DATA_START_OFF);
  if (rc == TMF_EINCOMPAT || (rc == TMF_ERECFORMAT && got < TMC_SIZE)) return 0;
  bool walkable = false;
  std::vector<tmc_fault> faults = common_faults(tmc, out->file_size, &walkable);
  out->common.insert(out->common.end(), faults.begin(), faults.end());
  if (!walkable || rc != 0) return 0;
  Walker w(fd.get(), tmc, out->read_pos, out->write_pos);
  out->frames = w.walk(out->read_pos, &out->damage);
  if (w.error() != 0) return w.error();
  if (!tmfc_ends_at_write_pos(fd.get(), tmc))
    out->common.push_back(
        {0, "write_pos",
         format("write_pos %lld is not where the last record ends, so a writer's open refuses it",
                out->write_pos) +
             " (" + tmf_code_text(TMF_EDATA_SEEKERR) + ")"});
  long found = out->frames + static_cast<long>(out->damage.size());
  if (found != out->nrecs)
    out->common.push_back(
        {0, "nrecs", format("nrecs is %lld, but %lld frames are there", out->nrecs, found)});
  /* Every append puts FF FF after its record; only a write cut short by a
   * full disk leaves the file ending before it. */
  unsigned char mark[2];
  if (out->nrecs > 0 && out->file_size >= static_cast<int64_t>(out->write_pos) + 2 &&
      tmf_sys.pread(fd.get(), mark, 2, out->write_pos) == 2 && (mark[0] != 0xFF || mark[1] != 0xFF))
    out->common.push_back(
        {0, "write_pos", format("end mark FF FF missing at write_pos %lld", out->write_pos)});
  return 0;
}

int tmf_skip_damaged(const char *path, tmf_skipped *out, size_t preview_max) {
  *out = tmf_skipped();
  std::unique_ptr<Descriptor> fd;
  int rc = open_existing(path, O_RDWR, &fd);
  if (rc != 0) return rc;
  /* A handle of our own for the library's common-area functions; it takes
   * no slot and registers nowhere. */
  tmf mf;
  mf.fd = fd->get();
  mf.slot = -1;
  rc = tmf_lock_common_area(&mf);
  if (rc != 0) return rc < 0 ? rc : TMF_EWAITLOCK;
  unsigned char *c = mf.common;
  ssize_t got = tmf_sys.pread(mf.fd, c, TMC_SIZE, 0);
  rc = got < 0 ? TMF_ECOMMON_READERR : test_common(c, got);
  if (rc == 0 && exclusive_reader_alive(mf.fd, c)) rc = TMF_EXREAD_HELD;
  int64_t size = file_size(mf.fd);
  bool walkable = false;
  std::vector<tmc_fault> faults;
  if (rc == 0) faults = common_faults(c, size, &walkable);
  out->read_pos_before = out->read_pos_after = tmc_get32(c, TMC_READ_POS);
  out->nrecs_before = out->nrecs_after = tmc_get32(c, TMC_NRECS);
  /* A common area an open refuses is not skipped in: skip moves only past
   * damaged records. */
  const tmc_fault *refused = rc == 0 ? refusal(faults, walkable) : nullptr;
  if (refused) out->refused = refused->what;
  if (rc == 0 && !refused) {
    int32_t rp = out->read_pos_before, wp = tmc_get32(c, TMC_WRITE_POS);
    Walker w(mf.fd, c, rp, wp);
    int L = 0;
    std::string what = rp < wp ? w.fault(rp, &L) : std::string();
    if (what.empty()) {
      /* The frame at the read position checks: nothing is dropped. */
      int64_t stop = 0;
      out->frames_before_damage = w.good_run(rp, &stop);
      if (stop < wp) out->first_damage = stop;
    } else {
      int64_t next = w.resync(rp);
      std::vector<tmf_damage> rest;
      long left = w.walk(next, &rest) + static_cast<long>(rest.size());
      out->dropped = {rp, next - rp, what};
      int64_t n = std::min<int64_t>(next - rp, static_cast<int64_t>(preview_max));
      const unsigned char *p = n > 0 ? w.area().span(rp, n) : nullptr;
      if (p != nullptr) out->bytes.assign(p, p + n);
      if (w.error() == 0) {
        tmc_put32(c, TMC_READ_POS, static_cast<int32_t>(next));
        tmc_put32(c, TMC_NRECS, static_cast<int32_t>(left));
        /* As the consuming read of a last record; a failed truncation
         * leaves the file logically empty, merely longer than needed. */
        if (left == 0 && tmf_reset(&mf) == TMF_ETRUNCATE) out->truncate_failed = true;
        tmfc_set_dirty(c, 1);
        out->skipped = true;
        out->read_pos_after = tmc_get32(c, TMC_READ_POS);
        out->nrecs_after = static_cast<int32_t>(left);
      }
    }
    if (w.error() != 0) rc = w.error();
  }
  if (rc != 0 || !out->skipped) {
    /* Nothing is written, not even an area converted from the other byte
     * order. */
    tmfc_set_dirty(c, 0);
    tmf_unlock_common_area(&mf);
    return rc;
  }
  return tmf_release_common(&mf);
}

int tmf_consume_if_same(tmf *mf, int32_t pos, const void *data, int len) {
  if (!mf) return TMF_EBADHANDLE;
  if (!mf->is_reader || mf->copy_mode) {
    tmf_set_error(mf, TMF_ENOTREADER);
    return TMF_ENOTREADER;
  }
  int rc = tmf_get_common(mf);
  if (rc != 0) {
    tmf_set_error(mf, rc);
    return rc;
  }
  unsigned char *c = mf->common;
  int result = 0;
  int L = len + mf->rec_overhead;
  if (tmc_get32(c, TMC_NRECS) > 0 && tmc_get32(c, TMC_READ_POS) == pos && L <= kMaxFramed) {
    std::vector<unsigned char> rec(static_cast<size_t>(L));
    ssize_t got = tmf_sys.pread(mf->fd, rec.data(), rec.size(), pos);
    if (got < 0) {
      result = TMF_EDATA_READERR;
    } else if (got == L && (rec[0] << 8 | rec[1]) == L &&
               std::memcmp(rec.data() + 4, data, static_cast<size_t>(len)) == 0) {
      mf->last_pos = pos;
      result = 1;
      /* As a consuming read: the last record resets the file (unless bytes
       * the count missed remain), and a failed truncation leaves the record
       * consumed and the file logically empty. */
      if (tmf_delete_records(mf, L, 1) == TMF_ETRUNCATE) tmf_set_error(mf, TMF_ETRUNCATE);
    }
  }
  int rrc = tmf_release_common(mf);
  if (result < 0 || rrc != 0) {
    tmf_set_error(mf, result < 0 ? result : rrc);
    return result < 0 ? result : rrc;
  }
  return result;
}
