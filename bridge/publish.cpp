// publish.cpp - `mfbridge publish`: the records of a message file into a
// JetStream stream, each consumed only after the server acknowledged it and
// every record before it.
//
// Reading.  Only a copy-mode reader looks ahead of the oldest record, and
// only a consuming reader waits for a writer, so the publisher alternates
// between two exclusive reader handles on the file, never both open at once
// (a second descriptor closed in the same process would drop the first
// one's record locks):
//   - the copy handle reads on from the records already in flight (comparing
//     those with the copies published), publishes every new record at once,
//     up to the window, and takes the acknowledged records off the head in
//     batches with tmf_consume_at, which consumes them only while the read
//     position is still the offset of the first of them: nothing it has not
//     read is consumed, and no record is read twice;
//   - when nothing is in flight and nothing is left to read, the consuming
//     handle waits for the next record (keeping it) like any reader.
// A record is therefore removed from the file only after its acknowledgement
// and those of every record before it; a crash at any point leaves it there,
// and the next run publishes it again under the same message id, which the
// stream drops as a duplicate.  The copy handle is the file's only reader
// while it is open; a reader that takes records while the handles are being
// switched moves the read position, and the publisher stops with an error.
//
// Order.  Acknowledgements come back in order on a healthy connection.  When
// a publish fails or times out, or the connection drops, nothing new is sent
// until every outstanding publish has been answered or given up, and then
// the unanswered ones are sent again, oldest first.  No new record is sent
// while the oldest outstanding one has waited longer than kHoldMs, shorter
// than a cluster takes to elect a new stream leader, so a record lost with a
// leader is not overtaken by a later one stored by its successor; and none
// while a record sent before the client's last reconnection is unanswered,
// so one lost with the old connection is not overtaken by a later one sent
// over the new connection before the client's callbacks tell of the loss.  While
// reconnecting the client buffers nothing (see Link), so no publish is held
// back to land after its successors.
//
// Threads: the main thread does everything except on_ack, which the C
// client calls on its own thread; the two share the queue under mu_.
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "bridge/bridge.h"
#include "bridge/handles.h"
#include "bridge/nats_link.h"
#include "bridge/record.h"
#include "optionc.h"

namespace mfb {

namespace {

constexpr int kMaxRecord = 32767;
constexpr int kFrame = TMF_FRAME_SIZE;
constexpr int64_t kHoldMs = 1000;  // see Order above

// Closes a handle, reporting a failure: the result of the close carries the
// write-back of the common area, so it is not dropped.
bool close_checked(TmfPtr &h, const std::string &file) {
  int rc = tmf_fclose(h.release());
  if (rc == 0) return true;
  char buf[512];
  tmf_strerror(rc, buf, sizeof buf);
  status_line(file + ": closing the message file failed: " + buf);
  return false;
}

enum class State { kUnsent, kSent, kAcked };

struct Entry {
  std::string data;
  std::string subject;
  RecordFields fields;
  std::string dead_reason;  // set for a dead letter
  int64_t offset = 0;       // of the record's frame in the file
  State state = State::kUnsent;
  int64_t sent_ms = 0;
  uint64_t epoch = 0;  // reconnections of the client before it was sent
};

class Publisher {
 public:
  explicit Publisher(const PublishConfig &cfg)
      : cfg_(cfg), layout_(layout_for(cfg.header)), buf_(kMaxRecord + 1) {}
  int run();

 private:
  enum class Phase { kGoOn, kEnd };

  static void on_ack(jsCtx *js, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure);
  std::string ensure_stream();
  Phase wait_phase();
  Phase lookahead_phase();
  bool consume_acked(tmf *c, int64_t *next_offset);
  void add_record(int len, int64_t offset);
  void send_unsent();
  void resync();
  size_t acked_prefix_locked() const;
  void fail(std::string message);
  bool wait_connected();

  const PublishConfig &cfg_;
  HeaderLayout layout_;
  Link link_;
  int64_t max_payload_ = 0;
  std::vector<char> buf_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> q_;  // records read and not yet consumed, in file order
  uint64_t q_base_ = 0;  // running number of q_.front()
  std::unordered_map<natsMsg *, uint64_t> sent_;  // outstanding publishes
  bool fault_ = false;
  std::string fault_text_;
  uint64_t ok_acks_ = 0;  // acknowledgements received, ever

  // Main thread only.
  size_t next_send_ = 0;  // index in q_ of the first entry that may be unsent
  int64_t last_send_ms_ = 0;
  NatsPtr<natsStatistics> stats_;
  // How often the client has reconnected so far, read from the connection
  // itself (not from its callbacks, which may come later than a publish).
  uint64_t reconnects() {
    if (!stats_) {
      natsStatistics *st = nullptr;
      if (natsStatistics_Create(&st) != NATS_OK) return 0;
      stats_.reset(st);
    }
    uint64_t n = 0;
    if (natsConnection_GetStats(link_.nc(), stats_.get()) == NATS_OK)
      natsStatistics_GetCounts(stats_.get(), nullptr, nullptr, nullptr, nullptr, &n);
    return n;
  }
  int64_t head_offset_ = 0;
  bool failing_ = false;  // a fault was reported and nothing acknowledged since
  uint64_t acks_at_fault_ = 0;
  int64_t backoff_ms_ = 0;
  bool stopping_ = false;  // a stop was asked for: finish what is in flight
  int64_t stop_deadline_ = 0;
  bool fatal_ = false;  // stop before the next record, then exit 1
  // An asynchronous publish was made on this context.  libnats 3.4 reads
  // its table of pending publishes without looking whether it exists, and
  // it exists only after the first one, so the pending list is asked for
  // only then.
  bool async_used_ = false;
  std::string fatal_text_;
  bool end_after_consume_ = false;
  int longest_ = 0;         // longest record read so far
  bool full_read_ = false;  // the next look-ahead read takes the largest record
  int exit_code_ = 0;
  uint64_t published_ = 0, duplicates_ = 0;
};

void Publisher::on_ack(jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure) {
  auto *self = static_cast<Publisher *>(closure);
  bool wake = true;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    auto it = self->sent_.find(msg);
    if (it != self->sent_.end()) {
      uint64_t idx = it->second;
      self->sent_.erase(it);
      Entry &e = self->q_[idx - self->q_base_];
      if (pa != nullptr && pae == nullptr) {
        e.state = State::kAcked;
        self->ok_acks_++;
        if (pa->Duplicate) self->duplicates_++;
      } else {
        e.state = State::kUnsent;
        if (!self->fault_) {
          self->fault_ = true;
          self->fault_text_ = pae == nullptr ? "no acknowledgement"
                              : pae->ErrText != nullptr && *pae->ErrText != '\0'
                                  ? pae->ErrText
                                  : natsStatus_GetText(pae->Err);
        }
      }
    }
    // The main thread waits for room in the window, for the last
    // acknowledgement or for a fault: waking it for every acknowledgement
    // costs more than the acknowledgement itself.
    wake = self->fault_ || self->sent_.size() <= static_cast<size_t>(self->cfg_.window) / 2;
  }
  if (wake) self->cv_.notify_all();
  natsMsg_Destroy(msg);
}

// A read size that takes e exactly and shows a longer record as different.
int exact(const Entry &e) {
  return static_cast<int>(e.data.size()) + 1;
}

void Publisher::fail(std::string message) {
  if (!fatal_) {
    fatal_ = true;
    fatal_text_ = std::move(message);
    exit_code_ = 1;
  }
}

size_t Publisher::acked_prefix_locked() const {
  size_t n = 0;
  while (n < q_.size() && q_[n].state == State::kAcked) ++n;
  return n;
}

std::string Publisher::ensure_stream() {
  bool said = false;
  int64_t delay = 250;
  for (;;) {
    jsStreamInfo *si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, link_.js(), cfg_.stream.c_str(), nullptr, &jerr);
    NatsPtr<jsStreamInfo> info(si);
    if (s == NATS_OK) {
      int64_t dup_s = info->Config->Duplicates / 1000000000;
      if (dup_s < 120)
        status_line("stream " + cfg_.stream + " has a duplicate window of " +
                    std::to_string(dup_s) +
                    " s; a record published again after a longer outage is stored twice");
      if (said) status_line("JetStream available");
      return {};
    }
    if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
      jsStreamConfig sc;
      jsStreamConfig_Init(&sc);
      std::string all = cfg_.prefix + ".>";
      std::vector<const char *> subjects{all.c_str()};
      if (!cfg_.dead_letter.empty()) subjects.push_back(cfg_.dead_letter.c_str());
      sc.Name = cfg_.stream.c_str();
      sc.Subjects = subjects.data();
      sc.SubjectsLen = static_cast<int>(subjects.size());
      sc.Storage = js_FileStorage;
      sc.Replicas = cfg_.replicas;
      sc.Duplicates = static_cast<int64_t>(cfg_.dup_window) * 1000000000;
      si = nullptr;
      s = js_AddStream(&si, link_.js(), &sc, nullptr, &jerr);
      info.reset(si);
      if (s == NATS_OK) {
        if (said) status_line("JetStream available");
        return {};
      }
      if (jerr == JSStreamNameExistErr) continue;  // made meanwhile by another publisher
    }
    std::string why = nats_error_text(s);
    // An API error names a setting the server refuses; retrying cannot mend it.
    if (jerr != 0 && jerr != JSClusterNotAvailErr && jerr != JSStreamOfflineErr &&
        jerr != JSClusterNoPeersErr && jerr != JSInsufficientResourcesErr)
      return "cannot set up stream " + cfg_.stream + ": " + why;
    if (s == NATS_NOT_PERMITTED) return "cannot set up stream " + cfg_.stream + ": " + why;
    if (!said) {
      status_line("JetStream not available for stream " + cfg_.stream + " (" + why + "); retrying");
      said = true;
    }
    for (int64_t w = 0; w < delay; w += 50) {
      if (stop_requested()) return "stop";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    delay = std::min<int64_t>(delay * 2, 5000);
  }
}

int Publisher::run() {
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 5000;
  jo.PublishAsync.MaxPending = cfg_.window + 16;  // the window below is the real limit
  jo.PublishAsync.AckHandler = &Publisher::on_ack;
  jo.PublishAsync.AckHandlerClosure = this;
  Link::Settings settings;
  settings.publisher = true;
  settings.js_options = &jo;
  std::string err = link_.open(cfg_.conn, settings);
  if (err == "stop") return 0;
  if (!err.empty()) {
    status_line(err);
    return 1;
  }
  err = ensure_stream();
  if (err == "stop") return 0;
  if (!err.empty()) {
    status_line(err);
    return 1;
  }
  max_payload_ = natsConnection_GetMaxPayload(link_.nc());
  for (;;) {
    if (wait_phase() == Phase::kEnd) break;
    if (lookahead_phase() == Phase::kEnd) break;
  }
  if (fatal_) status_line(fatal_text_);
  size_t left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left = q_.size();
    sent_.clear();
  }
  if (left > 0)
    status_line("stopped with " + std::to_string(left) + " record" + (left == 1 ? "" : "s") +
                " not acknowledged; " + (left == 1 ? "it stays" : "they stay") + " in " +
                cfg_.file);
  // Outstanding publishes are taken back before the context goes, so that
  // no acknowledgement arrives for an entry that is gone.
  natsMsgList pending;
  if (async_used_ && js_PublishAsyncGetPendingList(&pending, link_.js()) == NATS_OK)
    natsMsgList_Destroy(&pending);
  link_.close();
  return exit_code_;
}

// When nothing is in flight, opens the consuming handle and waits for the
// next record; records in flight are taken up again by the copy handle.
Publisher::Phase Publisher::wait_phase() {
  if (end_after_consume_) return Phase::kEnd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!q_.empty()) {
      head_offset_ = q_.front().offset;
      return Phase::kGoOn;
    }
  }
  TmfPtr r(tmf_fopen(cfg_.file.c_str(), TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE));
  if (!r) {
    fail(cfg_.file + ": cannot open the message file for reading: " + tmf_text(nullptr));
    return Phase::kEnd;
  }
  const int flags = TMF_READ_KEEP | (cfg_.follow ? TMF_READ_WAIT : 0);
  for (;;) {
    if (stop_requested()) {
      close_checked(r, cfg_.file);
      return Phase::kEnd;
    }
    if (!cfg_.follow) {
      int32_t nrecs = 0, nwriters = 0;
      if (tmf_getinfo(r.get(), TMF_INFO_NRECS, &nrecs, TMF_INFO_NWRITERS, &nwriters, 0) != 0) {
        fail(cfg_.file + ": " + tmf_text(r.get()));
        return Phase::kEnd;
      }
      if (nrecs == 0 && nwriters == 0) {
        if (!close_checked(r, cfg_.file)) exit_code_ = 1;
        return Phase::kEnd;
      }
    }
    tmf_clearerr(r.get());
    int rc = tmf_freadx(r.get(), buf_.data(), kMaxRecord, flags, 1);
    if (rc > 0) {
      int32_t pos = 0;
      tmf_finfo(r.get(), TMF_FINFO_LASTPOS, &pos, sizeof pos);
      head_offset_ = pos;
      break;
    }
    int e = tmf_geterrno(r.get());
    if (rc < 0 || (e != 0 && e != TMF_ETIMEOUT && e != TMF_ESIGNAL)) {
      fail(cfg_.file + ": waiting for records failed: " + tmf_text(r.get()));
      return Phase::kEnd;
    }
    // A record of length 0 cannot be written; 0 is end of file or time-out.
  }
  if (!close_checked(r, cfg_.file)) {
    exit_code_ = 1;
    return Phase::kEnd;
  }
  return Phase::kGoOn;
}

void Publisher::add_record(int len, int64_t offset) {
  Entry e;
  e.data.assign(buf_.data(), static_cast<size_t>(len));
  e.offset = offset;
  std::string why;
  auto f = parse_header(e.data, layout_, cfg_.header.logpos, &why);
  if (!f) {
    if (cfg_.dead_letter.empty()) {
      fail(cfg_.file + ": record at offset " + std::to_string(offset) + ", " + std::to_string(len) +
           " bytes, has no readable capture header (" + why + "); stopping before it");
      return;
    }
    e.subject = cfg_.dead_letter;
    e.dead_reason = why;
  } else {
    e.fields = std::move(*f);
    e.subject = subject_for(cfg_.prefix, e.fields.database, e.fields.dataset);
  }
  std::lock_guard<std::mutex> lock(mu_);
  q_.push_back(std::move(e));
}

// Sends the unsent entries in order while the window has room.
void Publisher::send_unsent() {
  std::unique_lock<std::mutex> lock(mu_);
  while (next_send_ < q_.size()) {
    Entry &e = q_[next_send_];
    if (e.state != State::kUnsent) {
      ++next_send_;
      continue;
    }
    if (fault_ || sent_.size() >= static_cast<size_t>(cfg_.window)) return;
    // Hold rules: nothing new while the oldest outstanding publish is late,
    // nor while any publish sent before the client last reconnected is
    // unanswered (it may have been lost with the old connection, and a
    // later one must not be stored before it).
    // (Outstanding publishes were sent oldest first and a fault is answered
    // only once none is outstanding, so the oldest has the oldest epoch.)
    const uint64_t epoch = reconnects();
    for (const Entry &o : q_) {
      if (o.state == State::kSent) {
        if (now_ms() - o.sent_ms > kHoldMs || o.epoch != epoch) return;
        break;
      }
    }
    natsMsg *raw = nullptr;
    natsStatus s = natsMsg_Create(&raw, e.subject.c_str(), nullptr, e.data.data(),
                                  static_cast<int>(e.data.size()));
    NatsPtr<natsMsg> m(raw);
    size_t hdr = 12;  // "NATS/1.0\r\n" and the closing "\r\n"
    auto set = [&](const char *key, const std::string &value) {
      if (s == NATS_OK) s = natsMsgHeader_Set(m.get(), key, value.c_str());
      hdr += std::strlen(key) + 2 + value.size() + 2;
    };
    std::string id;
    if (e.dead_reason.empty()) {
      set("Quillon-Op", e.fields.op);
      set("Quillon-Time", e.fields.time);
      if (cfg_.header.logpos) {
        set("Quillon-Pos", e.fields.position);
        set("Nats-Msg-Id", cfg_.capture + ":" + e.fields.position);
      }
    } else {
      set("Quillon-Error", e.dead_reason);
      set("Quillon-Offset", std::to_string(e.offset));
    }
    if (s != NATS_OK) {
      fail("cannot build a message: " + nats_error_text(s));
      return;
    }
    int64_t total = static_cast<int64_t>(e.data.size() + hdr);
    if (total > max_payload_) {
      fail(cfg_.file + ": record at offset " + std::to_string(e.offset) + ", " +
           std::to_string(e.data.size()) + " bytes (" + std::to_string(total) +
           " with its message headers), is larger than the server's maximum payload of " +
           std::to_string(max_payload_) + " bytes; stopping before it");
      // It and anything after it stay in the file, unsent.
      q_.erase(q_.begin() + static_cast<std::ptrdiff_t>(next_send_), q_.end());
      return;
    }
    natsMsg *key = m.get();
    sent_[key] = q_base_ + next_send_;
    e.state = State::kSent;
    e.sent_ms = now_ms();
    e.epoch = epoch;
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = static_cast<int64_t>(cfg_.ack_wait) * 1000;
    natsMsg *owned = m.release();
    // The acknowledgement may come before the call returns, on the client's
    // thread, which needs mu_: it is released around the call.
    lock.unlock();
    async_used_ = true;
    s = js_PublishMsgAsync(link_.js(), &owned, &po);
    lock.lock();
    if (s != NATS_OK) {
      natsMsg_Destroy(owned);
      sent_.erase(key);
      Entry &again = q_[next_send_];
      again.state = State::kUnsent;
      if (s == NATS_MAX_PAYLOAD) {
        fail(cfg_.file + ": record at offset " + std::to_string(again.offset) + ", " +
             std::to_string(again.data.size()) +
             " bytes, is larger than the server's maximum payload of " +
             std::to_string(max_payload_) + " bytes; stopping before it");
        q_.erase(q_.begin() + static_cast<std::ptrdiff_t>(next_send_), q_.end());
        return;
      }
      if (!fault_) {
        fault_ = true;
        fault_text_ = nats_error_text(s);
      }
      return;
    }
    last_send_ms_ = now_ms();
    ++next_send_;
  }
}

bool Publisher::wait_connected() {
  while (!link_.connected()) {
    if (stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// After a failure: let the outstanding publishes settle, take back those
// the client still waits for, and mark everything unanswered for sending
// again, oldest first.
void Publisher::resync() {
  std::string why;
  {
    std::unique_lock<std::mutex> lock(mu_);
    why = fault_text_;
    int64_t deadline = last_send_ms_ + static_cast<int64_t>(cfg_.ack_wait) * 1000;
    while (!sent_.empty() && now_ms() < deadline)
      cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (!failing_) {
    status_line("publishing failed (" + why + "); retrying");
    failing_ = true;
    std::lock_guard<std::mutex> lock(mu_);
    acks_at_fault_ = ok_acks_;
  }
  natsMsgList pending;
  if (async_used_ && js_PublishAsyncGetPendingList(&pending, link_.js()) == NATS_OK)
    natsMsgList_Destroy(&pending);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &kv : sent_) q_[kv.second - q_base_].state = State::kUnsent;
    sent_.clear();
    next_send_ = 0;
  }
  backoff_ms_ = backoff_ms_ == 0 ? 250 : std::min<int64_t>(backoff_ms_ * 2, 5000);
  for (int64_t w = 0; w < backoff_ms_; w += 50) {
    if (stop_requested()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  wait_connected();
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = false;
}

const char kOtherReader[] =
    ": the records at the head of the message file are not those published; another reader "
    "has consumed records (mfbridge must be the file's only reader)";

// Consumes the acknowledged records at the head of the queue, which the copy
// handle c has read, in one call: only while the file's read position is
// still the offset of the first of them.  With the queue emptied,
// *next_offset becomes the read position afterwards (the data start when
// the file was emptied).
bool Publisher::consume_acked(tmf *c, int64_t *next_offset) {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = acked_prefix_locked();
  }
  if (n == 0) return true;
  int32_t next = 0;
  tmf_clearerr(c);
  int rc = tmf_consume_at(c, static_cast<int32_t>(head_offset_), static_cast<int>(n), &next);
  if (rc != static_cast<int>(n)) {
    fail(cfg_.file + (rc == TMF_ECOMMIT ? std::string(kOtherReader)
                                        : ": consuming records failed: " + tmf_text(c)));
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(n));
  q_base_ += n;
  next_send_ -= std::min(next_send_, n);
  published_ += n;
  head_offset_ = q_.empty() ? next : q_.front().offset;
  if (q_.empty()) *next_offset = next;
  return true;
}

// Steps over the records in flight with a copy-mode handle, then reads and
// publishes new ones, consuming the acknowledged ones in batches, until
// nothing is left to read and everything is acknowledged.
Publisher::Phase Publisher::lookahead_phase() {
  TmfPtr c(tmf_fopen(cfg_.file.c_str(), TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE | TMF_OPEN_COPY));
  if (!c) {
    fail(cfg_.file + ": cannot open the message file for reading: " + tmf_text(nullptr));
    return Phase::kEnd;
  }
  // The file's head must be where the last handle left it: it can only have
  // moved when another reader took records while the handles were switched.
  int32_t read_pos = 0;
  if (tmf_getinfo(c.get(), TMF_INFO_READPOS, &read_pos, 0) != 0) {
    fail(cfg_.file + ": " + tmf_text(c.get()));
    return Phase::kEnd;
  }
  if (read_pos != head_offset_) {
    fail(cfg_.file + kOtherReader);
    return Phase::kEnd;
  }
  int64_t next_offset = head_offset_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Entry &e : q_) {
      int rc = tmf_fread(c.get(), buf_.data(), exact(e), 0);
      if (rc < 0 || std::string_view(buf_.data(), rc) != e.data) {
        fail(cfg_.file + ": the message file no longer holds the record in flight at offset " +
             std::to_string(e.offset));
        return Phase::kEnd;
      }
      next_offset = e.offset + static_cast<int64_t>(e.data.size()) + kFrame;
    }
  }
  // Acknowledged records are consumed in batches of one window: one call
  // and one write of the common area per batch, and the records read and not
  // yet consumed stay below two windows.
  const size_t batch = static_cast<size_t>(cfg_.window);
  bool consume_failed = false;
  for (;;) {
    if (!stopping_ && stop_requested()) {
      stopping_ = true;
      stop_deadline_ = now_ms() + static_cast<int64_t>(cfg_.ack_wait) * 1000;
    }
    bool fault, late = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fault = fault_;
      for (const Entry &o : q_)
        if (o.state == State::kSent) {
          late = now_ms() - o.sent_ms > static_cast<int64_t>(cfg_.ack_wait) * 1000 + 1000;
          break;
        }
    }
    if (late) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!fault_) fault_text_ = "no acknowledgement in time";
      fault_ = fault = true;
    }
    if (fault && !(stopping_ && now_ms() >= stop_deadline_)) resync();
    send_unsent();
    bool drained = false;
    size_t in_flight, total;
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_flight = sent_.size();
      total = q_.size();
    }
    // Records read and not yet consumed stay below the window plus one
    // batch to consume: memory, and what a crash leaves to publish again,
    // stay bounded however long the file is.
    if (!stopping_ && !fatal_ && in_flight < static_cast<size_t>(cfg_.window) &&
        total < static_cast<size_t>(cfg_.window) + batch && next_send_ >= total) {
      // The library reads as much of the file as the buffer is long, so
      // the look-ahead asks for twice the longest record seen; a record that
      // fills that may have been cut: it is read again in full after the
      // handle is opened anew.
      const int want = full_read_ ? kMaxRecord : std::min(kMaxRecord, std::max(1024, 2 * longest_));
      int rc = tmf_fread(c.get(), buf_.data(), want, 0);
      if (rc >= want && want < kMaxRecord) {
        full_read_ = true;
        break;
      }
      if (rc > 0) {
        full_read_ = false;
        longest_ = std::max(longest_, rc);
        add_record(rc, next_offset);
        next_offset += rc + kFrame;
        continue;
      }
      if (rc < 0) {
        fail(cfg_.file + ": reading the message file failed: " + tmf_text(c.get()));
      } else {
        drained = true;
      }
    }
    size_t acked;
    bool all_acked, resumed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      acked = acked_prefix_locked();
      all_acked = acked == q_.size();
      resumed = ok_acks_ > acks_at_fault_;
    }
    if (failing_ && resumed) {
      status_line("publishing resumed");
      failing_ = false;
      backoff_ms_ = 0;
    }
    if (stopping_ || fatal_) {
      if (all_acked || (stopping_ && now_ms() >= stop_deadline_)) {
        end_after_consume_ = true;
        break;
      }
    } else if (drained && all_acked) {
      break;
    } else if (acked >= batch) {
      if (!consume_acked(c.get(), &next_offset)) {
        consume_failed = true;
        end_after_consume_ = true;
        break;
      }
      continue;
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(drained ? 5 : 50));
  }
  // What is acknowledged goes before the handle is closed, also at a stop.
  if (!consume_failed && !consume_acked(c.get(), &next_offset)) end_after_consume_ = true;
  if (!close_checked(c, cfg_.file)) {
    fail(cfg_.file + ": cannot go on after a failed close");
    end_after_consume_ = true;
  }
  return Phase::kGoOn;
}

}  // namespace

int run_publish(const PublishConfig &cfg) {
  Publisher p(cfg);
  return p.run();
}

}  // namespace mfb
