/*
 * fwutil.cpp - the C interface of the stand-in forward-log library
 * (fwutil/include/fwutil.h): the forward-log loop that calls the record
 * callback once per change, the status file, the log position, item lists
 * and session entries; and five operations more, Fwu_stop, Fwu_StatusSaves,
 * Fwu_check, Fwu_StartPoint and Fwu_SessionSerial (below).
 *
 * Contract: one thread.  Fwu_process is not reentrant; the callback must not
 * call it.  The item and session functions answer only while the callback
 * runs; before the first change and between changes they return 0 or null.
 * The position functions give, inside the callback, the position of the
 * change being delivered (its generation, log file and tag: unique per
 * change, rising in log order, the same in every run), and outside it the
 * position reached.  The status file is written by a helper process of the
 * library (fwu_saver.h), forked at the first save of a run and gone when
 * Fwu_process returns; it never calls back and takes no signals, and the
 * caller's process keeps the threads it had.
 *
 * Saving: the status file is saved at the latest every kSaveEvery records
 * or every second while changes flow (the first time kFirstSave after the
 * loop starts), when the loop has caught up with the log (at once when the
 * last save is a second old, else when it is, should the log stay idle
 * until then: a follower of a trickle of changes syncs the disk once a
 * second, not once a change), and when Fwu_process returns; it never holds
 * a position past a change the callback has not accepted with 0.
 *
 * Stopping: a callback result other than 0 ends the loop at that change, in
 * follow mode too: the position stays before it (the next run delivers it
 * again) and Fwu_process returns 1.  A site's real library offers no more,
 * so a driver without Fwu_stop can end a run early only by refusing the next
 * change, which never comes while the log is idle.  The stand-in also
 * exports
 *
 *     void Fwu_stop(void);
 *
 * which a driver finds at run time (dlsym) and may call from a signal
 * handler (it stores a flag and writes one byte to a pipe, nothing else).
 * Fwu_process then finishes the change in hand, ends the loop whether
 * changes are flowing or it waits for the log to grow (within a few
 * milliseconds), saves the position of the last accepted change and returns
 * 0.  A stop requested while no Fwu_process runs makes the next one return
 * 0 before it delivers anything; every Fwu_process ends by clearing the
 * request.
 *
 * For monitoring it exports
 *
 *     unsigned long Fwu_StatusSaves(void);
 *
 * the number of status file saves completed in the process so far (any
 * thread may ask; it only grows), and for a driver's start line
 *
 *     int Fwu_StartPoint(const char *cfg, const char *stat, const char *start,
 *                        int *gen, int *seq, int *tag);
 *
 * where a loop with those strings would begin (below).
 *
 * Failure: every problem with the log directory, a log file, the
 * configuration or the status file is printed once as one line
 * "fwutil: ..." on standard error and Fwu_process returns 1; the status file
 * then holds the last position whose change the callback accepted.  A log
 * with a file missing, emptied or cut short while a later log file exists is
 * corrupt, like a damaged record: only the newest file may end in a record
 * not yet written.
 */
#include "fwutil.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "fwutil/fwl_format.h"
#include "fwutil/fwl_reader.h"
#include "fwutil/fwu_files.h"
#include "fwutil/fwu_saver.h"

#define FWU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char *kVersionLine = "libfwutil 1.0 (Quillon stand-in, log format 1)";
constexpr const char *kDefaultStatus = "fwutil.status";

// While changes flow the status file is saved after this many records ...
// (The benchmark builds variants of the library with other values, to
// measure what the saves cost; FWU_SAVE_EVERY 0 turns periodic saves off.)
#ifndef FWU_SAVE_EVERY
#define FWU_SAVE_EVERY 10000
#endif
constexpr int64_t kSaveEvery = FWU_SAVE_EVERY > 0 ? FWU_SAVE_EVERY : int64_t{1} << 62;
// ... or after this many seconds, whichever comes first, ...
constexpr double kSaveInterval = FWU_SAVE_EVERY > 0 ? 1.0 : 1e18;
// ... and the first time this soon after the loop starts, so a run that is
// killed early still moves the position on.
constexpr double kFirstSave = FWU_SAVE_EVERY > 0 ? 0.05 : 1e18;
// FWU_SAVE_INLINE 1: the saves run in the loop's thread (benchmark only).
#ifndef FWU_SAVE_INLINE
#define FWU_SAVE_INLINE 0
#endif
// A follower looks for a later log file (which would make the end of its
// file damage) with one stat(2) at every wake-up, and lists the whole
// directory at most this often.
constexpr double kListInterval = 0.1;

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
  uint32_t tag = 0;  // its tag: the position functions report it meanwhile
};
Current g_cur;

// Fwu_SessionSerial: moves on whenever the session the changes carry may
// have changed (a session record, a log file begun).
unsigned long g_session_serial = 0;

// The stop request (Fwu_stop): a flag, and a pipe whose read end the waits
// for log growth watch.  The pipe is made once and never closed, so a
// signal handler on any thread always writes to the right descriptor.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<int> g_stop_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);
int g_stop_read = -1;

void make_stop_pipe() {
  if (g_stop_read >= 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // waits then time out sooner
  g_stop_read = fds[0];
  g_stop_write.store(fds[1]);
}

bool stop_requested() {
  return g_stop.load(std::memory_order_relaxed);
}

// The flag first, then the pipe: a request that comes in between is kept
// (its flag is set again after the clear).
void clear_stop() {
  g_stop.store(false);
  if (g_stop_read < 0) return;
  char b[64];
  while (::read(g_stop_read, b, sizeof b) > 0) {
  }
}

// One "fwutil: " line on standard error, written whole.
__attribute__((format(printf, 1, 0))) void vprint_line(const char *fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  std::string line = "fwutil: ";
  if (n > 0) {
    std::vector<char> b(static_cast<size_t>(n) + 1);
    std::vsnprintf(b.data(), b.size(), fmt, ap);
    line.append(b.data(), static_cast<size_t>(n));
  }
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
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits for something to change in the log directory, or for a stop
// request, or at most `limit` seconds (negative: no limit of the caller's):
// inotify when the kernel offers it, else a short poll.  Spurious wake-ups
// are harmless.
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
  // At least 1 ms, so a limit that has just run out does not spin.
  static int timeout_ms(double limit, int most) {
    if (limit < 0) return most;
    return static_cast<int>(std::clamp(std::ceil(limit * 1e3), 1.0, static_cast<double>(most)));
  }
  DirWatch(const DirWatch &) = delete;
  DirWatch &operator=(const DirWatch &) = delete;

  void wait(double limit = -1) {
    struct pollfd p[2] = {{g_stop_read, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (fd_ < 0) {
      poll(p, 1, timeout_ms(limit, 5));
      return;
    }
    // The watch was set up before the log was read, so an append after the
    // last read has already queued an event; the time limit of 100 ms only
    // guards against events the kernel dropped.
    poll(p, 2, timeout_ms(limit, 100));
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
      : cb_(cb),
        logdir_(std::move(logdir)),
        statpath_(statpath),
        saver_(std::move(statpath), !FWU_SAVE_INLINE) {}

  int go(const char *start);

 private:
  enum class Step { kContinue, kDone, kFail, kStop };
  // What the loop in go() does after one of its steps: go on to read
  // (kOn), start the next turn (kAgain), end (kEnd) or end failed (kFail).
  enum class Flow { kOn, kAgain, kEnd, kFail };
  static Flow flow_of(Step s) {
    switch (s) {
      case Step::kContinue:
        return Flow::kAgain;
      case Step::kFail:
        return Flow::kFail;
      default:
        return Flow::kEnd;
    }
  }

  Flow begin(const char *start);
  Flow enter_next_file();
  Flow read_step();
  Flow file_header(const fwl::Frame &f, uint64_t end_offset);
  Flow end_of_data();

  bool open_file(uint32_t seq, bool must_exist, bool *missing);
  Step handle(const fwl::Frame &f, uint64_t end_offset);
  // A schema or session record into the state; a session moves the serial on.
  bool apply_state(const fwl::Frame &f) {
    if (!state_.apply(f)) return false;
    if (f.kind == fwl::kSession) g_session_serial++;
    return true;
  }
  __attribute__((always_inline)) inline Step deliver(const fwl::Frame &f, uint64_t end_offset);
  __attribute__((noinline)) Step deliver_checked();
  bool save();
  bool save_caught_up();
  double save_due_in() const;
  __attribute__((noinline)) bool tick();
  bool finish_saves();
  void save_failed(const std::string &err);
  uint32_t later_file(uint32_t seq);
  void set_pos(uint32_t tag, uint64_t off) {
    g_pos.tag = tag;
    g_pos.offset = off;
  }

  Fwu_callback cb_;
  std::string logdir_;
  std::string statpath_;
  fwu::StatusSaver saver_;
  fwl::LogFileReader reader_;
  fwl::LogState state_;
  fwu::Position saved_;  // the position last handed to the saver
  bool have_saved_ = false;
  bool positioned_ = false;   // a log file has been opened: g_pos is meaningful
  bool save_failed_ = false;  // a save failed and was reported; no second try
  // Periodic saves: records are counted in spans, and the clock is read
  // once a span, since reading it costs more than handling a change.  The
  // span grows when records come fast and shrinks when they come slowly, and
  // never reaches past the kSaveEvery-th record since the last save.
  double last_save_ = 0;
  double save_interval_ = kFirstSave;
  double last_check_ = 0;
  int64_t since_save_ = 0;  // records handled since the last save, up to the span
  int64_t stride_ = 1;
  int64_t span_ = 1;
  int64_t countdown_ = 1;  // records left in the span
  double last_list_ = -1;
  // Resuming from the status file: records up to this tag of the first file
  // were processed by an earlier run and only rebuild the log state.
  uint32_t skip_to_ = 0;
  uint64_t skip_offset_ = 0;
  fwu::Position status_pos_;  // the status file's position, when resuming
  // Where the loop is: the log file being read, whether its header is still
  // to come, the file a rotate record moved on to (0: none), and the end of
  // the data at hand seen once while a later log file exists (the file is
  // read once more before it counts as cut short, since a writer appends
  // the rotate record just before it makes the next file).
  uint32_t seq_ = 0;
  bool need_header_ = true;
  uint32_t rotate_to_ = 0;
  uint64_t suspect_end_ = UINT64_MAX;
  std::optional<DirWatch> watch_;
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
  g_session_serial++;
  diag("reading log file %s", path.c_str());
  return true;
}

void Run::save_failed(const std::string &err) {
  // Reported once: the loop stops, and the save at its end would only
  // repeat the same message.
  if (!err.empty()) error("%s", err.c_str());
  save_failed_ = true;
}

// Hands the position reached to the saver, unless it holds it already
// (which starts no new interval: a position reached after a long idle time
// is saved as soon as it is caught up with).
bool Run::save() {
  if (!positioned_) return true;
  if (save_failed_) return false;
  since_save_ = 0;
  if (have_saved_ && saved_ == g_pos) return true;
  last_save_ = now_mono();
  save_interval_ = kSaveInterval;
  std::string err;
  if (!saver_.post(g_pos, &err)) {
    save_failed(err);
    return false;
  }
  saved_ = g_pos;
  have_saved_ = true;
  return true;
}

// Caught up with the log: saves at once in -synconly or when the last save
// is save_interval_ old; else the save is left for the wait for growth to
// end at (save_due_in()), so a trickle of changes, each caught up with on
// its own, costs a sync of the disk a second rather than one a change.
bool Run::save_caught_up() {
  if (g_synconly || now_mono() - last_save_ >= save_interval_) return save();
  return true;
}

// Seconds until a caught-up loop owes a save of the position it reached;
// -1 when nothing is owed.
double Run::save_due_in() const {
  if (!positioned_ || save_failed_ || (have_saved_ && saved_ == g_pos)) return -1;
  return std::max(0.0, last_save_ + save_interval_ - now_mono());
}

// The end of a span: saves when kSaveEvery records or the time are up.
bool Run::tick() {
  since_save_ += span_;
  double now = now_mono();
  double gap = now - last_check_;
  last_check_ = now;
  if (gap > 0.1)
    stride_ = 1;
  else if (gap < 0.002 && stride_ < 64)
    stride_ *= 2;
  bool ok = true;
  if (since_save_ >= kSaveEvery || now - last_save_ >= save_interval_) ok = save();
  span_ = std::min(stride_, kSaveEvery - since_save_);
  countdown_ = span_;
  return ok;
}

// The last save, and the wait for it.
bool Run::finish_saves() {
  bool ok = save();
  std::string err;
  if (!saver_.flush(&err)) {
    if (!save_failed_) save_failed(err);
    return false;
  }
  if (ok && positioned_)
    diag("position %s saved in %s", pos_text(g_pos).c_str(), statpath_.c_str());
  return ok;
}

// The lowest-numbered log file after `seq` (0: none).  The next number is
// looked for with one stat(2); the directory is listed in -synconly and at
// most every kListInterval while following.
uint32_t Run::later_file(uint32_t seq) {
  struct stat sb;
  if (stat(fwl::log_file_name(logdir_, seq + 1).c_str(), &sb) == 0) return seq + 1;
  double now = now_mono();
  if (!g_synconly && now - last_list_ < kListInterval) return 0;
  last_list_ = now;
  std::vector<uint32_t> seqs;
  if (!fwl::list_log_files(logdir_, &seqs)) return 0;  // read again at the next look
  auto it = std::upper_bound(seqs.begin(), seqs.end(), seq);
  return it == seqs.end() ? 0 : *it;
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
  g_cur.tag = f.tag;
  int rc = cb_(nullptr, c.db, c.set, static_cast<long>(c.logtime), c.op,
               static_cast<long>(c.recnum), static_cast<int>(c.reclen), c.before, c.after);
  g_cur.change = nullptr;
  if (rc != 0) {
    diag("change at %u-%u.%u not accepted (callback result %d); stopping there", g_pos.generation,
         g_pos.sequence, f.tag, rc);
    return Step::kFail;
  }
  set_pos(f.tag, end_offset);
  if (stop_requested()) return Step::kStop;
  if (--countdown_ > 0) return Step::kContinue;  // the span goes on
  return tick() ? Step::kContinue : Step::kFail;
}

// The common case, in a loop of its own so its few variables stay in
// registers: the run of change records the reader has already checked,
// delivered straight from its buffer.  It stops before any other record and
// before a malformed change, which the general path then reports; kFail
// when the callback refuses a change (the position stays before it) or a
// save fails; kStop after a change when a stop was requested.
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
    const uint32_t tag = fwl::detail::get_le<uint32_t>(q + 8);
    g_cur.change = &c;
    g_cur.looked_up = false;
    g_cur.item = 0;
    g_cur.tag = tag;
    int rc = cb(nullptr, c.db, c.set, static_cast<long>(c.logtime), c.op,
                static_cast<long>(c.recnum), static_cast<int>(c.reclen), c.before, c.after);
    g_cur.change = nullptr;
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
    if (stop_requested()) {
      s = Step::kStop;
      break;
    }
    if (--countdown_ <= 0 && !tick()) {
      s = Step::kFail;
      break;
    }
  }
  reader_.consume(static_cast<size_t>(q - p));
  return s;
}

Run::Step Run::handle(const fwl::Frame &f, uint64_t end_offset) {
  uint64_t at = end_offset - f.size;
  auto corrupt = [&](const std::string &why) {
    error("corrupt record in %s at offset %llu: %s", reader_.path().c_str(),
          static_cast<unsigned long long>(at), why.c_str());
    return Step::kFail;
  };
  // The first record of a file is its header; it was read by go().
  if (f.kind == fwl::kHeader) return corrupt("file header in the middle of a log file");
  if (f.tag <= skip_to_) {
    // Processed by an earlier run: rebuild the state, deliver nothing.
    if (!apply_state(f)) return corrupt("malformed record");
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
      if (!apply_state(f)) return corrupt("malformed record");
      set_pos(f.tag, end_offset);
      return (--countdown_ > 0 || tick()) ? Step::kContinue : Step::kFail;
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
      // Log files are numbered one after the other; a rotate record that
      // skips numbers leaves a gap in the log.
      if (next != g_pos.sequence + 1)
        return corrupt("rotate record names log file " + fwl::log_file_name(logdir_, next) +
                       ", not " + fwl::log_file_name(logdir_, g_pos.sequence + 1));
      return Step::kContinue;  // go() moves to the next file
    }
    default:
      return corrupt("unknown record kind");
  }
}

// Where to begin: the status file's position, else -start, else the first
// log file (waited for while following).  kOn with the first file open,
// kEnd when there is nothing to read (-synconly or a stop before any log
// file exists), kFail after the error.
Run::Flow Run::begin(const char *start) {
  std::string err;
  fwu::StatusRead sr = fwu::read_status(statpath_, &status_pos_, &err);
  if (sr == fwu::StatusRead::kBad) {
    error("%s", err.c_str());
    return Flow::kFail;
  }
  const bool resume = sr == fwu::StatusRead::kOk;
  uint32_t start_seq = 0;
  if (resume) {
    if (start)
      diag("status file %s holds position %s; -start %s ignored", statpath_.c_str(),
           pos_text(status_pos_).c_str(), start);
    else
      diag("status file %s holds position %s", statpath_.c_str(), pos_text(status_pos_).c_str());
  } else if (start && !fwu::parse_start(start, &start_seq)) {
    error("-start %s: not a log file number", start);
    return Flow::kFail;
  }

  std::vector<uint32_t> seqs;
  if (!fwl::list_log_files(logdir_, &seqs)) {
    error("cannot read log directory %s: %s", logdir_.c_str(), std::strerror(errno));
    return Flow::kFail;
  }
  // The watch is set up before the log is read (see DirWatch::wait).
  watch_.emplace(logdir_);
  last_save_ = last_check_ = now_mono();  // the first periodic save comes kFirstSave later
  if (resume) {
    seq_ = status_pos_.sequence;
    skip_to_ = status_pos_.tag;
    skip_offset_ = status_pos_.offset;
    saved_ = status_pos_;
    have_saved_ = true;
  } else if (start_seq) {
    bool found = false;
    for (uint32_t s : seqs) found |= s == start_seq;
    if (!found) {
      error("-start %s: no log file %s", start, fwl::log_file_name(logdir_, start_seq).c_str());
      return Flow::kFail;
    }
    seq_ = start_seq;
  } else {
    while (seqs.empty()) {
      if (g_synconly || stop_requested()) {
        diag("no log files in %s", logdir_.c_str());
        return Flow::kEnd;
      }
      watch_->wait();
      if (!fwl::list_log_files(logdir_, &seqs)) {
        error("cannot read log directory %s: %s", logdir_.c_str(), std::strerror(errno));
        return Flow::kFail;
      }
    }
    seq_ = seqs.front();
  }

  bool missing;
  if (!open_file(seq_, true, &missing)) return Flow::kFail;
  if (resume) {
    g_pos = status_pos_;
    positioned_ = true;
  }
  return Flow::kOn;
}

// After a rotate record: continue in the next file once it exists.  The
// position stays before the rotate record until the next file's header is
// read, so a run that stops here reads the rotate record again.  kOn with
// the next file open, kAgain after waiting for it, kEnd at the end of the
// data at hand (-synconly), kFail after the error.
Run::Flow Run::enter_next_file() {
  bool missing;
  if (!open_file(rotate_to_, false, &missing)) {
    if (!missing) return Flow::kFail;
    // A writer makes the next file whole before anything can follow it,
    // so a later file means this one is gone.  (Opened once more: it may
    // have come in between.)
    if (uint32_t later = later_file(rotate_to_)) {
      if (!open_file(rotate_to_, false, &missing)) {
        if (missing)
          error("corrupt log: log file %s is missing, but log file %s exists",
                fwl::log_file_name(logdir_, rotate_to_).c_str(),
                fwl::log_file_name(logdir_, later).c_str());
        return Flow::kFail;
      }
    } else {
      if (!save_caught_up()) return Flow::kFail;
      if (g_synconly) {
        diag("log file %s not yet there", fwl::log_file_name(logdir_, rotate_to_).c_str());
        return Flow::kEnd;
      }
      watch_->wait(save_due_in());
      return Flow::kAgain;
    }
  }
  seq_ = rotate_to_;
  rotate_to_ = 0;
  need_header_ = true;
  suspect_end_ = UINT64_MAX;
  return Flow::kOn;
}

// The first record of a log file, which must be its header.
Run::Flow Run::file_header(const fwl::Frame &f, uint64_t end_offset) {
  fwl::HeaderBody h;
  if (f.kind != fwl::kHeader || !fwl::decode_header(f.body, &h) || h.sequence != seq_) {
    error("corrupt record in %s at offset 0: bad log file header", reader_.path().c_str());
    return Flow::kFail;
  }
  need_header_ = false;
  if (skip_to_ == 0) {
    // A fresh file: nothing of it is processed yet.
    g_pos = fwu::Position{h.generation, seq_, 0, end_offset};
    positioned_ = true;
    if (--countdown_ <= 0 && !tick()) return Flow::kFail;
  }
  return Flow::kAgain;
}

// The data at hand is processed.  Only the newest log file may end here; an
// older one ends in its rotate record.  kAgain to read on (after waiting
// for the log to grow), kEnd with -synconly, kFail after the error.
Run::Flow Run::end_of_data() {
  if (uint32_t later = later_file(seq_)) {
    uint64_t at = reader_.next_offset();
    if (suspect_end_ != at) {
      suspect_end_ = at;
      return Flow::kAgain;
    }
    const char *what = reader_.pending() > 0 ? "cut short inside a record"
                       : at == 0             ? "empty"
                                             : "ends without a rotate record";
    error("corrupt log file %s at offset %llu: %s, but log file %s exists", reader_.path().c_str(),
          static_cast<unsigned long long>(at), what, fwl::log_file_name(logdir_, later).c_str());
    return Flow::kFail;
  }
  suspect_end_ = UINT64_MAX;
  if (skip_to_ > 0) {
    error("status file %s: position %s lies beyond the end of log file %s", statpath_.c_str(),
          pos_text(status_pos_).c_str(), reader_.path().c_str());
    return Flow::kFail;
  }
  if (!save_caught_up()) return Flow::kFail;
  if (g_synconly) {
    diag("data at hand processed at %s", pos_text(g_pos).c_str());
    return Flow::kEnd;
  }
  watch_->wait(save_due_in());
  return Flow::kAgain;
}

// One turn of reading: the run of checked change records straight from the
// reader's buffer, then the next record, whatever it is.
Run::Flow Run::read_step() {
  if (!need_header_ && skip_to_ == 0) {
    Step s = deliver_checked();
    if (s == Step::kStop) return Flow::kEnd;
    if (s == Step::kFail) return Flow::kFail;
  }
  fwl::Frame f;
  const char *why = "";
  switch (reader_.next(&f, &why)) {
    case fwl::LogFileReader::kRecord: {
      const uint64_t end = reader_.next_offset();
      suspect_end_ = UINT64_MAX;
      // The common case first, kept short.
      if (f.kind == fwl::kChange && f.tag > skip_to_ && !need_header_)
        return flow_of(deliver(f, end));
      if (need_header_) return file_header(f, end);
      Step s = handle(f, end);
      if (s == Step::kContinue && f.kind == fwl::kRotate) fwl::decode_rotate(f.body, &rotate_to_);
      return flow_of(s);
    }
    case fwl::LogFileReader::kCorrupt:
      error("corrupt record in %s at offset %llu: %s", reader_.path().c_str(),
            static_cast<unsigned long long>(reader_.next_offset()), why);
      return Flow::kFail;
    case fwl::LogFileReader::kIoError:
      error("cannot read log file %s: %s", reader_.path().c_str(), std::strerror(errno));
      return Flow::kFail;
    default:  // kNeedMore
      return end_of_data();
  }
}

int Run::go(const char *start) {
  switch (begin(start)) {
    case Flow::kFail:
      return 1;
    case Flow::kOn:
      break;
    default:
      return 0;  // nothing to read yet
  }
  int rc = 0;
  for (;;) {
    if (stop_requested()) {
      diag("stop requested at %s", pos_text(g_pos).c_str());
      break;
    }
    Flow step = rotate_to_ != 0 ? enter_next_file() : Flow::kOn;
    if (step == Flow::kOn) step = read_step();
    if (step == Flow::kFail) rc = 1;
    if (step == Flow::kFail || step == Flow::kEnd) break;
  }
  if (!finish_saves()) rc = 1;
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
  make_stop_pipe();
  struct ClearStop {
    ~ClearStop() { clear_stop(); }
  } clear_at_return;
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

// Asks Fwu_process to end after the change in hand (see the top of this
// file).  Async-signal-safe: an atomic store and a write(2) of one byte to
// a non-blocking pipe; errno is kept.
FWU_EXPORT void Fwu_stop(void) {
  g_stop.store(true);
  int fd = g_stop_write.load();
  if (fd < 0) return;
  int saved = errno;
  char c = 1;
  ssize_t n = ::write(fd, &c, 1);  // a full pipe already wakes the wait
  (void)n;
  errno = saved;
}

// Checks, without reading a change or writing anything, what Fwu_process
// with the same strings would need: the configuration, the status file, the
// -start value, and a log directory whose log files can be read.  Each
// problem is one "fwutil: ..." line on standard error; returns the number of
// problems.  An extension like Fwu_stop, found at run time by a driver's
// set-up check.
FWU_EXPORT int Fwu_check(const char *cfg, const char *stat, const char *start) {
  int problems = 0;
  fwu::Config config;
  if (cfg) {
    std::string err;
    if (!fwu::read_config(cfg, &config, &err)) {
      error("%s", err.c_str());
      ++problems;
    }
  }
  fwu::Position st;
  std::string err;
  const std::string statpath = stat ? stat : kDefaultStatus;
  fwu::StatusRead sr = fwu::read_status(statpath, &st, &err);
  if (sr == fwu::StatusRead::kBad) {
    error("%s", err.c_str());
    ++problems;
  }
  uint32_t start_seq = 0;
  if (sr != fwu::StatusRead::kOk && start && !fwu::parse_start(start, &start_seq)) {
    error("-start %s: not a log file number", start);
    ++problems;
  }
  std::vector<uint32_t> seqs;
  if (!fwl::list_log_files(config.logdir, &seqs)) {
    error("cannot read log directory %s: %s", config.logdir.c_str(), std::strerror(errno));
    return problems + 1;
  }
  for (uint32_t seq : seqs) {
    std::string path = fwl::log_file_name(config.logdir, seq);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error("cannot read log file %s: %s", path.c_str(), std::strerror(errno));
      ++problems;
    } else {
      ::close(fd);
    }
  }
  return problems;
}

// Where Fwu_process with the same strings would begin, without reading a
// change or writing anything: 1 after the position the status file holds
// (*gen, *seq, *tag), 2 at the beginning of log file *seq (-start, or the
// first log file), 0 when there is no log file yet (the loop waits for the
// first), -1 when it cannot tell (the loop will report why; nothing is
// printed here).  An extension like Fwu_stop, for a driver's start line.
FWU_EXPORT int Fwu_StartPoint(const char *cfg, const char *stat, const char *start, int *gen,
                              int *seq, int *tag) {
  *gen = *seq = *tag = 0;
  fwu::Config config;
  std::string err;
  if (cfg && !fwu::read_config(cfg, &config, &err)) return -1;
  fwu::Position st;
  switch (fwu::read_status(stat ? stat : kDefaultStatus, &st, &err)) {
    case fwu::StatusRead::kBad:
      return -1;
    case fwu::StatusRead::kOk:
      *gen = static_cast<int>(st.generation);
      *seq = static_cast<int>(st.sequence);
      *tag = static_cast<int>(st.tag);
      return 1;
    case fwu::StatusRead::kMissing:
      break;
  }
  std::vector<uint32_t> seqs;
  if (!fwl::list_log_files(config.logdir, &seqs)) return -1;
  uint32_t start_seq = 0;
  if (start) {
    if (!fwu::parse_start(start, &start_seq) ||
        std::find(seqs.begin(), seqs.end(), start_seq) == seqs.end())
      return -1;
  } else if (seqs.empty()) {
    return 0;
  } else {
    start_seq = seqs.front();
  }
  *seq = static_cast<int>(start_seq);
  return 2;
}

// Status file saves completed in this process so far, by every Fwu_process
// (a counter for monitoring, found at run time like Fwu_stop).  Any thread.
FWU_EXPORT unsigned long Fwu_StatusSaves(void) {
  return fwu::StatusSaver::process_saves();
}

namespace {

// The schema of the change in hand, looked up at its first item (out of
// line, so the calls for the items that follow stay short).
__attribute__((noinline)) const fwl::SchemaBody *look_up_schema() {
  g_cur.looked_up = true;
  g_cur.schema = g_cur.state->find(g_cur.change->db, g_cur.change->set);
  return g_cur.schema;
}

}  // namespace

FWU_EXPORT int Fwu_get_item(const char **name, int *type, int *size, int *count, int *unused) {
  if (unused) *unused = 0;
  if (!g_cur.change) return 0;
  const fwl::SchemaBody *schema = g_cur.looked_up ? g_cur.schema : look_up_schema();
  if (!schema || g_cur.item >= schema->items.size()) {
    g_cur.item = 0;
    return 0;
  }
  const fwl::Item &it = schema->items[g_cur.item++];
  if (name) *name = it.name.c_str();
  if (type) *type = it.type;
  if (size) *size = it.size;
  if (count) *count = it.count;
  return 1;
}

FWU_EXPORT const char *Fwu_get_session_entry(const char *name) {
  if (!g_cur.change || !g_cur.state->have_session || !name) return nullptr;
  // The entry its first letters name ("pname", "user", "login", "pid",
  // "info"), then one comparison to be sure.
  int i;
  switch (name[0]) {
    case 'p':
      i = name[1] == 'n' ? 0 : 3;
      break;
    case 'u':
      i = 1;
      break;
    case 'l':
      i = 2;
      break;
    case 'i':
      i = 4;
      break;
    default:
      return nullptr;
  }
  static_assert(fwl::kSessionKeys[0][0] == 'p' && fwl::kSessionKeys[0][1] == 'n' &&
                fwl::kSessionKeys[1][0] == 'u' && fwl::kSessionKeys[2][0] == 'l' &&
                fwl::kSessionKeys[3][0] == 'p' && fwl::kSessionKeys[4][0] == 'i');
  // The rest of the name against the key, inline (a few letters).
  const char *k = fwl::kSessionKeys[i];
  const char *n = name;
  while (*k != '\0' && *k == *n) {
    k++;
    n++;
  }
  if (*k != *n) return nullptr;
  const auto &e = g_cur.state->session.entry[i];
  return e ? e->c_str() : nullptr;
}

// A number that moves on whenever the session entries and data the
// functions above report may have changed (a session record was read, a log
// file begun): two callbacks that see the same number get the same answers
// from them.  An extension like Fwu_stop, found at run time by a driver that
// keeps what it fetched of a session.  Any time; it only grows.
FWU_EXPORT unsigned long Fwu_SessionSerial(void) {
  return g_session_serial;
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
  return static_cast<int>(g_cur.change ? g_cur.tag : g_pos.tag);
}
