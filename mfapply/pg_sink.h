// pg_sink.h - the PostgreSQL side of mfapply: its connections, the first
// kept up with retries while the server is unreachable or restarting; the
// tables of the datasets, checked or made on first sight; and batches of
// changes applied in one transaction together with the positions they
// reach.
//
// Exactly once.  The last position applied to each table is a row of
// mfapply's own table, mfapply.applied_positions, locked at the start of
// every batch transaction, checked to be the position the batch was
// prepared against, and written in the same transaction as the rows.  A
// change at or below the position of its table is skipped, so a batch that
// is applied again after a crash or a lost connection (the outcome of its
// COMMIT unknown: the positions are then read again) changes nothing twice.
// A position that moves while this mfapply holds it for certain was moved
// by someone else: the run stops (kConflict) rather than skip what it holds.
//
// Faults.  What the server refuses is sorted by its SQLSTATE (faults.h): a
// record's own fault is kRefused, what passes with time is retried with a
// backoff (250 ms doubling to 5 s), and anything else ends the run (kFatal)
// with a reason naming the table.
//
// Order.  Within a batch the changes of one record number are collapsed to
// their last state: rows that existed before the batch are deleted, then
// the final rows are copied in.  A delete and a later insert of the same
// record number thus give the inserted row, never the other way round.
//
// Batches at once.  A batch may be sent on a connection of its own while
// the ones before it are still being applied, when it writes no record
// number of a table that one of them writes: the server then copies the
// rows of several at once.  Each such batch takes a transaction-level
// advisory lock of its own at its start, and waits for the lock of the
// batch sent just before it before it locks and checks the position rows,
// so they commit in the order of the file.  The check of the positions
// alone is what keeps each change applied once: a batch sent beside one
// that then fails finds the positions other than it was prepared against,
// and is applied again after it.
//
// For one thread (the threads that carry batches to the server are its
// own).  Status lines go to standard error, one per change of the
// connection's state; every text from the server or libpq has the password
// in use (if any) masked.
#ifndef QUILLON_MFAPPLY_PG_SINK_H_
#define QUILLON_MFAPPLY_PG_SINK_H_

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mfapply/cmdline.h"
#include "mfapply/columns.h"
#include "mfapply/record_parser.h"
#include "progs.h"

namespace mfa {

// Writes "mfapply: " + text + "\n" to standard error in one write.
inline void status_line(const std::string &text) {
  progs::status_line("mfapply", text);
}

// A name as an SQL identifier: in double quotes, any double quote doubled.
std::string quote_ident(const std::string &name);

// The item columns of a table, name -> type as format_type() writes it.
using ColumnTypes = std::map<std::string, std::string>;

// What the sink makes of the datasets' tables.
struct SinkOptions {
  std::string schema_prefix;
  std::vector<TableMap> maps;  // --table
  bool schema_changes = true;  // false: every change of the columns stops the run
  bool state = true;           // the state tables (false: --history-only)
  bool history = false;        // a history table beside each
  bool change_columns = false;
};

// One item list a table's records have had, and its columns.
struct Generation {
  std::shared_ptr<const ItemColumns> list;  // the item list and its columns (list->ok)
  std::string copy_sql, history_copy_sql;
  // The item columns its rows need the tables to have: the columns before
  // it, a new item's added, a wider type taking the place of the narrower.
  ColumnTypes want;
  bool provisional = false;  // judged for a change that was skipped only
};

struct TableDef {
  std::string db, dataset;   // as the records name them
  std::string schema, name;  // folded, the prefix before the schema, or as --table gives them
  std::string history;       // the history table's name
  std::vector<Generation> gens;
  size_t current = 0;  // the generation of the last record met
  // The item columns of the tables once every generation's rows are
  // written, and (state, history) those known to be committed.
  ColumnTypes have, committed[2];
  std::set<std::string> said_gone;  // columns whose item disappeared, said so in this run
  std::string applied;              // the position applied to the table, as last read or committed
  bool known = false;               // `applied` is the table's position for certain
  // A transaction of this table whose outcome is not known may still commit
  // (at first sight: one of an mfapply before this one): a position moved
  // under it is taken as that transaction's until a batch commits here.
  bool doubt = true;
  bool written = false;  // a change was applied to it in this run
  std::string quoted() const { return quote_ident(schema) + "." + quote_ident(name); }
  std::string quoted_history() const { return quote_ident(schema) + "." + quote_ident(history); }
};

struct Change {
  size_t table = 0;  // index into the sink's tables
  Op op = Op::kInsert;
  int64_t recnum = 0;
  std::string position;
  std::string row;   // the COPY row of the after image (insert, update; a delete: the before image
                     // with a history table, else empty)
  size_t gen = 0;    // the generation of its table its row has the columns of
  std::string time;  // the log time, ISO 8601 UTC ("" when the record gave none)
  int64_t seq = -1;  // the record's "seq" (-1: none)
};

// The tables the changes write, each once, in the order first met.
std::vector<size_t> tables_of(const std::vector<Change> &changes);

struct TableCounts {
  uint64_t inserts = 0, updates = 0, deletes = 0;
  std::string last_time;  // the log time of the last change applied
};

struct BatchCounts {
  uint64_t inserts = 0, updates = 0, deletes = 0, skipped = 0;
  std::map<size_t, TableCounts> tables;  // by table index
};

class PgSink;
class LaneWorker;

// A batch on its way to the server, its outcome taken with PgSink::finish().
class Flight {
 public:
  ~Flight();
  Flight(const Flight &) = delete;
  Flight &operator=(const Flight &) = delete;

  // What the server answered to the batch's query string.
  struct ConnResult {
    bool ok = false;       // every statement done, COMMIT included
    bool conn_ok = true;   // the connection is still up
    std::string sqlstate;  // of the first error
    std::string message;   // its text, or libpq's
    int failed_stmt = 0;   // the statement of the error, from 1 (0: none)
  };

 private:
  friend class PgSink;
  Flight() = default;
  int lane = 0;         // the connection it went on
  uint64_t epoch = 0;   // which connection of that lane (one more with each connecting)
  uint32_t number = 0;  // the advisory lock it takes at its start
  bool sent = false;    // false: it never reached the server; apply it again
  std::string sql;
  std::vector<std::string> copies;
  std::vector<size_t> used;
  std::map<size_t, std::string> reached;  // the position each table reaches with it
  std::map<size_t, std::string> base;     // the position each table had before it
  std::vector<int> stmt_table;            // the table of each statement (from 1; -1: none)
  int guard_stmt = 0;                     // the statement that checks the positions
  std::map<size_t, std::unordered_map<int64_t, size_t>> recnums;  // of each table it writes
  std::map<size_t, size_t> last_gen;  // the newest generation of each table it writes
  bool ddl = false;                   // it changes a table's columns
  BatchCounts counts;
  std::shared_future<void> started;  // its advisory lock is held
  std::future<ConnResult> result;
  bool taken = false;  // outcome holds the result
  ConnResult outcome;
  std::vector<Flight *> *registry = nullptr;  // the sink's list of batches on their way
};

class PgSink {
 public:
  enum class Status {
    kOk,
    kStop,      // a stop was asked for while the server was away
    kMismatch,  // the record's item list makes no table (why()): the record's fault
    kRefused,   // the server refused a record's values or row (why()): the record's fault
    kConflict,  // another writer moved a table's position (conflict_table(), _position())
    kFatal,     // cannot go on (why(), naming the table where there is one)
  };

  // stop: polled while waiting for the server.
  // connections: how many batches may be on their way at once (1: one
  // after another).
  PgSink(std::string conninfo, std::string file, std::function<bool()> stop, int connections = 1,
         SinkOptions options = {});
  ~PgSink();
  PgSink(const PgSink &) = delete;
  PgSink &operator=(const PgSink &) = delete;

  // Connects and makes mfapply's own table when missing (renaming the
  // "applied-positions" of earlier versions, positions kept).
  Status start();
  // The index of the table of db.dataset and the generation of this item
  // list, making or checking the table on first sight.  kMismatch: the items
  // make no table (list->why).  kFatal: the table exists with columns the items cannot be
  // written into, the items change the columns in a way that could lose
  // data (or at all, without schema changes), another dataset's names fold
  // to the same table, or the table was dropped while its position stays.
  // A change of the columns is judged for a change at `position` that is
  // not yet applied; one that is (a replay) takes the table as it is.  The
  // records of a dataset share their item list (one object as long as it
  // does not change): found again without comparing.
  Status table_for(const std::string &db, const std::string &dataset,
                   const std::shared_ptr<const ItemColumns> &list, const std::string &position,
                   size_t *index, size_t *gen);
  const TableDef &table(size_t i) const { return tables_[i]; }

  // Applies the changes in one transaction.  kRefused: the server refused
  // a record's values or row somewhere in the batch (nothing of it
  // applied).  kConflict, kFatal: nothing of it applied, the run ends.
  Status apply(const std::vector<Change> &changes, BatchCounts *counts);

  // Sends the changes as one transaction without waiting for its outcome.
  // beside: batches were sent and not yet finished; the new one is then
  // sent only if it can be applied beside them (nullptr otherwise: finish
  // them first).  Without `beside` (none on their way) the batch is always
  // handed on; one that could not reach the server fails at finish().  The
  // changes must outlive the call only.
  std::unique_ptr<Flight> send(const std::vector<Change> &changes, bool beside);
  // Waits for the batch's outcome.  True: it committed (*counts what it
  // applied).  False: it is not known to have committed; apply the changes
  // again with apply(), which skips whatever did.
  bool finish(Flight &f, BatchCounts *counts);

  const std::string &why() const { return why_; }
  // After kConflict: the table, and the position someone else gave it.
  size_t conflict_table() const { return conflict_table_; }
  const std::string &conflict_position() const { return conflict_position_; }
  // Tables a change was applied to in this run.
  size_t tables_written() const;
  // Any thread.
  uint64_t server_errors() const { return server_errors_.load(); }

 private:
  enum class Attempt {
    kDone,
    kLost,      // the connection: reconnect
    kBusy,      // the server refuses for now: again after a pause
    kRefused,   // a record's fault
    kAgain,     // again at once (a race mfapply lost, positions read again)
    kConflict,  // another writer
    kFatal,
  };
  struct ConnCloser {
    void operator()(PGconn *c) const { PQfinish(c); }
  };
  struct ResultCloser {
    void operator()(PGresult *r) const { PQclear(r); }
  };
  using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

  Status ensure_connected();
  Status with_retries(const std::function<Attempt()> &attempt);
  Attempt exec(const std::string &sql, ExecStatusType want, ResultPtr *res = nullptr);
  Attempt exec_each(const std::string &sql, std::vector<ResultPtr> *results);
  Attempt fault(PGresult *res);
  Attempt fault_text(const std::string &sqlstate, const std::string &message);
  // Makes the kept tables of t that are missing and checks those there
  // (the item columns they have into t.committed), with the position row.
  Attempt check_or_make(TableDef &t, const std::vector<Column> &cols);
  // A new generation of t for these columns, judged against t.have
  // (skipped: for a change already applied); false with why_ when the
  // change is refused.
  bool add_generation(TableDef &t, const std::shared_ptr<const ItemColumns> &list, bool skipped);
  // The statements that give the tables of t the columns of generation g,
  // beyond those known committed ("" when none).
  std::vector<std::string> ddl_for(const TableDef &t, size_t g) const;
  // Whether the changes need a change of a table's columns first.
  bool needs_ddl(const std::vector<Change> &changes) const;
  void committed_up_to(TableDef &t, size_t g);
  Attempt rename_old_state_table();
  // Whether a position that moved under a batch (suspect_) moved for a
  // reason of this mfapply's own; kConflict otherwise.
  Attempt judge_suspects(const std::vector<size_t> &used);
  void end_transaction();
  void busy(const std::string &why);
  bool pause();  // false: a stop was asked for
  Attempt apply_once(const std::vector<Change> &changes, bool delete_all, BatchCounts *counts);
  // Whether the batch failed at its check of the positions.
  static bool guard_failed(const Flight &f, const Flight::ConnResult &res);
  // why_ of a refusal of the batch as a reason naming the table it concerns.
  std::string refusal(const Flight &f, const Flight::ConnResult &res);
  static std::string clash_line(const std::string &first, const std::string &second,
                                const std::string &table);
  // The line for a table that would be the history table of dataset owner
  // and the table of dataset other.
  static std::string history_clash(const std::string &owner, const std::string &other,
                                   const std::string &table);
  enum class Shape { kAlone, kFirst, kBeside };
  // The query string and COPY rows of a batch applied against the positions
  // base() gives for its tables.
  void build(const std::vector<Change> &changes, bool delete_all, Shape shape, uint32_t number,
             uint32_t before, const std::function<const std::string &(size_t)> &base, Flight *f);
  Attempt refresh(const std::vector<size_t> &used);
  // Waits until no batch is on its way (their outcomes kept for finish()).
  void quiet();
  // The connection of a lane, connected if need be; nullptr: not usable.
  PGconn *lane_ready(int lane);
  void lost(const std::string &why);
  std::string literal(const std::string &s);  // any text as an SQL literal
  std::string mask(std::string text) const;

  SinkOptions opts_;
  std::string conninfo_, file_;
  std::function<bool()> stop_;
  std::unique_ptr<PGconn, ConnCloser> conn_;
  // The connections after the first, for batches sent beside others.
  std::vector<std::unique_ptr<PGconn, ConnCloser>> extra_;
  // The thread of each lane that carries its batches, made with its first.
  std::vector<std::unique_ptr<LaneWorker>> workers_;
  std::vector<uint64_t> epochs_;  // connections made on each lane
  bool extra_off_ = false;        // one was refused: no more are made until a reconnection
  std::string file_lit_;          // file_ as an SQL literal
  int32_t lock_class_ = 0;        // the first key of the advisory locks
  uint32_t next_number_ = 0;
  std::vector<Flight *> active_;  // sent, result not yet taken
  enum class Away { kNo, kConnection, kServer };
  Away away_ = Away::kNo;  // what the last status line said is wrong
  bool ever_connected_ = false;
  int64_t backoff_ms_ = 0;                 // the last pause; 0 after a success
  bool lost_since_done_ = false;           // the connection was lost since the last success
  bool broken_chain_ = false;              // a batch of those sent beside each other failed
  std::map<size_t, std::string> suspect_;  // table -> the position a batch found moved
  size_t conflict_table_ = 0;
  std::string conflict_position_;
  std::vector<TableDef> tables_;
  // tables_ by database and dataset (the database's length, ':', both
  // names), and the key looked up last (its room reused).
  std::unordered_map<std::string, size_t> table_index_;
  std::string table_key_;
  std::string why_;
  std::string sqlstate_;
  std::string password_;  // the one libpq used last, for masking
  std::atomic<uint64_t> server_errors_{0};
};

}  // namespace mfa

#endif  // QUILLON_MFAPPLY_PG_SINK_H_
