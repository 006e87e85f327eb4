// pg_harness.h - what the mfapply tests need around the program: a
// PostgreSQL server of their own (initdb and postgres of the Debian package,
// run as the postgres user when the tests run as root, with its own data and
// socket folders, fsync off), SQL through libpq, JSON capture records in the
// capture's object form written into message files, and a model of the
// datasets to compare the tables with.
//
// For the test program's main thread.  Every wait is bounded; the server is
// stopped when its object goes, and is killed with the test program if that
// dies first (a parent-death signal), so no process outlives a test.
#ifndef QUILLON_TESTS_MFAPPLY_PG_HARNESS_H_
#define QUILLON_TESTS_MFAPPLY_PG_HARNESS_H_

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pgtest {

using ordered_json = nlohmann::ordered_json;

class PgServer {
 public:
  explicit PgServer(const std::string &dir);
  ~PgServer();
  PgServer(const PgServer &) = delete;
  PgServer &operator=(const PgServer &) = delete;

  // initdb on the first call; starts postgres and waits (at most 60 s)
  // until it accepts connections.
  bool start();
  // An immediate stop (SIGQUIT, as pg_ctl stop -m immediate): no checkpoint,
  // the next start recovers from the log.
  void stop_immediate();
  void stop();  // a fast stop
  bool running() const { return pid_ > 0; }
  std::string socket_dir() const { return dir_ + "/sock"; }
  // A connection string for a database of this server.
  std::string conninfo(const std::string &db = "postgres") const;
  // Makes a new database (its name also of [a-z0-9_]) and returns its
  // connection string.
  std::string new_database(const std::string &name);
  std::string log() const;
  // Replaces pg_hba.conf and has the running server read it again.
  void set_hba(const std::string &lines);
  // Before start(): a TCP listener on 127.0.0.1 at a port free now (the
  // socket's name then has that port too) and more settings, each
  // "name=value" as postgres -c takes it (ssl=on, ...).
  void listen_tcp(std::vector<std::string> settings);
  int port() const { return port_; }
  // Copies a file into the server's folder, owned by the server's user and
  // readable by it alone, as a key file must be; the copy's path.
  std::string own_file(const std::string &from, const std::string &name);

 private:
  bool run_as_postgres(const std::vector<std::string> &argv);
  void wait_gone(double seconds);
  std::string dir_;
  pid_t pid_ = -1;
  bool initialised_ = false;
  int port_ = 5432;
  std::vector<std::string> settings_;
};

// One statement's rows as text (NULL as "<null>"); a failure fails the test
// and gives no rows.
std::vector<std::vector<std::string>> query(const std::string &conninfo, const std::string &sql);
// A statement without rows; false (with the test failed) when it fails.
bool exec(const std::string &conninfo, const std::string &sql);

// ---- records ------------------------------------------------------------

struct Item {
  std::string name, type;
  int size = 0, count = 1;
};

// "%010u-%010u.%010u" of a forward-log position.
std::string position(unsigned gen, unsigned file, unsigned tag);

// One record in the capture's JSON object form, members in their order.
// before/after: an object, or null.
std::string record(const std::string &op, const std::string &db, const std::string &set,
                   int64_t recnum, const std::string &pos, const std::vector<Item> &items,
                   const ordered_json &before, const ordered_json &after, int seq = 0);

using testsupport::records_in;     // the records in a message file now
using testsupport::write_records;  // appends records to a message file

// ---- a model of two datasets --------------------------------------------

// A random mix of inserts, updates, deletes and re-inserts over `recnums`
// record numbers of SALES.ORDERS and SALES.PART-LIST, each change's image
// unique (a VER item counts the changes), with the rows each table should
// hold at the end as "recnum|col|col..." in recnum order.
struct Mix {
  std::vector<std::string> records;
  std::map<std::string, std::vector<std::string>> rows;  // table -> expected rows
  std::map<std::string, std::string> last_position;      // table -> its last position
  std::string fwlog_lines;  // the same changes as `fwlog append` input, schemas first
};
// fwlog_safe: only values that a forward log written by fwlog and captured
// by quillon gives back unchanged (ASCII text, no null).
Mix make_mix(unsigned seed, int changes, int recnums, unsigned first_tag = 1,
             bool fwlog_safe = false);
std::vector<Item> orders_items();
std::vector<Item> parts_items();

// A random mix over SALES.ORDERS, whose item list changes twice (after a
// third of the changes an item NOTE is added at its end, after two thirds
// ORDNO widens from 2 bytes to 4 and takes values beyond 16 bits), and
// SALES.PART-LIST, whose items stay.  rows: as make_mix's (NOTE "<null>"
// in rows last written before it came); history: each table's rows of
// --history in position order, "op|position|seq|recnum|cols..." (the after
// image, a delete's before image), and history_fw the same without
// position and seq (those of a forward log through quillon are its own).
struct SchemaMix : Mix {
  std::map<std::string, std::vector<std::string>> history, history_fw;
};
SchemaMix make_schema_mix(unsigned seed, int changes, int recnums);

// A history table's rows in position order: "op|position|seq|recnum|cols"
// (positions: false leaves out position and seq), NULL as "<null>".
std::vector<std::string> history_rows(const std::string &conninfo, const std::string &table,
                                      bool positions = true);

// The rows of a table as make_mix writes them ("recnum|col|col..." in recnum
// order, NULL as "<null>").
std::vector<std::string> table_rows(const std::string &conninfo, const std::string &table);

// Makes the two tables of make_mix beforehand, as mfapply would, with a row
// trigger recording every row written into public.audit (table, row, and
// the server process that wrote it).
void make_audited_tables(const std::string &conninfo, const std::string &schema = "sales");
// Rows of public.audit written more than once: each is a change applied twice.
int64_t audit_duplicates(const std::string &conninfo);

// ---- a test against a server of its own ----------------------------------

// A folder of the test's own (named from `prefix`), a server in it, and a
// database "target" on it that mfapply pg runs against.
class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(const char *prefix) : dir_(prefix), server_(dir_.file("pg")) {}
  void SetUp() override;
  // mfapply pg --db <target> extra... file, its output in the folder's
  // "out" and "err".
  testsupport::Result run(const std::vector<std::string> &extra, const std::string &file,
                          double seconds = 120);
  pid_t spawn(const std::vector<std::string> &extra, const std::string &file,
              const std::string &err);
  // Waits (at most `seconds`) until the file holds fewer than `than`
  // records, or the process has ended: the progress a kill waits for.
  bool wait_progress(const std::string &file, size_t than, pid_t pid, double seconds);
  // fwlog (at fwlog) appends `lines` to a forward log in the folder, and
  // quillon (at quillon) captures it with --json into `file`.  kNoJson: this
  // quillon writes no JSON records (skip the test); kFailed: a step failed
  // (the test is failed, saying which).
  enum class Capture { kDone, kNoJson, kFailed };
  Capture capture_log(const std::string &quillon, const std::string &fwlog,
                      const std::string &lines, const std::string &file);

  testsupport::TempDir dir_;
  PgServer server_;
  std::string db_;
};

}  // namespace pgtest

#endif  // QUILLON_TESTS_MFAPPLY_PG_HARNESS_H_
