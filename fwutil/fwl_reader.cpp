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
  if (buf_.size() < block_) buf_.resize(block_);
  begin_ = end_ = 0;
  base_ = 0;
  return true;
}

void LogFileReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  begin_ = end_ = 0;
  base_ = 0;
}

LogFileReader::Result LogFileReader::next_slow(Frame *f, const char **why) {
  for (;;) {
    switch (parse_frame(buf_.data() + begin_, end_ - begin_, f, why)) {
      case FrameStatus::kComplete:
        begin_ += f->size;
        return kRecord;
      case FrameStatus::kCorrupt:
        return kCorrupt;
      case FrameStatus::kPartial:
        break;
    }
    // Keep the incomplete tail, move it to the front, and read behind it.
    size_t have = end_ - begin_;
    if (begin_ > 0) {
      if (have > 0) std::memmove(buf_.data(), buf_.data() + begin_, have);
      base_ += begin_;
      begin_ = 0;
      end_ = have;
    }
    size_t need = block_;
    if (have >= kFrameHeader) {
      uint32_t len;
      std::memcpy(&len, buf_.data() + 4, 4);  // checked by parse_frame already
      need = std::max(need, kFrameHeader + static_cast<size_t>(len) + kFrameTrailer);
    }
    if (buf_.size() < need) buf_.resize(need);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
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
