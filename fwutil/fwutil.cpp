/*
 * fwutil.cpp - the C interface of the stand-in forward-log library
 * (driver/fwutil.h): the forward-log loop that calls the record callback once
 * per change, the status file, the log position, item lists and session
 * entries.
 *
 * Contract: one thread.  Fwu_process is not reentrant; the callback must not
 * call it.  The item and session functions answer only while the callback
 * runs; before the first change and between changes they return 0 or null.
 *
 * Failure: every problem with the log directory, a log file, the
 * configuration or the status file is printed once as one line
 * "fwutil: ..." on standard error and Fwu_process returns 1; the status file
 * then holds the last position whose change the callback accepted.  A
 * callback result other than 0 stops the loop at that change (it is
 * delivered again by the next run) and Fwu_process returns 1.
 */
#include "driver/fwutil.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fwutil/fwl_format.h"
#include "fwutil/fwl_reader.h"
#include "fwutil/fwu_files.h"

#define FWU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char *kVersionLine = "libfwutil 1.0 (Quillon stand-in, log format 1)";
constexpr const char *kDefaultStatus = "fwutil.status";

bool g_verbose = false;
bool g_synconly = false;
fwu::Position g_pos;  // the position reached, as the position functions report it

// The change the callback is looking at; null outside the callback.
struct Current {
  const fwl::ChangeView *change = nullptr;
  const fwl::LogState *state = nullptr;
  const fwl::SchemaBody *schema = nullptr;
  bool looked_up = false;
  size_t item = 0;
};
Current g_cur;

// One "fwutil: " line on standard error, written whole.
__attribute__((format(printf, 1, 0))) void vprint_line(const char *fmt, va_list ap) {
  char b[1024];
  std::vsnprintf(b, sizeof b, fmt, ap);
  std::string line = "fwutil: ";
  line += b;
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

__attribute__((format(printf, 1, 2))) void error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint_line(fmt, ap);
  va_end(ap);
}

__attribute__((format(printf, 1, 2))) void diag(const char *fmt, ...) {
  if (!g_verbose) return;
  va_list ap;
  va_start(ap, fmt);
  vprint_line(fmt, ap);
  va_end(ap);
}

std::string pos_text(const fwu::Position &p) {
  char b[64];
  std::snprintf(b, sizeof b, "%u-%u.%u", p.generation, p.sequence, p.tag);
  return b;
}

double now_mono() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Waits for something to change in the log directory: inotify when the
// kernel offers it, else a short sleep.  Spurious wake-ups are harmless.
class DirWatch {
 public:
  explicit DirWatch(const std::string &dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(),
                                      IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DirWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirWatch(const DirWatch &) = delete;
  DirWatch &operator=(const DirWatch &) = delete;

  void wait() {
    if (fd_ < 0) {
      usleep(5000);
      return;
    }
    struct pollfd p = {fd_, POLLIN, 0};
    // The watch was set up before the log was read, so an append after the
    // last read has already queued an event; the time limit only guards
    // against events the kernel dropped.
    poll(&p, 1, 100);
    char b[4096];
    while (::read(fd_, b, sizeof b) > 0) {
    }
  }

 private:
  int fd_ = -1;
};

// One run of the forward-log loop.
class Run {
 public:
  Run(Fwu_callback cb, std::string logdir, std::string statpath)
      : cb_(cb), logdir_(std::move(logdir)), statpath_(std::move(statpath)) {}

  int go(const char *start);

 private:
  enum class Step { kContinue, kDone, kFail, kCaughtUp };

  bool open_file(uint32_t seq, bool must_exist, bool *missing);
  Step handle(const fwl::Frame &f, uint64_t end_offset);
  __attribute__((always_inline)) inline Step deliver(const fwl::Frame &f, uint64_t end_offset);
  __attribute__((noinline)) Step deliver_checked();
  bool save(bool force);
  void set_pos(uint32_t tag, uint64_t off) {
    g_pos.tag = tag;
    g_pos.offset = off;
  }

  Fwu_callback cb_;
  std::string logdir_;
  std::string statpath_;
  fwl::LogFileReader reader_;
  fwl::LogState state_;
  fwu::Position saved_;
  bool have_saved_ = false;
  bool positioned_ = false;   // a log file has been opened: g_pos is meaningful
  bool save_failed_ = false;  // a save failed and was reported; no second try
  double last_save_ = 0;
  double last_check_ = 0;
  int stride_ = 1;
  int countdown_ = 0;
  // Resuming from the status file: records up to this tag of the first file
  // were processed by an earlier run and only rebuild the log state.
  uint32_t skip_to_ = 0;
  uint64_t skip_offset_ = 0;
};

bool Run::open_file(uint32_t seq, bool must_exist, bool *missing) {
  std::string path = fwl::log_file_name(logdir_, seq);
  *missing = false;
  if (!reader_.open(path)) {
    if (errno == ENOENT && !must_exist) {
      *missing = true;
      return false;
    }
    error("cannot open log file %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  state_ = fwl::LogState();
  diag("reading log file %s", path.c_str());
  return true;
}

bool Run::save(bool force) {
  if (!positioned_) return true;
  if (!force) {
    // Looking at the clock costs more than handling a change, so it is read
    // every `stride_` calls; the stride shrinks when calls come slowly, so a
    // save is never much later than a second.
    if (countdown_ > 1) {
      countdown_--;
      return true;
    }
    double now = now_mono();
    double gap = now - last_check_;
    last_check_ = now;
    if (gap > 0.1)
      stride_ = 1;
    else if (gap < 0.002 && stride_ < 64)
      stride_ *= 2;
    countdown_ = stride_;
    if (now - last_save_ < 1.0) return true;
  }
  if (save_failed_) return false;
  if (have_saved_ && saved_ == g_pos) return true;
  std::string err;
  if (!fwu::write_status(statpath_, g_pos, &err)) {
    // Reported once: the loop stops, and the save at its end would only
    // repeat the same message.
    error("%s", err.c_str());
    save_failed_ = true;
    return false;
  }
  saved_ = g_pos;
  have_saved_ = true;
  last_save_ = now_mono();
  diag("position %s saved in %s", pos_text(g_pos).c_str(), statpath_.c_str());
  return true;
}

Run::Step Run::deliver(const fwl::Frame &f, uint64_t end_offset) {
  fwl::ChangeView c;
  if (!fwl::decode_change(f.body, &c)) {
    error("corrupt record in %s at offset %llu: malformed change", reader_.path().c_str(),
          static_cast<unsigned long long>(end_offset - f.size));
    return Step::kFail;
  }
  g_cur.change = &c;
  g_cur.state = &state_;
  g_cur.looked_up = false;
  g_cur.item = 0;
  int rc = cb_(nullptr, c.db, c.set, static_cast<long>(c.logtime), c.op,
               static_cast<long>(c.recnum), static_cast<int>(c.reclen), c.before, c.after);
  g_cur.change = nullptr;
  if (rc != 0) {
    diag("change at %u-%u.%u not accepted (callback result %d); stopping there", g_pos.generation,
         g_pos.sequence, f.tag, rc);
    return Step::kFail;
  }
  set_pos(f.tag, end_offset);
  if (--countdown_ > 0) return Step::kContinue;  // save() would return at once
  return save(false) ? Step::kContinue : Step::kFail;
}

// The common case, in a loop of its own so its few variables stay in
// registers: the run of change records the reader has already checked,
// delivered straight from its buffer.  It stops before any other record and
// before a malformed change, which the general path then reports; kFail
// when the callback refuses a change (the position stays before it) or a
// save fails.
Run::Step Run::deliver_checked() {
  const char *p;
  const size_t n = reader_.checked(&p);
  const char *q = p;
  const char *const e = p + n;
  uint64_t end = reader_.next_offset();
  const Fwu_callback cb = cb_;
  Step s = Step::kContinue;
  g_cur.state = &state_;
  while (q < e && q[2] == fwl::kChange) {
    const uint32_t len = fwl::detail::get_le<uint32_t>(q + 4);
    fwl::ChangeView c;
    if (!fwl::decode_change(std::string_view(q + fwl::kFrameHeader, len), &c)) break;
    g_cur.change = &c;
    g_cur.looked_up = false;
    g_cur.item = 0;
    int rc = cb(nullptr, c.db, c.set, static_cast<long>(c.logtime), c.op,
                static_cast<long>(c.recnum), static_cast<int>(c.reclen), c.before, c.after);
    g_cur.change = nullptr;
    const uint32_t tag = fwl::detail::get_le<uint32_t>(q + 8);
    if (rc != 0) {
      diag("change at %u-%u.%u not accepted (callback result %d); stopping there", g_pos.generation,
           g_pos.sequence, tag, rc);
      s = Step::kFail;
      break;
    }
    const size_t size = fwl::kFrameHeader + len + fwl::kFrameTrailer;
    q += size;
    end += size;
    set_pos(tag, end);
    if (--countdown_ <= 0 && !save(false)) {
      s = Step::kFail;
      break;
    }
  }
  reader_.consume(static_cast<size_t>(q - p));
  return s;
}

Run::Step Run::handle(const fwl::Frame &f, uint64_t end_offset) {
  uint64_t at = end_offset - f.size;
  auto corrupt = [&](const char *why) {
    error("corrupt record in %s at offset %llu: %s", reader_.path().c_str(),
          static_cast<unsigned long long>(at), why);
    return Step::kFail;
  };
  // The first record of a file is its header; it was read by go().
  if (f.kind == fwl::kHeader) return corrupt("file header in the middle of a log file");
  if (f.tag <= skip_to_) {
    // Processed by an earlier run: rebuild the state, deliver nothing.
    if (!state_.apply(f)) return corrupt("malformed record");
    if (f.tag == skip_to_) {
      if (end_offset != skip_offset_) {
        error("status file %s does not match log file %s (tag %u ends at offset %llu, not %llu)",
              statpath_.c_str(), reader_.path().c_str(), f.tag,
              static_cast<unsigned long long>(end_offset),
              static_cast<unsigned long long>(skip_offset_));
        return Step::kFail;
      }
      skip_to_ = 0;
    }
    if (f.kind == fwl::kRotate) return corrupt("status position lies past a rotate record");
    return Step::kContinue;
  }
  switch (f.kind) {
    case fwl::kSchema:
    case fwl::kSession:
      if (!state_.apply(f)) return corrupt("malformed record");
      set_pos(f.tag, end_offset);
      return save(false) ? Step::kContinue : Step::kFail;
    case fwl::kChange:
      return deliver(f, end_offset);
    case fwl::kEnd:
      set_pos(f.tag, end_offset);
      diag("end-of-log marker at %s", pos_text(g_pos).c_str());
      return Step::kDone;
    case fwl::kRotate: {
      uint32_t next;
      if (!fwl::decode_rotate(f.body, &next) || next <= g_pos.sequence)
        return corrupt("malformed rotate record");
      return Step::kContinue;  // go() moves to the next file
    }
    default:
      return corrupt("unknown record kind");
  }
}

int Run::go(const char *start) {
  // Where to begin: the status file's position, else -start, else the first file.
  fwu::Position st;
  std::string err;
  fwu::StatusRead sr = fwu::read_status(statpath_, &st, &err);
  if (sr == fwu::StatusRead::kBad) {
    error("%s", err.c_str());
    return 1;
  }
  uint32_t start_seq = 0;
  if (sr == fwu::StatusRead::kOk) {
    if (start)
      diag("status file %s holds position %s; -start %s ignored", statpath_.c_str(),
           pos_text(st).c_str(), start);
    else
      diag("status file %s holds position %s", statpath_.c_str(), pos_text(st).c_str());
  } else if (start && !fwu::parse_start(start, &start_seq)) {
    error("-start %s: not a log file number", start);
    return 1;
  }

  std::vector<uint32_t> seqs;
  if (!fwl::list_log_files(logdir_, &seqs)) {
    error("cannot read log directory %s: %s", logdir_.c_str(), std::strerror(errno));
    return 1;
  }
  DirWatch watch(logdir_);
  last_save_ = last_check_ = now_mono();  // the first periodic save comes after a second
  uint32_t seq;
  if (sr == fwu::StatusRead::kOk) {
    seq = st.sequence;
    skip_to_ = st.tag;
    skip_offset_ = st.offset;
    saved_ = st;
    have_saved_ = true;
  } else if (start_seq) {
    bool found = false;
    for (uint32_t s : seqs) found |= s == start_seq;
    if (!found) {
      error("-start %s: no log file %s", start, fwl::log_file_name(logdir_, start_seq).c_str());
      return 1;
    }
    seq = start_seq;
  } else {
    while (seqs.empty()) {
      if (g_synconly) {
        diag("no log files in %s", logdir_.c_str());
        return 0;
      }
      watch.wait();
      if (!fwl::list_log_files(logdir_, &seqs)) {
        error("cannot read log directory %s: %s", logdir_.c_str(), std::strerror(errno));
        return 1;
      }
    }
    seq = seqs.front();
  }

  bool missing;
  if (!open_file(seq, true, &missing)) return 1;
  if (sr == fwu::StatusRead::kOk) {
    g_pos = st;
    positioned_ = true;
  }
  bool need_header = true;
  uint32_t rotate_to = 0;  // set by a rotate record: the file to continue in
  int rc = 0;
  for (;;) {
    if (rotate_to != 0) {
      // Continue in the next file once it exists.  The position stays before
      // the rotate record until the next file's header is read, so a run
      // that stops here reads the rotate record again.
      if (!open_file(rotate_to, false, &missing)) {
        if (!missing || !save(true)) {
          rc = 1;
          break;
        }
        if (g_synconly) {
          diag("log file %s not yet there", fwl::log_file_name(logdir_, rotate_to).c_str());
          break;
        }
        watch.wait();
        continue;
      }
      seq = rotate_to;
      rotate_to = 0;
      need_header = true;
    }
    fwl::Frame f;
    const char *why = "";
    if (!need_header && skip_to_ == 0 && deliver_checked() == Step::kFail) {
      rc = 1;
      break;
    }
    fwl::LogFileReader::Result r = reader_.next(&f, &why);
    if (r == fwl::LogFileReader::kRecord) {
      uint64_t end = reader_.next_offset();
      if (f.kind == fwl::kChange && f.tag > skip_to_ && !need_header) {
        // The common case, kept short.
        if (deliver(f, end) == Step::kContinue) continue;
        rc = 1;
        break;
      }
      if (need_header) {
        fwl::HeaderBody h;
        if (f.kind != fwl::kHeader || !fwl::decode_header(f.body, &h) || h.sequence != seq) {
          error("corrupt record in %s at offset 0: bad log file header", reader_.path().c_str());
          rc = 1;
          break;
        }
        need_header = false;
        if (skip_to_ == 0) {
          // A fresh file: nothing of it is processed yet.
          g_pos = fwu::Position{h.generation, seq, 0, end};
          positioned_ = true;
          if (!save(false)) {
            rc = 1;
            break;
          }
        }
        continue;
      }
      Step s = handle(f, end);
      if (s == Step::kFail) {
        rc = 1;
        break;
      }
      if (s == Step::kDone) break;
      if (f.kind == fwl::kRotate) fwl::decode_rotate(f.body, &rotate_to);
    } else if (r == fwl::LogFileReader::kCorrupt) {
      error("corrupt record in %s at offset %llu: %s", reader_.path().c_str(),
            static_cast<unsigned long long>(reader_.next_offset()), why);
      rc = 1;
      break;
    } else if (r == fwl::LogFileReader::kIoError) {
      error("cannot read log file %s: %s", reader_.path().c_str(), std::strerror(errno));
      rc = 1;
      break;
    } else {  // kNeedMore: the data at hand is processed
      if (skip_to_ > 0) {
        error("status file %s: position %s lies beyond the end of log file %s", statpath_.c_str(),
              pos_text(st).c_str(), reader_.path().c_str());
        rc = 1;
        break;
      }
      if (!save(true)) {
        rc = 1;
        break;
      }
      if (g_synconly) {
        diag("data at hand processed at %s", pos_text(g_pos).c_str());
        break;
      }
      watch.wait();
    }
  }
  if (!save(true)) rc = 1;
  return rc;
}

}  // namespace

FWU_EXPORT int Fwu_version(void) {
  std::printf("%s\n", kVersionLine);
  std::fflush(stdout);
  return 0;
}

FWU_EXPORT int Fwu_status(const char *statfile, int verbose) {
  std::string path = statfile ? statfile : kDefaultStatus;
  fwu::Position p;
  std::string err;
  switch (fwu::read_status(path, &p, &err)) {
    case fwu::StatusRead::kMissing:
      error("no status file %s", path.c_str());
      return 1;
    case fwu::StatusRead::kBad:
      error("%s", err.c_str());
      return 1;
    case fwu::StatusRead::kOk:
      break;
  }
  std::printf("Status file %s: forward log position %s\n", path.c_str(), pos_text(p).c_str());
  if (verbose) {
    std::printf("  generation %u, log file %u, tag %u, offset %llu\n", p.generation, p.sequence,
                p.tag, static_cast<unsigned long long>(p.offset));
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) {
      char when[64];
      struct tm tmv;
      localtime_r(&sb.st_mtime, &tmv);
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
      std::printf("  saved %s\n", when);
    }
  }
  std::fflush(stdout);
  return 0;
}

FWU_EXPORT void Fwu_verbose(int on) {
  g_verbose = on != 0;
}

FWU_EXPORT void Fwu_synconly(int on) {
  g_synconly = on != 0;
}

FWU_EXPORT int Fwu_process(Fwu_callback cb, const char *cfg, const char *stat, const char *start) {
  g_cur = Current();
  g_pos = fwu::Position();
  if (!cb) {
    error("no record callback given");
    return 1;
  }
  fwu::Config config;
  if (cfg) {
    std::string err;
    if (!fwu::read_config(cfg, &config, &err)) {
      error("%s", err.c_str());
      return 1;
    }
  }
  diag("log directory %s", config.logdir.c_str());
  Run run(cb, config.logdir, stat ? stat : kDefaultStatus);
  return run.go(start);
}

FWU_EXPORT int Fwu_get_item(const char **name, int *type, int *size, int *count, int *unused) {
  if (unused) *unused = 0;
  if (!g_cur.change) return 0;
  if (!g_cur.looked_up) {
    g_cur.looked_up = true;
    auto it = g_cur.state->schemas.find(fwl::LogState::key(g_cur.change->db, g_cur.change->set));
    g_cur.schema = it == g_cur.state->schemas.end() ? nullptr : &it->second;
  }
  if (!g_cur.schema || g_cur.item >= g_cur.schema->items.size()) {
    g_cur.item = 0;
    return 0;
  }
  const fwl::Item &it = g_cur.schema->items[g_cur.item++];
  if (name) *name = it.name.c_str();
  if (type) *type = it.type;
  if (size) *size = it.size;
  if (count) *count = it.count;
  return 1;
}

FWU_EXPORT const char *Fwu_get_session_entry(const char *name) {
  if (!g_cur.change || !g_cur.state->have_session || !name) return nullptr;
  for (int i = 0; i < 5; i++) {
    if (std::strcmp(name, fwl::kSessionKeys[i]) == 0) {
      const auto &e = g_cur.state->session.entry[i];
      return e ? e->c_str() : nullptr;
    }
  }
  return nullptr;
}

FWU_EXPORT int Fwu_get_session_elements(void) {
  if (!g_cur.change) return 0;
  return static_cast<int>(g_cur.state->session.data.size());
}

FWU_EXPORT const char *Fwu_get_session_data(int i) {
  if (!g_cur.change || i < 0) return nullptr;
  const auto &d = g_cur.state->session.data;
  return static_cast<size_t>(i) < d.size() ? d[static_cast<size_t>(i)].c_str() : nullptr;
}

FWU_EXPORT int Fwu_CurrentLogGeneration(void) {
  return static_cast<int>(g_pos.generation);
}

FWU_EXPORT int Fwu_CurrentLogSequence(void) {
  return static_cast<int>(g_pos.sequence);
}

FWU_EXPORT int Fwu_CurrentTagSequence(void) {
  return static_cast<int>(g_pos.tag);
}
