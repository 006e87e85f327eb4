/*
 * fwl_reader.cpp - block-wise reading of a log file and the log state built
 * from its schema and session records (see fwl_reader.h).
 *
 * One thread per reader.  The buffer grows only to hold the largest record
 * seen, so memory stays flat however long the log is.
 */
#include "fwutil/fwl_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  return true;
}

void LogFileReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  begin_ = end_ = verified_ = 0;
  base_ = 0;
}

FrameStatus LogFileReader::verify(Frame *f, const char **why) {
  size_t at = begin_;
  FrameStatus first = FrameStatus::kPartial;
  for (;;) {
    FrameStatus st = parse_frame(buf_.get() + at, end_ - at, f, why);
    if (at == begin_) first = st;
    if (st != FrameStatus::kComplete) break;
    at += f->size;
  }
  verified_ = at;
  return first;
}

LogFileReader::Result LogFileReader::next_slow(Frame *f, const char **why) {
  for (;;) {
    switch (verify(f, why)) {
      case FrameStatus::kComplete:
        return next(f, why);
      case FrameStatus::kCorrupt:
        return kCorrupt;
      case FrameStatus::kPartial:
        break;
    }
    // Keep the incomplete tail and read behind it.  Every byte sits at a
    // buffer index equal to its file offset modulo the page size, so the
    // kernel copies whole, aligned pages.
    size_t have = end_ - begin_;
    uint64_t off = base_ + begin_;  // file offset of the tail
    size_t pad = static_cast<size_t>(off % kPage);
    size_t need = block_;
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
    if (n == 0) return kNeedMore;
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
