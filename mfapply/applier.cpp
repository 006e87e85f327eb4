// applier.cpp - `mfapply pg` (applier.h).
//
// Reading.  The file is read by the acknowledged reader (acked_reader.h),
// as mfbridge publish reads it:
//   - when nothing is left to read, it waits for the next record;
//   - it then reads batches of up to --batch records ahead without consuming
//     them, ending a batch early when the file has nothing more;
//     each batch is applied in one transaction, and only after its COMMIT
//     are its records taken off the head of the file.
// The database's thread sends a batch beside those still on their way
// (PgSink::send) while it can, and takes their outcomes oldest first: the
// records are consumed in file order, and once a batch leaves records in
// the file, no batch after it consumes any.
// A crash at any point leaves the records of an uncommitted batch in the
// file, and those of a committed one at most once more: their positions are
// then at or below those recorded with the rows, and they are skipped.
// Holding the reader's exclusive handle from the start is what makes a
// second mfapply (or mfbridge publish) on the same file refuse.
#include "mfapply/applier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "acked_reader.h"
#include "mfapply/columns.h"
#include "mfapply/copy_rows.h"
#include "mfapply/decimals.h"
#include "mfapply/item_list_cache.h"
#include "mfapply/pg_sink.h"
#include "mfapply/record_parser.h"
#include "optionc.h"
#include "progs.h"

namespace mfa {

namespace {

using progs::now_ms;

double wall_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Batches read ahead of the one committed: one for each connection, and two
// being parsed.
constexpr size_t kReadAhead = 2;
constexpr size_t kFirstBatch = 256;  // records of the first batch of a burst at most
// Without --batch, a batch holds this many changes for each table the batch
// before it wrote, between the default and kMostBatch: each table's rows
// are one COPY a batch, and a COPY's own cost on the server is that of
// about a hundred rows, so with many tables a batch of the default would
// spend half its time on COPYs of a few rows.
constexpr size_t kBatchPerTable = 200;
constexpr size_t kMostBatch = 50000;
// A batch also ends once its records hold this many bytes, so that what is
// in flight (the batches read ahead, parsed, and on their way to the
// server, each held as its records, rows and COPY data) is bounded by bytes
// whatever the width of the records, not by --batch alone.
constexpr size_t kBatchBytes = size_t{8} << 20;

struct Raw {
  std::string_view data;  // in its batch's bytes
  int64_t offset = 0;
};

// The records of one batch, as read and as the parse threads take them.
struct Batch {
  progs::ReadBatch read;
  std::vector<Raw> raws;
};

// A record as the parse threads leave it: its members without the item list
// and the after image, the item list with its columns shared with the
// records before it that have the same, and the COPY row of the after image
// made from those columns (the table's, once the table is found to have
// them).
struct Parsed {
  bool ok = false;
  Record rec;
  std::string why;
  std::shared_ptr<const ItemColumns> list;
  bool row_ok = false;  // row holds the row (an insert or update whose image fits)
  std::string row, row_why;
};

// What applying a batch came to, for the thread that owns the file.
struct Done {
  size_t consume = 0;  // records done (applied, skipped or set aside) from the batch's start
  bool end = false;    // nothing after them: stop (exit_code says how)
  int exit_code = 0;
  BatchCounts counts;
  uint64_t batches = 0, record_errors = 0;
  uint64_t set_aside = 0;  // records written to the dead-letter file
  int64_t last_time = -1;
  std::map<std::string, TableCounts> tables;  // by "SCHEMA.TABLE"
};

struct Pending {
  std::shared_ptr<Batch> batch;  // null: the thread ends
  std::future<std::vector<Parsed>> parsed;
};

// A batch on the database's side: its changes, and the transaction that
// carries them while the next batch is made ready.
struct Job {
  Pending item;
  std::vector<Parsed> parsed;
  Done d;
  std::vector<Change> changes;
  std::vector<size_t> raw_of;  // the raw each change came from
  size_t cut = 0;              // records done with the batch (from its start)
  std::string dead;            // its dead-letter lines, written before it is consumed
  std::unique_ptr<Flight> flight;
};

// How the parse threads make the rows of a record: the decimal places of
// its columns, and whether a delete has a row (its before image, for a
// history table).
struct RowRules {
  std::vector<DecimalRule> decimals;
  bool delete_rows = false;
};

// The columns of db.dataset's item list: item_columns', with the decimal
// places the rules give.
std::shared_ptr<const ItemColumns> columns_of(const RowRules &rules, const std::string &db,
                                              const std::string &dataset,
                                              const std::vector<Item> &items) {
  std::shared_ptr<const ItemColumns> plain = item_columns(items);
  if (rules.decimals.empty() || !plain->ok) return plain;
  auto scaled = std::make_shared<ItemColumns>(*plain);
  if (!apply_decimals(rules.decimals, db, dataset, items, &scaled->columns, &scaled->why)) {
    scaled->ok = false;
    scaled->by_setting = true;
    scaled->columns.clear();
  }
  return scaled;
}

// What one parse thread keeps from batch to batch: the record parsed into
// again and again (keeping its storage), the item lists it has parsed, and
// the columns of each dataset's last item list, so that the records of a
// dataset share one list object for as long as it does not change.
struct ParseState {
  Record r;
  ItemListCache cache;
  std::unordered_map<std::string, std::shared_ptr<const ItemColumns>> lists;  // by dataset_key
  std::string key;
};

constexpr size_t kMaxLists = 4096;  // datasets whose lists a parse thread keeps at once

// db and dataset as one key (db's length first: no two pairs share one).
void dataset_key(const std::string &db, const std::string &dataset, std::string *key) {
  key->assign(std::to_string(db.size()));
  *key += ':';
  *key += db;
  *key += dataset;
}

// Parses raws[from, to) into out[from, to).
void parse_range(const std::vector<Raw> &raws, size_t from, size_t to, const RowRules &rules,
                 ParseState &st, std::vector<Parsed> &out) {
  Record &r = st.r;
  for (size_t k = from; k < to; ++k) {
    Parsed &p = out[k];
    p.ok = st.cache.parse(raws[k].data.data(), raws[k].data.size(), &r, &p.why);
    p.rec.op = r.op;
    p.rec.recnum = r.recnum;
    p.rec.db = r.db;
    p.rec.dataset = r.dataset;
    p.rec.time = r.time;
    p.rec.position = r.position;
    p.rec.seq = r.seq;
    if (!p.ok) continue;
    dataset_key(r.db, r.dataset, &st.key);
    auto it = st.lists.find(st.key);
    if (it == st.lists.end()) {
      if (st.lists.size() >= kMaxLists) st.lists.clear();
      it = st.lists.emplace(st.key, nullptr).first;
    }
    std::shared_ptr<const ItemColumns> &list = it->second;
    if (!list || list->items != r.items) list = columns_of(rules, r.db, r.dataset, r.items);
    p.list = list;
    if (r.op == Op::kDelete && !rules.delete_rows) continue;
    if (r.op == Op::kDelete && !r.has_before)
      p.row_why = "a delete without a before image (the history table's row)";
    else if (list->ok)
      p.row_ok = append_copy_row(list->columns, r.recnum, r.op == Op::kDelete ? r.before : r.after,
                                 &p.row, &p.row_why);
    else
      p.row_why = list->why;
    if (!p.row_ok && r.op == Op::kDelete) {
      const size_t at = p.row_why.find("the after image");
      if (at != std::string::npos) p.row_why.replace(at, 15, "the before image");
    }
  }
}

// The parse threads, made once for the run.  Parsing costs more than
// anything else mfapply does with a record: a large batch is cut into one
// range for each thread, a small one goes to a single thread.  Each thread
// takes its ranges in the order they were handed on, so batches never wait
// for one another.
class ParsePool {
 public:
  ParsePool(const RowRules &rules, size_t threads) : rules_(rules), workers_(threads) {
    for (size_t w = 0; w < workers_.size(); ++w)
      workers_[w].thread = std::thread([this, w] { work(w); });
  }
  ~ParsePool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ending_ = true;
    }
    for (Worker &w : workers_) w.cv.notify_all();
    for (Worker &w : workers_) w.thread.join();
  }
  ParsePool(const ParsePool &) = delete;
  ParsePool &operator=(const ParsePool &) = delete;

  std::future<std::vector<Parsed>> parse(std::shared_ptr<Batch> batch) {
    auto task = std::make_shared<Task>();
    const size_t n = batch->raws.size();
    task->batch = std::move(batch);
    task->out.resize(n);
    const size_t parts = n < 256 ? 1 : workers_.size();
    task->left = parts;
    std::future<std::vector<Parsed>> f = task->done.get_future();
    const size_t step = (n + parts - 1) / parts;
    size_t first = 0;  // the thread of the first range
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (parts == 1) first = next_++ % workers_.size();
      for (size_t t = 0; t < parts; ++t)
        workers_[first + t].queue.push_back(
            Part{task, std::min(n, t * step), std::min(n, (t + 1) * step)});
    }
    for (size_t t = 0; t < parts; ++t) workers_[first + t].cv.notify_one();
    return f;
  }

 private:
  struct Task {
    std::shared_ptr<Batch> batch;
    std::vector<Parsed> out;
    size_t left = 0;  // ranges not yet parsed (under mu_)
    std::exception_ptr error;
    std::promise<std::vector<Parsed>> done;
  };
  struct Part {
    std::shared_ptr<Task> task;
    size_t from = 0, to = 0;
  };
  struct Worker {
    std::thread thread;
    std::condition_variable cv;
    std::deque<Part> queue;
    ParseState state;
  };

  void work(size_t w) {
    Worker &me = workers_[w];
    for (;;) {
      Part part;
      {
        std::unique_lock<std::mutex> lock(mu_);
        me.cv.wait(lock, [&] { return ending_ || !me.queue.empty(); });
        if (me.queue.empty()) return;
        part = std::move(me.queue.front());
        me.queue.pop_front();
      }
      std::exception_ptr error;
      try {
        parse_range(part.task->batch->raws, part.from, part.to, rules_, me.state, part.task->out);
      } catch (...) {
        error = std::current_exception();
      }
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (error && !part.task->error) part.task->error = error;
        last = --part.task->left == 0;
      }
      if (!last) continue;
      if (part.task->error)
        part.task->done.set_exception(part.task->error);
      else
        part.task->done.set_value(std::move(part.task->out));
    }
  }

  const RowRules &rules_;
  std::mutex mu_;
  bool ending_ = false;
  size_t next_ = 0;  // the thread of the next small batch
  std::vector<Worker> workers_;
};

size_t parse_threads() {
  return std::min<size_t>(4, std::max(1U, std::thread::hardware_concurrency()));
}

SinkOptions sink_options(const Config &cfg) {
  SinkOptions o;
  o.schema_prefix = cfg.schema_prefix;
  o.maps = cfg.tables;
  o.schema_changes = cfg.schema_changes;
  o.state = !cfg.history_only;
  o.history = cfg.history;
  o.change_columns = cfg.change_columns;
  return o;
}

class Applier {
 public:
  explicit Applier(const Config &cfg)
      : cfg_(cfg),
        sink_(
            cfg.conninfo, cfg.file, [] { return stop_requested(); }, cfg.connections,
            sink_options(cfg)),
        rules_{cfg.decimals, cfg.history},
        parser_(rules_, parse_threads()),
        reader_({.file = cfg.file,
                 .follow = cfg.follow,
                 .make_missing = true,
                 .other_reader =
                     ": another reader has consumed records (mfapply must be the file's only "
                     "reader)"}),
        start_time_(wall_seconds()) {}
  ~Applier() {
    if (dead_fd_ >= 0) ::close(dead_fd_);
  }
  int run();

 private:
  enum class Next { kGoOn, kEnd };
  // Where the reading of a batch phase stands.
  struct Reading {
    size_t in_flight = 0;  // batches handed on and not yet done
    // The first batch of a burst is small, so that the server has work
    // within a few milliseconds instead of once a whole batch is read and
    // parsed; each batch after it is twice the one before, up to --batch.
    size_t ramp = kFirstBatch;
    bool ending = false, drained = false;
    bool consume_failed = false;  // nothing more is taken off the file
  };
  Next wait_phase();
  Next batch_phase();
  // The steps of the batch phase: the next batch read (null when none), a
  // batch handed on to be parsed and applied, and the batches done taken
  // back, their records consumed (block: waits for one).
  std::shared_ptr<Batch> read_batch(Reading &rd);
  void hand_on(std::shared_ptr<Batch> batch);
  void collect(Reading &rd, bool block);
  // The changes of a batch, its records that cannot be applied set aside
  // (or the batch cut before the first).  False: nothing to send; j.d is
  // what the batch came to.
  bool prepare(Job &j);
  // What the batch sent came to.  halted: a batch before it ended the run;
  // none of its records are consumed then (what of it committed, the next
  // run skips).
  Done complete(Job &j, bool halted);
  void pg_thread();
  bool record_error(const Raw &raw, const Record *r, const std::string &why, Done *d);
  bool flush_dead_letters(Done *d);
  void fail(const std::string &text) {
    status_line(text);
    exit_code_ = 1;
  }
  void write_metrics(bool force);
  // The line a normal end says what the run did in.
  void summary() const;
  std::string where(const Raw &raw, const Record *r) const;

  const Config &cfg_;
  PgSink sink_;
  RowRules rules_;
  ParsePool parser_;
  progs::AckedReader reader_;
  int exit_code_ = 0;
  int dead_fd_ = -1;
  std::string dead_pending_;  // lines not yet written to the dead-letter file
  int64_t last_record_ms_ = 0;

  // What --metrics shows.
  double start_time_;
  BatchCounts totals_;
  uint64_t batches_ = 0, record_errors_ = 0, set_aside_ = 0;
  // The tables the last batch prepared writes (read by the file's thread).
  std::atomic<size_t> tables_last_{1};
  int64_t last_change_time_ = -1;
  std::map<std::string, TableCounts> table_totals_;  // by "SCHEMA.TABLE"
  bool caught_up_ = false;
  int64_t metrics_ms_ = 0;

  // Between the file's thread and the database's.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> todo_;
  std::deque<Done> done_;
};

std::string Applier::where(const Raw &raw, const Record *r) const {
  std::string s = cfg_.file + ": record at offset " + std::to_string(raw.offset);
  if (r != nullptr && !r->position.empty())
    s += ", position " + r->position;
  else
    s += ", position unknown";
  if (r != nullptr && !r->dataset.empty())
    s += ", dataset " + r->db + "." + r->dataset;
  else
    s += ", dataset unknown";
  return s;
}

// A record that cannot be applied: set aside with --dead-letter (true: go
// on), otherwise the end (false), the record left at the head of the file.
bool Applier::record_error(const Raw &raw, const Record *r, const std::string &why, Done *d) {
  ++d->record_errors;
  if (cfg_.dead_letter.empty()) {
    status_line(where(raw, r) + ": " + why + "; stopping before it");
    d->exit_code = 1;
    return false;
  }
  using json = nlohmann::json;
  json j;
  j["offset"] = raw.offset;
  j["position"] = r != nullptr && !r->position.empty() ? json(r->position) : json(nullptr);
  j["db"] = r != nullptr && !r->db.empty() ? json(r->db) : json(nullptr);
  j["dataset"] = r != nullptr && !r->dataset.empty() ? json(r->dataset) : json(nullptr);
  j["reason"] = why;
  std::string line;
  try {
    j["record"] = std::string(raw.data);
    line = j.dump();
  } catch (const json::exception &) {
    // Not UTF-8: the bytes in hexadecimal.
    j.erase("record");
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw.data) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    j["record_hex"] = hex;
    line = j.dump();
  }
  dead_pending_ += line + "\n";
  status_line(where(raw, r) + ": " + why + "; set aside in " + cfg_.dead_letter);
  return true;
}

// Dead letters reach their file (and the disk) before the records they
// stand for are consumed.
bool Applier::flush_dead_letters(Done *d) {
  if (dead_pending_.empty()) return true;
  const char *p = dead_pending_.data();
  size_t left = dead_pending_.size();
  while (left > 0) {
    ssize_t n = ::write(dead_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      status_line(cfg_.dead_letter +
                  ": cannot write the dead-letter file: " + std::strerror(errno));
      d->exit_code = 1;
      d->end = true;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fdatasync(dead_fd_) != 0) {
    status_line(cfg_.dead_letter + ": cannot write the dead-letter file: " + std::strerror(errno));
    d->exit_code = 1;
    d->end = true;
    return false;
  }
  d->set_aside +=
      static_cast<uint64_t>(std::count(dead_pending_.begin(), dead_pending_.end(), '\n'));
  dead_pending_.clear();
  return true;
}

bool Applier::prepare(Job &j) {
  const std::vector<Raw> &raws = j.item.batch->raws;
  std::vector<Parsed> &parsed = j.parsed;
  Done &d = j.d;
  std::vector<Change> &changes = j.changes;
  changes.reserve(raws.size());
  std::vector<size_t> &raw_of = j.raw_of;
  size_t cut = raws.size();
  bool stop_after = false;  // the record at `cut` ends the run
  std::string why;
  for (size_t k = 0; k < raws.size(); ++k) {
    const Raw &raw = raws[k];
    Record &rec = parsed[k].rec;
    if (!parsed[k].ok) {
      const bool named = !rec.dataset.empty() || !rec.position.empty();
      if (!record_error(raw, named ? &rec : nullptr, parsed[k].why, &d)) {
        cut = k;
        stop_after = true;
        break;
      }
      continue;
    }
    // A --decimals rule that does not fit the item is the site's to mend,
    // not the record's fault: it is never set aside.
    if (parsed[k].list && parsed[k].list->by_setting) {
      status_line(where(raw, &rec) + ": " + parsed[k].list->why + "; stopping before it");
      d.exit_code = 1;
      cut = k;
      stop_after = true;
      break;
    }
    size_t table = 0, gen = 0;
    PgSink::Status s =
        sink_.table_for(rec.db, rec.dataset, parsed[k].list, rec.position, &table, &gen);
    if (s == PgSink::Status::kStop) {
      d.end = true;
      return false;
    }
    if (s != PgSink::Status::kOk && s != PgSink::Status::kMismatch) {
      status_line(where(raw, &rec) + ": " + sink_.why() + "; stopping before it");
      d.exit_code = 1;
      cut = k;
      stop_after = true;
      break;
    }
    if (s == PgSink::Status::kOk && (rec.op != Op::kDelete || rules_.delete_rows) &&
        !parsed[k].row_ok) {
      s = PgSink::Status::kMismatch;
      why = parsed[k].row_why;
    } else if (s == PgSink::Status::kMismatch) {
      why = sink_.why();
    }
    if (s == PgSink::Status::kMismatch) {
      if (!record_error(raw, &rec, why, &d)) {
        cut = k;
        stop_after = true;
        break;
      }
      continue;
    }
    changes.push_back(Change{table, rec.op, rec.recnum, std::move(rec.position),
                             std::move(parsed[k].row), gen,
                             parse_time(rec.time) >= 0 ? rec.time : std::string(), rec.seq});
    raw_of.push_back(k);
  }
  j.cut = cut;
  if (!changes.empty()) tables_last_.store(tables_of(changes).size(), std::memory_order_relaxed);
  // Written once the batches before it are done with (a batch before it
  // that ends the run leaves this one in the file, and its records would be
  // set aside again).
  j.dead = std::move(dead_pending_);
  dead_pending_.clear();
  d.end = stop_after;
  if (changes.empty()) {
    d.consume = cut;
    return false;
  }
  return true;
}

Done Applier::complete(Job &j, bool halted) {
  const std::vector<Raw> &raws = j.item.batch->raws;
  const std::vector<Change> &changes = j.changes;
  Done d = j.d;
  auto time_of = [&](size_t change) { return parse_time(j.parsed[j.raw_of[change]].rec.time); };
  auto account = [&](const BatchCounts &c, size_t last_change) {
    d.counts.inserts += c.inserts;
    d.counts.updates += c.updates;
    d.counts.deletes += c.deletes;
    d.counts.skipped += c.skipped;
    ++d.batches;
    const int64_t t = time_of(last_change);
    if (t >= 0) d.last_time = t;
    for (const auto &[table, tc] : c.tables) {
      const TableDef &td = sink_.table(table);
      TableCounts &to = d.tables[td.schema + "." + td.name];
      to.inserts += tc.inserts;
      to.updates += tc.updates;
      to.deletes += tc.deletes;
      if (!tc.last_time.empty()) to.last_time = tc.last_time;
    }
  };
  BatchCounts counts;
  const bool committed = j.flight && sink_.finish(*j.flight, &counts);
  if (halted) {
    // Records are consumed from the head of the file on: a batch after one
    // that left records in it leaves its own there too, also when it
    // committed (its changes are then skipped by the next run).
    d.end = true;
    return d;
  }
  dead_pending_ = std::move(j.dead);
  if (!flush_dead_letters(&d)) return d;
  if (committed) {
    account(counts, changes.size() - 1);
    d.consume = j.cut;
    return d;
  }
  // The record of a change as its parse left it, with the position that
  // went to the change.
  auto record_of = [&](size_t change, Record *r) {
    *r = j.parsed[j.raw_of[change]].rec;
    r->position = changes[change].position;
    return raws[j.raw_of[change]];
  };
  // Another writer moved the position of a table of the changes from
  // `from` on: named with the record that the moved position would skip
  // (the last of its table at or below it), or else the first of its table.
  auto conflict = [&](size_t from) {
    const size_t t = sink_.conflict_table();
    const std::string &moved = sink_.conflict_position();
    size_t first = changes.size(), below = changes.size();
    for (size_t k = from; k < changes.size(); ++k)
      if (changes[k].table == t) {
        if (first == changes.size()) first = k;
        if (changes[k].position <= moved) below = k;
      }
    const TableDef &td = sink_.table(t);
    const std::string table = td.schema + "." + td.name;
    std::string line;
    if (below < changes.size() || first < changes.size()) {
      Record r;
      const Raw raw = record_of(below < changes.size() ? below : first, &r);
      line = where(raw, &r) + ": ";
    } else {
      line = cfg_.file + ": ";
    }
    line += below < changes.size() ? "the position of table " + table + " is beyond this record's"
                                   : "the position of table " + table + " moved to " + moved +
                                         " while this record was applied";
    status_line(line + ": is another mfapply writing it? Stopping; the records stay in the file");
    d.exit_code = 1;
    d.end = true;
  };
  // A stop, or a failure that ends the run: the batch's rest stays in the
  // file.  True when the status is one of them.
  auto ends_run = [&](PgSink::Status st, size_t from) {
    if (st == PgSink::Status::kFatal) {
      status_line(cfg_.file + ": " + sink_.why() + "; stopping, the records stay in the file");
      d.exit_code = 1;
    }
    if (st == PgSink::Status::kConflict) {
      conflict(from);
      return true;
    }
    if (st != PgSink::Status::kStop && st != PgSink::Status::kFatal) return false;
    d.end = true;
    return true;
  };
  PgSink::Status s = sink_.apply(changes, &counts);
  if (s == PgSink::Status::kOk) {
    account(counts, changes.size() - 1);
    d.consume = j.cut;
    return d;
  }
  if (ends_run(s, 0)) return d;
  // The server refused a record's values or row somewhere in the batch:
  // one change at a time finds the record.
  for (size_t k = 0; k < changes.size(); ++k) {
    s = stop_requested() ? PgSink::Status::kStop : sink_.apply({changes[k]}, &counts);
    if (ends_run(s, k)) return d;
    if (s == PgSink::Status::kRefused) {
      Record r;
      const Raw raw = record_of(k, &r);
      if (!record_error(raw, &r, "the server refused it: " + sink_.why(), &d)) {
        d.end = true;
        return d;
      }
      if (!flush_dead_letters(&d)) return d;
    } else {
      account(counts, k);
    }
    d.consume = j.raw_of[k] + 1;
  }
  d.consume = j.cut;
  return d;
}

// The database's side of the pipeline: batches in the order they were read,
// each parsed (by the parse threads) while the one before it is
// applied.
void Applier::pg_thread() {
  bool halted = false;
  std::deque<std::unique_ptr<Job>> held;  // sent, their outcomes not yet taken, oldest first
  auto deliver = [this](const Done &d) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_.push_back(d);
    }
    cv_.notify_all();
  };
  auto finish_oldest = [&] {
    Done d = complete(*held.front(), halted);
    halted = halted || d.end;
    held.pop_front();
    deliver(d);
  };
  auto finish_all = [&] {
    while (!held.empty()) finish_oldest();
  };
  for (;;) {
    Pending item;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!held.empty() &&
          (todo_.empty() || held.size() >= static_cast<size_t>(cfg_.connections))) {
        // Nothing to send beside them, or no connection left: the oldest
        // outcome first.
        lock.unlock();
        finish_oldest();
        continue;
      }
      cv_.wait(lock, [this] { return !todo_.empty(); });
      item = std::move(todo_.front());
      todo_.pop_front();
    }
    if (!item.batch) {
      finish_all();
      return;
    }
    auto job = std::make_unique<Job>();
    job->parsed = item.parsed.get();
    job->item = std::move(item);
    if (!held.empty() && held.back()->d.end) finish_all();  // the run ends with it
    if (halted || stop_requested()) {
      finish_all();
      halted = true;
      job->d.end = true;
      deliver(job->d);
      continue;
    }
    if (!prepare(*job)) {
      finish_all();
      if (halted) {
        Done d;
        d.end = true;
        deliver(d);
        continue;
      }
      dead_pending_ = std::move(job->dead);
      if (job->d.consume > 0 && !flush_dead_letters(&job->d)) job->d.consume = 0;
      halted = halted || job->d.end;
      deliver(job->d);
      continue;
    }
    // Sent beside the batches before it where it can be, so that the server
    // writes the rows of several at once; otherwise after their outcomes.
    if (!held.empty()) job->flight = sink_.send(job->changes, true);
    if (!job->flight) {
      finish_all();
      if (!halted) job->flight = sink_.send(job->changes, false);
    }
    held.push_back(std::move(job));
  }
}

Applier::Next Applier::wait_phase() {
  last_record_ms_ = now_ms();
  // Each turn: caught up while the file is empty, and the end once --idle
  // has passed without a record.
  auto turn = [this](int32_t nrecs) {
    if (nrecs == 0) {
      caught_up_ = true;
      write_metrics(false);
    }
    return cfg_.idle < 0 || now_ms() - last_record_ms_ < static_cast<int64_t>(cfg_.idle) * 1000;
  };
  const progs::AckedReader::Wait w = reader_.wait(turn);
  if (w == progs::AckedReader::Wait::kRecord) caught_up_ = false;
  if (!reader_.error().empty()) {
    fail(reader_.error());
    return Next::kEnd;
  }
  return w == progs::AckedReader::Wait::kRecord ? Next::kGoOn : Next::kEnd;
}

Applier::Next Applier::batch_phase() {
  if (!reader_.start_reading()) {
    fail(reader_.error());
    return Next::kEnd;
  }
  Reading rd;
  for (;;) {
    collect(rd, false);
    if (!rd.ending && stop_requested()) rd.ending = true;
    if (rd.ending || rd.drained ||
        rd.in_flight >= static_cast<size_t>(cfg_.connections) + kReadAhead) {
      if (rd.in_flight == 0) break;
      collect(rd, true);
      continue;
    }
    if (std::shared_ptr<Batch> batch = read_batch(rd)) {
      hand_on(std::move(batch));
      ++rd.in_flight;
    }
  }
  if (!reader_.finish_reading()) {
    fail(reader_.error());
    return Next::kEnd;
  }
  return rd.ending ? Next::kEnd : Next::kGoOn;
}

std::shared_ptr<Batch> Applier::read_batch(Reading &rd) {
  auto batch = std::make_shared<Batch>();
  const size_t most =
      cfg_.batch_given ? static_cast<size_t>(cfg_.batch)
                       : std::clamp(kBatchPerTable * tables_last_.load(std::memory_order_relaxed),
                                    static_cast<size_t>(cfg_.batch), kMostBatch);
  const size_t want = std::min(rd.ramp, most);
  rd.ramp = std::min(2 * rd.ramp, most);
  size_t bytes = 0;
  while (batch->read.size() < want && bytes < kBatchBytes) {
    const size_t had = batch->read.size();
    const int n = reader_.read_some(&batch->read, want - had);
    if (n < 0) {
      fail(reader_.error());
      rd.ending = true;
      return nullptr;
    }
    if (n == 0) {
      rd.drained = true;
      break;
    }
    for (size_t k = had; k < batch->read.size(); ++k) bytes += batch->read.data(k).size();
  }
  if (batch->read.empty()) return nullptr;
  batch->raws.reserve(batch->read.size());
  for (size_t k = 0; k < batch->read.size(); ++k)
    batch->raws.push_back(Raw{batch->read.data(k), batch->read.offset(k)});
  last_record_ms_ = now_ms();
  return batch;
}

void Applier::hand_on(std::shared_ptr<Batch> batch) {
  Pending p;
  p.batch = batch;
  p.parsed = parser_.parse(batch);
  {
    std::lock_guard<std::mutex> lock(mu_);
    todo_.push_back(std::move(p));
  }
  cv_.notify_all();
}

void Applier::collect(Reading &rd, bool block) {
  std::deque<Done> done;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (block) cv_.wait(lock, [this] { return !done_.empty(); });
    done.swap(done_);
  }
  for (const Done &d : done) {
    --rd.in_flight;
    totals_.inserts += d.counts.inserts;
    totals_.updates += d.counts.updates;
    totals_.deletes += d.counts.deletes;
    totals_.skipped += d.counts.skipped;
    batches_ += d.batches;
    record_errors_ += d.record_errors;
    set_aside_ += d.set_aside;
    if (d.last_time >= 0) last_change_time_ = d.last_time;
    for (const auto &[table, tc] : d.tables) {
      TableCounts &to = table_totals_[table];
      to.inserts += tc.inserts;
      to.updates += tc.updates;
      to.deletes += tc.deletes;
      if (!tc.last_time.empty()) to.last_time = tc.last_time;
    }
    if (d.exit_code != 0) exit_code_ = d.exit_code;
    // What committed is consumed, also when the run is ending.
    if (d.consume > 0 && !rd.consume_failed && !reader_.consume(d.consume)) {
      fail(reader_.error());
      rd.ending = rd.consume_failed = true;
    }
    if (d.end) rd.ending = true;
  }
  if (!done.empty()) write_metrics(false);
}

void Applier::write_metrics(bool force) {
  if (cfg_.metrics.empty()) return;
  const int64_t now = now_ms();
  if (!force && now - metrics_ms_ < 1000) return;
  metrics_ms_ = now;
  std::string t;
  char num[64];
  auto family = [&t](const char *name, const char *type, const char *help) {
    t += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  auto sample = [&](const char *name, const char *labels, double v, bool integer) {
    if (integer)
      std::snprintf(num, sizeof num, "%" PRIu64, static_cast<uint64_t>(v));
    else
      std::snprintf(num, sizeof num, "%.17g", v);
    t += name;
    if (*labels) t += std::string("{") + labels + "}";
    t += std::string(" ") + num + "\n";
  };
  family("mfapply_start_time_seconds", "gauge",
         "Start time of the mfapply process, seconds since the epoch.");
  sample("mfapply_start_time_seconds", "", start_time_, false);
  family("mfapply_changes_applied_total", "counter",
         "Changes applied to the database, by operation.");
  sample("mfapply_changes_applied_total", "op=\"insert\"", static_cast<double>(totals_.inserts),
         true);
  sample("mfapply_changes_applied_total", "op=\"update\"", static_cast<double>(totals_.updates),
         true);
  sample("mfapply_changes_applied_total", "op=\"delete\"", static_cast<double>(totals_.deletes),
         true);
  // A table's name as a label value: backslash, quote and newline escaped.
  auto label = [](const std::string &name) {
    std::string out;
    for (char ch : name) {
      if (ch == '\\' || ch == '"') out += '\\';
      if (ch == '\n') {
        out += "\\n";
        continue;
      }
      out += ch;
    }
    return out;
  };
  if (!table_totals_.empty()) {
    family("mfapply_applied_total", "counter", "Changes applied to each table, by operation.");
    for (const auto &[table, tc] : table_totals_) {
      const std::string l = "table=\"" + label(table) + "\",op=";
      sample("mfapply_applied_total", (l + "\"insert\"").c_str(), static_cast<double>(tc.inserts),
             true);
      sample("mfapply_applied_total", (l + "\"update\"").c_str(), static_cast<double>(tc.updates),
             true);
      sample("mfapply_applied_total", (l + "\"delete\"").c_str(), static_cast<double>(tc.deletes),
             true);
    }
    family("mfapply_table_last_change_time_seconds", "gauge",
           "Log time of the last change applied to each table, seconds since the epoch.");
    for (const auto &[table, tc] : table_totals_) {
      const int64_t t = parse_time(tc.last_time);
      if (t >= 0)
        sample("mfapply_table_last_change_time_seconds", ("table=\"" + label(table) + "\"").c_str(),
               static_cast<double>(t), false);
    }
  }
  family("mfapply_changes_skipped_total", "counter",
         "Changes at or below the position already applied to their table (applied before).");
  sample("mfapply_changes_skipped_total", "", static_cast<double>(totals_.skipped), true);
  family("mfapply_batches_total", "counter", "Transactions committed.");
  sample("mfapply_batches_total", "", static_cast<double>(batches_), true);
  family("mfapply_errors_total", "counter",
         "Records that could not be applied (kind=\"record\") and failures of the server or the "
         "connection (kind=\"server\").");
  sample("mfapply_errors_total", "kind=\"record\"", static_cast<double>(record_errors_), true);
  sample("mfapply_errors_total", "kind=\"server\"", static_cast<double>(sink_.server_errors()),
         true);
  double lag = 0;
  if (last_change_time_ >= 0) {
    family("mfapply_last_change_time_seconds", "gauge",
           "Log time of the last change applied, seconds since the epoch.");
    sample("mfapply_last_change_time_seconds", "", static_cast<double>(last_change_time_), false);
    if (!caught_up_) lag = std::max(0.0, wall_seconds() - static_cast<double>(last_change_time_));
  }
  family("mfapply_lag_seconds", "gauge",
         "Now less the log time of the last change applied; 0 when caught up and idle.");
  sample("mfapply_lag_seconds", "", lag, false);

  const std::string tmp = cfg_.metrics + "." + std::to_string(getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = ::write(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), cfg_.metrics.c_str()) != 0) ::unlink(tmp.c_str());
}

void Applier::summary() const {
  auto counted = [](uint64_t n, const char *one, const char *more) {
    return std::to_string(n) + " " + (n == 1 ? one : more);
  };
  const uint64_t applied = totals_.inserts + totals_.updates + totals_.deletes;
  status_line(counted(applied, "change", "changes") + " applied to " +
              counted(sink_.tables_written(), "table", "tables") + ", " +
              std::to_string(totals_.skipped) + " skipped" +
              (totals_.skipped > 0 ? " (at or below the position already applied)" : "") + ", " +
              std::to_string(set_aside_) + " set aside");
}

int Applier::run() {
  struct stat st;
  if (::stat(cfg_.file.c_str(), &st) != 0) {
    status_line(cfg_.file + ": cannot read the message file: " + std::strerror(errno));
    return 1;
  }
  if (!reader_.open()) {
    int e = tmf_geterrno(nullptr);
    if (e == TMF_EXREAD_HELD || e == TMF_EXREAD_OPEN)
      status_line(cfg_.file +
                  ": another program reads the message file (one mfapply or mfbridge "
                  "publish per file): " +
                  progs::tmf_text(nullptr));
    else
      status_line(reader_.error());
    return 1;
  }
  if (!cfg_.dead_letter.empty()) {
    // The file holds changes: made with --mode (0600 unless given) whatever
    // the umask; one that exists keeps the mode the site gave it.
    const char *path = cfg_.dead_letter.c_str();
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    const mode_t mode = static_cast<mode_t>(cfg_.dead_letter_mode);
    dead_fd_ = ::open(path, flags | O_CREAT | O_EXCL, mode);
    if (dead_fd_ >= 0 && ::fchmod(dead_fd_, mode) != 0) {
      status_line(cfg_.dead_letter +
                  ": cannot set the mode of the dead-letter file: " + std::strerror(errno));
      return 1;
    }
    if (dead_fd_ < 0 && errno == EEXIST) dead_fd_ = ::open(path, flags);
    if (dead_fd_ < 0) {
      status_line(cfg_.dead_letter + ": cannot open the dead-letter file: " + std::strerror(errno));
      return 1;
    }
  }
  PgSink::Status s = sink_.start();
  if (s == PgSink::Status::kStop) {
    summary();
    return 0;
  }
  if (s != PgSink::Status::kOk) {
    status_line(sink_.why());
    return 1;
  }
  write_metrics(true);
  std::thread db([this] { pg_thread(); });
  for (;;) {
    if (wait_phase() == Next::kEnd) break;
    if (batch_phase() == Next::kEnd) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    todo_.push_back(Pending{});
  }
  cv_.notify_all();
  db.join();
  write_metrics(true);
  if (exit_code_ == 0) summary();
  return exit_code_;
}

}  // namespace

int run_pg(const Config &cfg) {
  Applier a(cfg);
  return a.run();
}

}  // namespace mfa
