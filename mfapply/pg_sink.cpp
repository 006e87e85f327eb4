// pg_sink.cpp - the PostgreSQL side of mfapply (pg_sink.h).
#include "mfapply/pg_sink.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "mfapply/cmdline.h"
#include "mfapply/faults.h"
#include "mfapply/schema_change.h"

namespace mfa {

namespace {

const char kStateTable[] = "mfapply.applied_positions";
// Its name before, renamed at start.
const char kOldStateTable[] = "mfapply.\"applied-positions\"";

// libpq's texts end in a newline and may run over several lines; a status
// line is one line.
std::string one_line(const char *text) {
  std::string s = text != nullptr ? text : "";
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "; ";
    } else if (c != '\t' && c != '\r') {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  if (out.rfind("ERROR:  ", 0) == 0) out.erase(0, 8);
  return out;
}

// A name or position as an SQL string literal (standard strings: a quote
// doubled, nothing else escaped).  Folded names and positions need no
// escaping; names given with --table may.
std::string lit(const std::string &s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// The columns of its own that a history table has before the item columns,
// and those --change-columns adds to a state table after them.
const std::pair<const char *, const char *> kHistoryColumns[] = {
    {"op", "text"},
    {"position", "text"},
    {"changed_at", "timestamp with time zone"},
    {"seq", "bigint"},
    {"recnum", "bigint"}};
const std::pair<const char *, const char *> kChangeColumns[] = {
    {"_op", "text"}, {"_position", "text"}, {"_changed_at", "timestamp with time zone"}};

const char *op_word(Op op) {
  return op == Op::kInsert ? "insert" : op == Op::kUpdate ? "update" : "delete";
}

// Appends a change's operation, position and log time as COPY fields
// ("op\tposition\ttime", NULL for no time).
void append_change(const Change &c, std::string *out) {
  *out += op_word(c.op);
  *out += '\t';
  *out += c.position;
  *out += '\t';
  *out += c.time.empty() ? "\\N" : c.time;
}

// Appends "(a, b, ...)" of such literals to a list of them.
void add_tuple(std::string *list, std::initializer_list<const std::string *> values) {
  if (!list->empty()) *list += ", ";
  *list += '(';
  const char *sep = "";
  for (const std::string *v : values) {
    *list += sep;
    *list += lit(*v);
    sep = ", ";
  }
  *list += ')';
}

// The server's words for an error: its message alone, without the detail
// and context lines (which quote rows: a status line names the record
// instead), or libpq's text when the server gave none.
std::string error_text(const PGresult *r, PGconn *c) {
  const char *primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary != nullptr) return primary;
  if (r != nullptr && *PQresultErrorMessage(r) != '\0') return PQresultErrorMessage(r);
  return PQerrorMessage(c);
}

// Notices of the server (a schema that exists already) are not the user's
// concern; warnings are passed on.
void on_notice(void *, const PGresult *res) {
  const char *sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev != nullptr && std::string(sev) == "WARNING")
    status_line("the PostgreSQL server warns: " + one_line(PQresultErrorMessage(res)));
}

// The session settings of every connection: notices, and a commit on the
// server's disk before its records leave the file (a server set to
// synchronous_commit=off could lose a committed batch in a crash, and with
// it changes already consumed).
void set_up(PGconn *c) {
  PQsetNoticeReceiver(c, on_notice, nullptr);
  PQclear(PQexec(c,
                 "SELECT set_config('synchronous_commit', 'local', false) WHERE "
                 "current_setting('synchronous_commit') = 'off'"));
}

// Runs one batch's query string on c, putting each COPY's rows in when the
// server asks for them.  started (when given) is set once the first two
// statements (BEGIN and the batch's own advisory lock) are done, or the
// batch ended before.  rollback: an aborted transaction is rolled back at
// once, so that its locks do not wait for whoever looks at the outcome.
Flight::ConnResult carry(PGconn *c, const std::string &sql, const std::vector<std::string> &copies,
                         std::promise<void> *started, bool rollback) {
  Flight::ConnResult out;
  bool signalled = started == nullptr;
  auto signal = [&] {
    if (!signalled) started->set_value();
    signalled = true;
  };
  if (PQsendQuery(c, sql.c_str()) != 1) {
    out.conn_ok = PQstatus(c) == CONNECTION_OK;
    out.message = PQerrorMessage(c);
    signal();
    return out;
  }
  bool error = false, sent = true;
  size_t next_copy = 0;
  int results = 0;
  int stmts = 0;  // statements ended: a COPY gives its rows' request first, then its end
  while (PGresult *raw = PQgetResult(c)) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(raw, &PQclear);
    ExecStatusType st = PQresultStatus(r.get());
    if (++results == 2) signal();
    if (st != PGRES_COPY_IN) ++stmts;
    if (st == PGRES_COPY_IN) {
      constexpr size_t kChunk = 1 << 20;
      const std::string *data =
          !error && next_copy < copies.size() ? &copies[next_copy++] : nullptr;
      for (size_t off = 0; data != nullptr && sent && off < data->size(); off += kChunk) {
        int n = static_cast<int>(std::min(kChunk, data->size() - off));
        sent = PQputCopyData(c, data->data() + off, n) == 1;
      }
      if (PQputCopyEnd(c, data != nullptr && sent ? nullptr : "batch abandoned") != 1) sent = false;
    } else if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !error) {
      error = true;
      out.failed_stmt = stmts;
      const char *state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
      out.sqlstate = state != nullptr ? state : "";
      out.message = error_text(r.get(), c);
    }
    if (!sent || PQstatus(c) != CONNECTION_OK) break;
  }
  signal();
  out.conn_ok = PQstatus(c) == CONNECTION_OK;
  if (!error) out.message = PQerrorMessage(c);
  if (!sent || !out.conn_ok) return out;
  if (error) {
    if (rollback && PQtransactionStatus(c) == PQTRANS_INERROR) PQclear(PQexec(c, "ROLLBACK"));
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace

std::vector<size_t> tables_of(const std::vector<Change> &changes) {
  std::vector<size_t> used;
  for (const Change &c : changes)
    if (std::find(used.begin(), used.end(), c.table) == used.end()) used.push_back(c.table);
  return used;
}

std::string quote_ident(const std::string &name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A thread that carries the batches of one lane, one after another; made
// once, where a thread a batch cost its making each time.  Jobs given to it
// before it ends are all done.
class LaneWorker {
 public:
  LaneWorker() : thread_([this] { loop(); }) {}
  ~LaneWorker() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  LaneWorker(const LaneWorker &) = delete;
  LaneWorker &operator=(const LaneWorker &) = delete;

  std::future<Flight::ConnResult> run(std::function<Flight::ConnResult()> job) {
    std::packaged_task<Flight::ConnResult()> task(std::move(job));
    std::future<Flight::ConnResult> result = task.get_future();
    {
      std::lock_guard<std::mutex> l(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result;
  }

 private:
  void loop() {
    for (;;) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::packaged_task<Flight::ConnResult()> job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Flight::ConnResult()>> jobs_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts with the members above made
};

Flight::~Flight() {
  if (result.valid()) result.wait();
  if (registry != nullptr)
    registry->erase(std::remove(registry->begin(), registry->end(), this), registry->end());
}

PgSink::PgSink(std::string conninfo, std::string file, std::function<bool()> stop, int connections,
               SinkOptions options)
    : opts_(std::move(options)),
      conninfo_(std::move(conninfo)),
      file_(std::move(file)),
      stop_(std::move(stop)),
      extra_(static_cast<size_t>(std::max(1, connections) - 1)),
      epochs_(extra_.size() + 1, 0),
      lock_class_(static_cast<int32_t>(0x4d460000 | (getpid() & 0xffff))) {}

PgSink::~PgSink() {
  quiet();
}

std::string PgSink::mask(std::string text) const {
  if (password_.size() < 3) return text;
  for (size_t p = text.find(password_); p != std::string::npos; p = text.find(password_, p + 3))
    text.replace(p, password_.size(), "***");
  return text;
}

std::string PgSink::literal(const std::string &s) {
  char *l = PQescapeLiteral(conn_.get(), s.data(), s.size());
  std::string out = l != nullptr ? l : "NULL";
  PQfreemem(l);
  return out;
}

size_t PgSink::tables_written() const {
  return static_cast<size_t>(
      std::count_if(tables_.begin(), tables_.end(), [](const TableDef &t) { return t.written; }));
}

PgSink::Status PgSink::ensure_connected() {
  // A server that refused the attempt while it started or recovered may
  // accept connections by the time it is asked whether it does: an attempt
  // refused by a server that accepts connections is made once more at once
  // before it counts as a refusal of this connection.
  bool refused_once = false;
  for (;;) {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return Status::kOk;
    if (stop_()) return Status::kStop;
    const char *keys[] = {"dbname", "fallback_application_name", "client_encoding", nullptr};
    const char *vals[] = {conninfo_.c_str(), "mfapply", "UTF8", nullptr};
    conn_.reset(PQconnectdbParams(keys, vals, 1));
    if (conn_ && PQpass(conn_.get()) != nullptr) password_ = PQpass(conn_.get());
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
      set_up(conn_.get());
      ++epochs_[0];
      if (file_lit_.empty()) file_lit_ = literal(file_);
      extra_off_ = false;
      if (away_ == Away::kConnection) {
        status_line(std::string("connected to the PostgreSQL server") +
                    (ever_connected_ ? " again" : ""));
        away_ = Away::kNo;
      }
      ever_connected_ = true;
      return Status::kOk;
    }
    std::string msg = conn_ ? mask(one_line(PQerrorMessage(conn_.get()))) : "out of memory";
    if (conn_ && PQconnectionNeedsPassword(conn_.get())) {
      why_ = "the PostgreSQL server asks for a password and none was found for " +
             display_conninfo(conninfo_) + " (PGPASSFILE, ~/.pgpass or a service file)";
      conn_.reset();
      return Status::kFatal;
    }
    if (conn_ && connection_failure_lasts(msg)) {
      // A certificate that does not verify now will not on the next try.
      why_ = "cannot connect to the PostgreSQL server (" + display_conninfo(conninfo_) +
             "): " + msg + " (a certificate or TLS setting: not retried)";
      conn_.reset();
      return Status::kFatal;
    }
    conn_.reset();
    PGPing ping = PQpingParams(keys, vals, 1);
    if (ping == PQPING_OK && !refused_once) {
      refused_once = true;
      continue;
    }
    if (ping == PQPING_OK || ping == PQPING_NO_ATTEMPT) {
      // The server answers and refuses this connection (authentication,
      // a database that does not exist), or the settings are unusable:
      // waiting mends neither.
      why_ =
          "cannot connect to the PostgreSQL server (" + display_conninfo(conninfo_) + "): " + msg;
      return Status::kFatal;
    }
    refused_once = false;
    ++server_errors_;
    if (away_ != Away::kConnection) {
      status_line("cannot reach the PostgreSQL server (" + display_conninfo(conninfo_) +
                  "): " + msg + "; retrying");
      away_ = Away::kConnection;
    }
    if (!pause()) return Status::kStop;
  }
}

bool PgSink::pause() {
  backoff_ms_ = backoff_ms_ == 0 ? 250 : std::min<int64_t>(backoff_ms_ * 2, 5000);
  for (int64_t w = 0; w < backoff_ms_; w += 50) {
    if (stop_()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void PgSink::lost(const std::string &why) {
  ++server_errors_;
  conn_.reset();
  // Whether the last batch committed is not known: the positions are read
  // again before the next one.
  for (TableDef &t : tables_) {
    t.known = false;
    t.doubt = true;
  }
  if (away_ != Away::kConnection) {
    status_line("lost the connection to the PostgreSQL server (" + why + "); retrying");
    away_ = Away::kConnection;
  }
}

void PgSink::busy(const std::string &why) {
  ++server_errors_;
  if (away_ != Away::kServer) {
    status_line("the PostgreSQL server cannot take changes for now (" + why + "); retrying");
    away_ = Away::kServer;
  }
}

void PgSink::end_transaction() {
  if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) return;
  const PGTransactionStatusType ts = PQtransactionStatus(conn_.get());
  // What the server says to the rollback changes nothing.
  if (ts == PQTRANS_INERROR || ts == PQTRANS_INTRANS) ResultPtr r(PQexec(conn_.get(), "ROLLBACK"));
}

PgSink::Attempt PgSink::fault(PGresult *res) {
  const char *st = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  return fault_text(st != nullptr ? st : "", error_text(res, conn_.get()));
}

PgSink::Attempt PgSink::fault_text(const std::string &sqlstate, const std::string &message) {
  sqlstate_ = sqlstate;
  std::string msg = mask(one_line(message.c_str()));
  const Fault f = fault_of(sqlstate);
  if (PQstatus(conn_.get()) != CONNECTION_OK || f == Fault::kConnection) {
    lost(msg);
    return Attempt::kLost;
  }
  end_transaction();
  why_ = msg + " (SQLSTATE " + sqlstate + ")";
  switch (f) {
    case Fault::kPassing:
      busy(why_);
      return Attempt::kBusy;
    case Fault::kRecord:
      return Attempt::kRefused;
    default:
      return Attempt::kFatal;
  }
}

PgSink::Attempt PgSink::exec(const std::string &sql, ExecStatusType want, ResultPtr *res) {
  ResultPtr r(PQexec(conn_.get(), sql.c_str()));
  if (r && PQresultStatus(r.get()) == want) {
    if (res != nullptr) *res = std::move(r);
    return Attempt::kDone;
  }
  return fault(r.get());
}

// Runs a query string of several statements in one round trip, keeping
// every statement's result in order; the first that fails is the fault
// (the server runs none after it).
PgSink::Attempt PgSink::exec_each(const std::string &sql, std::vector<ResultPtr> *results) {
  results->clear();
  if (PQsendQuery(conn_.get(), sql.c_str()) != 1) return fault(nullptr);
  ResultPtr bad;
  bool failed = false;
  while (PGresult *r = PQgetResult(conn_.get())) {
    const ExecStatusType st = PQresultStatus(r);
    if (failed) {
      PQclear(r);
    } else if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      results->emplace_back(r);
    } else {
      bad.reset(r);
      failed = true;
    }
  }
  if (failed) return fault(bad.get());
  if (PQstatus(conn_.get()) != CONNECTION_OK) return fault(nullptr);
  return Attempt::kDone;
}

PgSink::Status PgSink::with_retries(const std::function<Attempt()> &attempt) {
  int again = 0;
  for (;;) {
    Status s = ensure_connected();
    if (s != Status::kOk) return s;
    switch (attempt()) {
      case Attempt::kDone:
        if (away_ == Away::kServer) {
          status_line("the PostgreSQL server takes changes again");
          away_ = Away::kNo;
        }
        backoff_ms_ = 0;
        lost_since_done_ = false;
        return Status::kOk;
      case Attempt::kRefused:
        return Status::kRefused;
      case Attempt::kConflict:
        return Status::kConflict;
      case Attempt::kFatal:
        return Status::kFatal;
      case Attempt::kAgain:
        if (++again > 20) {
          why_ = "given up after 20 tries: " + why_;
          return Status::kFatal;
        }
        break;
      case Attempt::kLost:
        // Lost again before anything succeeded: not at once.
        if (lost_since_done_ && !pause()) return Status::kStop;
        lost_since_done_ = true;
        break;
      case Attempt::kBusy:
        if (!pause()) return Status::kStop;
        break;
    }
  }
}

namespace {

// Errors of two programs making the same schema, table or row at once: the
// loser tries again and finds them made.
bool lost_race(const std::string &sqlstate) {
  return sqlstate == "23505" || sqlstate == "42P06" || sqlstate == "42P07";
}

}  // namespace

PgSink::Attempt PgSink::rename_old_state_table() {
  ResultPtr res;
  Attempt a =
      exec(std::string("SELECT to_regclass(") + lit(kOldStateTable) +
               ") IS NOT NULL, to_regclass(" + lit(kStateTable) +
               ") IS NOT NULL, (SELECT count(*) FROM pg_attribute WHERE attrelid = "
               "to_regclass(" +
               lit(kStateTable) + ") AND attname IN ('db', 'dataset') AND NOT attisdropped)",
           PGRES_TUPLES_OK, &res);
  if (a != Attempt::kDone) return a;
  const bool old_one = *PQgetvalue(res.get(), 0, 0) == 't';
  const bool new_one = *PQgetvalue(res.get(), 0, 1) == 't';
  if (old_one && new_one) {
    why_ = std::string("both ") + kOldStateTable + " (of an earlier mfapply) and " + kStateTable +
           " exist: keep the one whose positions are those of the tables, drop the other";
    return Attempt::kFatal;
  }
  if (old_one) {
    a = exec(std::string("ALTER TABLE ") + kOldStateTable + " RENAME TO applied_positions",
             PGRES_COMMAND_OK);
    if (a != Attempt::kDone) return a;
    status_line(std::string("renamed ") + kOldStateTable + " to " + kStateTable +
                ", its positions kept");
  }
  if ((old_one || new_one) && std::string(PQgetvalue(res.get(), 0, 2)) != "2")
    return exec(std::string("ALTER TABLE ") + kStateTable +
                    " ADD COLUMN IF NOT EXISTS db text, ADD COLUMN IF NOT EXISTS dataset text",
                PGRES_COMMAND_OK);
  return Attempt::kDone;
}

PgSink::Status PgSink::start() {
  Status s = with_retries([this] {
    auto race = [this](Attempt a) {
      return (a == Attempt::kRefused || a == Attempt::kFatal) && lost_race(sqlstate_)
                 ? Attempt::kAgain
                 : a;
    };
    Attempt a = race(exec("CREATE SCHEMA IF NOT EXISTS mfapply", PGRES_COMMAND_OK));
    if (a == Attempt::kDone) a = race(rename_old_state_table());
    if (a == Attempt::kDone)
      a = race(exec(std::string("CREATE TABLE IF NOT EXISTS ") + kStateTable +
                        " (schema_name text NOT NULL, table_name text NOT NULL, position text NOT "
                        "NULL, file text, applied_at timestamptz NOT NULL DEFAULT now(), db text, "
                        "dataset text, PRIMARY KEY (schema_name, table_name))",
                    PGRES_COMMAND_OK));
    return a;
  });
  if (s == Status::kRefused || s == Status::kFatal) {
    why_ = "cannot make mfapply's own table " + std::string(kStateTable) + ": " + why_;
    s = Status::kFatal;
  }
  return s;
}

// The columns of a table as the server has them: name -> type, in order,
// and whether the table exists.
struct Existing {
  bool exists = false;
  std::vector<std::pair<std::string, std::string>> cols;
};

PgSink::Attempt PgSink::check_or_make(TableDef &t, const std::vector<Column> &cols) {
  const std::string table = t.schema + "." + t.name;
  // The server's refusals name the table; a race lost is tried again.
  auto failed = [&](Attempt a) {
    if ((a == Attempt::kRefused || a == Attempt::kFatal) && lost_race(sqlstate_))
      return Attempt::kAgain;
    if (a == Attempt::kRefused || a == Attempt::kFatal) {
      why_ = "table " + table + ": cannot make or check it: " + why_;
      return Attempt::kFatal;
    }
    return a;
  };
  auto refuse = [&](const std::string &why) {
    why_ = why;
    end_transaction();
    return Attempt::kFatal;
  };
  // What is known of the tables, their position row and, with history
  // tables, a dataset owning one of their names: read in one round trip.
  const bool kept[2] = {opts_.state, opts_.history};
  const std::string names[2] = {t.quoted(), t.quoted_history()};
  const std::string shown[2] = {table, t.schema + "." + t.history};
  const std::string key =
      " WHERE schema_name = " + lit(t.schema) + " AND table_name = " + lit(t.name);
  std::string reads = "BEGIN; CREATE SCHEMA IF NOT EXISTS " + quote_ident(t.schema) + "; ";
  for (int k = 0; k < 2; ++k) {
    if (!kept[k]) continue;
    const std::string reg = "to_regclass(" + lit(names[k]) + ")";
    reads += "SELECT a.attname, format_type(a.atttypid, a.atttypmod), " + reg +
             " IS NOT NULL FROM (SELECT 1) one LEFT JOIN pg_attribute a ON a.attrelid = " + reg +
             " AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum; ";
  }
  reads += std::string("SELECT position, db, dataset FROM ") + kStateTable + key + "; ";
  if (opts_.history)
    reads += std::string("SELECT db, dataset, table_name FROM ") + kStateTable +
             " WHERE schema_name = " + lit(t.schema) +
             " AND (table_name = " + lit(t.name + "_history") +
             " OR table_name || '_history' = " + lit(t.name) +
             ") AND db IS NOT NULL AND dataset IS NOT NULL; ";
  if (opts_.state)
    reads +=
        "SELECT 1 FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = "
        "i.indkey[0] WHERE i.indrelid = to_regclass(" +
        lit(names[0]) + ") AND i.indisunique AND i.indnatts = 1 AND a.attname = 'recnum'";
  std::vector<ResultPtr> got;
  Attempt a = exec_each(reads, &got);
  if (a != Attempt::kDone) return failed(a);
  size_t next = 2;  // after BEGIN and CREATE SCHEMA
  Existing ex[2];
  for (int k = 0; k < 2; ++k) {
    if (!kept[k]) continue;
    const PGresult *res = got.at(next++).get();
    ex[k].exists = PQntuples(res) > 0 && *PQgetvalue(res, 0, 2) == 't';
    for (int i = 0; i < PQntuples(res); ++i)
      if (!PQgetisnull(res, i, 0))
        ex[k].cols.emplace_back(PQgetvalue(res, i, 0), PQgetvalue(res, i, 1));
  }
  const PGresult *row = got.at(next++).get();
  const bool has_row = PQntuples(row) > 0;
  const std::string kept_pos = has_row ? PQgetvalue(row, 0, 0) : "";
  const bool named = has_row && !PQgetisnull(row, 0, 1) && !PQgetisnull(row, 0, 2);
  // Two datasets never share a table, in one run or over several.
  if (named && (t.db != PQgetvalue(row, 0, 1) || t.dataset != PQgetvalue(row, 0, 2)))
    return refuse(clash_line(std::string(PQgetvalue(row, 0, 1)) + "." + PQgetvalue(row, 0, 2) +
                                 " (applied to it before)",
                             t.db + "." + t.dataset, table));
  // With history tables, the table of one dataset is never the history
  // table of another, in one run or over several.
  if (opts_.history) {
    const PGresult *other = got.at(next++).get();
    if (PQntuples(other) > 0) {
      const std::string them = std::string(PQgetvalue(other, 0, 0)) + "." +
                               PQgetvalue(other, 0, 1) + " (applied to it before)";
      return refuse(PQgetvalue(other, 0, 2) == t.name + "_history"
                        ? history_clash(t.db + "." + t.dataset, them, t.schema + "." + t.history)
                        : history_clash(them, t.db + "." + t.dataset, table));
    }
  }
  const bool recnum_key = opts_.state && PQntuples(got.at(next).get()) > 0;
  // The table the position stands for: the state table, or the history
  // table where it is the only one.
  const int primary = opts_.state ? 0 : 1;
  if (!ex[primary].exists && !kept_pos.empty())
    return refuse("table " + shown[primary] + " does not exist, but its position " + kept_pos +
                  " stays in " + kStateTable +
                  " (was it dropped by hand?): to start it over, delete that row (DELETE FROM " +
                  kStateTable + key +
                  "), and the table is made anew from the changes still to come");
  // Each kept table's own columns, then the item columns.
  std::vector<std::pair<std::string, std::string>> own[2];
  own[0].emplace_back("recnum", "bigint");
  for (const auto &[n, ty] : kHistoryColumns) own[1].emplace_back(n, ty);
  std::vector<std::pair<std::string, std::string>> after_items;  // of the state table
  if (opts_.change_columns)
    for (const auto &[n, ty] : kChangeColumns) after_items.emplace_back(n, ty);
  std::string sql;
  for (int k = 0; k < 2; ++k) {
    if (!kept[k]) continue;
    t.committed[k].clear();
    if (!ex[k].exists) {
      sql += "CREATE TABLE " + names[k] + " (";
      const char *sep = "";
      for (const auto &[n, ty] : own[k]) {
        sql += sep + quote_ident(n) + " " + ty;
        sep = ", ";
      }
      sql += k == 0 ? " PRIMARY KEY" : ", UNIQUE (\"position\")";
      for (const Column &c : cols) {
        sql += ", " + quote_ident(c.name) + " " + c.type;
        t.committed[k][c.name] = c.type;
      }
      if (k == 0)
        for (const auto &[n, ty] : after_items) sql += ", " + quote_ident(n) + " " + ty;
      sql += "); ";
      continue;
    }
    std::map<std::string, std::string> have_m(ex[k].cols.begin(), ex[k].cols.end());
    std::string diff;
    auto add = [&diff](const std::string &s) {
      if (!diff.empty()) diff += "; ";
      diff += s;
    };
    // The table's own columns are as mfapply makes them; --change-columns
    // adds its columns to a table made without them.
    std::set<std::string> fixed;
    for (const auto &[n, ty] : own[k]) fixed.insert(n);
    for (const auto &[n, ty] : after_items) fixed.insert(n);
    for (const auto &[n, ty] : own[k]) {
      auto it = have_m.find(n);
      if (it == have_m.end())
        add("no column " + n + " (" + ty + ")");
      else if (it->second != ty)
        add("column " + n + " is " + it->second + ", mfapply makes it " + ty);
    }
    if (k == 0)
      for (const auto &[n, ty] : after_items) {
        auto it = have_m.find(n);
        if (it == have_m.end() && opts_.schema_changes)
          sql += "ALTER TABLE " + names[k] + " ADD COLUMN IF NOT EXISTS " + quote_ident(n) + " " +
                 ty + "; ";
        else if (it == have_m.end())
          add("no column " + n + " (" + ty + ")");
        else if (it->second != ty)
          add("column " + n + " is " + it->second + ", mfapply makes it " + ty);
      }
    for (const auto &[n, ty] : ex[k].cols)
      if (!fixed.count(n)) t.committed[k][n] = ty;
    if (!opts_.schema_changes) {
      // Every column as the item list gives it, and no other.
      std::set<std::string> listed;
      for (const Column &c : cols) {
        listed.insert(c.name);
        auto it = have_m.find(c.name);
        if (it == have_m.end())
          add("no column " + c.name + " (" + c.type + ")");
        else if (it->second != c.type)
          add("column " + c.name + " is " + it->second + ", the item list gives " + c.type);
      }
      for (const auto &[n, ty] : ex[k].cols)
        if (!fixed.count(n) && !listed.count(n))
          add("column " + n + " (" + ty + ") is not in the item list");
    }
    if (diff.empty() && k == 0 && !recnum_key) add("recnum is not its primary key");
    if (!diff.empty())
      return refuse(
          "table " + shown[k] + " exists with other columns than " +
          (opts_.schema_changes ? std::string("mfapply makes for ") : "the item list of ") + t.db +
          "." + t.dataset + (opts_.schema_changes ? "" : " gives") + ": " + diff);
  }
  if (!has_row)
    sql += std::string("INSERT INTO ") + kStateTable +
           " (schema_name, table_name, position, db, dataset) VALUES (" + lit(t.schema) + ", " +
           lit(t.name) + ", '', " + literal(t.db) + ", " + literal(t.dataset) +
           ") ON CONFLICT DO NOTHING; ";
  else if (!named)
    sql += std::string("UPDATE ") + kStateTable + " SET db = " + literal(t.db) +
           ", dataset = " + literal(t.dataset) + key + "; ";
  sql += "COMMIT";
  a = failed(exec(sql, PGRES_COMMAND_OK));
  if (a != Attempt::kDone) return a;
  t.applied = kept_pos;
  return Attempt::kDone;
}

std::string PgSink::clash_line(const std::string &first, const std::string &second,
                               const std::string &table) {
  return "datasets " + first + " and " + second + " both fold to table " + table +
         ", and two datasets never share a table: map one of them to another table with --table "
         "DB:DATASET=SCHEMA.TABLE";
}

std::string PgSink::history_clash(const std::string &owner, const std::string &other,
                                  const std::string &table) {
  return "table " + table + " would be both the history table of dataset " + owner +
         " and the table of dataset " + other +
         ": map one of them to another table with --table DB:DATASET=SCHEMA.TABLE";
}

bool PgSink::add_generation(TableDef &t, const std::shared_ptr<const ItemColumns> &list,
                            bool skipped) {
  const std::string table = t.schema + "." + t.name;
  const std::vector<Column> &cols = list->columns;
  for (const Column &c : cols) {
    auto taken = [&](const auto &list) {
      for (const auto &[n, ty] : list)
        if (c.name == n) return true;
      return false;
    };
    const char *whose = opts_.history && taken(kHistoryColumns) ? "the history table's"
                        : opts_.state && opts_.change_columns && taken(kChangeColumns)
                            ? "one of --change-columns'"
                            : nullptr;
    if (whose != nullptr) {
      why_ = "item " + c.item + " of " + t.db + "." + t.dataset + ": its column name " + c.name +
             " is " + whose + " own";
      return false;
    }
  }
  Generation g;
  g.list = list;
  ColumnTypes want = t.have;
  if (!opts_.schema_changes && !t.gens.empty()) {
    const std::vector<Column> &before = t.gens[t.current].list->columns;
    bool same = cols.size() == before.size();
    for (size_t k = 0; same && k < cols.size(); ++k)
      same = cols[k].name == before[k].name && cols[k].type == before[k].type;
    if (!same) {
      why_ = "the item list of " + t.db + "." + t.dataset +
             " changed, and with it the columns of table " + table;
      return false;
    }
  }
  std::set<std::string> listed;
  for (const Column &c : cols) {
    listed.insert(c.name);
    auto it = t.have.find(c.name);
    if (it == t.have.end()) {
      want[c.name] = c.type;
      continue;
    }
    const TypeChange ch = compare_types(it->second, c.type);
    if (ch == TypeChange::kSame) continue;
    if (ch == TypeChange::kWider) {
      want[c.name] = c.type;
      continue;
    }
    // A replayed change is skipped: the table is taken as it is.
    if (skipped) {
      g.provisional = true;
      continue;
    }
    why_ = "the item list of " + t.db + "." + t.dataset + " changes column " + c.name +
           " of table " + table + " from " + it->second + " to " + c.type +
           ", which could lose data (" +
           (ch == TypeChange::kNarrower ? "a narrower type" : "another kind of type") + ")";
    return false;
  }
  if (!skipped)
    for (const auto &[n, ty] : t.have)
      if (!listed.count(n) && t.said_gone.insert(n).second)
        status_line("table " + table + ": column " + n + " is no longer in the item list of " +
                    t.db + "." + t.dataset + "; it is kept, NULL in the rows written from now on");
  g.copy_sql = "COPY " + t.quoted() + " (\"recnum\"";
  g.history_copy_sql = "COPY " + t.quoted_history() + " (";
  const char *sep = "";
  for (const auto &[n, ty] : kHistoryColumns) {
    g.history_copy_sql += sep + quote_ident(n);
    sep = ", ";
  }
  for (const Column &c : cols) {
    g.copy_sql += ", " + quote_ident(c.name);
    g.history_copy_sql += ", " + quote_ident(c.name);
  }
  if (opts_.change_columns)
    for (const auto &[n, ty] : kChangeColumns) g.copy_sql += std::string(", ") + quote_ident(n);
  g.copy_sql += ") FROM STDIN";
  g.history_copy_sql += ") FROM STDIN";
  g.want = want;
  t.have = std::move(want);
  t.gens.push_back(std::move(g));
  t.current = t.gens.size() - 1;
  return true;
}

std::vector<std::string> PgSink::ddl_for(const TableDef &t, size_t g) const {
  std::vector<std::string> out;
  const bool kept[2] = {opts_.state, opts_.history};
  for (int k = 0; k < 2; ++k) {
    if (!kept[k]) continue;
    std::string alter;
    for (const auto &[n, ty] : t.gens[g].want) {
      auto it = t.committed[k].find(n);
      std::string one;
      if (it == t.committed[k].end())
        one = "ADD COLUMN IF NOT EXISTS " + quote_ident(n) + " " + ty;
      else if (compare_types(it->second, ty) == TypeChange::kWider)
        one = "ALTER COLUMN " + quote_ident(n) + " TYPE " + ty;
      if (one.empty()) continue;
      alter += (alter.empty() ? "" : ", ") + one;
    }
    if (!alter.empty())
      out.push_back("ALTER TABLE " + (k == 0 ? t.quoted() : t.quoted_history()) + " " + alter);
  }
  return out;
}

void PgSink::committed_up_to(TableDef &t, size_t g) {
  for (ColumnTypes &c : t.committed)
    for (const auto &[n, ty] : t.gens[g].want) {
      auto it = c.find(n);
      if (it == c.end() || compare_types(it->second, ty) == TypeChange::kWider) c[n] = ty;
    }
}

bool PgSink::needs_ddl(const std::vector<Change> &changes) const {
  std::map<size_t, size_t> last;
  for (const Change &c : changes) {
    size_t &g = last[c.table];
    g = std::max(g, c.gen);
  }
  for (const auto &[t, g] : last)
    if (!ddl_for(tables_[t], g).empty()) return true;
  return false;
}

namespace {

// Whether two lists of columns have the same names and types.
bool same_types(const std::vector<Column> &a, const std::vector<Column> &b) {
  for (size_t k = 0; k < a.size() && k < b.size(); ++k)
    if (a[k].name != b[k].name || a[k].type != b[k].type) return false;
  return a.size() == b.size();
}

}  // namespace

PgSink::Status PgSink::table_for(const std::string &db, const std::string &dataset,
                                 const std::shared_ptr<const ItemColumns> &list,
                                 const std::string &position, size_t *index, size_t *gen) {
  // The database's length first: no two pairs of names make the same key.
  table_key_.assign(std::to_string(db.size()));
  table_key_ += ':';
  table_key_ += db;
  table_key_ += dataset;
  auto known = table_index_.find(table_key_);
  if (known != table_index_.end()) {
    const size_t found = known->second;
    TableDef &t = tables_[found];
    *index = found;
    const bool skipped = !position.empty() && position <= t.applied;
    Generation &cur = t.gens[t.current];
    if (cur.list == list && !(cur.provisional && !skipped)) {
      *gen = t.current;
      return Status::kOk;
    }
    // An item list met before (the newest such), judged again when it was
    // judged for replayed changes only.
    for (size_t g = t.gens.size(); g-- > 0;)
      if (t.gens[g].list == list || (t.gens[g].list->items == list->items &&
                                     t.gens[g].list->columns.size() == list->columns.size() &&
                                     same_types(t.gens[g].list->columns, list->columns))) {
        if (t.gens[g].provisional && !skipped) break;
        t.gens[g].list = list;
        t.current = g;
        *gen = g;
        return Status::kOk;
      }
    if (!list->ok) {
      why_ = list->why;
      return Status::kMismatch;
    }
    if (!add_generation(t, list, skipped)) return Status::kFatal;
    *gen = t.current;
    return Status::kOk;
  }
  TableDef t;
  t.db = db;
  t.dataset = dataset;
  bool mapped = false;
  for (const TableMap &m : opts_.maps)
    if (m.db == db && m.dataset == dataset) {
      t.schema = m.schema;
      t.name = m.table;
      mapped = true;
    }
  if (!mapped) {
    t.schema = schema_name(opts_.schema_prefix, db);
    t.name = fold_name(dataset);
  }
  t.history = t.name + "_history";
  for (const TableDef &other : tables_) {
    if (other.schema == t.schema && other.name == t.name) {
      why_ =
          clash_line(other.db + "." + other.dataset, db + "." + dataset, t.schema + "." + t.name);
      return Status::kFatal;
    }
    if (opts_.history && other.schema == t.schema &&
        (other.history == t.name || other.name == t.history)) {
      why_ = other.history == t.name
                 ? history_clash(other.db + "." + other.dataset, db + "." + dataset,
                                 t.schema + "." + t.name)
                 : history_clash(db + "." + dataset, other.db + "." + other.dataset,
                                 t.schema + "." + t.history);
      return Status::kFatal;
    }
  }
  if (t.schema.size() > 63) {
    why_ = "the schema name " + t.schema + " is longer than 63 bytes";
    return Status::kFatal;
  }
  if (t.name.size() > 63) {
    why_ = "the table name " + t.name + " is longer than 63 bytes";
    return Status::kFatal;
  }
  if (opts_.history && t.history.size() > 63) {
    why_ = "the history table's name " + t.history + " is longer than 63 bytes";
    return Status::kFatal;
  }
  if (!list->ok) {
    why_ = list->why;
    return Status::kMismatch;
  }
  quiet();
  Status s = with_retries([&] { return check_or_make(t, list->columns); });
  if (s == Status::kRefused) s = Status::kFatal;
  if (s != Status::kOk) return s;
  // What the kept tables have between them; a column both have with types
  // of another kind cannot take the rows of either.
  t.have = opts_.state ? t.committed[0] : t.committed[1];
  if (opts_.state && opts_.history)
    for (const auto &[n, ty] : t.committed[1]) {
      auto it = t.have.find(n);
      if (it == t.have.end()) {
        t.have[n] = ty;
        continue;
      }
      const TypeChange ch = compare_types(it->second, ty);
      if (ch == TypeChange::kWider) {
        it->second = ty;
      } else if (ch == TypeChange::kOther) {
        why_ = "column " + n + " is " + it->second + " in table " + t.schema + "." + t.name +
               " and " + ty + " in table " + t.schema + "." + t.history;
        return Status::kFatal;
      }
    }
  const bool skipped = !position.empty() && position <= t.applied;
  if (!add_generation(t, list, skipped)) return Status::kFatal;
  tables_.push_back(std::move(t));
  table_index_.emplace(table_key_, tables_.size() - 1);
  *index = tables_.size() - 1;
  *gen = tables_.back().current;
  return Status::kOk;
}

// The positions of the tables whose cached position is unknown (at first,
// and after a batch whose outcome is unknown).
PgSink::Attempt PgSink::refresh(const std::vector<size_t> &used) {
  std::string keys;
  std::string values;
  const std::string none;
  for (size_t t : used)
    if (!tables_[t].known) {
      add_tuple(&keys, {&tables_[t].schema, &tables_[t].name});
      add_tuple(&values, {&tables_[t].schema, &tables_[t].name, &none});
    }
  if (keys.empty()) return Attempt::kDone;
  ResultPtr res;
  Attempt a =
      exec(std::string("INSERT INTO ") + kStateTable +
               " (schema_name, table_name, position) VALUES " + values + " ON CONFLICT DO NOTHING",
           PGRES_COMMAND_OK);
  if (a != Attempt::kDone) return a;
  a = exec(std::string("SELECT schema_name, table_name, position FROM ") + kStateTable +
               " WHERE (schema_name, table_name) IN (" + keys + ")",
           PGRES_TUPLES_OK, &res);
  if (a != Attempt::kDone) return a;
  for (int i = 0; i < PQntuples(res.get()); ++i)
    for (size_t t : used)
      if (tables_[t].schema == PQgetvalue(res.get(), i, 0) &&
          tables_[t].name == PQgetvalue(res.get(), i, 1)) {
        tables_[t].applied = PQgetvalue(res.get(), i, 2);
        tables_[t].known = true;
      }
  return Attempt::kDone;
}

PgSink::Attempt PgSink::judge_suspects(const std::vector<size_t> &used) {
  for (size_t t : used) {
    auto it = suspect_.find(t);
    if (it == suspect_.end()) continue;
    const TableDef &d = tables_[t];
    if (d.applied != it->second) {
      // Not a transaction of this mfapply's whose outcome was in doubt:
      // someone else applied to the table.
      if (!d.doubt) {
        conflict_table_ = t;
        conflict_position_ = d.applied;
        why_ = "the position of table " + d.schema + "." + d.name + " moved from " + it->second +
               " to " + d.applied +
               " under a batch of this mfapply: is another mfapply writing it?";
        return Attempt::kConflict;
      }
      why_ = "the position of table " + d.schema + "." + d.name +
             " keeps moving under the batches of this mfapply: is another mfapply writing it?";
    }
    suspect_.erase(it);
  }
  return Attempt::kDone;
}

// One batch is one query string of one transaction, answered in two round
// trips (the rows of each COPY go in the middle of it):
//   BEGIN; lock the tables' position rows; check that each is still the
//   position the batch was prepared against (a division by zero otherwise
//   ends the transaction); delete the rows that existed before the batch;
//   COPY the final rows; write the positions reached; COMMIT.
// A batch that is sent without waiting for its outcome (Shape::kFirst) takes
// an advisory lock of its own first.  One sent beside it (Shape::kBeside)
// takes its own, deletes and copies its rows, and only then waits for the
// lock of the batch before it, locks the position rows and checks them:
// its rows are written while the batch before it is still at work, and it
// commits after that one, against the positions that one reached.
// Each statement's table is noted, so that an error names the table it
// came from and the check's division by zero is told from any other.
void PgSink::build(const std::vector<Change> &changes, bool delete_all, Shape shape,
                   uint32_t number, uint32_t before,
                   const std::function<const std::string &(size_t)> &base, Flight *f) {
  f->counts = BatchCounts{};
  f->used = tables_of(changes);
  f->last_gen.clear();
  struct Slot {
    int64_t recnum;
    bool existed;        // its first change in the batch is not an insert
    const Change *last;  // its last change (a row unless a delete)
  };
  // The history rows of each table, by generation.
  std::map<size_t, std::map<size_t, std::string>> history;
  std::map<size_t, std::vector<Slot>> slots;
  for (size_t t : f->used) {
    slots[t];
    f->recnums[t];
  }
  for (const Change &c : changes) {
    std::string &reached = f->reached[c.table];
    if (c.position <= base(c.table) || c.position <= reached) {
      ++f->counts.skipped;
      continue;
    }
    reached = c.position;
    TableCounts &tc = f->counts.tables[c.table];
    (c.op == Op::kInsert   ? f->counts.inserts
     : c.op == Op::kUpdate ? f->counts.updates
                           : f->counts.deletes)++;
    (c.op == Op::kInsert ? tc.inserts : c.op == Op::kUpdate ? tc.updates : tc.deletes)++;
    if (!c.time.empty()) tc.last_time = c.time;
    size_t &lg = f->last_gen[c.table];
    lg = std::max(lg, c.gen);
    if (opts_.history) {
      // op, position, changed_at, seq, then the image's row (recnum first).
      std::string &h = history[c.table][c.gen];
      append_change(c, &h);
      h += '\t';
      h += c.seq < 0 ? "\\N" : std::to_string(c.seq);
      h += '\t';
      h += c.row;
    }
    if (!opts_.state) continue;
    std::vector<Slot> &sl = slots[c.table];
    auto [it, fresh] = f->recnums[c.table].emplace(c.recnum, sl.size());
    if (fresh)
      sl.push_back(Slot{c.recnum, c.op != Op::kInsert, &c});
    else
      sl[it->second].last = &c;
  }
  for (auto it = f->reached.begin(); it != f->reached.end();)
    it = it->second.empty() ? f->reached.erase(it) : std::next(it);

  std::string keys, guard;
  for (size_t t : f->used) {
    const TableDef &d = tables_[t];
    add_tuple(&keys, {&d.schema, &d.name});
    add_tuple(&guard, {&d.schema, &d.name, &base(t)});
    f->base[t] = base(t);
  }
  constexpr int kNone = -1, kOwn = -2;  // statements of no table, of mfapply's own
  std::string &sql = f->sql;
  sql.clear();
  f->stmt_table.assign(1, kNone);
  auto stmt = [f, &sql](const std::string &text, int table) {
    sql += text;
    sql += "; ";
    f->stmt_table.push_back(table);
  };
  auto check = [&] {
    stmt(std::string("SELECT 1 FROM ") + kStateTable + " WHERE (schema_name, table_name) IN (" +
             keys + ") FOR UPDATE",
         kOwn);
    stmt("SELECT 1 / (count(*) = " + std::to_string(f->used.size()) + ")::int FROM " + kStateTable +
             " WHERE (schema_name, table_name, position) IN (" + guard + ")",
         kOwn);
    f->guard_stmt = static_cast<int>(f->stmt_table.size()) - 1;
  };
  auto advisory = [this, &stmt](uint32_t n) {
    stmt("SELECT pg_advisory_xact_lock(" + std::to_string(lock_class_) + ", " +
             std::to_string(static_cast<int32_t>(n)) + ")",
         kNone);
  };
  stmt("BEGIN", kNone);
  if (shape != Shape::kAlone) advisory(number);
  if (shape != Shape::kBeside) check();
  // The columns the rows need, in the same transaction as the rows (a
  // batch that changes columns is never sent beside another).
  f->ddl = false;
  for (const auto &[t, g] : f->last_gen)
    for (const std::string &ddl : ddl_for(tables_[t], g)) {
      stmt(ddl, static_cast<int>(t));
      f->ddl = true;
    }
  f->copies.clear();
  for (auto &[t, sl] : slots) {
    std::string ids;
    std::map<size_t, std::string> data;  // rows by generation
    for (const Slot &x : sl) {
      if (delete_all || x.existed) {
        if (!ids.empty()) ids += ',';
        ids += std::to_string(x.recnum);
      }
      const Change &c = *x.last;
      if (c.op == Op::kDelete) continue;
      std::string &d = data[c.gen];
      if (!opts_.change_columns) {
        d += c.row;
        continue;
      }
      d.append(c.row, 0, c.row.size() - 1);  // without its newline
      d += '\t';
      append_change(c, &d);
      d += '\n';
    }
    if (!ids.empty())
      stmt("DELETE FROM " + tables_[t].quoted() + " WHERE recnum = ANY('{" + ids + "}'::bigint[])",
           static_cast<int>(t));
    for (auto &[g, rows] : data) {
      if (rows.empty()) continue;
      stmt(tables_[t].gens[g].copy_sql, static_cast<int>(t));
      f->copies.push_back(std::move(rows));
    }
  }
  for (auto &[t, by_gen] : history)
    for (auto &[g, rows] : by_gen) {
      stmt(tables_[t].gens[g].history_copy_sql, static_cast<int>(t));
      f->copies.push_back(std::move(rows));
    }
  if (shape == Shape::kBeside) {
    advisory(before);
    check();
  }
  // The positions reached, every table's in one statement.
  std::string reached;
  for (auto &[t, pos] : f->reached)
    add_tuple(&reached, {&tables_[t].schema, &tables_[t].name, &pos});
  if (!reached.empty())
    stmt(std::string("UPDATE ") + kStateTable +
             " AS p SET position = v.position, file = " + (file_lit_.empty() ? "NULL" : file_lit_) +
             ", applied_at = now() FROM (VALUES " + reached +
             ") AS v (schema_name, table_name, position) WHERE p.schema_name = v.schema_name AND "
             "p.table_name = v.table_name",
         kOwn);
  sql += "COMMIT";
  f->stmt_table.push_back(kNone);
}

bool PgSink::guard_failed(const Flight &f, const Flight::ConnResult &res) {
  return res.conn_ok && res.failed_stmt == f.guard_stmt && res.sqlstate == "22012";
}

std::string PgSink::refusal(const Flight &f, const Flight::ConnResult &res) {
  const int t = res.failed_stmt > 0 && static_cast<size_t>(res.failed_stmt) < f.stmt_table.size()
                    ? f.stmt_table[static_cast<size_t>(res.failed_stmt)]
                    : -1;
  if (t == -2) return std::string("mfapply's own table ") + kStateTable + ": " + why_;
  if (t < 0) {
    std::string names;
    for (size_t u : f.used)
      names += (names.empty() ? "" : ", ") + tables_[u].schema + "." + tables_[u].name;
    return "the batch of table" + std::string(f.used.size() == 1 ? " " : "s ") + names +
           ": the PostgreSQL server refuses it: " + why_;
  }
  const TableDef &d = tables_[static_cast<size_t>(t)];
  const std::string table = "table " + d.schema + "." + d.name;
  // A column or the table gone, a column of another type: changed by hand.
  if (sqlstate_ == "42703" || sqlstate_ == "42P01" || sqlstate_ == "42804")
    return table + " no longer matches the item list of " + d.db + "." + d.dataset + ": " + why_;
  return table + ": the PostgreSQL server refuses its changes: " + why_;
}

PgSink::Attempt PgSink::apply_once(const std::vector<Change> &changes, bool delete_all,
                                   BatchCounts *counts) {
  const std::vector<size_t> used = tables_of(changes);
  Attempt a = refresh(used);
  if (a != Attempt::kDone) return a;
  a = judge_suspects(used);
  if (a != Attempt::kDone) return a;
  Flight f;
  build(
      changes, delete_all, Shape::kAlone, 0, 0,
      [this](size_t t) -> const std::string & { return tables_[t].applied; }, &f);
  *counts = f.counts;
  const Flight::ConnResult res = carry(conn_.get(), f.sql, f.copies, nullptr, false);
  if (!res.ok) {
    if (guard_failed(f, res)) {
      // A position that is no longer the one read just before: read again,
      // and judged then.
      end_transaction();
      for (size_t t : f.used) {
        tables_[t].known = false;
        suspect_[t] = f.base[t];
      }
      why_ = "the positions of its tables moved under each try: is another mfapply writing them?";
      return Attempt::kAgain;
    }
    Attempt fa = fault_text(res.sqlstate, res.message);
    if (fa == Attempt::kFatal) why_ = refusal(f, res);
    return fa;
  }
  for (auto &[t, reached] : f.reached) {
    tables_[t].applied = reached;
    tables_[t].written = true;
  }
  for (size_t t : f.used) tables_[t].doubt = false;
  for (const auto &[t, g] : f.last_gen) committed_up_to(tables_[t], g);
  return Attempt::kDone;
}

PGconn *PgSink::lane_ready(int lane) {
  if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) return nullptr;
  if (lane == 0) return conn_.get();
  auto &c = extra_[static_cast<size_t>(lane - 1)];
  if (c && PQstatus(c.get()) == CONNECTION_OK) return c.get();
  if (extra_off_) return nullptr;
  const char *keys[] = {"dbname", "fallback_application_name", "client_encoding", nullptr};
  const char *vals[] = {conninfo_.c_str(), "mfapply", "UTF8", nullptr};
  c.reset(PQconnectdbParams(keys, vals, 1));
  if (c && PQstatus(c.get()) == CONNECTION_OK) {
    set_up(c.get());
    ++epochs_[static_cast<size_t>(lane)];
    return c.get();
  }
  ++server_errors_;
  status_line("another connection to the PostgreSQL server failed (" +
              (c ? mask(one_line(PQerrorMessage(c.get()))) : std::string("out of memory")) +
              "); fewer batches are applied at once");
  c.reset();
  extra_off_ = true;
  return nullptr;
}

std::unique_ptr<Flight> PgSink::send(const std::vector<Change> &changes, bool beside) {
  std::unique_ptr<Flight> f(new Flight);
  f->number = ++next_number_;
  PGconn *c = nullptr;
  if (beside) {
    // Beside the batches on their way: on a connection none of them holds,
    // only when it writes no record number of a table that one of them
    // writes (each would wait for the other's rows), and against positions
    // known here or reached by the last of them to write the table.
    if (active_.empty() || active_.size() > extra_.size()) return nullptr;
    // A change of a table's columns locks the table until it commits, and
    // the batches after it need its columns: alone.
    for (const Flight *a : active_)
      if (a->ddl) return nullptr;
    if (needs_ddl(changes)) return nullptr;
    for (const Change &ch : changes)
      for (const Flight *a : active_) {
        auto it = a->recnums.find(ch.table);
        if (it != a->recnums.end() && it->second.count(ch.recnum) != 0) return nullptr;
      }
    std::map<size_t, const std::string *> base;
    for (size_t t : tables_of(changes)) {
      for (auto a = active_.rbegin(); a != active_.rend() && base.count(t) == 0; ++a) {
        auto it = (*a)->reached.find(t);
        if (it != (*a)->reached.end()) base[t] = &it->second;
      }
      if (base.count(t) == 0) {
        if (!tables_[t].known) return nullptr;
        base[t] = &tables_[t].applied;
      }
    }
    std::vector<bool> held(epochs_.size(), false);
    for (const Flight *a : active_) held[static_cast<size_t>(a->lane)] = true;
    for (size_t lane = 0; lane < held.size() && c == nullptr; ++lane)
      if (!held[lane]) {
        c = lane_ready(static_cast<int>(lane));
        f->lane = static_cast<int>(lane);
      }
    if (c == nullptr) return nullptr;
    // The lock of the batch before it must be held before this one can
    // wait for it.
    Flight *last = active_.back();
    last->started.wait();
    build(
        changes, false, Shape::kBeside, f->number, last->number,
        [&base](size_t t) -> const std::string & { return *base.at(t); }, f.get());
  } else {
    quiet();
    if (active_.empty()) broken_chain_ = false;
    f->lane = 0;
    c = lane_ready(0);
    if (c == nullptr) return f;
    if (refresh(tables_of(changes)) != Attempt::kDone) return f;
    if (judge_suspects(tables_of(changes)) != Attempt::kDone) return f;
    build(
        changes, false, Shape::kFirst, f->number, 0,
        [this](size_t t) -> const std::string & { return tables_[t].applied; }, f.get());
  }
  f->epoch = epochs_[static_cast<size_t>(f->lane)];
  auto started = std::make_shared<std::promise<void>>();
  f->started = started->get_future().share();
  Flight *raw = f.get();
  const size_t lane = static_cast<size_t>(f->lane);
  if (workers_.size() <= lane) workers_.resize(lane + 1);
  if (!workers_[lane]) workers_[lane] = std::make_unique<LaneWorker>();
  f->result = workers_[lane]->run(
      [c, raw, started] { return carry(c, raw->sql, raw->copies, started.get(), true); });
  f->sent = true;
  f->registry = &active_;
  active_.push_back(raw);
  return f;
}

void PgSink::quiet() {
  for (Flight *f : active_)
    if (!f->taken) {
      f->outcome = f->result.get();
      f->taken = true;
    }
}

bool PgSink::finish(Flight &f, BatchCounts *counts) {
  if (!f.sent) {
    broken_chain_ = true;
    return false;
  }
  if (!f.taken) {
    f.outcome = f.result.get();
    f.taken = true;
  }
  active_.erase(std::remove(active_.begin(), active_.end(), &f), active_.end());
  f.registry = nullptr;
  if (f.outcome.ok) {
    for (auto &[t, reached] : f.reached) {
      tables_[t].applied = reached;
      tables_[t].known = true;
      tables_[t].written = true;
    }
    for (size_t t : f.used) tables_[t].doubt = false;
    for (const auto &[t, g] : f.last_gen) committed_up_to(tables_[t], g);
    *counts = f.counts;
    return true;
  }
  // Not committed, or not known to be: apply() reconnects, reads the
  // positions again where they are in doubt, and meets a refusal again.
  const bool chain_whole = !broken_chain_;
  broken_chain_ = true;
  for (TableDef &t : tables_) t.known = false;
  if (!f.outcome.conn_ok) {
    // Unless the connection it went on was made again meanwhile (a batch
    // applied again found it broken first).
    for (size_t t : f.used) tables_[t].doubt = true;
    if (f.epoch == epochs_[static_cast<size_t>(f.lane)]) {
      if (f.lane == 0) {
        lost(mask(one_line(f.outcome.message.c_str())));
      } else {
        ++server_errors_;
        extra_[static_cast<size_t>(f.lane - 1)].reset();
      }
    }
  } else if (guard_failed(f, f.outcome)) {
    // Expected when a batch before it failed; otherwise the position moved
    // under it, judged once the positions are read again.
    if (chain_whole)
      for (size_t t : f.used) suspect_[t] = f.base[t];
  } else {
    const Fault ft = fault_of(f.outcome.sqlstate);
    if (ft == Fault::kPassing || ft == Fault::kConnection) ++server_errors_;
  }
  return false;
}

PgSink::Status PgSink::apply(const std::vector<Change> &changes, BatchCounts *counts) {
  quiet();
  bool delete_all = false;
  Status s = with_retries([&] {
    Attempt a = apply_once(changes, delete_all, counts);
    // A row already there for an insert (a table filled beforehand): the
    // batch again, deleting first whatever it writes.
    if (a == Attempt::kRefused && sqlstate_ == "23505" && !delete_all) {
      delete_all = true;
      return Attempt::kAgain;
    }
    return a;
  });
  return s;
}

}  // namespace mfa
