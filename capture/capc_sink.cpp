// capc_sink.cpp - the two kinds of capture file a record can go to: a text
// file (C stdio stream, one line per record) and a message file of the
// message-file library (one message per record).
//
// Every text record is flushed to the operating system before write returns,
// so a change the callback reports as captured survives a kill of this
// process; with --fsync both kinds put each record on stable storage
// (fdatasync(2)) before it counts.  A text file opened to append first cuts
// a torn last line, the remains of a write a crash interrupted.
//
// One thread at a time (capture.h).  Nothing here prints: a sink keeps the text of its last
// failure for the writer's report.
#include "capture/capc_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/base.h"
#include "optionc.h"

namespace {

// Capacity of an error text, as the message-file library's callers use it.
constexpr int kErrTextSize = 1024;

// The library's text of the last failure of mf (none: of the last failed
// open), cut at kErrTextSize - 1 bytes.
std::string library_error(tmf *mf) {
  char text[kErrTextSize];
  text[0] = '\0';
  tmf_geterrmsg(mf, text, sizeof text);
  text[sizeof text - 1] = '\0';
  return text;
}

// Cuts a torn last line (one without its newline, left by a crash in the
// middle of a write) back to the newline before it; 0, or an errno.  The
// line may be longer than a block: the scan goes on backwards block by block
// until it finds a newline or the start of the file (a file of one torn line
// is emptied).
int cut_torn_line(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  off_t end = st.st_size;
  std::vector<char> block(4096);
  off_t keep = 0;  // bytes up to and including the last newline
  bool last_checked = false;
  while (end > 0) {
    off_t start =
        end > static_cast<off_t>(block.size()) ? end - static_cast<off_t>(block.size()) : 0;
    ssize_t n = ::pread(fd, block.data(), static_cast<size_t>(end - start), start);
    if (n != end - start) return n < 0 ? errno : EIO;
    if (!last_checked) {
      if (block[static_cast<size_t>(n - 1)] == '\n') return 0;  // the file ends whole
      last_checked = true;
    }
    const char *nl = static_cast<const char *>(memrchr(block.data(), '\n', static_cast<size_t>(n)));
    if (nl != nullptr) {
      keep = start + (nl - block.data()) + 1;
      break;
    }
    end = start;
  }
  if (!last_checked) return 0;  // empty file
  logmsg(LOG_NOTICE, "Cut a torn last line of %ld bytes from a capture file.",
         static_cast<long>(st.st_size - keep));
  return ::ftruncate(fd, keep) == 0 ? 0 : errno;
}

// The text file as the run asks: emptied (the default, as fopen "w") or kept
// (append), created with the default or the given permission bits.
FILE *open_text(const char *path, const sink_open_options &oo) {
  if (!oo.append && oo.mode < 0) return std::fopen(path, "w");
  // Appending reads the end of the file first, to find a torn last line.
  int flags = O_CLOEXEC | (oo.append ? O_RDWR | O_APPEND : O_WRONLY | O_TRUNC);
  int fd = -1;
  bool created = false;
  if (oo.mode >= 0) {
    fd = ::open(path, flags | O_CREAT | O_EXCL, static_cast<mode_t>(oo.mode));
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path, flags);
  } else {
    fd = ::open(path, flags | O_CREAT, 0666);
  }
  if (fd < 0) return nullptr;
  int err = 0;
  // The mode is the one asked for, whatever the umask.
  if (created && ::fchmod(fd, static_cast<mode_t>(oo.mode)) != 0) err = errno;
  if (err == 0 && oo.append) err = cut_torn_line(fd);
  FILE *fp = err == 0 ? ::fdopen(fd, oo.append ? "a" : "w") : nullptr;
  if (fp == nullptr) {
    if (err == 0) err = errno;
    ::close(fd);
    errno = err;
  }
  return fp;
}

class text_sink final : public cap_sink {
 public:
  text_sink(FILE *fp, bool sync) : fp_(fp), sync_(sync) {}
  ~text_sink() override {
    if (fp_) std::fclose(fp_);
  }
  sink_kind kind() const override { return sink_kind::text; }

  int write(const char *buf, int len) override {
    if (!fp_) return 1;
    size_t n = len > 0 ? static_cast<size_t>(len) : 0;
    errno = 0;
    bool ok = std::fwrite(buf, 1, n, fp_) == n;
    ok = ok && std::fputc('\n', fp_) != EOF;
    // The record reaches the operating system before the change counts as
    // captured.
    ok = ok && std::fflush(fp_) == 0;
    ok = ok && (!sync_ || ::fdatasync(fileno(fp_)) == 0);
    if (!ok) {
      os_errno_ = errno != 0 ? errno : EIO;
      std::clearerr(fp_);
      return 1;
    }
    return 0;
  }

  int fnum(int *out) override {
    *out = fp_ ? fileno(fp_) : -1;
    return 0;
  }

  int close() override {
    if (!fp_) return 0;
    int rc = std::fclose(fp_) != 0 ? -1 : 0;
    fp_ = nullptr;
    return rc;
  }

  std::string error_text() const override { return std::strerror(os_errno_); }

 private:
  FILE *fp_;
  bool sync_;
  int os_errno_ = 0;  // errno of the last failed write or sync
};

class message_sink final : public cap_sink {
 public:
  message_sink(tmf *mf, bool sync) : mf_(mf), sync_(sync) {}
  ~message_sink() override {
    if (mf_) tmf_fclose(mf_);
  }
  sink_kind kind() const override { return sink_kind::message; }

  int write(const char *buf, int len) override {
    os_failed_ = false;
    int rc = tmf_fwrite(mf_, buf, len);
    if (rc == 0 && sync_) {
      int fd = -1;
      rc = fnum(&fd);
      if (rc == 0 && ::fdatasync(fd) != 0) {
        os_errno_ = errno;
        os_failed_ = true;
        return 1;
      }
    }
    return rc;
  }

  int fnum(int *out) override {
    if (fd_ < 0) {
      int32_t fd = 0;
      int rc = tmf_getinfo(mf_, TMF_INFO_FD, &fd, 0, static_cast<int32_t *>(nullptr));
      if (rc != 0) return rc;
      fd_ = fd;
    }
    *out = fd_;
    return 0;
  }

  int close() override {
    if (!mf_) return 0;
    int rc = tmf_fclose(mf_);
    mf_ = nullptr;
    return rc;
  }

  std::string error_text() const override {
    if (os_failed_) return std::strerror(os_errno_);
    return library_error(mf_);
  }

  tmf *message_file() const override { return mf_; }

 private:
  tmf *mf_;
  bool sync_;
  int fd_ = -1;             // the file's descriptor, once asked for
  int os_errno_ = 0;        // errno of the last failed sync
  bool os_failed_ = false;  // the last failure was the sync's, not the library's
};

}  // namespace

sink_opened open_text_sink(const char *path, const sink_open_options &oo) {
  sink_opened out;
  if (FILE *fp = open_text(path, oo))
    out.sink = std::make_unique<text_sink>(fp, oo.sync);
  else
    out.error = std::strerror(errno);
  return out;
}

sink_opened open_message_sink(const char *path, const sink_open_options &oo) {
  sink_opened out;
  // --mode: exactly those bits, whatever the umask (as for text files).
  tmf *mf = oo.mode >= 0 ? tmf_fopen_mode(path, TMF_OPEN_SHARED, oo.mode) : tmf_fopen(path, 0);
  if (mf)
    out.sink = std::make_unique<message_sink>(mf, oo.sync);
  else
    out.error = library_error(nullptr);
  return out;
}
