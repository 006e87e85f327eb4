// capc_writer.cpp - writing capture records, capture file handles, the size
// limit of message files and roll-over to the next free file name.
//
// For each change the record callback calls capture_write_insert, _update or
// _delete.  Each selecting capture file gets its header filled and its body
// appended (raw images for a message file, ASCII text for a text file), then
// cap_write_buf writes the record: the file is opened at its first record, the
// record is appended, and a message file that has grown past its limit is
// rolled over to the next name that no file has (cap.dat, cap1.dat, ...).
//
// A capture file is either a text file (C stdio stream, one line per record,
// emptied at its first record) or a message file of the message-file library
// (one message per record).  The ebmf handle hides the difference.  Every text
// record is flushed to the operating system before ebmf_fwrite returns, so a
// change the callback reports as captured survives a kill of this process.
//
// One thread.  Failures are printed once, where they arise: a failure that
// comes from the message-file library or the operating system is printed as
// "CAPERR: " with the library's or the system's text, then the program's own
// message.  A failure in one capture file leaves the others untouched; the
// writer then returns -1 for the change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/base.h"
#include "capture/ascc.h"
#include "capture/capc_internal.h"
#include "optionc.h"

// Capture file handle over a text stream or a message file.  One handle
// serves every capture file of the run that names the same file (the same
// device and inode), so the process never holds two descriptors of a message
// file (two would break each other's locks) or two streams of a text file.
struct ebmf {
  uint32_t ascii = 0;      // nonzero: ASCII text file
  tmf *mf = nullptr;       // message file
  FILE *fp = nullptr;      // text file
  int os_errno = 0;        // errno of the last failed text write or sync
  bool os_failed = false;  // the last failure was the system's (os_errno), not the library's
  bool sync = false;       // --fsync: each record reaches stable storage
  int fd = -1;             // descriptor of the file (for the sync)
  dev_t dev = 0;           // identity of the open file
  ino_t ino = 0;
  std::string rolled_to;  // the file a capture file rolled over to from this one
  ~ebmf();                // closes whatever is still open, result dropped
};

// How a capture file is opened: the options of the run and of the file.
struct open_options {
  bool append = false;  // text file: keep what it holds (a torn last line is cut)
  bool sync = false;    // each record reaches stable storage before it counts
  int mode = -1;        // permission bits of a file the open creates; -1 the default
};

namespace {

// OS error number of the last failed text-file open; 0 when none.
int fil_open_os_errno = 0;

int cap_write_buf(capinfo &ci, capfil &cf, int len, bool dumprecs);
int cap_open_capture_file(capinfo &ci, capfil &cf);
int check_msg_full(capinfo &ci, capfil &cf);
int cap_check_eof(capinfo &ci, capfil &cf);
int cap_rollover(capinfo &ci, capfil &cf);
int cap_close_capture_file(capfil &cf, bool capstats);
std::shared_ptr<ebmf> ebmf_fopen(const char *path, int mfflags, uint32_t ascii,
                                 const open_options &oo);
int ebmf_fwrite(ebmf &h, const char *buf, int len);
int ebmf_getfnum(ebmf &h, int *out);
int ebmf_fclose(std::shared_ptr<ebmf> h);
open_options open_options_of(const capinfo &ci, const capfil &cf) {
  open_options oo;
  oo.append = cf.append;
  oo.sync = ci.opts.fsync;
  oo.mode = ci.opts.create_mode;
  return oo;
}
int set_error_mf(tmf *mf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int set_error_emf(ebmf *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Capacity of an error text, as the message-file library's callers use it.
constexpr int kErrTextSize = 1024;

std::string vformat(const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Prints "CAPERR: text" and then the program's message; returns -1.
int caperr(const char *text, const std::string &msg) {
  std::fprintf(stderr, "CAPERR: %.1023s\n", text);
  return set_error(msg.c_str());
}

bool is_full(int32_t pos, int32_t maxbytes) {
  return pos < 0 || pos > maxbytes;
}

// The three writers are one procedure; kind is the statistics kind
// (1 insert, 2 update, 3 delete).
int capture_write(capinfo &ci, const fwlog_rec &rec, int kind) {
  const char *opcode = kind == 1 ? "IP" : kind == 2 ? "IU" : "ID";
  const char *first = kind == 1 ? rec.after : rec.before;  // update: before, then after
  const int reclen = rec.reclen > 0 ? rec.reclen : 0;
  const int nimages = kind == 2 ? 2 : 1;
  static const dsetinfo kNoItems;
  const dsetinfo &di = rec.items ? *rec.items : kNoItems;
  const capture_options &opts = ci.opts;

  int selected = 0;
  int failed = 0;
  int convstat = 0;
  for (auto &cfp : ci.capfiles) {
    capfil &cf = *cfp;
    if (!dset_qualifies(cf, rec)) continue;
    selected++;

    if (opts.dumprecs) {
      if (kind == 1) {
        dumprec(rec.after, reclen, "Insert log record length %d (0x%04x) for %s.%s", rec.reclen,
                rec.reclen, rec.dbname, rec.dsetname);
      } else if (kind == 3) {
        dumprec(rec.before, reclen, "Delete log record length %d (0x%04x) for %s.%s", rec.reclen,
                rec.reclen, rec.dbname, rec.dsetname);
      } else {
        dumprec(rec.before, reclen, "Update log record length %d (0x%04x) (Before) for %s.%s",
                rec.reclen, rec.reclen, rec.dbname, rec.dsetname);
        dumprec(rec.after, reclen, "Update log record length %d (0x%04x) (After) for %s.%s",
                rec.reclen, rec.reclen, rec.dbname, rec.dsetname);
      }
    }

    std::memcpy(cf.opcode, opcode, 3);
    cap_header_put(cf, &rec, rec.session, opts.session_dump);

    int len = cf.hdrsize;
    if (cf.ascii) {
      int st = put_ascii(cf.ascii, cf.buf, len, cf.bufsize, first, rec.reclen, di);
      if (kind == 2) {
        int st2 = put_ascii(cf.ascii, cf.buf, len, cf.bufsize, rec.after, rec.reclen, di);
        if (st == 0) st = st2;
      }
      if (st != 0 && convstat == 0) convstat = st;
      if (st != 0) cf.counts.errors++;
    } else {
      int64_t need = static_cast<int64_t>(cf.hdrsize) + static_cast<int64_t>(nimages) * reclen;
      if (need > INT32_MAX) need = INT32_MAX;  // tmf_fwrite refuses it as too large
      len = static_cast<int>(need);
      if (len > cf.bufsize) {
        if (cf.buf.size() < static_cast<size_t>(len)) cf.buf.resize(static_cast<size_t>(len));
        cf.bufsize = len;
      }
      const char *images[2] = {first, rec.after};
      size_t at = static_cast<size_t>(cf.hdrsize);
      for (int i = 0; i < nimages && at + static_cast<size_t>(reclen) <= cf.buf.size(); i++) {
        if (reclen == 0) break;
        if (images[i])
          std::memcpy(cf.buf.data() + at, images[i], static_cast<size_t>(reclen));
        else
          std::memset(cf.buf.data() + at, 0, static_cast<size_t>(reclen));
        at += static_cast<size_t>(reclen);
      }
    }

    if (cap_write_buf(ci, cf, len, opts.dumprecs) != 0) {
      failed++;
      cf.counts.errors++;
      continue;
    }
    (kind == 1 ? cf.counts.inserts : kind == 2 ? cf.counts.updates : cf.counts.deletes)++;
    if (opts.capstats && cf.stats) add_capstat(*cf.stats, rec, kind);
  }

  if (selected == 0) ci.nskipped++;
  if (selected == 0 && opts.showskip && ci.skipped) add_capstat(*ci.skipped, rec, kind);
  return (convstat != 0 || failed != 0) ? -1 : 0;
}

}  // namespace

ebmf::~ebmf() {
  if (fp) std::fclose(fp);
  if (mf) tmf_fclose(mf);
}

// Here, where the handle's type is complete.
capfil::capfil() = default;
capfil::~capfil() = default;
capfil::capfil(capfil &&) noexcept = default;
capfil &capfil::operator=(capfil &&) noexcept = default;

int capture_write_insert(capinfo &ci, const fwlog_rec &rec) {
  return capture_write(ci, rec, 1);
}
int capture_write_update(capinfo &ci, const fwlog_rec &rec) {
  return capture_write(ci, rec, 2);
}
int capture_write_delete(capinfo &ci, const fwlog_rec &rec) {
  return capture_write(ci, rec, 3);
}

namespace {

int cap_write_buf(capinfo &ci, capfil &cf, int len, bool dumprecs) {
  if (!cf.fh) {
    int rc = cap_open_capture_file(ci, cf);
    if (rc != 0) return rc;
    if (!cf.fh) return -1;
  }
  if (dumprecs)
    dumprec(cf.buf.data(), len, "Writing capture record length %d (0x%04x) to %s", len, len,
            cf.fname.c_str());
  int rc;
  if (ebmf_fwrite(*cf.fh, cf.buf.data(), len) != 0)
    rc = set_error_emf(cf.fh.get(), "Error writing to capture file: %s", cf.fname.c_str());
  else
    rc = cap_check_eof(ci, cf);
  // Every record handed to an open file takes a sequence number, also one
  // whose write failed.
  cf.nrecs++;
  return rc;
}

// The open handle of another capture file of the set that names the same
// file as name (same device and inode), or none.
std::shared_ptr<ebmf> shared_handle(capinfo &ci, const capfil &self, const std::string &name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return nullptr;
  for (auto &other : ci.capfiles) {
    if (other.get() == &self || !other->fh) continue;
    if (other->fh->dev == st.st_dev && other->fh->ino == st.st_ino) return other->fh;
  }
  return nullptr;
}

// Opens cf.fname, or shares the handle another capture file of the set has
// open on the same file.  A text and a message capture file on one file
// cannot share: that is refused.
std::shared_ptr<ebmf> open_or_share(capinfo &ci, capfil &cf, bool *mixed) {
  *mixed = false;
  if (auto h = shared_handle(ci, cf, cf.fname)) {
    if ((h->ascii != 0) != (cf.ascii != 0)) {
      *mixed = true;
      return nullptr;
    }
    return h;
  }
  return ebmf_fopen(cf.fname.c_str(), 0, cf.ascii, open_options_of(ci, cf));
}

int cap_open_capture_file(capinfo &ci, capfil &cf) {
  bool mixed = false;
  cf.fh = open_or_share(ci, cf, &mixed);
  if (mixed)
    return set_error_f("Capture file %s is named as a text file and as a message file.",
                       cf.fname.c_str());
  if (!cf.fh) {
    if (cf.ascii)
      return set_error_emf(nullptr, "Error opening ASCII capture file: %s", cf.fname.c_str());
    return set_error_mf(nullptr, "Error opening message capture file: %s", cf.fname.c_str());
  }
  int fnum = 0;
  int rc = ebmf_getfnum(*cf.fh, &fnum);
  cf.fnum = fnum;
  logmsg(LOG_DIAG, "Opened capture file %s, #%d", cf.fname.c_str(), cf.fnum);
  if (rc != 0) return rc;
  if (cf.fh->ascii == 0) return check_msg_full(ci, cf);
  return 0;
}

int check_msg_full(capinfo &ci, capfil &cf) {
  if (!cf.fh || !cf.fh->mf) return 0;
  int32_t pos = 0;
  int rc = tmf_getinfo(cf.fh->mf, TMF_INFO_WRITEPOS, &pos, 0, static_cast<int32_t *>(nullptr));
  if (rc != 0)
    return set_error_f("Error %d checking capture file EOF on file %s", rc, cf.fname.c_str());
  if (!is_full(pos, cf.maxbytes)) return 0;
  if (cf.rollover) {
    logmsg(LOG_NOTICE, "Capture file %s is full.", cf.fname.c_str());
    return cap_rollover(ci, cf);
  }
  return set_error_f("Capture file %s is full.", cf.fname.c_str());
}

int cap_check_eof(capinfo &ci, capfil &cf) {
  if (!cf.fh || cf.fh->ascii != 0 || !cf.fh->mf) return 0;
  int32_t pos = 0;
  tmf_finfo(cf.fh->mf, TMF_FINFO_LASTPOS, &pos, static_cast<int>(sizeof pos));
  if (!is_full(pos, cf.maxbytes)) return 0;
  if (cf.rollover) return cap_rollover(ci, cf);
  return set_error_f("End of file on capture file %s", cf.fname.c_str());
}

int cap_rollover(capinfo &ci, capfil &cf) {
  const std::string old = cf.fname;
  // A capture file sharing the handle follows the one that rolled over
  // first, to the same next file.
  std::string follow = cf.fh ? cf.fh->rolled_to : std::string();
  std::weak_ptr<ebmf> previous = cf.fh;  // still open when another capture file shares it
  int rc = ebmf_fclose(std::move(cf.fh));
  cf.fh.reset();
  if (rc != 0) {
    char text[kErrTextSize];
    tmf_strerror(rc, text, sizeof text);
    std::fprintf(stderr, "CAPERR: %s\n", text);
    return set_error_f("Error closing capture file %s for rollover.", old.c_str());
  }
  logmsg(LOG_DIAG, "Closed capture file %s for rollover.", old.c_str());

  std::optional<std::string> next;
  if (!follow.empty() && shared_handle(ci, cf, follow))
    next = follow;
  else
    next = rollover_fname(cf.fname);
  if (!next) return set_error_f("Unable to find available rollover file for %s", old.c_str());
  cf.fname = std::move(*next);
  if (auto still_open = previous.lock()) still_open->rolled_to = cf.fname;

  bool mixed = false;
  cf.fh = open_or_share(ci, cf, &mixed);
  if (!cf.fh)
    return set_error_mf(nullptr, "Error opening capture file %s for rollover.", cf.fname.c_str());
  // The new file did not exist a moment ago: it gets no size check.
  int fnum = 0;
  rc = ebmf_getfnum(*cf.fh, &fnum);
  cf.fnum = fnum;
  logmsg(LOG_NOTICE, "Rolled over to capture file %s", cf.fname.c_str());
  cf.counts.rollovers++;
  return rc;
}

}  // namespace

std::optional<std::string> rollover_fname(const std::string &name) {
  constexpr int kMaxTries = 1024;
  std::string cand = name;
  for (int i = 0; i < kMaxTries; i++) {
    cand = calc_rollfname(cand);
    if (!file_exists(cand.c_str())) return cand;
  }
  return std::nullopt;
}

// The next roll-over name: the number just before the extension counts up
// (cap9.dat -> cap10.dat), or a '1' goes in there when there is no number
// (cap.dat -> cap1.dat).  The extension is the last '.' and what follows it
// when only letters, digits and '_' follow, so a dot in a directory name is
// never taken for one.
std::string calc_rollfname(const std::string &name) {
  auto is_c_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_ext_char = [&](char c) {
    return is_c_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };

  std::string out = name;
  const long n = static_cast<long>(name.size());
  long ext = n;  // start of the extension; n when there is none
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    bool ok = true;
    for (size_t i = dot + 1; i < name.size(); i++)
      if (!is_ext_char(name[i])) {
        ok = false;
        break;
      }
    if (ok) ext = static_cast<long>(dot);
  }
  const long p = ext - 1;  // last character before the extension, -1 when none

  if (p >= 0 && is_c_digit(out[p])) {
    if (out[p] < '9') {
      out[p]++;
      return out;
    }
    long i = p;
    while (i >= 0 && out[i] == '9') {
      out[i] = '0';
      i--;
    }
    if (i >= 0 && is_c_digit(out[i])) {
      out[i]++;
    } else {
      out.insert(static_cast<size_t>(i + 1), 1, '1');
    }
    return out;
  }
  out.insert(static_cast<size_t>(p + 1), 1, '1');
  return out;
}

bool file_exists(const char *name) {
  struct stat st;
  return name != nullptr && ::stat(name, &st) == 0;
}

namespace {

int cap_close_capture_file(capfil &cf, bool capstats) {
  std::vector<char>().swap(cf.buf);
  cf.bufsize = 0;
  if (cf.fh) {
    int rc = ebmf_fclose(std::move(cf.fh));
    cf.fh.reset();
    if (rc != 0) return rc;
  }
  if (!capstats)
    std::printf("%ld records written to capture file %s\n", static_cast<long>(cf.nrecs),
                cf.fname.c_str());
  logmsg(LOG_DIAG, "Closed capture file %s, #%d", cf.fname.c_str(), cf.fnum);
  return 0;
}

}  // namespace

bool capfile_get_backlog(const capfil &cf, capfile_backlog &out) {
  if (!cf.fh || cf.fh->ascii != 0 || !cf.fh->mf) return false;
  int32_t nrecs = 0, rp = 0, wp = 0, nreaders = 0, waiting = 0;
  if (tmf_getinfo(cf.fh->mf, TMF_INFO_NRECS, &nrecs, TMF_INFO_READPOS, &rp, TMF_INFO_WRITEPOS, &wp,
                  TMF_INFO_NREADERS, &nreaders, TMF_INFO_NWAITING, &waiting, 0,
                  static_cast<int32_t *>(nullptr)) != 0)
    return false;
  out.records = nrecs;
  // Positions are unsigned 32-bit offsets (a file may end past 2^31-1).
  out.bytes = nrecs > 0 ? static_cast<int64_t>(static_cast<uint32_t>(wp)) -
                              static_cast<int64_t>(static_cast<uint32_t>(rp))
                        : 0;
  if (out.bytes < 0) out.bytes = 0;
  out.readers = nreaders;
  out.waiting = waiting;
  return true;
}

int capture_close(std::unique_ptr<capinfo> &ci) {
  if (!ci) return 0;
  int result = 0;
  for (auto &cf : ci->capfiles) {
    int rc = cap_close_capture_file(*cf, ci->opts.capstats);
    if (rc != 0 && result == 0) result = rc;
  }
  std::fflush(stdout);
  free_ci(std::move(ci));
  ci.reset();
  return result;
}

namespace {

// Cuts a torn last line (one without its newline, left by a crash in the
// middle of a write) back to the newline before it; 0, or an errno.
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
FILE *open_text(const char *path, const open_options &oo) {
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

std::shared_ptr<ebmf> ebmf_fopen(const char *path, int mfflags, uint32_t ascii,
                                 const open_options &oo) {
  fil_open_os_errno = 0;
  auto h = std::make_shared<ebmf>();
  h->ascii = ascii;
  h->sync = oo.sync;
  if (ascii) {
    h->fp = open_text(path, oo);
    if (!h->fp) {
      fil_open_os_errno = errno;
      return nullptr;
    }
  } else {
    // --mode: exactly those bits, whatever the umask (as for text files).
    h->mf = oo.mode >= 0 ? tmf_fopen_mode(path, mfflags | TMF_OPEN_SHARED, oo.mode)
                         : tmf_fopen(path, mfflags);
    if (!h->mf) return nullptr;
  }
  return h;
}

int ebmf_fwrite(ebmf &h, const char *buf, int len) {
  if (h.ascii) {
    if (!h.fp) return 1;
    size_t n = len > 0 ? static_cast<size_t>(len) : 0;
    errno = 0;
    bool ok = std::fwrite(buf, 1, n, h.fp) == n;
    ok = ok && std::fputc('\n', h.fp) != EOF;
    // The record reaches the operating system before the change counts as
    // captured.
    ok = ok && std::fflush(h.fp) == 0;
    // --fsync: on stable storage, too.
    ok = ok && (!h.sync || ::fdatasync(h.fd) == 0);
    if (!ok) {
      h.os_errno = errno != 0 ? errno : EIO;
      h.os_failed = true;
      std::clearerr(h.fp);
      return 1;
    }
    return 0;
  }
  h.os_failed = false;
  int rc = tmf_fwrite(h.mf, buf, len);
  if (rc == 0 && h.sync && h.fd >= 0 && ::fdatasync(h.fd) != 0) {
    h.os_errno = errno;
    h.os_failed = true;
    return 1;
  }
  return rc;
}

// The file's descriptor; the handle keeps it (for --fsync) with the file's
// identity (for sharing).
int ebmf_getfnum(ebmf &h, int *out) {
  if (h.ascii) {
    *out = h.fp ? fileno(h.fp) : -1;
  } else {
    int32_t fd = 0;
    int rc = tmf_getinfo(h.mf, TMF_INFO_FD, &fd, 0, static_cast<int32_t *>(nullptr));
    if (rc != 0) return rc;
    *out = fd;
  }
  struct stat st;
  if (h.fd != *out && *out >= 0 && ::fstat(*out, &st) == 0) {
    h.fd = *out;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
  }
  return 0;
}

int ebmf_fclose(std::shared_ptr<ebmf> h) {
  if (!h) return 0;
  // A handle another capture file still writes through stays open.
  if (h.use_count() > 1) return 0;
  int rc = 0;
  if (h->fp) {
    if (std::fclose(h->fp) != 0) rc = -1;
    h->fp = nullptr;
  }
  if (h->mf) {
    rc = tmf_fclose(h->mf);
    h->mf = nullptr;
  }
  return rc;
}

int set_error_mf(tmf *mf, const char *fmt, ...) {
  char text[kErrTextSize];
  text[0] = '\0';
  tmf_geterrmsg(mf, text, sizeof text);
  text[sizeof text - 1] = '\0';
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  return caperr(text, msg);
}

int set_error_emf(ebmf *h, const char *fmt, ...) {
  char text[kErrTextSize];
  text[0] = '\0';
  if (!h) {
    std::snprintf(text, sizeof text, "%s", std::strerror(fil_open_os_errno));
    fil_open_os_errno = 0;
  } else if (h->ascii || h->os_failed) {
    std::snprintf(text, sizeof text, "%s", std::strerror(h->os_errno));
  } else {
    tmf_geterrmsg(h->mf, text, sizeof text);
    text[sizeof text - 1] = '\0';
  }
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  return caperr(text, msg);
}

}  // namespace
