// land.cpp - `mfbridge land`: the messages of a stream appended to a local
// message file through a durable pull consumer.
//
// The lander's own mark.  Beside FILE the lander keeps FILE.lastseq, the
// stream sequence of the last message it appended (see LandedMark), written
// after every append.  Whatever the server's acknowledgement state says
// (after a server crash it may be far behind, or gone), a message at or
// below the mark is acknowledged and never appended again.  A kill of the
// lander between an append and the write of the mark replays that one
// message; nothing else is appended twice.
//
// Order.  Messages are appended in stream order, and none is skipped:
//   - at attach (start, and after every reconnection) the durable's state
//     says up to which stream sequence it has delivered; messages delivered
//     beyond the mark were lost with the last run or connection, and the
//     durable would deliver them again only after its acknowledgement wait,
//     behind later ones.  They are read from the stream directly, by
//     sequence, before anything new is fetched;
//   - within a run, the durable numbers every delivery; a number skipped
//     means a delivery lost on the way, and the messages between the mark
//     and the one at hand are read directly first in the same way.
// The durable itself is never deleted: it is made once (from the message
// after the mark when the mark exists), and its late redeliveries are
// acknowledged and dropped by the mark.
//
// A durable that holds back.  The deliveries of a lander that died count
// against the durable's MaxAckPending until the acknowledgement wait has
// passed, and while they fill it the durable delivers nothing.  So after a
// fetch that brought nothing the lander looks at what waits beyond the
// mark (look_beyond): while the durable has no room, it reads the stream
// by sequence from the mark on, as above, up to a window at a time, until
// the durable has room again; what the durable delivers later at or below
// the mark is acknowledged and dropped.  The bound on replays is the
// mark's, as everywhere.
//
// Idle.  --idle counts only while nothing waits for this lander: from the
// moment a look finds nothing beyond the mark (for its filter) until
// anything comes; not while the server cannot be reached.
//
// A stream made anew under the same name is told by its creation time
// (against the one of the first attach) or by its end before the mark,
// and stops the lander before it lands anything of it.
//
// Each message is acknowledged only after its append (and the mark), so a
// failed append leaves it to the next run.
//
// Threads: the main thread only (the C client's threads call Link's state
// callbacks).
#include <fcntl.h>
#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/bridge.h"
#include "bridge/nats_link.h"
#include "msgfile_handle.h"
#include "optionc.h"
#include "progs.h"

namespace mfb {

namespace {

using progs::now_ms;
using progs::tmf_text;
using progs::TmfPtr;

constexpr int kMaxMessage = 32761;  // the largest record a message file takes

struct MsgListCloser {
  void operator()(natsMsgList *l) const { natsMsgList_Destroy(l); }
};

uint32_t crc32_of(std::string_view s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// True when subject matches filter (tokens; '*' one token, '>' the rest).
bool subject_matches(std::string_view filter, std::string_view subject) {
  if (filter.empty()) return true;
  for (;;) {
    size_t fd = filter.find('.'), sd = subject.find('.');
    std::string_view ft = filter.substr(0, fd), st = subject.substr(0, sd);
    if (ft == ">") return !st.empty();
    if (ft != "*" && ft != st) return false;
    if (fd == std::string_view::npos || sd == std::string_view::npos)
      return fd == std::string_view::npos && sd == std::string_view::npos;
    filter.remove_prefix(fd + 1);
    subject.remove_prefix(sd + 1);
  }
}

}  // namespace

// FILE.lastseq: two fixed-width slots, each "SEQ CRC STREAM\n" with SEQ 20
// digits and CRC the CRC-32 of "SEQ STREAM" in 8 hex digits.  Saves go to
// the slot not holding the newest value, in one pwrite, so a write torn by
// a crash leaves the other slot and at worst one message to append again.
class LandedMark {
 public:
  ~LandedMark() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens or makes the mark of the given stream.  Returns an empty string,
  // or the complaint.  A mark made here is readable and writable by its
  // owner whatever the umask (the next run opens it for writing); its other
  // bits follow the umask, as it holds only a sequence.  One that exists
  // keeps its mode.
  std::string open(const std::string &path, const std::string &stream) {
    path_ = path;
    stream_ = stream;
    width_ = 20 + 1 + 8 + 1 + stream.size() + 1;
    const int flags = O_RDWR | O_CLOEXEC;
    fd_ = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd_ >= 0) {
      struct stat st;
      if (::fstat(fd_, &st) != 0 ||
          ((st.st_mode & 0600) != 0600 && ::fchmod(fd_, (st.st_mode & 07777) | 0600) != 0))
        return path + ": cannot set the mode of the lander's mark: " + std::strerror(errno);
    } else if (errno == EEXIST) {
      fd_ = ::open(path.c_str(), flags);
    }
    if (fd_ < 0) return path + ": cannot open the lander's mark: " + std::strerror(errno);
    std::string other;
    for (int slot = 0; slot < 2; ++slot) {
      std::string buf(width_, '\0');
      ssize_t n = ::pread(fd_, buf.data(), width_, static_cast<off_t>(slot * width_));
      if (n <= 0) continue;
      buf.resize(static_cast<size_t>(n));
      uint64_t seq = 0;
      std::string name;
      if (!parse(buf, &seq, &name)) continue;
      if (name != stream) {
        other = name;
        continue;
      }
      if (!valid_ || seq > last_) {
        last_ = seq;
        slot_ = slot;
        valid_ = true;
      }
    }
    if (!valid_ && !other.empty())
      return path + " is the mark of stream " + other + ", not " + stream +
             ": land it with --stream " + other + ", or land " + stream + " into another file";
    return {};
  }
  uint64_t last() const { return last_; }
  // Records seq as the last message appended; false (errno set) on failure.
  bool save(uint64_t seq) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(seq));
    std::string body = std::string(digits) + " " + stream_;
    char crc[12];
    std::snprintf(crc, sizeof crc, "%08x", crc32_of(body));
    std::string line = std::string(digits) + " " + crc + " " + stream_ + "\n";
    int slot = valid_ ? 1 - slot_ : 0;
    ssize_t n = ::pwrite(fd_, line.data(), line.size(), static_cast<off_t>(slot * width_));
    if (n != static_cast<ssize_t>(line.size())) {
      if (n >= 0) errno = ENOSPC;
      return false;
    }
    slot_ = slot;
    valid_ = true;
    last_ = seq;
    return true;
  }
  const std::string &path() const { return path_; }

 private:
  static bool parse(const std::string &line, uint64_t *seq, std::string *name) {
    if (line.size() < 32 || line.back() != '\n' || line[20] != ' ' || line[29] != ' ') return false;
    std::string digits = line.substr(0, 20), crc = line.substr(21, 8);
    *name = line.substr(30, line.size() - 31);
    for (char c : digits)
      if (c < '0' || c > '9') return false;
    char want[12];
    std::snprintf(want, sizeof want, "%08x", crc32_of(digits + " " + *name));
    if (crc != want) return false;
    *seq = std::stoull(digits);
    return true;
  }

  std::string path_, stream_;
  size_t width_ = 0;
  int fd_ = -1;
  uint64_t last_ = 0;
  int slot_ = 0;
  bool valid_ = false;
};

namespace {

class Lander {
 public:
  explicit Lander(const LandConfig &cfg) : cfg_(cfg) {}
  int run();

 private:
  enum class Step { kOk, kRetry, kFatal };

  std::string open_files();
  // Makes the durable when it is missing, reads its state, and subscribes.
  // Returns an empty string, "retry" for a passing failure, or the text of
  // a fatal one.
  std::string attach();
  // Appends every message of the stream after the mark up to and including
  // `upto` that the filter takes, read by sequence (from `from` on when that
  // is later: what lies before it is known to hold nothing for this lander).
  Step fill_gap(uint64_t upto, uint64_t from = 0);
  // Appends one message after the mark and records it.
  Step land(uint64_t seq, natsMsg *m);
  // Fetches one batch from the durable and lands it.
  Step fetch_and_land();
  // What waits beyond the mark when the durable delivered nothing; reads
  // it by sequence while the durable has no room.
  Step look_beyond();
  void nothing_waits() {
    if (!idle_known_) idle_since_ = now_ms();
    idle_known_ = true;
  }
  Step turn(bool *need_attach);
  bool close_file();
  bool idle_over() const {
    return cfg_.idle >= 0 && idle_known_ &&
           now_ms() - idle_since_ >= static_cast<int64_t>(cfg_.idle) * 1000;
  }
  bool pause(int64_t ms);
  void say_failing(const std::string &text) {
    if (!failing_) status_line(text);
    failing_ = true;
  }

  const LandConfig &cfg_;
  Link link_;
  NatsPtr<natsSubscription> sub_;
  TmfPtr mf_;
  LandedMark mark_;
  std::string filter_;          // the durable's filter; empty: all
  uint64_t next_dseq_ = 0;      // the durable's next delivery number
  uint64_t first_seq_ = 1;      // the stream's first message at attach
  int64_t stream_created_ = 0;  // the stream's creation time at the first attach
  uint64_t scanned_ = 0;        // nothing for this lander in (mark, scanned_]
  bool direct_ = false;         // reading by sequence while the durable has no room
  bool idle_known_ = false;     // nothing waits since idle_since_
  int64_t idle_since_ = 0;
  bool said_attached_ = false;
  bool stream_missing_ = false;  // the last attach found no stream
  int batch_ = 1;
  bool failing_ = false;
  std::string fatal_;
};

bool Lander::pause(int64_t ms) {
  for (int64_t w = 0; w < ms; w += 50) {
    if (stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string Lander::open_files() {
  // The file holds changes: made with --mode exactly (0600 by default),
  // whatever the umask.  An existing file keeps its bits.
  if (cfg_.mode & 0002) {
    char bits[16];
    std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(cfg_.mode));
    status_line(std::string("warning: --mode ") + bits + " lets every user write to " + cfg_.file);
  }
  mf_.reset(tmf_fopen_mode(cfg_.file.c_str(), TMF_OPEN_SHARED, cfg_.mode));
  if (!mf_) return cfg_.file + ": cannot open the message file for writing: " + tmf_text(nullptr);
  return mark_.open(cfg_.file + ".lastseq", cfg_.stream);
}

std::string Lander::attach() {
  sub_.reset();
  jsCtx *js = link_.js();
  jsErrCode jerr = static_cast<jsErrCode>(0);
  jsStreamInfo *si_raw = nullptr;
  natsStatus s = js_GetStreamInfo(&si_raw, js, cfg_.stream.c_str(), nullptr, &jerr);
  NatsPtr<jsStreamInfo> si(si_raw);
  if (s != NATS_OK)
    return jerr == JSStreamNotFoundErr ? "stream " + cfg_.stream + " not found" : "retry";
  if (si->State.LastSeq < mark_.last())
    return "stream " + cfg_.stream + " ends at sequence " + std::to_string(si->State.LastSeq) +
           ", before the last one landed in " + cfg_.file + " (" + std::to_string(mark_.last()) +
           "): the stream was made anew; remove " + mark_.path() + " to land it from its start";
  if (stream_created_ != 0 && si->Created != stream_created_ && mark_.last() > 0)
    return "stream " + cfg_.stream +
           " was made anew since this lander attached to it (its "
           "creation time changed): what " +
           cfg_.file + " holds came from the old one; remove " + mark_.path() +
           " to land the new one from its start";
  if (si->Created != stream_created_) scanned_ = 0;
  stream_created_ = si->Created;
  first_seq_ = si->State.FirstSeq;
  jsConsumerInfo *raw = nullptr;
  s = js_GetConsumerInfo(&raw, js, cfg_.stream.c_str(), cfg_.durable.c_str(), nullptr, &jerr);
  NatsPtr<jsConsumerInfo> ci(raw);
  if (s == NATS_OK) {
    const char *had = ci->Config->FilterSubject;
    std::string existing = had != nullptr ? had : "";
    if (!cfg_.filter.empty() && cfg_.filter != existing)
      return "durable " + cfg_.durable + " of stream " + cfg_.stream + " filters \"" + existing +
             "\", not \"" + cfg_.filter + "\"; remove it or give its filter";
    filter_ = existing;
  } else if (jerr == JSConsumerNotFoundErr) {
    filter_ = cfg_.filter;
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = cfg_.durable.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = static_cast<int64_t>(cfg_.ack_wait) * 1000000000;
    cc.MaxAckPending = cfg_.window;
    cc.FilterSubject = filter_.empty() ? nullptr : filter_.c_str();
    // A work queue holds only what nobody has acknowledged and takes no
    // start sequence; the mark drops what it holds below the mark.
    if (mark_.last() > 0 && si->Config->Retention != js_WorkQueuePolicy) {
      cc.DeliverPolicy = js_DeliverByStartSequence;
      cc.OptStartSeq = mark_.last() + 1;
    } else {
      cc.DeliverPolicy = js_DeliverAll;
    }
    raw = nullptr;
    s = js_AddConsumer(&raw, js, cfg_.stream.c_str(), &cc, nullptr, &jerr);
    ci.reset(raw);
    if (s != NATS_OK) {
      if (jerr == JSStreamNotFoundErr) return "stream " + cfg_.stream + " not found";
      if (jerr != 0 && jerr != JSClusterNotAvailErr && jerr != JSInsufficientResourcesErr &&
          jerr != JSClusterNoPeersErr && jerr != JSConsumerNameExistErr)
        return "cannot make durable " + cfg_.durable + ": " + nats_error_text(s);
      return "retry";
    }
  } else {
    return "retry";
  }
  // Delivered beyond the mark and not appended: lost with the last run or
  // connection.  They come first, read directly.
  uint64_t delivered = ci->Delivered.Stream;
  next_dseq_ = ci->Delivered.Consumer + 1;
  if (delivered > mark_.last()) {
    Step st = fill_gap(delivered);
    if (st == Step::kFatal) return fatal_;
    if (st == Step::kRetry) return "retry";
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = cfg_.stream.c_str();
  so.Consumer = cfg_.durable.c_str();
  natsSubscription *sub = nullptr;
  s = js_PullSubscribe(&sub, js, filter_.empty() ? nullptr : filter_.c_str(), cfg_.durable.c_str(),
                       nullptr, &so, &jerr);
  if (s != NATS_OK) {
    natsSubscription_Destroy(sub);
    if (jerr != 0 && jerr != JSClusterNotAvailErr)
      return "cannot read durable " + cfg_.durable + ": " + nats_error_text(s);
    return "retry";
  }
  sub_.reset(sub);
  return {};
}

Lander::Step Lander::fill_gap(uint64_t upto, uint64_t from) {
  for (uint64_t seq = std::max({mark_.last() + 1, first_seq_, from}); seq <= upto; ++seq) {
    if (stop_requested()) return Step::kRetry;
    natsMsg *raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetMsg(&raw, link_.js(), cfg_.stream.c_str(), seq, nullptr, &jerr);
    NatsPtr<natsMsg> m(raw);
    if (s != NATS_OK) {
      if (jerr == JSNoMessageFoundErr || s == NATS_NOT_FOUND) continue;  // deleted
      return Step::kRetry;
    }
    if (!subject_matches(filter_, natsMsg_GetSubject(m.get()))) continue;
    Step st = land(seq, m.get());
    if (st != Step::kOk) return st;
  }
  return Step::kOk;
}

Lander::Step Lander::land(uint64_t seq, natsMsg *m) {
  int len = natsMsg_GetDataLength(m);
  if (len < 1 || len > kMaxMessage) {
    fatal_ = "message " + std::to_string(seq) + " of stream " + cfg_.stream + " (subject " +
             natsMsg_GetSubject(m) + ") has " + std::to_string(len) +
             " bytes; a message file takes 1 to " + std::to_string(kMaxMessage) +
             "; stopping before it";
    return Step::kFatal;
  }
  if (tmf_fwrite(mf_.get(), natsMsg_GetData(m), len) != 0) {
    fatal_ = cfg_.file + ": appending message " + std::to_string(seq) +
             " failed: " + tmf_text(mf_.get());
    return Step::kFatal;
  }
  if (!mark_.save(seq)) {
    fatal_ = mark_.path() + ": recording message " + std::to_string(seq) +
             " as landed failed: " + std::strerror(errno);
    return Step::kFatal;
  }
  idle_known_ = false;
  return Step::kOk;
}

Lander::Step Lander::fetch_and_land() {
  natsMsgList list = {nullptr, 0};
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = natsSubscription_Fetch(&list, sub_.get(), batch_, 1000, &jerr);
  std::unique_ptr<natsMsgList, MsgListCloser> hold(&list);
  if (s != NATS_OK && s != NATS_TIMEOUT) {
    say_failing("fetching from durable " + cfg_.durable + " failed (" + nats_error_text(s) +
                "); retrying");
    return Step::kRetry;
  }
  if (failing_ && s == NATS_OK) {
    status_line("receiving again from durable " + cfg_.durable);
    failing_ = false;
  }
  if (list.Count == 0) {
    batch_ = 1;  // a long wait for one message returns as soon as it comes
    return look_beyond();
  }
  idle_known_ = false;
  // A backlog is fetched half a window at a time: what a kill leaves
  // delivered and unacknowledged never fills the durable's window.
  batch_ = std::max(1, cfg_.window / 2);
  for (int i = 0; i < list.Count; ++i) {
    natsMsg *m = list.Msgs[i];
    jsMsgMetaData *raw = nullptr;
    if (natsMsg_GetMetaData(&raw, m) != NATS_OK) return Step::kRetry;
    NatsPtr<jsMsgMetaData> meta(raw);
    uint64_t seq = meta->Sequence.Stream, dseq = meta->Sequence.Consumer;
    // A delivery number skipped: a message delivered and lost on the way,
    // perhaps one before this.
    if (dseq > next_dseq_ && seq > mark_.last() + 1) {
      Step st = fill_gap(seq - 1);
      if (st != Step::kOk) return st;
    }
    next_dseq_ = dseq + 1;
    if (seq > mark_.last()) {
      Step st = land(seq, m);
      if (st != Step::kOk) return st;
    }
    // Fire and forget: an acknowledgement lost with the connection only
    // makes the message come again, and the mark drops it.
    natsMsg_Ack(m, nullptr);
  }
  return Step::kOk;
}

Lander::Step Lander::look_beyond() {
  jsCtx *js = link_.js();
  jsErrCode jerr = static_cast<jsErrCode>(0);
  jsStreamInfo *si_raw = nullptr;
  natsStatus s = js_GetStreamInfo(&si_raw, js, cfg_.stream.c_str(), nullptr, &jerr);
  NatsPtr<jsStreamInfo> si(si_raw);
  // Gone or made anew: the attach says which.
  if (s != NATS_OK || si->Created != stream_created_ || si->State.LastSeq < mark_.last())
    return Step::kRetry;
  const uint64_t last = si->State.LastSeq;
  const uint64_t first = si->State.FirstSeq;
  const uint64_t from = std::max({mark_.last(), scanned_, first > 0 ? first - 1 : 0}) + 1;
  direct_ = false;
  if (from > last) {
    nothing_waits();
    return Step::kOk;
  }
  jsConsumerInfo *ci_raw = nullptr;
  s = js_GetConsumerInfo(&ci_raw, js, cfg_.stream.c_str(), cfg_.durable.c_str(), nullptr, &jerr);
  NatsPtr<jsConsumerInfo> ci(ci_raw);
  if (s != NATS_OK) return Step::kRetry;
  idle_known_ = false;
  // Delivered beyond the mark and not landed here: lost on the way.
  if (ci->Delivered.Stream > mark_.last()) return fill_gap(ci->Delivered.Stream);
  if (ci->NumPending == 0) {
    // Nothing of the filter after the durable's last delivery.
    scanned_ = last;
    nothing_waits();
    return Step::kOk;
  }
  const int64_t max_pending = ci->Config->MaxAckPending;
  if (max_pending <= 0 || ci->NumAckPending < max_pending) return Step::kOk;  // it delivers
  // Held back: a window read by sequence, then a look again.
  direct_ = true;
  const uint64_t upto = std::min(last, from + static_cast<uint64_t>(cfg_.window) - 1);
  Step st = fill_gap(upto, from);
  if (st == Step::kOk) scanned_ = std::max(scanned_, upto);
  return st;
}

// Attaches when needed (the attach's fatal text goes to fatal_), or
// fetches and lands one batch.
Lander::Step Lander::turn(bool *need_attach) {
  stream_missing_ = false;
  if (!*need_attach) return direct_ ? look_beyond() : fetch_and_land();
  direct_ = false;
  std::string why = attach();
  if (why.empty()) {
    *need_attach = false;
    if (!said_attached_)
      status_line("attached to durable " + cfg_.durable + " of stream " + cfg_.stream +
                  "; waiting for messages");
    said_attached_ = true;
    return Step::kOk;
  }
  if (why != "retry" && why.rfind("stream " + cfg_.stream + " not", 0) != 0) {
    fatal_ = why;
    return Step::kFatal;
  }
  say_failing(why == "retry" ? "cannot reach durable " + cfg_.durable + " of stream " +
                                   cfg_.stream + "; retrying"
                             : why + "; waiting for it");
  // No stream: nothing waits for this lander.
  stream_missing_ = why != "retry";
  if (stream_missing_) nothing_waits();
  return Step::kRetry;
}

// Closes the file; false (reported) when the close fails.
bool Lander::close_file() {
  std::string why;
  if (progs::close_checked(mf_, cfg_.file, &why)) return true;
  status_line(why);
  return false;
}

int Lander::run() {
  std::string err = open_files();
  if (err.empty()) err = link_.open(cfg_.conn, Link::Settings{});
  if (err == "stop") return 0;
  if (!err.empty()) {
    status_line(err);
    return 1;
  }
  uint64_t seen_reconnects = link_.reconnects();
  bool need_attach = true;
  int64_t backoff = 250;
  int rc = 0;
  while (!stop_requested()) {
    // After a reconnection the durable's state is read again.
    if (link_.reconnects() != seen_reconnects) {
      seen_reconnects = link_.reconnects();
      need_attach = true;
    }
    Step st = turn(&need_attach);
    if (st == Step::kFatal) {
      status_line(fatal_);
      rc = 1;
      break;
    }
    if (st == Step::kRetry) {
      need_attach = true;
      if (!stream_missing_) idle_known_ = false;
      if (idle_over() || !pause(backoff)) break;
      backoff = std::min<int64_t>(backoff * 2, 5000);
      continue;
    }
    backoff = 250;
    if (idle_over()) break;
  }
  sub_.reset();
  link_.close();
  if (!close_file()) rc = 1;
  return rc;
}

}  // namespace

int run_land(const LandConfig &cfg) {
  Lander l(cfg);
  return l.run();
}

}  // namespace mfb
