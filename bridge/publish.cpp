// publish.cpp - `mfbridge publish`: the records of a message file into a
// JetStream stream, each consumed only after the server acknowledged it and
// every record before it.
//
// Reading.  The file is read by the acknowledged reader (acked_reader.h):
// when nothing is in flight and nothing is left to read, it waits for the
// next record; then it reads ahead from the head, the publisher publishes
// every new record at once, up to the window, and has the acknowledged
// records taken off the head in batches.  The look-ahead phase ends only
// once everything it read is acknowledged and consumed.
// A record is therefore removed from the file only after its acknowledgement
// and those of every record before it; a crash at any point leaves it there.
// The next run publishes it again under the same message id, which the
// stream drops as a duplicate within its duplicate window; and before it
// publishes anything the run reads the last position of its capture stored
// in the stream and skips every record at or below it, so the stream holds
// each change once however long the outage.  The same is done after every
// fault that left publishes unanswered.  Another reader that takes records
// while the reader switches its handles moves the read position, and the
// publisher stops with an error.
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
// over the new connection before the client's callbacks tell of the loss.
// While reconnecting the client buffers nothing (see Link), so no publish is
// held back to land after its successors.
//
// Refusals.  The stream is checked at start: its subjects must take
// PREFIX.> (and the dead-letter subject), it must not be sealed or full
// with nothing to free room, and its max_msg_size must take a header.  A
// record larger than max_msg_size or the server's payload limit stops the
// run before it is sent.  A refusal the stream gives for one record
// (permanent error codes, unlike the passing faults of a cluster) stops the
// run there: nothing more is sent, later records the stream stored
// meanwhile are deleted again, the record stays at the head of the file.
//
// Duplicates.  The stream keeps the ids of the messages it stored for its
// duplicate window, also of those deleted since (after a refusal, above),
// and answers a record sent again under such an id as a duplicate, with
// the sequence of the first copy.  A duplicate counts as stored only when
// the stream still holds that id at that sequence; until it is checked,
// neither it nor anything after it is consumed.  A record whose first copy
// is gone is sent again under a fresh id ("~N" after the position), once
// the publishes in flight are answered, with every later record the stream
// holds already, which is deleted first so that the file's order is kept.
//
// Memory.  Entries live in a ring of reused objects; a record's bytes, its
// fields, its subject and its message id are written into room the entry
// (or the publisher) already holds, so nothing is allocated per record by
// mfbridge itself once the ring has seen records as long.
//
// Threads: the main thread does everything except on_ack, which the C
// client calls on its own thread; the two share the ring under mu_.  JSON
// records are read up to a quarter of the window ahead of those sent, and
// a helper thread copies and scans them into entries past the ring's end
// while the main thread publishes the records before them; the main thread
// makes them part of the ring, in file order, once the window has room for
// them (see Helper).
#include <nats/nats.h>
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "acked_reader.h"
#include "bridge/bridge.h"
#include "bridge/capture_header.h"
#include "bridge/json_record.h"
#include "bridge/nats_link.h"
#include "bridge/subjects.h"
#include "progs.h"

namespace mfb {

namespace {

using progs::now_ms;

constexpr int64_t kHoldMs = 1000;  // see Order above
// A batch of JSON records this long is read on two threads (see Helper).
constexpr size_t kHelperBytes = 32 * 1024;

const char kOtherReader[] =
    ": the records at the head of the message file are not those published; another reader "
    "has consumed records (mfbridge must be the file's only reader)";

// True when every subject pattern `want` takes is taken by `have`
// (tokens; '*' one token, '>' one or more at the end).
bool covers(std::string_view have, std::string_view want) {
  for (;;) {
    size_t hd = have.find('.'), wd = want.find('.');
    std::string_view ht = have.substr(0, hd), wt = want.substr(0, wd);
    if (ht == ">") return true;
    if (wt == ">") return false;
    if (ht != "*" && ht != wt) return false;
    if (hd == std::string_view::npos || wd == std::string_view::npos)
      return hd == std::string_view::npos && wd == std::string_view::npos;
    have.remove_prefix(hd + 1);
    want.remove_prefix(wd + 1);
  }
}

// Error codes of an acknowledgement that no retry mends for that record.
bool permanent_refusal(jsErrCode code) {
  switch (code) {
    case JSStreamMessageExceedsMaximumErr:
    case JSStreamStoreFailedErr:
    case JSStreamSealedErr:
    case JSStreamNotMatchErr:
    case JSBadRequestErr:
      return true;
    default:
      return false;
  }
}

enum class State { kUnsent, kSent, kAcked, kRefused };

struct Entry {
  std::string data;
  std::string subject;
  RecordFields fields;
  std::string dead_reason;  // set for a dead letter
  int64_t offset = 0;       // of the record's frame in the file
  State state = State::kUnsent;
  int64_t sent_ms = 0;
  uint64_t epoch = 0;       // reconnections of the client before it was sent
  natsMsg *msg = nullptr;   // while sent: the client's message
  uint64_t stream_seq = 0;  // once acknowledged
  // Acknowledged as a duplicate: stored only if the stream still holds the
  // message at stream_seq (see Duplicates above).
  bool unverified = false;
  unsigned id_gen = 0;  // sent again under a fresh id this often
};

// The records read and not yet consumed, in file order, as running numbers
// from base(); the objects are reused, so their strings keep their room.
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint64_t base() const { return base_; }
  Entry &operator[](size_t i) { return slots_[(first_ + i) % slots_.size()]; }
  const Entry &operator[](size_t i) const { return slots_[(first_ + i) % slots_.size()]; }
  Entry &front() { return (*this)[0]; }
  // Room for n more entries (moves the entries: under the lock).
  void reserve(size_t n) {
    while (slots_.size() < size_ + n) grow();
  }
  // The j-th slot after the end, reset but with its room: filled by the
  // main thread without the lock (no other thread looks past the end),
  // then made part of the ring by commit (under the lock).
  Entry &staging(size_t j) {
    Entry &e = slots_[(first_ + size_ + j) % slots_.size()];
    e.dead_reason.clear();
    e.state = State::kUnsent;
    e.msg = nullptr;
    e.stream_seq = 0;
    e.unverified = false;
    e.id_gen = 0;
    return e;
  }
  void commit(size_t n) { size_ += n; }
  void pop_front(size_t n) {
    first_ = (first_ + n) % std::max<size_t>(slots_.size(), 1);
    size_ -= n;
    base_ += n;
  }
  void truncate(size_t n) { size_ = std::min(size_, n); }

 private:
  void grow() {
    std::vector<Entry> bigger(std::max<size_t>(16, slots_.size() * 2));
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    slots_ = std::move(bigger);
    first_ = 0;
  }
  std::vector<Entry> slots_;
  size_t first_ = 0, size_ = 0;
  uint64_t base_ = 0;
};

// A second thread for the part of reading a batch that costs the most for
// JSON records: copying each record into its entry and scanning it.
// start() hands it the items and returns at once, so that the calling
// thread publishes meanwhile; finish() takes the items the helper has not
// begun (all of them when it was slow to wake: a busy machine costs no more
// than the work itself) and returns once every one is done.  The thread is
// started at the first batch.
class Helper {
 public:
  Helper() = default;
  Helper(const Helper &) = delete;
  Helper &operator=(const Helper &) = delete;
  ~Helper() {
    finish();
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    start_cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  bool busy() const { return busy_; }
  // work(i) for every i below n, chunk of them at a time, each on one of
  // the two threads; nothing work touches may change until finish().
  void start(size_t n, size_t chunk, std::function<void(size_t)> work) {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error &) {
        // No thread to be had: finish() does all the work.
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      work_ = std::move(work);
      n_ = n;
      next_ = 0;
      done_ = 0;
      chunk_ = std::max<size_t>(chunk, 1);
    }
    busy_ = true;
    start_cv_.notify_one();
  }
  void finish() {
    if (!busy_) return;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const size_t from = next_;
      if (from >= n_) break;
      const size_t to = next_ = std::min(n_, from + chunk_);
      lock.unlock();
      for (size_t i = from; i < to; ++i) work_(i);
      lock.lock();
      done_ += to - from;
    }
    done_cv_.wait(lock, [this] { return done_ == n_; });
    busy_ = false;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      start_cv_.wait(lock, [this] { return quit_ || next_ < n_; });
      if (quit_) return;
      const size_t from = next_, to = next_ = std::min(n_, from + chunk_);
      lock.unlock();
      for (size_t i = from; i < to; ++i) work_(i);
      lock.lock();
      done_ += to - from;
      if (done_ == n_) done_cv_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable start_cv_, done_cv_;
  std::function<void(size_t)> work_;  // set by start, kept until the next
  size_t n_ = 0, next_ = 0, done_ = 0, chunk_ = 1;
  bool quit_ = false;
  bool busy_ = false;  // the caller's: started and not finished
  std::thread thread_;
};

class Publisher {
 public:
  explicit Publisher(const PublishConfig &cfg)
      : cfg_(cfg),
        layout_(layout_for(cfg.header)),
        reader_({.file = cfg.file,
                 .follow = cfg.follow,
                 .make_missing = cfg.create,
                 .other_reader = kOtherReader}) {
    jsPubOptions_Init(&pub_opts_);
    pub_opts_.MaxWait = static_cast<int64_t>(cfg_.ack_wait) * 1000;
  }
  int run();

 private:
  enum class Phase { kGoOn, kEnd };
  enum class Read { kRecord, kDrained, kFailed, kNotNow };
  enum class Next { kAgain, kWait, kLeave, kFailed };

  static void on_ack(jsCtx *js, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure);
  std::string ensure_stream();
  std::string check_stream(const jsStreamInfo &info);
  std::string find_last_stored(bool at_start);
  bool last_stored_position(std::string *pos);
  bool our_position(natsMsg *m, std::string *pos) const;
  enum class LookBack { kRead, kFailed, kRefused };
  LookBack look_back_from(uint64_t from, uint64_t until, std::string *pos);
  void skip_stored_locked();
  Phase wait_phase();
  Phase lookahead_phase();
  // The steps of the look-ahead phase.
  Read publish_turn();
  void read_for_helper();
  Next settle_turn(bool drained);
  void note_stop_and_lateness();
  Read read_ahead(size_t room);
  void read_one(size_t i);
  size_t stage_batch(Read *result);
  size_t take_pending(Read *result);
  void reader_failed();
  void settle_refusal();
  void verify_duplicates();
  void store_again(size_t k);
  void message_id(const Entry &e, std::string *out) const;
  bool delete_stored(uint64_t seq, std::string *why);
  bool consume_acked();
  bool read_fields(Entry &e, std::string_view data, int64_t offset, std::string *why) const;
  bool stage_record(Entry &e, bool readable, const std::string &why);
  bool poll_stop();
  void route(Entry &e);
  // Sending, in its steps (send_unsent).
  void send_unsent();
  void free_spent();
  bool choose_unsent(size_t *first, size_t *count, uint64_t *epoch);
  size_t build_messages(size_t first, size_t count, bool *too_big);
  void mark_sent(size_t first, size_t built, uint64_t epoch);
  size_t publish_built(size_t built, uint64_t epoch, natsStatus *s);
  void take_back_unpublished(size_t first, size_t built, size_t published, natsStatus s,
                             bool too_big);
  bool build_message(Entry &e, NatsPtr<natsMsg> *out, size_t *header_bytes);
  void resync();
  size_t acked_prefix_locked() const;
  void fail(std::string message);
  bool wait_connected();
  uint64_t reconnects();

  const PublishConfig &cfg_;
  HeaderLayout layout_;
  Link link_;
  int64_t max_payload_ = 0;
  int64_t max_msg_size_ = 0;  // the stream's; 0: none
  progs::AckedReader reader_;
  progs::ReadBatch batch_;  // the records of one look-ahead read
  jsPubOptions pub_opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  Ring q_;                  // records read and not yet consumed, in file order
  uint64_t scan_from_ = 0;  // running number at or before the oldest sent entry
  size_t in_flight_ = 0;    // entries sent and not answered
  bool fault_ = false;
  std::string fault_text_;
  bool refused_ = false;  // the stream refused a record for good
  std::string refused_text_;
  uint64_t ok_acks_ = 0;   // acknowledgements received, ever
  bool dup_seen_ = false;  // a duplicate acknowledgement came since the last check

  // Main thread only.
  size_t next_send_ = 0;  // index in q_ of the first entry that may be unsent
  int64_t last_send_ms_ = 0;
  NatsPtr<natsStatistics> stats_;
  std::string skip_upto_;  // the last position of this capture stored in the stream
  std::unordered_map<std::string, std::string> subjects_;  // "db\0set" -> subject
  std::string key_buf_;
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
  int exit_code_ = 0;
  uint64_t published_ = 0, duplicates_ = 0, skipped_ = 0;
  int64_t next_signal_check_ms_ = 0;
  std::vector<natsMsg *> out_;  // the messages of one send, reused
  // Messages answered and not yet freed (under mu_), and the main thread's
  // room to free them in.
  std::vector<natsMsg *> spent_, freeing_;
  // The staging entries of one look-ahead read, and what reading each gave.
  std::vector<Entry *> staged_;
  std::vector<char> readable_;
  std::vector<std::string> whys_;
  size_t pending_ = 0;  // records of batch_ left to the helper, not yet staged
  Helper helper_;       // last: its thread ends before anything it works on goes
};

// A stop request, looked for at most every 10 ms (each look is a system
// call, and the loop runs once per few records).
bool Publisher::poll_stop() {
  int64_t now = now_ms();
  if (now < next_signal_check_ms_) return false;
  next_signal_check_ms_ = now + 10;
  return stop_requested();
}

// How often the client has reconnected so far, read from the connection
// itself (not from its callbacks, which may come later than a publish).
uint64_t Publisher::reconnects() {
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

void Publisher::on_ack(jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure) {
  auto *self = static_cast<Publisher *>(closure);
  bool wake = true;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    // Freed by the main thread, which made it: a record's message freed
    // here would contend with the main thread's allocations for the lock
    // of the heap it came from.
    if (msg != nullptr) self->spent_.push_back(msg);
    Ring &q = self->q_;
    // Acknowledgements come in order: the entry is almost always the first
    // one sent.
    size_t i = self->scan_from_ > q.base() ? static_cast<size_t>(self->scan_from_ - q.base()) : 0;
    while (i < q.size() && q[i].msg != msg) ++i;
    if (i < q.size()) {
      Entry &e = q[i];
      e.msg = nullptr;
      self->in_flight_--;
      if (pa != nullptr && pae == nullptr) {
        e.state = State::kAcked;
        e.stream_seq = pa->Sequence;
        self->ok_acks_++;
        if (pa->Duplicate) {
          self->duplicates_++;
          e.unverified = true;
          self->dup_seen_ = true;
        }
      } else if (pae != nullptr && permanent_refusal(pae->ErrCode)) {
        e.state = State::kRefused;
        if (!self->refused_) {
          self->refused_ = true;
          self->refused_text_ = pae->ErrText != nullptr && *pae->ErrText != '\0'
                                    ? pae->ErrText
                                    : natsStatus_GetText(pae->Err);
        }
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
      while (self->scan_from_ < q.base() + q.size() &&
             (self->scan_from_ < q.base() ||
              q[static_cast<size_t>(self->scan_from_ - q.base())].state != State::kSent))
        ++self->scan_from_;
    }
    // The main thread waits for room in the window, for the last
    // acknowledgement or for a fault: waking it for every acknowledgement
    // costs more than the acknowledgement itself, and waking it only once
    // half the window is free leaves the connection idle while it refills.
    const size_t window = static_cast<size_t>(self->cfg_.window);
    wake = self->fault_ || self->refused_ || self->in_flight_ <= window - window / 4 ||
           self->in_flight_ == 0;
  }
  if (wake) self->cv_.notify_all();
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
  while (n < q_.size() && q_[n].state == State::kAcked && !q_[n].unverified) ++n;
  return n;
}

// The settings of an existing stream that make publishing impossible, each
// with the option or setting that mends it; empty when none.
std::string Publisher::check_stream(const jsStreamInfo &info) {
  const jsStreamConfig &c = *info.Config;
  const std::string name = "stream " + cfg_.stream;
  if (c.Sealed) return name + " is sealed and takes no messages; give another --stream";
  auto taken = [&c](const std::string &subject) {
    for (int i = 0; i < c.SubjectsLen; ++i)
      if (covers(c.Subjects[i], subject)) return true;
    return false;
  };
  std::string list;
  for (int i = 0; i < c.SubjectsLen; ++i)
    list += std::string(list.empty() ? "" : ", ") + c.Subjects[i];
  if (!taken(cfg_.prefix + ".>"))
    return name + " does not take the subjects " + cfg_.prefix +
           ".> (its subjects: " + (list.empty() ? "none" : list) +
           "); give --stream of a stream that takes them, or a --prefix under its subjects";
  if (!cfg_.dead_letter.empty() && !taken(cfg_.dead_letter))
    return name + " does not take the dead-letter subject " + cfg_.dead_letter +
           " (its subjects: " + (list.empty() ? "none" : list) +
           "); give another --dead-letter or --stream";
  // The smallest message: a header (a JSON object of a few members) and
  // the message headers: "NATS/1.0\r\n", "Key: value\r\n" each, "\r\n".
  const size_t ids = cfg_.header.logpos || cfg_.json ? 1 : 0;
  const int64_t smallest = static_cast<int64_t>(
      (cfg_.json ? 64 : layout_.length) + 12 + (10 + 2 + 2 + 2) +
      (12 + 2 + (cfg_.json ? 20 : layout_.date_width) + 2) +
      ids * ((11 + 2 + HeaderLayout::kPosWidth + 2) +
             (11 + 2 + cfg_.capture.size() + 1 + HeaderLayout::kPosWidth + 2)));
  if (c.MaxMsgSize > 0 && c.MaxMsgSize < smallest)
    return name + " takes messages of at most " + std::to_string(c.MaxMsgSize) +
           " bytes (its max_msg_size), less than the smallest record with its headers (" +
           std::to_string(smallest) + "); raise the stream's max_msg_size";
  max_msg_size_ = c.MaxMsgSize > 0 ? c.MaxMsgSize : 0;
  // Full for good: discard new, and nothing (age, consumers) ever frees room.
  if (c.Discard == js_DiscardNew && c.Retention == js_LimitsPolicy && c.MaxAge == 0) {
    if (c.MaxMsgs > 0 && static_cast<int64_t>(info.State.Msgs) >= c.MaxMsgs)
      return name + " is full: it holds its max_msgs of " + std::to_string(c.MaxMsgs) +
             " and discards new messages; raise the stream's max_msgs or let it discard old ones";
    if (c.MaxBytes > 0 && static_cast<int64_t>(info.State.Bytes) >= c.MaxBytes)
      return name + " is full: it holds its max_bytes of " + std::to_string(c.MaxBytes) +
             " and discards new messages; raise the stream's max_bytes or let it discard old ones";
  }
  int64_t dup_s = c.Duplicates / 1000000000;
  if (dup_s < 120)
    status_line(name + " has a duplicate window of " + std::to_string(dup_s) +
                " s, less than the default of 120 s; records published again are recognised by "
                "the last position stored instead");
  return {};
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
      if (said) status_line("JetStream available");
      return check_stream(*info);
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
      if (jerr == JSStreamSubjectOverlapErr)
        return "cannot make stream " + cfg_.stream + ": its subjects " + cfg_.prefix +
               ".> overlap those of another stream; give --stream of that stream, or another "
               "--prefix";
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

// The position of the newest message of this capture in the stream, from
// its message id ("capture:position"): the last message under PREFIX.>, or,
// when that is another capture's, the newest of ours among the messages
// before it, within a bounded look back (look_back_from).  False on a
// passing failure.
bool Publisher::last_stored_position(std::string *pos) {
  pos->clear();
  const std::string all = cfg_.prefix + ".>";
  natsMsg *raw = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetLastMsg(&raw, link_.js(), cfg_.stream.c_str(), all.c_str(), nullptr, &jerr);
  NatsPtr<natsMsg> last(raw);
  if (s != NATS_OK) return jerr == JSNoMessageFoundErr || s == NATS_NOT_FOUND;
  if (our_position(last.get(), pos)) return true;
  const uint64_t seq = natsMsg_GetSequence(last.get());
  if (seq <= 1) return true;
  const uint64_t look_back = static_cast<uint64_t>(cfg_.window) * 8 + 4096;
  const uint64_t from = seq > look_back ? seq - look_back : 1;
  switch (look_back_from(from, seq, pos)) {
    case LookBack::kRead:
      return true;
    case LookBack::kFailed:
      return false;
    case LookBack::kRefused:
      break;
  }
  // No consumer could be made (the user may lack the right to): the same
  // look back, one message at a time, newest first.
  pos->clear();
  for (uint64_t at = seq - 1; at >= from; --at) {
    raw = nullptr;
    s = js_GetMsg(&raw, link_.js(), cfg_.stream.c_str(), at, nullptr, &jerr);
    NatsPtr<natsMsg> m(raw);
    if (s != NATS_OK) {
      if (jerr == JSNoMessageFoundErr || s == NATS_NOT_FOUND) continue;
      return false;
    }
    if (covers(all, natsMsg_GetSubject(m.get())) && our_position(m.get(), pos)) return true;
  }
  return true;  // none found near the end: nothing is skipped (a copy at worst)
}

// True, with *pos set, when m's message id is one of this capture's:
// "CAPTURE:POSITION", or "CAPTURE:POSITION~N" for a record sent again under
// a fresh id.
bool Publisher::our_position(natsMsg *m, std::string *pos) const {
  const char *id = nullptr;
  if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) != NATS_OK || id == nullptr) return false;
  std::string_view v(id);
  const size_t end = cfg_.capture.size() + 1 + HeaderLayout::kPosWidth;
  if (v.size() < end || v.compare(0, cfg_.capture.size(), cfg_.capture) != 0 ||
      v[cfg_.capture.size()] != ':')
    return false;
  std::string_view gen = v.substr(end);
  if (!gen.empty() && (gen.size() < 2 || gen[0] != '~' ||
                       gen.find_first_not_of("0123456789", 1) != std::string_view::npos))
    return false;
  pos->assign(v.substr(cfg_.capture.size() + 1, HeaderLayout::kPosWidth));
  return true;
}

// The newest of this capture's positions among the messages under PREFIX.>
// from sequence `from` up to (not including) `until`, read in one pass of
// an ordered consumer that delivers their headers only: one request, the
// messages streamed, instead of a request for each.  *pos stays empty when
// none is ours.  kRefused when no consumer could be made.
Publisher::LookBack Publisher::look_back_from(uint64_t from, uint64_t until, std::string *pos) {
  pos->clear();
  const std::string all = cfg_.prefix + ".>";
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = cfg_.stream.c_str();
  so.Ordered = true;
  so.Config.DeliverPolicy = js_DeliverByStartSequence;
  so.Config.OptStartSeq = from;
  so.Config.HeadersOnly = true;
  natsSubscription *raw_sub = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_SubscribeSync(&raw_sub, link_.js(), all.c_str(), nullptr, &so, &jerr);
  NatsPtr<natsSubscription> sub(raw_sub);
  // Refused, or unanswered as a request the user may not make is: the
  // messages are read one at a time instead.
  if (s != NATS_OK) return LookBack::kRefused;
  std::string found;
  for (;;) {
    natsMsg *raw = nullptr;
    s = natsSubscription_NextMsg(&raw, sub.get(), static_cast<int64_t>(cfg_.ack_wait) * 1000);
    NatsPtr<natsMsg> m(raw);
    if (s != NATS_OK) break;
    jsMsgMetaData *raw_meta = nullptr;
    if (natsMsg_GetMetaData(&raw_meta, m.get()) != NATS_OK) {
      s = NATS_ERR;
      break;
    }
    NatsPtr<jsMsgMetaData> meta(raw_meta);
    if (meta->Sequence.Stream >= until) break;
    if (our_position(m.get(), pos)) found = *pos;
    if (meta->NumPending == 0) break;  // the last message under PREFIX.> now
  }
  natsSubscription_Unsubscribe(sub.get());
  if (s != NATS_OK) return LookBack::kFailed;
  pos->swap(found);
  return LookBack::kRead;
}

// Reads the last position stored (retrying passing failures at start) and
// marks the records at or below it as stored.  Returns "stop" or empty.
std::string Publisher::find_last_stored(bool at_start) {
  if (cfg_.no_ids && !cfg_.json && !cfg_.header.logpos) return {};
  int64_t delay = 250;
  std::string pos;
  while (!last_stored_position(&pos)) {
    if (!at_start) return {};  // asked again after the next fault
    for (int64_t w = 0; w < delay; w += 50) {
      if (stop_requested()) return "stop";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    delay = std::min<int64_t>(delay * 2, 5000);
  }
  if (pos > skip_upto_) skip_upto_ = pos;
  std::lock_guard<std::mutex> lock(mu_);
  skip_stored_locked();
  return {};
}

void Publisher::skip_stored_locked() {
  if (skip_upto_.empty()) return;
  for (size_t i = 0; i < q_.size(); ++i) {
    Entry &e = q_[i];
    if (e.state == State::kUnsent && !e.fields.position.empty() &&
        e.fields.position <= skip_upto_) {
      e.state = State::kAcked;
      ++skipped_;
    }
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
  if (err.empty()) err = ensure_stream();
  if (err.empty()) err = find_last_stored(true);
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
    for (size_t i = 0; i < q_.size(); ++i) q_[i].msg = nullptr;
    in_flight_ = 0;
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
  free_spent();
  return exit_code_;
}

// A failure of the reader: said at the end of the run, or at once when a
// close failed (whose line comes with its own exit status).
void Publisher::reader_failed() {
  if (!reader_.close_failed()) {
    fail(reader_.error());
    return;
  }
  status_line(reader_.error());
  exit_code_ = 1;
}

// When nothing is in flight, waits for the next record.
Publisher::Phase Publisher::wait_phase() {
  if (end_after_consume_) return Phase::kEnd;
  const progs::AckedReader::Wait w = reader_.wait();
  if (!reader_.error().empty()) {
    // A handle that fails to close at a stop is said, and the stop stays
    // a normal end.
    if (w == progs::AckedReader::Wait::kStop)
      status_line(reader_.error());
    else
      reader_failed();
    return Phase::kEnd;
  }
  return w == progs::AckedReader::Wait::kRecord ? Phase::kGoOn : Phase::kEnd;
}

// Copies a record into the staging entry e and reads its fields; false,
// with *why set, when they cannot be read.  Writes e alone: safe on the
// helper's thread.
bool Publisher::read_fields(Entry &e, std::string_view data, int64_t offset,
                            std::string *why) const {
  e.data.assign(data);
  e.offset = offset;
  if (cfg_.json) return parse_json_record_into(e.data, &e.fields, why);
  return parse_header_into(e.data, layout_, cfg_.header.logpos, &e.fields, why);
}

// The subject of a record whose fields were read (cached per database and
// dataset).
void Publisher::route(Entry &e) {
  key_buf_.assign(e.fields.database);
  key_buf_ += '\0';
  key_buf_ += e.fields.dataset;
  auto it = subjects_.find(key_buf_);
  if (it == subjects_.end())
    it = subjects_.emplace(key_buf_, subject_for(cfg_.prefix, e.fields.database, e.fields.dataset))
             .first;
  e.subject.assign(it->second);
}

// Finishes the staging entry e, its fields read (readable) or not (why);
// false (fatal_ set) when the run must stop before it.
bool Publisher::stage_record(Entry &e, bool readable, const std::string &why) {
  const size_t len = e.data.size();
  const int64_t offset = e.offset;
  if (!readable) {
    if (cfg_.dead_letter.empty()) {
      fail(cfg_.file + ": record at offset " + std::to_string(offset) + ", " + std::to_string(len) +
           " bytes, has no readable capture header (" + why + "); stopping before it");
      return false;
    }
    e.fields.position.clear();
    e.subject.assign(cfg_.dead_letter);
    e.dead_reason = why;
    return true;
  }
  route(e);
  if (e.fields.position.empty() && !cfg_.no_ids) {
    fail(cfg_.file + ": record at offset " + std::to_string(offset) +
         " has no \"position\" member: it would have no message id, and a crash may store it "
         "twice; give --no-ids to publish such records at least once; stopping before it");
    return false;
  }
  if (!skip_upto_.empty() && !e.fields.position.empty() && e.fields.position <= skip_upto_) {
    e.state = State::kAcked;  // stored by an earlier run
    ++skipped_;
  }
  return true;
}

// The message for e, its headers written from room the publisher keeps.
bool Publisher::build_message(Entry &e, NatsPtr<natsMsg> *out, size_t *header_bytes) {
  natsMsg *raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, e.subject.c_str(), nullptr, e.data.data(),
                                static_cast<int>(e.data.size()));
  out->reset(raw);
  size_t hdr = 12;  // "NATS/1.0\r\n" and the closing "\r\n"
  auto set = [&](const char *key, const std::string &value) {
    if (s == NATS_OK) s = natsMsgHeader_Set(out->get(), key, value.c_str());
    hdr += std::strlen(key) + 2 + value.size() + 2;
  };
  if (e.dead_reason.empty()) {
    set("Quillon-Op", e.fields.op);
    set("Quillon-Time", e.fields.time);
    if (!e.fields.position.empty()) {
      set("Quillon-Pos", e.fields.position);
      message_id(e, &key_buf_);
      set("Nats-Msg-Id", key_buf_);
    }
  } else {
    set("Quillon-Error", e.dead_reason);
    set("Quillon-Offset", std::to_string(e.offset));
  }
  *header_bytes = hdr;
  if (s != NATS_OK) fail("cannot build a message: " + nats_error_text(s));
  return s == NATS_OK;
}

// Sends the unsent entries in order while the window has room: the
// messages are built without the lock, marked sent under one lock and
// published one after another without it; what could not be published is
// taken back under one more.
void Publisher::send_unsent() {
  free_spent();
  size_t first = 0, count = 0;
  uint64_t epoch = 0;
  if (!choose_unsent(&first, &count, &epoch)) return;
  bool too_big = false;
  const size_t built = build_messages(first, count, &too_big);
  mark_sent(first, built, epoch);
  natsStatus s = NATS_OK;
  const size_t published = publish_built(built, epoch, &s);
  if (published > 0) last_send_ms_ = now_ms();
  take_back_unpublished(first, built, published, s, too_big);
}

// The entries to send now, from q_[*first] on, and the client's
// reconnections they are sent in; false when none may be sent.
bool Publisher::choose_unsent(size_t *first, size_t *count, uint64_t *epoch) {
  std::lock_guard<std::mutex> lock(mu_);
  while (next_send_ < q_.size() && q_[next_send_].state != State::kUnsent) ++next_send_;
  if (next_send_ >= q_.size() || fault_ || refused_) return false;
  const size_t window = static_cast<size_t>(cfg_.window);
  if (in_flight_ >= window) return false;
  // Hold rules: nothing new while the oldest outstanding publish is late,
  // nor while any publish sent before the client last reconnected is
  // unanswered (it may have been lost with the old connection, and a
  // later one must not be stored before it).
  // (Outstanding publishes were sent oldest first and a fault is answered
  // only once none is outstanding, so the oldest has the oldest epoch.)
  *epoch = reconnects();
  if (in_flight_ > 0) {
    for (size_t i = scan_from_ > q_.base() ? static_cast<size_t>(scan_from_ - q_.base()) : 0;
         i < q_.size(); ++i) {
      const Entry &o = q_[i];
      if (o.state == State::kSent) {
        if (now_ms() - o.sent_ms > kHoldMs || o.epoch != *epoch) return false;
        break;
      }
    }
  }
  *first = next_send_;
  *count = 0;
  while (*first + *count < q_.size() && *count < window - in_flight_ &&
         q_[*first + *count].state == State::kUnsent)
    ++*count;
  return true;
}

// Builds the messages of `count` entries from q_[first] into out_, up to
// the first too large to send (*too_big, the run stopping before it) or
// the first that cannot be built.  Returns how many were built.  Building
// reads only what the other thread never writes.
size_t Publisher::build_messages(size_t first, size_t count, bool *too_big) {
  out_.clear();
  for (size_t j = 0; j < count; ++j) {
    Entry &e = q_[first + j];
    NatsPtr<natsMsg> m;
    size_t hdr = 0;
    if (!build_message(e, &m, &hdr)) break;
    const int64_t total = static_cast<int64_t>(e.data.size() + hdr);
    const bool too_big_for_stream = max_msg_size_ > 0 && total > max_msg_size_;
    if (total > max_payload_ || too_big_for_stream) {
      fail(cfg_.file + ": record at offset " + std::to_string(e.offset) + ", " +
           std::to_string(e.data.size()) + " bytes (" + std::to_string(total) +
           " with its message headers), is larger than " +
           (too_big_for_stream
                ? "stream " + cfg_.stream + "'s max_msg_size of " + std::to_string(max_msg_size_)
                : "the server's maximum payload of " + std::to_string(max_payload_)) +
           " bytes; stopping before it" +
           (too_big_for_stream ? " (raise the stream's max_msg_size)" : ""));
      *too_big = true;
      break;
    }
    out_.push_back(m.release());
  }
  return out_.size();
}

// Marks the entries of the built messages sent (under the lock: the
// acknowledgements may come as soon as they are published).
void Publisher::mark_sent(size_t first, size_t built, uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = now_ms();
  for (size_t j = 0; j < built; ++j) {
    Entry &e = q_[first + j];
    e.msg = out_[j];
    e.state = State::kSent;
    e.sent_ms = now;
    e.epoch = epoch;
  }
  if (in_flight_ == 0 && built > 0) scan_from_ = q_.base() + first;
  in_flight_ += built;
}

// Publishes the built messages in order, without the lock (the
// acknowledgements may come before the calls return, on the client's
// thread, which needs mu_), until one fails (*s) or the client reconnected
// meanwhile: the rest then waits for what went before it.  Returns how
// many were published.
size_t Publisher::publish_built(size_t built, uint64_t epoch, natsStatus *s) {
  // While the client is disconnected a publish fails at once, so a
  // reconnection can only pass unseen between two publishes when this
  // thread was held up there: the count is read again whenever more than
  // 50 microseconds went by since the last read (reading it takes the
  // connection's lock, which every publish contends for).
  auto now_us = [] {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  };
  int64_t epoch_read_us = now_us();
  size_t published = 0;
  for (; published < built; ++published) {
    if (published > 0) {
      int64_t t = now_us();
      if (t - epoch_read_us > 50) {
        if (reconnects() != epoch) break;
        epoch_read_us = now_us();
      }
    }
    natsMsg *owned = out_[published];
    async_used_ = true;
    *s = js_PublishMsgAsync(link_.js(), &owned, &pub_opts_);
    if (*s != NATS_OK) {
      natsMsg_Destroy(owned);  // still ours after a failure
      out_[published] = nullptr;
      break;
    }
  }
  return published;
}

// Takes back the entries whose messages were not published, and says why
// when a publish failed: a record too large for the server stops the run
// before it, anything else is a fault.  too_big: the entry after the built
// ones was too large to send; it and anything after it stay in the file,
// unsent.
void Publisher::take_back_unpublished(size_t first, size_t built, size_t published, natsStatus s,
                                      bool too_big) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t j = published; j < built; ++j) {
    Entry &e = q_[first + j];
    natsMsg_Destroy(out_[j]);  // never handed to the client
    if (e.state == State::kSent) {
      e.state = State::kUnsent;
      e.msg = nullptr;
      in_flight_--;
    }
  }
  next_send_ = first + published;
  if (published < built && s != NATS_OK) {
    if (s == NATS_MAX_PAYLOAD) {
      const Entry &e = q_[next_send_];
      fail(cfg_.file + ": record at offset " + std::to_string(e.offset) + ", " +
           std::to_string(e.data.size()) +
           " bytes, is larger than the server's maximum payload of " +
           std::to_string(max_payload_) + " bytes; stopping before it");
      q_.truncate(next_send_);
    } else if (!fault_) {
      fault_ = true;
      fault_text_ = nats_error_text(s);
    }
  }
  if (too_big) q_.truncate(next_send_);
}

// Frees the messages answered since the last call.
void Publisher::free_spent() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    freeing_.swap(spent_);
  }
  for (natsMsg *m : freeing_) natsMsg_Destroy(m);
  freeing_.clear();
}

bool Publisher::wait_connected() {
  while (!link_.connected()) {
    if (stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// After a failure: let the outstanding publishes settle, take back those
// the client still waits for, mark everything unanswered for sending
// again, oldest first, and skip what the stream holds already.
void Publisher::resync() {
  std::string why;
  {
    std::unique_lock<std::mutex> lock(mu_);
    why = fault_text_;
    int64_t deadline = last_send_ms_ + static_cast<int64_t>(cfg_.ack_wait) * 1000;
    while (in_flight_ > 0 && now_ms() < deadline)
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
  bool unanswered = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < q_.size(); ++i) {
      Entry &e = q_[i];
      if (e.state == State::kSent) {
        e.state = State::kUnsent;
        e.msg = nullptr;
        unanswered = true;
      }
      if (e.state == State::kUnsent && i < next_send_) unanswered = true;
    }
    in_flight_ = 0;
    next_send_ = 0;
  }
  backoff_ms_ = backoff_ms_ == 0 ? 250 : std::min<int64_t>(backoff_ms_ * 2, 5000);
  for (int64_t w = 0; w < backoff_ms_; w += 50) {
    if (stop_requested()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  wait_connected();
  // Acknowledgements may have been lost with the connection: what the
  // stream holds is not sent again.
  if (unanswered && !stop_requested()) find_last_stored(false);
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = false;
}

// After a refusal: nothing more is sent; once the publishes in flight are
// answered, later records the stream stored meanwhile are deleted from it
// again, and the run stops before the refused record.
void Publisher::settle_refusal() {
  std::unique_lock<std::mutex> lock(mu_);
  int64_t deadline = now_ms() + static_cast<int64_t>(cfg_.ack_wait) * 1000;
  while (in_flight_ > 0 && now_ms() < deadline) cv_.wait_for(lock, std::chrono::milliseconds(100));
  size_t k = 0;
  while (k < q_.size() && q_[k].state != State::kRefused) ++k;
  if (k == q_.size()) return;
  std::vector<uint64_t> later;
  for (size_t i = k + 1; i < q_.size(); ++i)
    if (q_[i].state == State::kAcked && q_[i].stream_seq != 0) later.push_back(q_[i].stream_seq);
  const Entry &r = q_[k];
  std::string text = cfg_.file + ": stream " + cfg_.stream + " refuses the record at offset " +
                     std::to_string(r.offset) +
                     (r.fields.position.empty() ? "" : " (position " + r.fields.position + ")") +
                     ", " + std::to_string(r.data.size()) + " bytes: " + refused_text_ +
                     "; stopping before it";
  for (size_t i = k; i < q_.size(); ++i) q_[i].msg = nullptr;
  in_flight_ = 0;
  q_.truncate(k);
  next_send_ = std::min(next_send_, k);
  lock.unlock();
  size_t removed = 0;
  std::string why;
  for (uint64_t seq : later)
    if (delete_stored(seq, &why)) ++removed;
  if (removed < later.size())
    text += " (" + std::to_string(later.size() - removed) +
            " later records stay stored: deleting them from the stream failed)";
  fail(text);
}

// Deletes message seq from the stream; true also when it is not there (any
// more).  On failure, *why says why.
bool Publisher::delete_stored(uint64_t seq, std::string *why) {
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = js_DeleteMsg(link_.js(), cfg_.stream.c_str(), seq, nullptr, &jerr);
  if (st == NATS_OK) return true;
  *why = nats_error_text(st);
  // The server gives one code for every failed delete: one of a message
  // not there is told by looking.
  natsMsg *raw = nullptr;
  st = js_GetMsg(&raw, link_.js(), cfg_.stream.c_str(), seq, nullptr, &jerr);
  natsMsg_Destroy(raw);
  return st != NATS_OK && (jerr == JSNoMessageFoundErr || st == NATS_NOT_FOUND);
}

// The message id of e: "CAPTURE:POSITION", and "~N" after it once the
// record was sent again under a fresh id.
void Publisher::message_id(const Entry &e, std::string *out) const {
  out->assign(cfg_.capture);
  *out += ':';
  *out += e.fields.position;
  if (e.id_gen > 0) {
    *out += '~';
    *out += std::to_string(e.id_gen);
  }
}

// Checks the records acknowledged as duplicates, oldest first: each counts
// as stored once the stream holds its id at the sequence acknowledged; the
// first whose copy is gone is stored again (store_again).  A passing
// failure of the check is a fault, and the check is made again after it.
void Publisher::verify_duplicates() {
  struct Check {
    size_t index;
    uint64_t seq;
  };
  std::vector<Check> checks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dup_seen_ || fault_ || refused_) return;
    dup_seen_ = false;
    for (size_t i = 0; i < q_.size(); ++i)
      if (q_[i].state == State::kAcked && q_[i].unverified) checks.push_back({i, q_[i].stream_seq});
  }
  std::string id;
  for (size_t n = 0; n < checks.size(); ++n) {
    const Check &c = checks[n];
    // An acknowledged entry's fields are the main thread's alone.
    message_id(q_[c.index], &id);
    natsMsg *raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus st = js_GetMsg(&raw, link_.js(), cfg_.stream.c_str(), c.seq, nullptr, &jerr);
    NatsPtr<natsMsg> m(raw);
    const char *held_id = nullptr;
    if (st == NATS_OK && natsMsgHeader_Get(m.get(), "Nats-Msg-Id", &held_id) == NATS_OK &&
        held_id != nullptr && id == held_id) {
      std::lock_guard<std::mutex> lock(mu_);
      q_[c.index].unverified = false;
      continue;
    }
    if (st != NATS_OK && jerr != JSNoMessageFoundErr && st != NATS_NOT_FOUND) {
      std::lock_guard<std::mutex> lock(mu_);
      dup_seen_ = true;
      if (!fault_) {
        fault_ = true;
        fault_text_ = "checking a duplicate acknowledgement failed: " + nats_error_text(st);
      }
      return;
    }
    store_again(c.index);
    return;
  }
}

// Record k was acknowledged as a duplicate of a message the stream no
// longer holds.  Once the publishes in flight are answered, it is sent
// again under a fresh id (its own id stays taken for the duplicate window),
// and so is every later record the stream holds already, which is deleted
// from it first, so that the stream keeps the file's order.
void Publisher::store_again(size_t k) {
  std::unique_lock<std::mutex> lock(mu_);
  const int64_t deadline = now_ms() + static_cast<int64_t>(cfg_.ack_wait) * 1000;
  while (in_flight_ > 0 && !fault_ && !refused_ && now_ms() < deadline)
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  if (in_flight_ > 0 || fault_ || refused_) {
    // Settled first by the fault or refusal; the check comes again after.
    dup_seen_ = true;
    if (!fault_ && !refused_) {
      fault_ = true;
      fault_text_ = "no acknowledgement in time";
    }
    return;
  }
  std::vector<uint64_t> later;
  for (size_t i = k; i < q_.size(); ++i) {
    Entry &e = q_[i];
    if (i > k && (e.state != State::kAcked || e.stream_seq == 0)) continue;
    if (i > k) later.push_back(e.stream_seq);
    e.state = State::kUnsent;
    e.unverified = false;
    e.stream_seq = 0;
    ++e.id_gen;
  }
  next_send_ = std::min(next_send_, k);
  // The last position stored may be one of those deleted.
  if (!skip_upto_.empty() && skip_upto_ >= q_[k].fields.position) skip_upto_.clear();
  const std::string what = q_[k].fields.position;
  lock.unlock();
  status_line(cfg_.file + ": the stream no longer holds the record of position " + what +
              ", though it knows its id; storing it again under a fresh id" +
              (later.empty() ? std::string()
                             : " with the " + std::to_string(later.size()) + " stored after it"));
  for (uint64_t seq : later) {
    std::string why;
    if (!delete_stored(seq, &why)) {
      fail(cfg_.file + ": deleting message " + std::to_string(seq) + " of stream " + cfg_.stream +
           ", stored after position " + what + ", failed (" + why +
           "); stopping before that position to keep the file's order");
      lock.lock();
      q_.truncate(k);
      next_send_ = std::min(next_send_, k);
      return;
    }
  }
}

// Consumes the acknowledged records at the head of the queue in one call.
bool Publisher::consume_acked() {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = acked_prefix_locked();
  }
  if (n == 0) return true;
  if (!reader_.consume(n)) {
    fail(reader_.error());
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  q_.pop_front(n);
  next_send_ -= std::min(next_send_, n);
  published_ += n;
  return true;
}

// A stop request starts the stop deadline; an acknowledgement overdue makes
// a fault.
void Publisher::note_stop_and_lateness() {
  if (!stopping_ && poll_stop()) {
    stopping_ = true;
    stop_deadline_ = now_ms() + static_cast<int64_t>(cfg_.ack_wait) * 1000;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (in_flight_ == 0 || fault_) return;
  for (size_t i = scan_from_ > q_.base() ? static_cast<size_t>(scan_from_ - q_.base()) : 0;
       i < q_.size(); ++i) {
    const Entry &o = q_[i];
    if (o.state != State::kSent) continue;
    if (now_ms() - o.sent_ms > static_cast<int64_t>(cfg_.ack_wait) * 1000 + 1000) {
      fault_text_ = "no acknowledgement in time";
      fault_ = true;
    }
    break;
  }
}

// Reads up to `room` records ahead into the ring, as many under one lock of
// the file as the reader's room takes (any record fits).  A long read of
// JSON records is left to the helper (see Helper), staged by take_pending
// once there is room to send it.
Publisher::Read Publisher::read_ahead(size_t room) {
  Read result = Read::kRecord;
  if (room == 0) return result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    q_.reserve(room);
  }
  batch_.clear();
  size_t got = 0;
  while (got < room) {
    const int n = reader_.read_some(&batch_, room - got);
    if (n < 0) {
      fail(reader_.error());
      result = Read::kFailed;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return result == Read::kFailed ? result : Read::kDrained;
  staged_.resize(got);
  readable_.resize(got);
  whys_.resize(got);
  size_t bytes = 0;
  for (size_t i = 0; i < got; ++i) {
    staged_[i] = &q_.staging(i);
    bytes += batch_.data(i).size();
  }
  if (result == Read::kRecord && cfg_.json && got > 1 && bytes >= kHelperBytes) {
    helper_.start(got, std::max<size_t>(1, got / 16), [this](size_t i) { read_one(i); });
    pending_ = got;
    return result;
  }
  for (size_t i = 0; i < got; ++i) read_one(i);
  stage_batch(&result);
  return result;
}

// Copies record i of the batch into its staging entry and reads its fields
// (on either thread).
void Publisher::read_one(size_t i) {
  readable_[i] = read_fields(*staged_[i], batch_.data(i), batch_.offset(i), &whys_[i]);
}

// Finishes the staging entries of the batch read, in file order, and makes
// them part of the ring, stopping at the first that stops the run (*result
// kFailed).  Returns how many.
size_t Publisher::stage_batch(Read *result) {
  const size_t got = batch_.size();
  size_t staged = 0;
  while (staged < got && stage_record(*staged_[staged], readable_[staged] != 0, whys_[staged]))
    ++staged;
  if (staged < got) *result = Read::kFailed;
  std::lock_guard<std::mutex> lock(mu_);
  q_.commit(staged);
  return staged;
}

// Stages the records left to the helper, once it is done with them, and
// makes them part of the ring, up to one that stops the run (*result
// kFailed).  Returns how many.
size_t Publisher::take_pending(Read *result) {
  if (pending_ == 0) return 0;
  helper_.finish();
  pending_ = 0;
  return stage_batch(result);
}

// Handles a fault or a refusal, sends what may be sent, and reads more
// while there is room: the look-ahead loop's first half.
Publisher::Read Publisher::publish_turn() {
  note_stop_and_lateness();
  bool fault, refused;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fault = fault_;
    refused = refused_;
  }
  if (refused && !fatal_) settle_refusal();
  if (fault && !fatal_ && !(stopping_ && now_ms() >= stop_deadline_)) resync();
  if (!fatal_) verify_duplicates();
  read_for_helper();
  send_unsent();
  size_t in_flight, total;
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_flight = in_flight_;
    total = q_.size();
  }
  // Records read and not yet consumed stay below the window plus one batch
  // to consume: memory, and what a crash leaves to publish again, stay
  // bounded however long the file is.
  const size_t window = static_cast<size_t>(cfg_.window), batch = window;
  if (stopping_ || fatal_ || next_send_ < total) return Read::kNotNow;
  if (pending_ > 0) {
    // Records left to the helper are staged once they may be sent.
    if (in_flight >= window) return Read::kNotNow;
    Read r = Read::kRecord;
    take_pending(&r);
    return r;
  }
  if (in_flight >= window || total >= window + batch) return Read::kNotNow;
  return read_ahead(std::min(window - in_flight, window + batch - total));
}

// JSON records: the next records are read before the turn sends those read
// before, so that the helper scans them while this thread publishes.  At
// most a quarter of the window at a time, and what is read and not
// consumed stays within its bound.
void Publisher::read_for_helper() {
  if (!cfg_.json || pending_ > 0 || stopping_ || fatal_) return;
  size_t total;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fault_ || refused_) return;
    total = q_.size();
  }
  const size_t window = static_cast<size_t>(cfg_.window), batch = window;
  if (total >= window + batch) return;
  read_ahead(std::min(std::max<size_t>(window / 4, 1), window + batch - total));
}

// After a turn: leave the phase (ending the run at a stop or after a fatal
// error once nothing is in flight), consume a batch, or wait.
Publisher::Next Publisher::settle_turn(bool drained) {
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
      return Next::kLeave;
    }
    return Next::kWait;
  }
  if (drained && all_acked) return Next::kLeave;
  // Acknowledged records are consumed in batches of one window: one call
  // and one write of the common area per batch, and the records read and
  // not yet consumed stay below two windows.
  if (acked >= static_cast<size_t>(cfg_.window)) {
    if (!consume_acked()) {
      end_after_consume_ = true;
      return Next::kFailed;
    }
    return Next::kAgain;
  }
  return Next::kWait;
}

// Reads and publishes new records, consuming the acknowledged ones in
// batches, until nothing is left to read and everything is acknowledged.
Publisher::Phase Publisher::lookahead_phase() {
  if (!reader_.start_reading()) {
    fail(reader_.error());
    return Phase::kEnd;
  }
  Next next = Next::kAgain;
  for (;;) {
    Read r = publish_turn();
    if (r == Read::kRecord) continue;
    const bool drained = r == Read::kDrained;
    next = settle_turn(drained);
    if (next == Next::kLeave || next == Next::kFailed) break;
    if (next == Next::kAgain) continue;
    std::unique_lock<std::mutex> lock(mu_);
    if (!fault_ && !refused_) cv_.wait_for(lock, std::chrono::milliseconds(drained ? 5 : 50));
  }
  // A read left to the helper is dropped: its records stay in the file.
  helper_.finish();
  pending_ = 0;
  // What is acknowledged goes before the handle is closed, also at a stop.
  if (next != Next::kFailed && !consume_acked()) end_after_consume_ = true;
  if (!reader_.finish_reading()) {
    status_line(reader_.error());
    fail(cfg_.file + ": cannot go on after a failed close");
    end_after_consume_ = true;
  }
  return Phase::kGoOn;
}

}  // namespace

int run_publish(const PublishConfig &cfg) {
  // Both before anything is connected.
  if (!cfg.header.logpos && !cfg.json && !cfg.no_ids) {
    status_line(
        "records without positions have no message id, and a crash may store a change twice: "
        "give --logpos (the records were written with quillon --logpos), or --no-ids to "
        "publish them at least once");
    return 1;
  }
  struct stat st;
  if (!cfg.create && ::stat(cfg.file.c_str(), &st) != 0) {
    status_line(cfg.file + ": " +
                (errno == ENOENT ? std::string("no such message file (--create makes it)")
                                 : std::string(std::strerror(errno))));
    return 1;
  }
#if defined(__GLIBC__)
  // The messages of a window are made and freed over and over: the heap's
  // top is kept rather than given back and taken again (each time faulting
  // its pages in anew).
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
#endif
  Publisher p(cfg);
  return p.run();
}

}  // namespace mfb
