/*
 * fwl_reader.cpp - block-wise reading of a log file and the log state built
 * from its schema and session records (see fwl_reader.h).
 *
 * One thread per reader.  The buffer grows only to hold the largest record
 * seen, so memory stays flat however long the log is.
 */
#include "fwutil/fwl_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fwutil/fwl_checksum.h"

namespace fwl {

LogFileReader::~LogFileReader() {
  close();
}

bool LogFileReader::open(const std::string &path) {
  close();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = path;
  if (size_ < block_) {
    size_t size = (block_ + kPage - 1) / kPage * kPage;
    Buffer b(static_cast<char *>(std::aligned_alloc(kPage, size)), std::free);
    if (!b) {
      ::close(fd_);
      fd_ = -1;
      errno = ENOMEM;
      return false;
    }
    buf_ = std::move(b);
    size_ = size;
  }
  begin_ = end_ = verified_ = 0;
  base_ = 0;
  tail_ = Tail::kNone;
  recheck_at_ = UINT64_MAX;
  return true;
}

void LogFileReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  begin_ = end_ = verified_ = 0;
  base_ = 0;
  tail_ = Tail::kNone;
  recheck_at_ = UINT64_MAX;
}

bool LogFileReader::file_state(FileState *fs) const {
  struct stat sb;
  if (fstat(fd_, &sb) != 0) return false;
  fs->size = sb.st_size;
  fs->mtime_sec = sb.st_mtim.tv_sec;
  fs->mtime_nsec = sb.st_mtim.tv_nsec;
  fs->ctime_sec = sb.st_ctim.tv_sec;
  fs->ctime_nsec = sb.st_ctim.tv_nsec;
  return true;
}

bool LogFileReader::reread_tail() {
  uint64_t off = next_offset();
  if (lseek(fd_, static_cast<off_t>(off), SEEK_SET) < 0) return false;
  end_ = verified_ = begin_;
  return true;
}

namespace {

// The frame check of scan_frames() without the checksum: the bytes of the
// whole frame at p (of n bytes), or 0 when it is not a whole, well-formed
// frame (parse_frame() then says why).
__attribute__((always_inline)) inline size_t frame_extent(const char *p, size_t n) {
  if (n < kFrameHeader || p[0] != kMagic0 || p[1] != kMagic1) return 0;
  uint32_t len = detail::get_le<uint32_t>(p + 4);
  if (detail::get_le<uint32_t>(p + 12) != ~len || len > kMaxBody) return 0;
  size_t total = kFrameHeader + len + kFrameTrailer;
  return n < total ? 0 : total;
}

// Bytes of the run of whole, checked frames at the start of p[0, n).  One
// tight loop with the checksum inline: the checks of neighbouring frames
// overlap in the CPU, and the frames are parsed while the kernel's copy of
// them is still in the cache.
#ifdef FWL_INLINE_HW_CRC
__attribute__((target("sse4.2"))) size_t scan_frames_hw(const char *p, size_t n) {
  size_t at = 0;
  while (size_t total = frame_extent(p + at, n - at)) {
    size_t body_end = total - kFrameTrailer;
    if (detail::get_le<uint32_t>(p + at + body_end) != detail::checksum_sse42(p + at, body_end))
      break;
    at += total;
  }
  return at;
}
#endif

size_t scan_frames_portable(const char *p, size_t n) {
  size_t at = 0;
  while (size_t total = frame_extent(p + at, n - at)) {
    size_t body_end = total - kFrameTrailer;
    if (detail::get_le<uint32_t>(p + at + body_end) != checksum_portable(p + at, body_end)) break;
    at += total;
  }
  return at;
}

size_t scan_frames(const char *p, size_t n) {
#ifdef FWL_INLINE_HW_CRC
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return scan_frames_hw(p, n);
#endif
  return scan_frames_portable(p, n);
}

}  // namespace

FrameStatus LogFileReader::verify(Frame *f, const char **why) {
  // Check a few KiB ahead only, so the records are still in the first-level
  // cache when they are delivered.  A frame larger than that is checked on
  // its own below.
  constexpr size_t kCheckAhead = 8 << 10;
  verified_ = begin_ + scan_frames(buf_.get() + begin_, std::min(kCheckAhead, end_ - begin_));
  if (verified_ > begin_) return FrameStatus::kComplete;
  // Nothing whole and good within reach: the full check of the frame at
  // begin_ says what is there (a large record, a partial one, or damage).
  FrameStatus st = parse_frame(buf_.get() + begin_, end_ - begin_, f, why);
  if (st == FrameStatus::kComplete) verified_ = begin_ + f->size;
  return st;
}

LogFileReader::Result LogFileReader::next_slow(Frame *f, const char **why) {
  for (;;) {
    switch (verify(f, why)) {
      case FrameStatus::kComplete:
        tail_ = Tail::kNone;
        recheck_at_ = UINT64_MAX;
        return next(f, why);
      case FrameStatus::kCorrupt:
        // The file may have been cut back under the buffered start of a
        // half-written record and written anew, so that those bytes now meet
        // the new ones behind them.  Read the frame again from the file
        // before calling it damaged.
        if (next_offset() != recheck_at_) {
          recheck_at_ = next_offset();
          if (!reread_tail()) return kIoError;
          continue;
        }
        return kCorrupt;
      case FrameStatus::kPartial:
        break;
    }
    if (tail_ == Tail::kWaiting) {
      // Asked again after waiting on a half-written tail: nothing to read
      // while the file is as it was.  Once it has changed, read on; should
      // the tail have been cut off and the space written anew, the frame
      // that results fails its check and is read again from the file.
      FileState now;
      if (!file_state(&now)) return kIoError;
      if (now == tail_stat_) return kNeedMore;
      tail_ = Tail::kNone;
    }
    // Keep the incomplete tail and read behind it.  Every byte sits at a
    // buffer index equal to its file offset modulo the page size, so the
    // kernel copies whole, aligned pages.
    size_t have = end_ - begin_;
    uint64_t off = base_ + begin_;  // file offset of the tail
    size_t pad = static_cast<size_t>(off % kPage);
    // Room for at least a page behind the tail, so a small block that the
    // tail fills to the end still gets something read.
    size_t need = std::max(block_, pad + have + kPage);
    if (have >= kFrameHeader) {
      uint32_t len;
      std::memcpy(&len, buf_.get() + begin_ + 4, 4);  // checked by parse_frame already
      need = std::max(need, pad + kFrameHeader + static_cast<size_t>(len) + kFrameTrailer);
    }
    if (size_ < need) {
      size_t size = (need + kPage - 1) / kPage * kPage;
      Buffer bigger(static_cast<char *>(std::aligned_alloc(kPage, size)), std::free);
      if (!bigger) {
        errno = ENOMEM;
        return kIoError;
      }
      if (have > 0) std::memcpy(bigger.get() + pad, buf_.get() + begin_, have);
      buf_ = std::move(bigger);
      size_ = size;
    } else if (begin_ != pad && have > 0) {
      std::memmove(buf_.get() + pad, buf_.get() + begin_, have);
    }
    base_ = off - pad;
    begin_ = pad;
    end_ = pad + have;
    verified_ = begin_;
    // Read up to a page boundary of the file when there is room for it.
    size_t room = size_ - end_;
    size_t to_page = static_cast<size_t>((base_ + size_) % kPage);
    if (room > to_page + kPage) room -= to_page;
    ssize_t n;
    do {
      n = ::read(fd_, buf_.get() + end_, room);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return kIoError;
    if (n == 0) {
      if (end_ == begin_) {
        tail_ = Tail::kNone;
        return kNeedMore;
      }
      if (tail_ == Tail::kNone) {
        // A half-written record at the end of the file.  Note the file's
        // state, then read the tail once more: the buffered bytes may stem
        // from before a cut, and the file may be shorter than them now.
        // Whatever changes after this note changes the file's state.
        if (!file_state(&tail_stat_) || !reread_tail()) return kIoError;
        tail_ = Tail::kRereading;
        recheck_at_ = UINT64_MAX;
        continue;
      }
      tail_ = Tail::kWaiting;
      return kNeedMore;
    }
    end_ += static_cast<size_t>(n);
  }
}

bool LogState::apply(const Frame &f) {
  if (f.kind == kSchema) {
    SchemaBody s;
    if (!decode_schema(f.body, &s)) return false;
    std::string k = key(s.db, s.set);
    schemas[k] = std::move(s);
  } else if (f.kind == kSession) {
    if (!decode_session(f.body, &session)) return false;
    have_session = true;
  }
  return true;
}

}  // namespace fwl
