// sql_copies_e2e_test.cpp - mfapply pg keeping SQL copies that follow the
// source, run as a user runs it against a PostgreSQL server of the test's
// own: item lists that change (from fwlog schema lines through quillon, and
// in kill -9 loops with immediate server stops), changes that could lose
// data, tables named with --table, history tables, change columns and the
// per-table metrics.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/mfapply/pg_harness.h"
#include "tests/support/test_support.h"

namespace {

using pgtest::ordered_json;
using testsupport::Result;

class SqlCopies : public pgtest::ServerTest {
 protected:
  SqlCopies() : ServerTest("/tmp/mfapply_sql.") {}
  // A column's type as the server shows it.
  std::string type_of(const std::string &table, const std::string &column) {
    auto r = pgtest::query(db_,
                           "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE "
                           "attrelid = '" +
                               table + "'::regclass AND attname = '" + column + "'");
    return r.empty() ? "" : r[0][0];
  }
  std::string metric(const std::string &text, const std::string &name) {
    const size_t p = text.find("\n" + name + " ");
    if (p == std::string::npos) return "(none)";
    const size_t from = p + name.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
  }
};

size_t count_of(const std::vector<std::string> &rows, const std::string &prefix) {
  size_t n = 0;
  for (const std::string &r : rows) n += r.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The whole way: fwlog schema lines change the item list of SALES.ORDERS
// twice, quillon captures the log as JSON records, and mfapply adds the
// new column and widens the other in the batches that first need them,
// keeping a history of every change.
TEST_F(SqlCopies, ItemListsThatChangeInTheForwardLogAreFollowedWithHistory) {
  auto mix = pgtest::make_schema_mix(11, 1500, 120);
  const auto captured =
      capture_log(QUILLON_PATH, FWLOG_PATH, mix.fwlog_lines, dir_.file("cap.msg"));
  if (captured == Capture::kNoJson) GTEST_SKIP() << "this quillon writes no JSON records";
  ASSERT_EQ(captured, Capture::kDone);
  ASSERT_EQ(pgtest::records_in(dir_.file("cap.msg")), mix.records.size());
  for (const char *copy : {"again.msg"})
    std::filesystem::copy_file(dir_.file("cap.msg"), dir_.file(copy));
  auto r =
      run({"--batch", "100", "--history", "--metrics", dir_.file("m.prom")}, dir_.file("cap.msg"));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto &[table, rows] : mix.rows) {
    SCOPED_TRACE(table);
    EXPECT_EQ(pgtest::table_rows(db_, "sales." + table), rows);
    EXPECT_EQ(pgtest::history_rows(db_, "sales." + table + "_history", false),
              mix.history_fw[table]);
  }
  for (const char *table : {"sales.orders", "sales.orders_history"}) {
    EXPECT_EQ(type_of(table, "ordno"), "integer") << table;
    EXPECT_EQ(type_of(table, "note"), "text") << table;
  }
  const std::string m = testsupport::slurp(dir_.file("m.prom"));
  for (const auto &[table, hist] : mix.history_fw)
    for (const char *op : {"insert", "update", "delete"})
      EXPECT_EQ(metric(m, "mfapply_applied_total{table=\"sales." + table + "\",op=\"" + op + "\"}"),
                std::to_string(count_of(hist, std::string(op) + "|")))
          << m;
  EXPECT_EQ(metric(m, "mfapply_table_last_change_time_seconds{table=\"sales.orders\"}"),
            "1709622489")
      << m;

  // The same file again into another database, ORDERS into a table named
  // as given with two decimal places for AMOUNT, and the change columns.
  const std::string other = server_.new_database("second");
  r = testsupport::run(
      {MFAPPLY_PATH, "pg", "--db", other, "--table", "SALES:ORDERS=Rep.Orders", "--decimals",
       "@:ORD@.amount=2", "--change-columns", dir_.file("again.msg")},
      dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")}, 120);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want;
  for (std::string row : mix.rows["orders"]) {
    // recnum|ordno|name|amount|note: the amount with a point before its last two digits.
    std::vector<std::string> f;
    for (size_t from = 0;;) {
      const size_t bar = row.find('|', from);
      f.push_back(row.substr(from, bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    std::string &a = f[3];
    const size_t sign = a[0] == '-' ? 1 : 0;
    while (a.size() - sign < 3) a.insert(sign, "0");
    a.insert(a.size() - 2, ".");
    want.push_back(f[0] + "|" + f[1] + "|" + f[2] + "|" + f[3] + "|" + f[4]);
  }
  std::vector<std::string> got;
  for (const auto &row :
       pgtest::query(other,
                     "SELECT concat_ws('|', recnum, ordno, name, amount, coalesce(note, "
                     "'<null>')), _op || ' ' || extract(epoch FROM _changed_at)::bigint FROM "
                     "\"Rep\".\"Orders\" ORDER BY recnum")) {
    got.push_back(row[0]);
    EXPECT_TRUE(row[1] == "insert 1709622489" || row[1] == "update 1709622489") << row[1];
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(pgtest::query(other,
                          "SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                          "WHERE attrelid = '\"Rep\".\"Orders\"'::regclass AND attname = "
                          "'amount'")[0][0],
            "numeric(9,2)");

  // A table whose scale differs from the one asked for stops the run.
  pgtest::write_records(
      dir_.file("again2.msg"),
      {pgtest::record("insert", "SALES", "ORDERS", 1, pgtest::position(2, 1, 1),
                      {{"ORDNO", "I", 4}, {"NAME", "X", 12}, {"AMOUNT", "P", 5}, {"NOTE", "X", 8}},
                      nullptr, {{"ORDNO", 1}, {"NAME", "a"}, {"AMOUNT", "1"}, {"NOTE", "b"}})});
  r = testsupport::run({MFAPPLY_PATH, "pg", "--db", other, "--table", "SALES:ORDERS=Rep.Orders",
                        "--decimals", "SALES:ORDERS.AMOUNT=3", dir_.file("again2.msg")},
                       dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")}, 120);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("changes column amount of table Rep.Orders from numeric(9,2) to "
                       "numeric(9,3), which could lose data (another kind of type)"),
            std::string::npos)
      << r.err;

  // A rule that does not fit its item is the site's to mend: the run stops
  // before the record, which is neither set aside nor consumed.
  r = testsupport::run({MFAPPLY_PATH, "pg", "--db", other, "--table", "SALES:ORDERS=Rep.Orders",
                        "--decimals", "SALES:ORDERS.NAME=2", "--dead-letter",
                        dir_.file("dead.jsonl"), dir_.file("again2.msg")},
                       dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")}, 120);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("--decimals takes P and Z items, not type X; stopping before it"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(pgtest::records_in(dir_.file("again2.msg")), 1);
  EXPECT_EQ(testsupport::slurp(dir_.file("dead.jsonl")), "");
}

// kill -9 at any moment, and the server stopped at once now and then, over
// the same mix with --history: each change is in the history exactly once,
// and the tables end as the model says.
TEST_F(SqlCopies, KillLoopWithServerStopsKeepsEachChangeOnceInHistory) {
  auto mix = pgtest::make_schema_mix(12, 2400, 100);
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, mix.records);
  std::mt19937 rng(5);
  int kills = 0, stops = 0;
  for (int round = 0; round < 300 && pgtest::records_in(file) > 0; ++round) {
    const size_t before = pgtest::records_in(file);
    testsupport::ProcessGuard p(spawn({"--batch", "9", "--history"}, file, dir_.file("err")));
    const bool moved = wait_progress(file, before, p.pid(), 60);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(rng)));
    if (round % 5 == 4 && moved) {
      // The server goes away under the transaction in hand.
      server_.stop_immediate();
      ++stops;
      ASSERT_TRUE(server_.start());
    }
    if (pgtest::records_in(file) > 0 && kill(p.pid(), SIGKILL) == 0) ++kills;
    const int st = p.wait(60);
    if (!moved) {
      ASSERT_EQ(st, 0) << testsupport::slurp(dir_.file("err"));
      break;
    }
  }
  auto r = run({"--batch", "9", "--history"}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(kills, 10);
  EXPECT_GE(stops, 2);
  std::printf("kills: %d, server stops: %d\n", kills, stops);
  for (const auto &[table, rows] : mix.rows) {
    SCOPED_TRACE(table);
    EXPECT_EQ(pgtest::table_rows(db_, "sales." + table), rows);
    EXPECT_EQ(pgtest::history_rows(db_, "sales." + table + "_history"), mix.history[table]);
  }
  EXPECT_EQ(type_of("sales.orders", "ordno"), "integer");
}

// Two records of one dataset, the second with another item list.
struct ChangeCase {
  const char *name;
  std::vector<pgtest::Item> second;
  ordered_json after;
  std::vector<std::string> options;
  int status;
  std::string line;                  // in the run's lines
  std::vector<std::string> rows;     // of sales.t at the end
  std::string val_type = "integer";  // of column val at the end
  std::string again;                 // the line of a run again, when not `line`
};

// The first list: VAL I 4, W X 4.
const ChangeCase kChangeCases[] = {
    {"a narrower type",
     {{"VAL", "I", 2}, {"W", "X", 4}},
     {{"VAL", 5}, {"W", "b"}},
     {},
     1,
     "the item list of SALES.T changes column val of table sales.t from integer to smallint, "
     "which could lose data (a narrower type)",
     {"1|1|a"},
     "integer",
     ""},
    {"another kind",
     {{"VAL", "X", 4}, {"W", "X", 4}},
     {{"VAL", "5"}, {"W", "b"}},
     {},
     1,
     "changes column val of table sales.t from integer to text, which could lose data (another "
     "kind of type)",
     {"1|1|a"},
     "integer",
     ""},
    {"an array for a scalar",
     {{"VAL", "I", 4, 2}, {"W", "X", 4}},
     {{"VAL", {5, 6}}, {"W", "b"}},
     {},
     1,
     "from integer to integer[], which could lose data (another kind of type)",
     {"1|1|a"},
     "integer",
     ""},
    {"any change with --schema-changes=stop",
     {{"VAL", "I", 4}, {"W", "X", 4}, {"NEW", "I", 2}},
     {{"VAL", 5}, {"W", "b"}, {"NEW", 3}},
     {"--schema-changes=stop"},
     1,
     "the item list of SALES.T changed, and with it the columns of table sales.t",
     {"1|1|a"},
     "integer",
     "table sales.t exists with other columns than the item list of SALES.T gives: no column "
     "new (smallint)"},
    {"a wider integer",
     {{"VAL", "I", 8}, {"W", "X", 4}},
     {{"VAL", 5000000000LL}, {"W", "b"}},
     {},
     0,
     "",
     {"1|1|a", "2|5000000000|b"},
     "bigint",
     ""},
    {"an item that disappears",
     {{"VAL", "I", 4}},
     {{"VAL", 5}},
     {},
     0,
     "mfapply: table sales.t: column w is no longer in the item list of SALES.T; it is kept, NULL "
     "in the rows written from now on\n",
     {"1|1|a", "2|5|<null>"},
     "integer",
     ""},
    {"a new item and a longer text",
     {{"NEW", "P", 3}, {"VAL", "I", 4}, {"W", "X", 40}},
     {{"NEW", "-12345"}, {"VAL", 5}, {"W", "bbbb bbbb bbbb"}},
     {},
     0,
     "",
     {"1|1|a|<null>", "2|5|bbbb bbbb bbbb|-12345"},
     "integer",
     ""},
};

TEST_F(SqlCopies, AnItemListChangeIsAppliedOrStopsTheRunWhenItCouldLoseData) {
  unsigned tag = 1;
  for (const ChangeCase &c : kChangeCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pgtest::exec(db_,
                             "DROP SCHEMA IF EXISTS sales CASCADE; DROP SCHEMA IF EXISTS mfapply "
                             "CASCADE"));
    const std::string file = dir_.file("cap.msg");
    std::remove(file.c_str());
    pgtest::write_records(
        file, {pgtest::record("insert", "SALES", "T", 1, pgtest::position(1, 1, tag),
                              {{"VAL", "I", 4}, {"W", "X", 4}}, nullptr, {{"VAL", 1}, {"W", "a"}}),
               pgtest::record("insert", "SALES", "T", 2, pgtest::position(1, 1, tag + 1), c.second,
                              nullptr, c.after)});
    tag += 2;
    auto r = run(c.options, file);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(pgtest::table_rows(db_, "sales.t"), c.rows);
    EXPECT_EQ(type_of("sales.t", "val"), c.val_type);
    if (c.status == 0) continue;
    // The record stays, and a run again stops at it again.
    EXPECT_EQ(pgtest::records_in(file), 1u);
    r = run(c.options, file);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.again.empty() ? c.line : c.again), std::string::npos) << r.err;
    EXPECT_EQ(pgtest::records_in(file), 1u);
  }
}

// A change of the item list that a replay meets again (its records at or
// below the table's position) takes the table as it is: the first run
// widened the column, the replay's records have the narrower list.
TEST_F(SqlCopies, AReplayOfRecordsFromBeforeAWideningChangesNothing) {
  const std::vector<pgtest::Item> narrow{{"VAL", "I", 2}}, wide{{"VAL", "I", 4}};
  const std::vector<std::string> recs{
      pgtest::record("insert", "SALES", "T", 1, pgtest::position(1, 1, 1), narrow, nullptr,
                     {{"VAL", 1}}),
      pgtest::record("insert", "SALES", "T", 2, pgtest::position(1, 1, 2), wide, nullptr,
                     {{"VAL", 100000}})};
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, recs);
  ASSERT_EQ(run({}, file).status, 0);
  pgtest::write_records(file, recs);
  auto r = run({}, file);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "mfapply: 0 changes applied to 0 tables, 2 skipped (at or below the position "
            "already applied), 0 set aside\n");
  EXPECT_EQ(pgtest::table_rows(db_, "sales.t"), (std::vector<std::string>{"1|1", "2|100000"}));
}

// --table puts a dataset into a table named as given, quoted: two datasets
// that fold to one table go on once one of them is mapped elsewhere.  A
// configuration file's maps and the command line's add up.
TEST_F(SqlCopies, TableMapsNameTablesAsGiven) {
  const std::string file = dir_.file("cap.msg"), conf = dir_.file("mfapply.conf");
  auto rec = [](const char *set, int64_t recnum, unsigned tag) {
    return pgtest::record("insert", "SALES", set, recnum, pgtest::position(1, 1, tag),
                          {{"A", "X", 4}}, nullptr, {{"A", set}});
  };
  pgtest::write_records(file, {rec("PART-LIST", 1, 1), rec("PART_LIST", 2, 2), rec("X", 3, 3)});
  testsupport::spit(conf,
                    "# one map here, one on the command line\n--table "
                    "SALES:PART_LIST=Reporting.Part \"List\n");
  auto r = testsupport::run({MFAPPLY_PATH, "pg", "--db", db_, "--config", conf, "--history",
                             "--table", "SALES:X=other.x", file},
                            dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")}, 60);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"), std::vector<std::string>{"1|PART-LIST"});
  EXPECT_EQ(pgtest::table_rows(db_, "\"Reporting\".\"Part \"\"List\""),
            std::vector<std::string>{"2|PART_LIST"});
  EXPECT_EQ(pgtest::history_rows(db_, "\"Reporting\".\"Part \"\"List_history\"", false),
            std::vector<std::string>{"insert|2|PART_LIST"});
  EXPECT_EQ(pgtest::table_rows(db_, "other.x"), std::vector<std::string>{"3|X"});
  EXPECT_EQ(pgtest::query(db_,
                          "SELECT db || '.' || dataset FROM mfapply.applied_positions WHERE "
                          "schema_name = 'Reporting' AND table_name = 'Part \"List'"),
            std::vector<std::vector<std::string>>{{"SALES.PART_LIST"}});

  const std::string long_name(64, 't');
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"--table", "SALES.X=s.t"}, "--table needs DB:DATASET=SCHEMA.TABLE, not \"SALES.X=s.t\""},
      {{"--table", "SALES:X=st"}, "--table needs DB:DATASET=SCHEMA.TABLE, not \"SALES:X=st\""},
      {{"--table", "SALES:=s.t"}, "--table needs DB:DATASET=SCHEMA.TABLE"},
      {{"--table", "SALES:X=s." + long_name},
       "--table: the name " + long_name + " is longer than 63 bytes"},
      {{"--table", "SALES:X=s.t", "--table", "SALES:X=s.u"}, "--table: SALES:X is mapped twice"},
      {{"--table", "SALES:X=s.t", "--table", "SALES:Y=s.t"},
       "--table: SALES:X and SALES:Y are both mapped to s.t, and two datasets never share a table"},
      {{"--schema-changes", "maybe"}, "--schema-changes takes apply or stop, not \"maybe\""},
  };
  for (const auto &[args, line] : refusals) {
    SCOPED_TRACE(line);
    std::vector<std::string> argv{MFAPPLY_PATH, "pg", "--db", "host=/nowhere"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file);
    r = testsupport::run(argv, dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")}, 20);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
}

// With --history, a dataset whose table would be the history table of
// another (ORDERS_HISTORY beside ORDERS) stops the run before its first
// record, in one run or when the other was applied in an earlier one.
TEST_F(SqlCopies, AHistoryTableIsNeverAnotherDatasetsTable) {
  auto rec = [](const char *set, unsigned tag) {
    return pgtest::record("insert", "SALES", set, 1, pgtest::position(1, 1, tag), {{"A", "X", 4}},
                          nullptr, {{"A", "a"}});
  };
  const std::string line =
      "table sales.orders_history would be both the history table of dataset SALES.ORDERS%s and "
      "the table of dataset SALES.ORDERS_HISTORY%s: map one of them to another table with --table";
  auto want = [&](const char *first, const char *second) {
    std::string w = line;
    w.replace(w.find("%s"), 2, first);
    w.replace(w.find("%s"), 2, second);
    return w;
  };
  const std::string file = dir_.file("cap.msg");
  const struct {
    std::vector<const char *> earlier;  // applied without --history first
    std::vector<const char *> sets;
    std::string line;
  } cases[] = {
      {{}, {"ORDERS", "ORDERS_HISTORY"}, want("", "")},
      {{}, {"ORDERS_HISTORY", "ORDERS"}, want("", "")},
      {{"ORDERS_HISTORY"}, {"ORDERS"}, want("", " (applied to it before)")},
      {{"ORDERS"}, {"ORDERS_HISTORY"}, want(" (applied to it before)", "")},
  };
  unsigned tag = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(pgtest::exec(db_,
                             "DROP SCHEMA IF EXISTS sales CASCADE; DROP SCHEMA IF EXISTS mfapply "
                             "CASCADE"));
    std::remove(file.c_str());
    if (!c.earlier.empty()) {
      pgtest::write_records(file, {rec(c.earlier[0], tag++)});
      ASSERT_EQ(run({}, file).status, 0);
    }
    std::vector<std::string> recs;
    for (const char *set : c.sets) recs.push_back(rec(set, tag++));
    pgtest::write_records(file, recs);
    auto r = run({"--history"}, file);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(pgtest::records_in(file), 1u);
  }
}

// --history keeps a row for every change (a delete's before image), and
// --change-columns the change that last wrote each row; --history-only
// writes the history alone.
TEST_F(SqlCopies, HistoryAndChangeColumnsKeepEveryChangeAndTheLastWriter) {
  const std::vector<pgtest::Item> items{{"A", "I", 4}, {"B", "X", 4}};
  auto rec = [&](const char *op, int64_t recnum, unsigned tag, ordered_json before,
                 ordered_json after) {
    return pgtest::record(op, "SALES", "T", recnum, pgtest::position(1, 1, tag), items, before,
                          after, static_cast<int>(tag) * 10);
  };
  const ordered_json a1{{"A", 1}, {"B", "x"}}, a2{{"A", 2}, {"B", "y"}}, a3{{"A", 3}, {"B", "z"}};
  const std::vector<std::string> recs{rec("insert", 1, 1, nullptr, a1),
                                      rec("insert", 2, 2, nullptr, a2), rec("update", 1, 3, a1, a3),
                                      rec("delete", 2, 4, a2, nullptr),
                                      rec("insert", 2, 5, nullptr, a1)};
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, recs);
  auto r = run({"--history", "--change-columns", "--metrics", dir_.file("m.prom")}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string p = pgtest::position(1, 1, 0);
  auto pos = [](unsigned tag) { return pgtest::position(1, 1, tag); };
  EXPECT_EQ(pgtest::table_rows(db_, "sales.t"),
            (std::vector<std::string>{"1|3|z|update|" + pos(3) + "|2024-03-05 07:08:09+00",
                                      "2|1|x|insert|" + pos(5) + "|2024-03-05 07:08:09+00"}));
  EXPECT_EQ(
      pgtest::history_rows(db_, "sales.t_history"),
      (std::vector<std::string>{"insert|" + pos(1) + "|10|1|1|x", "insert|" + pos(2) + "|20|2|2|y",
                                "update|" + pos(3) + "|30|1|3|z", "delete|" + pos(4) + "|40|2|2|y",
                                "insert|" + pos(5) + "|50|2|1|x"}));
  EXPECT_EQ(pgtest::query(db_,
                          "SELECT DISTINCT extract(epoch FROM changed_at)::bigint FROM "
                          "sales.t_history"),
            std::vector<std::vector<std::string>>{{"1709622489"}});
  const std::string m = testsupport::slurp(dir_.file("m.prom"));
  EXPECT_EQ(metric(m, "mfapply_applied_total{table=\"sales.t\",op=\"insert\"}"), "3") << m;
  EXPECT_EQ(metric(m, "mfapply_applied_total{table=\"sales.t\",op=\"update\"}"), "1") << m;
  EXPECT_EQ(metric(m, "mfapply_applied_total{table=\"sales.t\",op=\"delete\"}"), "1") << m;
  EXPECT_EQ(metric(m, "mfapply_table_last_change_time_seconds{table=\"sales.t\"}"), "1709622489");

  // The history alone, in another schema.
  pgtest::write_records(file, recs);
  r = run({"--history-only", "--schema-prefix", "h_"}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pgtest::query(db_, "SELECT to_regclass('h_sales.t') IS NULL")[0][0], "t");
  EXPECT_EQ(pgtest::history_rows(db_, "h_sales.t_history").size(), recs.size());

  // A delete without its before image has no history row: set aside.
  pgtest::write_records(file, {rec("delete", 1, 6, nullptr, nullptr)});
  r = run({"--history", "--dead-letter", dir_.file("dead.jsonl")}, file);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("a delete without a before image"), std::string::npos) << r.err;
  EXPECT_EQ(pgtest::table_rows(db_, "sales.t").size(), 2u);
}

}  // namespace
