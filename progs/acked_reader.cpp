// acked_reader.cpp - the acknowledged reader of a message file
// (acked_reader.h) and the small pieces around a handle (msgfile_handle.h).
#include "acked_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "progs.h"

namespace progs {

namespace {

constexpr size_t kMaxRecord = 32767;  // the longest record a message file holds
// A read offers room for this many bytes of records at least: a window of
// capture records under one lock of the file, and always room for the
// largest.
constexpr size_t kReadBytes = 262144;
constexpr int64_t kFrame = TMF_FRAME_SIZE;

}  // namespace

std::string tmf_text(tmf *mf) {
  char buf[512];
  tmf_geterrmsg(mf, buf, sizeof buf);
  return buf;
}

bool close_checked(TmfPtr &h, const std::string &file, std::string *why) {
  int rc = tmf_fclose(h.release());
  if (rc == 0) return true;
  char buf[512];
  tmf_strerror(rc, buf, sizeof buf);
  *why = file + ": closing the message file failed: " + buf;
  return false;
}

AckedReader::AckedReader(Settings settings)
    : settings_(std::move(settings)), wait_buf_(kMaxRecord) {}

AckedReader::~AckedReader() = default;

void AckedReader::failed(std::string text) {
  error_ = std::move(text);
}

bool AckedReader::open_handle(int flags) {
  const std::string &file = settings_.file;
  struct stat st;
  if (!settings_.make_missing && ::stat(file.c_str(), &st) != 0) {
    failed(file + ": the message file is gone: " + std::strerror(errno));
    return false;
  }
  h_.reset(tmf_fopen(file.c_str(), flags));
  if (!h_) {
    failed(file + ": cannot open the message file for reading: " + tmf_text(nullptr));
    return false;
  }
  return true;
}

bool AckedReader::close_handle() {
  std::string why;
  if (close_checked(h_, settings_.file, &why)) return true;
  failed(std::move(why));
  close_failed_ = true;
  return false;
}

bool AckedReader::open() {
  error_.clear();
  close_failed_ = false;
  return open_handle(TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE);
}

AckedReader::Wait AckedReader::wait(const std::function<bool(int32_t nrecs)> &turn) {
  error_.clear();
  close_failed_ = false;
  if (!h_ && !open_handle(TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE)) return Wait::kEnd;
  const std::string &file = settings_.file;
  const int flags = TMF_READ_KEEP | (settings_.follow ? TMF_READ_WAIT : 0);
  for (;;) {
    if (stop_requested()) {
      close_handle();
      return Wait::kStop;
    }
    if (!settings_.follow || turn) {
      int32_t nrecs = 0, nwriters = 0;
      if (tmf_getinfo(h_.get(), TMF_INFO_NRECS, &nrecs, TMF_INFO_NWRITERS, &nwriters, 0) != 0) {
        failed(file + ": " + tmf_text(h_.get()));
        h_.reset();
        return Wait::kEnd;
      }
      if ((turn && !turn(nrecs)) || (!settings_.follow && nrecs == 0 && nwriters == 0)) {
        close_handle();
        return Wait::kEnd;
      }
    }
    tmf_clearerr(h_.get());
    const int rc =
        tmf_freadx(h_.get(), wait_buf_.data(), static_cast<int>(wait_buf_.size()), flags, 1);
    if (rc > 0) {
      int32_t pos = 0;
      tmf_finfo(h_.get(), TMF_FINFO_LASTPOS, &pos, sizeof pos);
      head_ = pos;
      close_handle();
      return Wait::kRecord;
    }
    // A record of length 0 cannot be written; 0 is end of file or time-out.
    const int e = tmf_geterrno(h_.get());
    if (rc < 0 || (e != 0 && e != TMF_ETIMEOUT && e != TMF_ESIGNAL)) {
      failed(file + ": waiting for records failed: " + tmf_text(h_.get()));
      h_.reset();
      return Wait::kEnd;
    }
  }
}

bool AckedReader::start_reading() {
  error_.clear();
  close_failed_ = false;
  if (!open_handle(TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE | TMF_OPEN_COPY)) return false;
  // The head must be where the waiting handle left it: it can only have
  // moved when another reader took records while the handles were switched.
  int32_t read_pos = 0;
  if (tmf_getinfo(h_.get(), TMF_INFO_READPOS, &read_pos, 0) != 0) {
    failed(settings_.file + ": " + tmf_text(h_.get()));
    h_.reset();
    return false;
  }
  if (read_pos != head_) {
    failed(settings_.file + settings_.other_reader);
    h_.reset();
    return false;
  }
  read_offset_ = head_;
  unconsumed_ = 0;
  return true;
}

int AckedReader::read_some(ReadBatch *batch, size_t most) {
  error_.clear();
  std::string &bytes = batch->bytes_;
  if (bytes.size() - batch->used_ < kMaxRecord) bytes.resize(batch->used_ + kReadBytes);
  if (lens_.size() < most) lens_.resize(most);
  const int n = tmf_freadv(h_.get(), bytes.data() + batch->used_,
                           static_cast<int>(bytes.size() - batch->used_), lens_.data(),
                           static_cast<int>(most), 0, 0);
  if (n < 0) {
    failed(settings_.file + ": reading the message file failed: " + tmf_text(h_.get()));
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    const size_t len = static_cast<size_t>(lens_[static_cast<size_t>(i)]);
    batch->records_.push_back(ReadBatch::Record{batch->used_, len, read_offset_});
    batch->used_ += len;
    read_offset_ += static_cast<int64_t>(len) + kFrame;
  }
  unconsumed_ += static_cast<size_t>(n);
  return n;
}

AckedReader::Batch AckedReader::read_batch(ReadBatch *batch, size_t most) {
  for (size_t got = 0; got < most;) {
    const int n = read_some(batch, most - got);
    if (n < 0) return Batch::kFailed;
    if (n == 0) return Batch::kDrained;
    got += static_cast<size_t>(n);
  }
  return Batch::kFull;
}

bool AckedReader::consume(size_t n) {
  error_.clear();
  if (n == 0) return true;
  int32_t next = 0;
  tmf_clearerr(h_.get());
  const int rc = tmf_consume_at(h_.get(), static_cast<int32_t>(head_), static_cast<int>(n), &next);
  if (rc != static_cast<int>(n)) {
    failed(settings_.file + (rc == TMF_ECOMMIT
                                 ? settings_.other_reader
                                 : ": consuming records failed: " + tmf_text(h_.get())));
    return false;
  }
  head_ = next;
  unconsumed_ -= std::min(n, unconsumed_);
  // Every record read is gone: the next one is at the read position, which
  // is the data start again when the file was emptied.
  if (unconsumed_ == 0) read_offset_ = next;
  return true;
}

bool AckedReader::finish_reading() {
  error_.clear();
  close_failed_ = false;
  return close_handle();
}

}  // namespace progs
