// capc_writer.cpp - writing capture records, capture file handles, the size
// limit of message files and roll-over to the next free file name.
//
// For each change the record callback calls capture_write_insert, _update or
// _delete.  Each selecting capture file gets its record made by its body
// format (header and raw images, header and ASCII text, or a JSON object;
// capc_sink.h), then cap_write_buf writes the record: the file is opened at
// its first record, the record is appended, and a message file that has grown
// past its limit is rolled over to the next name that no file has (cap.dat,
// cap1.dat, ...).
//
// A capture file is either a text file (one line per record, emptied at its
// first record unless --append) or a message file of the message-file library
// (one message per record).  Its ebmf handle owns the sink of that kind
// (capc_sink.cpp) and the file's identity; the kind is the sink's, asked only
// for the message files' size limit and roll-over.
//
// One thread at a time.  Failures are printed once, where they arise: a
// failure that comes from the message-file library or the operating system
// is printed as "CAPERR: " with the library's or the system's text, then the
// program's own message.  The text travels with the failure, by value, from
// the sink that met it to the report.  A failure in one capture file leaves
// the others untouched; the writer then returns -1 for the change.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/base.h"
#include "capture/capc_internal.h"
#include "capture/capc_sink.h"
#include "optionc.h"

// Capture file handle: the open file (its sink) and the file's identity.  One
// handle serves every capture file of the run that names the same file (the
// same device and inode), so the process never holds two descriptors of a
// message file (two would break each other's locks) or two streams of a text
// file.  The sink is there from the open until ebmf_fclose closes it with the
// last capture file that holds the handle.
struct ebmf {
  explicit ebmf(std::unique_ptr<cap_sink> s)
      : sink(std::move(s)), kind_(sink->kind()), mf_(sink->message_file()) {}
  // Asked for every record: kept from the open rather than asked of the sink.
  sink_kind kind() const { return kind_; }
  tmf *mf() const { return sink ? mf_ : nullptr; }

  std::unique_ptr<cap_sink> sink;
  const sink_kind kind_;
  tmf *const mf_;
  dev_t dev = 0;  // identity of the open file, once identified
  ino_t ino = 0;
  bool identified = false;
  std::string rolled_to;  // the file a capture file rolled over to from this one
};

namespace {

// What an open gives a capture file: the handle, or none and why.
struct opened {
  std::shared_ptr<ebmf> handle;
  std::string error;   // the system's or the library's text of a failed open
  bool mixed = false;  // refused: the file is open as the other kind
};

sink_kind kind_of(const capfil &cf) {
  return cf.ascii != 0 ? sink_kind::text : sink_kind::message;
}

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

// Prints "CAPERR: " and the library's or the system's text of a failure, then
// the program's message formatted from fmt; returns -1.
int set_error_emf(const std::string &text, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int set_error_emf(const std::string &text, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "CAPERR: %.1023s\n", text.c_str());
  return set_error(msg.c_str());
}

// The library's text for a message-file code.
std::string code_text(int code) {
  char text[1024];
  tmf_strerror(code, text, sizeof text);
  return text;
}

bool is_full(int32_t pos, int32_t maxbytes) {
  return pos < 0 || pos > maxbytes;
}

// A message-file code from ebmf_getfnum, with the library's text for it.
void report_fnum_failure(int code, const std::string &name) {
  set_error_emf(code_text(code), "Error reading the file number of capture file %s", name.c_str());
}

// One file named as capture files of both kinds.
int report_mixed_kinds(const std::string &name) {
  return set_error_f("Capture file %s is named as a text file and as a message file.",
                     name.c_str());
}

sink_open_options open_options_of(const capinfo &ci, const capfil &cf) {
  sink_open_options oo;
  oo.append = cf.append;
  oo.sync = ci.opts.fsync;
  oo.mode = ci.opts.create_mode;
  return oo;
}

// ---------------------------------------------------------------------------
// Handles.

opened ebmf_fopen(const char *path, sink_kind kind, const sink_open_options &oo) {
  sink_opened s = kind == sink_kind::text ? open_text_sink(path, oo) : open_message_sink(path, oo);
  opened out;
  if (s.sink)
    out.handle = std::make_shared<ebmf>(std::move(s.sink));
  else
    out.error = std::move(s.error);
  return out;
}

// The file's descriptor; the handle learns the file's identity (for sharing).
int ebmf_getfnum(ebmf &h, int *out) {
  int rc = h.sink->fnum(out);
  if (rc != 0) return rc;
  struct stat st;
  if (!h.identified && *out >= 0 && ::fstat(*out, &st) == 0) {
    h.identified = true;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
  }
  return 0;
}

// Releases one holder's share of h; the last holder closes the file.
int ebmf_fclose(std::shared_ptr<ebmf> h) {
  if (!h || h.use_count() > 1 || !h->sink) return 0;
  int rc = h->sink->close();
  h->sink.reset();
  return rc;
}

// ---------------------------------------------------------------------------
// Opening, size checks and roll-over.

// The open handle of another capture file of the set that names the same
// file as name (same device and inode), or none.
std::shared_ptr<ebmf> shared_handle(capinfo &ci, const capfil &self, const std::string &name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return nullptr;
  for (auto &other : ci.capfiles) {
    if (other.get() == &self || !other->fh) continue;
    if (other->fh->identified && other->fh->dev == st.st_dev && other->fh->ino == st.st_ino)
      return other->fh;
  }
  return nullptr;
}

// Opens cf.fname, or shares the handle another capture file of the set has
// open on the same file.  A text and a message capture file on one file
// cannot share: that is refused.
opened open_or_share(capinfo &ci, const capfil &cf) {
  if (auto h = shared_handle(ci, cf, cf.fname)) {
    opened out;
    if (h->kind() != kind_of(cf))
      out.mixed = true;
    else
      out.handle = std::move(h);
    return out;
  }
  return ebmf_fopen(cf.fname.c_str(), kind_of(cf), open_options_of(ci, cf));
}

int cap_rollover(capinfo &ci, capfil &cf) {
  const std::string old = cf.fname;
  // A capture file sharing the handle follows the one that rolled over
  // first, to the same next file.
  const std::string follow = cf.fh ? cf.fh->rolled_to : std::string();
  std::weak_ptr<ebmf> previous = cf.fh;  // still open when another capture file shares it
  int rc = ebmf_fclose(std::move(cf.fh));
  cf.fh.reset();
  if (rc != 0) {
    std::fprintf(stderr, "CAPERR: %s\n", code_text(rc).c_str());
    return set_error_f("Error closing capture file %s for rollover.", old.c_str());
  }
  logmsg(LOG_DIAG, "Closed capture file %s for rollover.", old.c_str());

  std::optional<std::string> next;
  auto followed = follow.empty() ? nullptr : shared_handle(ci, cf, follow);
  if (followed && followed->kind() == sink_kind::message)
    next = follow;
  else
    next = rollover_fname(cf.fname);
  if (!next) return set_error_f("Unable to find available rollover file for %s", old.c_str());
  cf.fname = std::move(*next);
  if (auto still_open = previous.lock()) still_open->rolled_to = cf.fname;

  opened o = open_or_share(ci, cf);
  if (o.mixed) {
    // Not a failed open of the message-file library: its last error text
    // would name another cause.
    report_mixed_kinds(cf.fname);
    return set_error_f("Error opening capture file %s for rollover.", cf.fname.c_str());
  }
  if (!o.handle)
    return set_error_emf(o.error, "Error opening capture file %s for rollover.", cf.fname.c_str());
  cf.fh = std::move(o.handle);
  // The new file did not exist a moment ago: it gets no size check.
  int fnum = 0;
  rc = ebmf_getfnum(*cf.fh, &fnum);
  cf.fnum = fnum;
  logmsg(LOG_NOTICE, "Rolled over to capture file %s", cf.fname.c_str());
  cf.counts.rollovers++;
  if (rc != 0) report_fnum_failure(rc, cf.fname);
  return rc;
}

// At the open of a message file: full already?
int check_msg_full(capinfo &ci, capfil &cf) {
  int32_t pos = 0;
  int rc = tmf_getinfo(cf.fh->mf(), TMF_INFO_WRITEPOS, &pos, 0, static_cast<int32_t *>(nullptr));
  if (rc != 0)
    return set_error_f("Error %d checking capture file EOF on file %s", rc, cf.fname.c_str());
  if (!is_full(pos, cf.maxbytes)) return 0;
  if (cf.rollover) {
    logmsg(LOG_NOTICE, "Capture file %s is full.", cf.fname.c_str());
    return cap_rollover(ci, cf);
  }
  return set_error_f("Capture file %s is full.", cf.fname.c_str());
}

// After a record written to a message file: full now?
int cap_check_eof(capinfo &ci, capfil &cf) {
  if (!cf.fh || cf.fh->kind() != sink_kind::message) return 0;
  int32_t pos = 0;
  tmf_finfo(cf.fh->mf(), TMF_FINFO_LASTPOS, &pos, static_cast<int>(sizeof pos));
  if (!is_full(pos, cf.maxbytes)) return 0;
  if (cf.rollover) return cap_rollover(ci, cf);
  return set_error_f("End of file on capture file %s", cf.fname.c_str());
}

int cap_open_capture_file(capinfo &ci, capfil &cf) {
  opened o = open_or_share(ci, cf);
  if (o.mixed) return report_mixed_kinds(cf.fname);
  if (!o.handle)
    return set_error_emf(o.error,
                         cf.ascii ? "Error opening ASCII capture file: %s"
                                  : "Error opening message capture file: %s",
                         cf.fname.c_str());
  cf.fh = std::move(o.handle);
  int fnum = 0;
  int rc = ebmf_getfnum(*cf.fh, &fnum);
  cf.fnum = fnum;
  logmsg(LOG_DIAG, "Opened capture file %s, #%d", cf.fname.c_str(), cf.fnum);
  if (rc != 0) {
    // The handle stays open; the record is not written.
    report_fnum_failure(rc, cf.fname);
    return rc;
  }
  if (cf.fh->kind() == sink_kind::message) return check_msg_full(ci, cf);
  return 0;
}

// ---------------------------------------------------------------------------
// Writing.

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
  if (cf.fh->sink->write(cf.buf.data(), len) != 0)
    rc = set_error_emf(cf.fh->sink->error_text(), "Error writing to capture file: %s",
                       cf.fname.c_str());
  else
    rc = cap_check_eof(ci, cf);
  // Every record handed to an open file takes a sequence number, also one
  // whose write failed.
  cf.nrecs++;
  return rc;
}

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
  if (cf.counts.unfit != 0)
    std::printf("%llu records of capture file %s have an image that does not fit its items.\n",
                static_cast<unsigned long long>(cf.counts.unfit), cf.fname.c_str());
  logmsg(LOG_DIAG, "Closed capture file %s, #%d", cf.fname.c_str(), cf.fnum);
  return 0;
}

// The operation code of the header.
const char *opcode_of(cap_op op) {
  switch (op) {
    case cap_op::insert:
      return CAPL_OPCODE_INSERT;
    case cap_op::update:
      return CAPL_OPCODE_UPDATE;
    case cap_op::remove:
      return CAPL_OPCODE_DELETE;
  }
  return "  ";
}

void dump_change(const fwlog_rec &rec, cap_op op) {
  const int reclen = rec.reclen > 0 ? rec.reclen : 0;
  switch (op) {
    case cap_op::insert:
      dumprec(rec.after, reclen, "Insert log record length %d (0x%04x) for %s.%s", rec.reclen,
              rec.reclen, rec.dbname, rec.dsetname);
      break;
    case cap_op::remove:
      dumprec(rec.before, reclen, "Delete log record length %d (0x%04x) for %s.%s", rec.reclen,
              rec.reclen, rec.dbname, rec.dsetname);
      break;
    case cap_op::update:
      dumprec(rec.before, reclen, "Update log record length %d (0x%04x) (Before) for %s.%s",
              rec.reclen, rec.reclen, rec.dbname, rec.dsetname);
      dumprec(rec.after, reclen, "Update log record length %d (0x%04x) (After) for %s.%s",
              rec.reclen, rec.reclen, rec.dbname, rec.dsetname);
      break;
  }
}

// The three writers are one procedure over the operation.
int capture_write(capinfo &ci, const fwlog_rec &rec, cap_op op) {
  const capture_options &opts = ci.opts;
  int selected = 0;
  int failed = 0;
  int convstat = 0;
  for (auto &cfp : ci.capfiles) {
    capfil &cf = *cfp;
    if (!dset_qualifies(cf, rec)) continue;
    selected++;

    if (opts.dumprecs) dump_change(rec, op);

    // A capture file made without capfile_init gets its format here.
    if (!cf.body) cf.body = cap_body_for(cf.ascii, cf.json);
    std::memcpy(cf.opcode, opcode_of(op), 3);
    // A format without a header still shows the session with -verbose twice.
    if (cf.body->has_header() || opts.session_dump)
      cap_header_put(cf, &rec, rec.session, opts.session_dump);

    int len = 0;
    int st = cf.body->build(cf, rec, op, len);
    if (st != 0 && convstat == 0) convstat = st;
    if (st != 0) cf.counts.errors++;

    if (cap_write_buf(ci, cf, len, opts.dumprecs) != 0) {
      failed++;
      cf.counts.errors++;
      continue;
    }
    (op == cap_op::insert   ? cf.counts.inserts
     : op == cap_op::update ? cf.counts.updates
                            : cf.counts.deletes)++;
    if (opts.capstats && cf.stats) add_capstat(*cf.stats, rec, op);
  }

  if (selected == 0) ci.nskipped++;
  if (selected == 0 && opts.showskip && ci.skipped) add_capstat(*ci.skipped, rec, op);
  return (convstat != 0 || failed != 0) ? -1 : 0;
}

}  // namespace

// Here, where the handle's and the body's types are complete.
capfil::capfil() = default;
capfil::~capfil() = default;
capfil::capfil(capfil &&) noexcept = default;
capfil &capfil::operator=(capfil &&) noexcept = default;

int capture_write_insert(capinfo &ci, const fwlog_rec &rec) {
  return capture_write(ci, rec, cap_op::insert);
}
int capture_write_update(capinfo &ci, const fwlog_rec &rec) {
  return capture_write(ci, rec, cap_op::update);
}
int capture_write_delete(capinfo &ci, const fwlog_rec &rec) {
  return capture_write(ci, rec, cap_op::remove);
}

bool ci_capfile_backlog(const capinfo &ci, int i, capfile_backlog &out) {
  const capfil &cf = *ci.capfiles.at(static_cast<size_t>(i));
  if (!cf.fh || cf.fh->kind() != sink_kind::message) return false;
  int32_t nrecs = 0, rp = 0, wp = 0, nreaders = 0, waiting = 0;
  if (tmf_getinfo(cf.fh->mf(), TMF_INFO_NRECS, &nrecs, TMF_INFO_READPOS, &rp, TMF_INFO_WRITEPOS,
                  &wp, TMF_INFO_NREADERS, &nreaders, TMF_INFO_NWAITING, &waiting, 0,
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

int capture_close(capinfo_ptr &ci) {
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
