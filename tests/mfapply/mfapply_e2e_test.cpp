// mfapply_e2e_test.cpp - mfapply pg run as a user runs it, against a
// PostgreSQL server of the test's own: a random mix of changes applied and
// compared with a model of the datasets, kill -9 loops of mfapply and
// immediate stops of the server with a row trigger that sees every row
// written, records that do not fit, a table with other columns, two
// instances on one file, the command line, and the whole way from a forward
// log through quillon when quillon writes JSON records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "tests/mfapply/pg_harness.h"
#include "tests/support/test_support.h"

namespace {

using pgtest::ordered_json;
using testsupport::Result;

// The search goes on one character after the start of the last hit, so overlapping hits count too.
// Most callers pass a newline to count the lines of stderr, or a phrase that mfapply must print
// once per event.
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The line a normal run ends with.
std::string summary(size_t applied, size_t tables, size_t skipped, size_t aside) {
  // The tests compare this text exactly, so the singular forms and the bracketed remark, present
  // only when something was skipped, have to follow mfapply's wording. summary(1, 1, 1, 0) gives
  // "mfapply: 1 change applied to 1 table, 1 skipped (at or below the position already applied), 0
  // set aside" and a newline.
  return "mfapply: " + std::to_string(applied) + (applied == 1 ? " change" : " changes") +
         " applied to " + std::to_string(tables) + (tables == 1 ? " table, " : " tables, ") +
         std::to_string(skipped) + " skipped" +
         (skipped > 0 ? " (at or below the position already applied)" : "") + ", " +
         std::to_string(aside) + " set aside\n";
}

// The fixture adds the comparison with the model to what ServerTest provides: the scratch
// directory, the server, the target database and the helpers that start mfapply on a message file.
class MfapplyE2E : public pgtest::ServerTest {
 protected:
  MfapplyE2E() : ServerTest("/tmp/mfapply_e2e.") {}
  // Compares both halves of what a commit leaves behind, the rows of each table and the position
  // recorded for it. Rows alone would not show a position that lags behind or runs ahead, which
  // would make a later run repeat or skip changes.
  void expect_model(const pgtest::Mix &mix, const std::string &schema = "sales") {
    for (const auto &[table, rows] : mix.rows)
      EXPECT_EQ(pgtest::table_rows(db_, schema + "." + table), rows) << table;
    for (const auto &[table, pos] : mix.last_position) {
      auto r = pgtest::query(
          db_, "SELECT position FROM mfapply.applied_positions WHERE schema_name = '" + schema +
                   "' AND table_name = '" + table + "'");
      // The ASSERT leaves only this helper, not the calling test, and it guards the access to r[0]
      // below. Exactly one row is expected, since the position is kept per schema and table.
      ASSERT_EQ(r.size(), 1u) << table;
      EXPECT_EQ(r[0][0], pos) << table;
    }
  }
};

TEST_F(MfapplyE2E, RandomMixEqualsTheModelAndAReplayChangesNothing) {
  auto mix = pgtest::make_mix(1, 3000, 300);
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, mix.records);
  // With 3000 changes and 50 to a batch, the run needs at least 60 batches, so the result depends
  // on many commits and on the order between them.
  auto r = run({"--batch", "50", "--metrics", dir_.file("m.prom")}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, summary(mix.records.size(), 2, 0, 0));
  // A record leaves the message file once its change is dealt with, so an empty file together with
  // a matching model means that nothing was dropped and nothing is left to repeat.
  EXPECT_EQ(pgtest::records_in(file), 0u);
  expect_model(mix);

  // Names folded and types mapped as documented.
  auto types = pgtest::query(
      db_,
      "SELECT c.relname || '.' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod) "
      "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON "
      "n.oid = c.relnamespace WHERE n.nspname = 'sales' AND c.relkind = 'r' AND a.attnum > 0 "
      "ORDER BY c.relname, a.attnum");
  std::vector<std::string> got;
  for (auto &t : types) got.push_back(t[0]);
  std::vector<std::string> want{
      "orders.recnum bigint",     "orders.ordno integer",       "orders.cust_no bigint",
      "orders.name text",         "orders.amount numeric(9,0)", "orders.rate double precision",
      "orders.code numeric(6,0)", "orders.ver integer",         "orders.qty smallint[]",
      "part_list.recnum bigint",  "part_list.part bigint",      "part_list.descr text",
      "part_list.price real",     "part_list.ver integer"};
  // The list is in column order: recnum comes first and the items follow in the order of the item
  // list. It also pins the folding of names, as with PART-LIST to part_list, and an item with
  // several occurrences as an array.
  EXPECT_EQ(got, want);

  std::string metrics = testsupport::slurp(dir_.file("m.prom"));
  uint64_t applied = 0;
  for (const char *op : {"insert", "update", "delete"}) {
    // The key ends with the space that separates name and value, so the number starts right at p +
    // key.size(). The three counters have to add up to the number of records, because none was
    // skipped or set aside.
    std::string key = std::string("mfapply_changes_applied_total{op=\"") + op + "\"} ";
    size_t p = metrics.find(key);
    ASSERT_NE(p, std::string::npos) << metrics;
    applied += std::stoull(metrics.substr(p + key.size()));
  }
  EXPECT_EQ(applied, mix.records.size()) << metrics;
  EXPECT_NE(metrics.find("mfapply_errors_total{kind=\"record\"} 0"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("mfapply_lag_seconds "), std::string::npos) << metrics;

  // The same records again, one batch after another: every one is at or
  // below its table's position.
  pgtest::write_records(file, mix.records);
  // The file is filled again with positions the tables have already passed. The expected line
  // therefore names 0 changes and 0 tables, with every record counted as skipped, and the model
  // still has to hold afterwards.
  r = run({"--batch", "64", "--connections", "1"}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, summary(0, 0, mix.records.size(), 0));
  expect_model(mix);
}

TEST_F(MfapplyE2E, KillNineLoopAppliesEveryChangeOnce) {
  // The tables are made beforehand so that the audit trigger is in place from the first row. A
  // change written twice can leave the same final row, so only the audit shows it.
  pgtest::make_audited_tables(db_);
  auto mix = pgtest::make_mix(2, 2000, 150);
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, mix.records);
  // The seed fixes the sequence of delays, not the points where the kills land, which still depend
  // on the machine.
  std::mt19937 rng(7);
  int kills = 0;
  // Down to the file's last records: their consume also empties the file.
  for (int round = 0; round < 200 && pgtest::records_in(file) > 0; ++round) {
    size_t before = pgtest::records_in(file);
    // Batches of 7 split 2000 records into about 286 transactions, which gives the kills many
    // commits to fall between. The guard owns the child process, so each round starts a new
    // mfapply on what the last one left in the file.
    testsupport::ProcessGuard p(spawn({"--batch", "7"}, file, dir_.file("err")));
    bool moved = wait_progress(file, before, p.pid(), 60);
    // Somewhere inside the next transactions.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(rng)));
    // No kill is sent once the file is empty, so the last process can end by itself. What matters
    // is the gap between the commit in the database and the consume in the file: a process killed
    // there leaves records that the next one has to skip by position.
    if (pgtest::records_in(file) > 0 && kill(p.pid(), SIGKILL) == 0) ++kills;
    int st = p.wait(60);
    // When no progress was seen, the process has to have finished normally. A different status
    // means it failed by itself, and its stderr is shown instead of starting another round.
    if (!moved) {
      ASSERT_EQ(st, 0) << testsupport::slurp(dir_.file("err"));
      break;
    }
  }
  // One undisturbed run takes whatever the last kill or the limit of 200 rounds left. It has to
  // succeed even when nothing remains.
  auto r = run({"--batch", "7"}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  // The lower bound keeps the test meaningful: on a machine that empties the file within a few
  // rounds, the checks below would pass without having tried any recovery.
  EXPECT_GE(kills, 10);
  std::printf("kills: %d\n", kills);
  EXPECT_EQ(pgtest::audit_duplicates(db_), 0);
  expect_model(mix);
}

TEST_F(MfapplyE2E, ImmediateServerStopsAreWaitedOutAndApplyEachChangeOnce) {
  pgtest::make_audited_tables(db_);
  auto mix = pgtest::make_mix(3, 4000, 150);
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, mix.records);
  // A single process has to live through all the stops, unlike the kill loop, where each round
  // starts a new one. Batches of 5 make up to 800 transactions, so the server is likely to go down
  // with one open.
  testsupport::ProcessGuard p(spawn({"--batch", "5"}, file, dir_.file("err")));
  int stops = 0;
  for (int i = 0; i < 3; ++i) {
    size_t before = pgtest::records_in(file);
    // The next stop waits until about 50 more records have left the file, so each outage hits a
    // process that is working again. The min keeps the unsigned subtraction from wrapping: with 30
    // records left the target is 30 - 30 = 0.
    if (!wait_progress(file, before - std::min<size_t>(before, 50), p.pid(), 60) ||
        pgtest::records_in(file) == 0)
      break;
    server_.stop_immediate();
    // The count serves below as the number of "retrying" lines to wait for. Starting the server
    // before mfapply has noticed the loss could hide the outage, and the line counts at the end
    // would not add up.
    ++stops;
    // mfapply notices, says so once, and waits for the server.
    for (int64_t end = testsupport::now_ms() + 30000;
         testsupport::now_ms() < end &&
         count_of(testsupport::slurp(dir_.file("err")), "retrying") < static_cast<size_t>(stops);)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(server_.start());
  }
  int st = p.wait(120);
  std::string err = testsupport::slurp(dir_.file("err"));
  ASSERT_EQ(st, 0) << err;
  // The loop may end early when the file empties, so two stops are enough, but fewer would not
  // show that a second outage is reported and recovered from like the first.
  EXPECT_GE(stops, 2);
  // One line when the server went, one when it was back.
  EXPECT_EQ(count_of(err, "retrying"), static_cast<size_t>(stops)) << err;
  EXPECT_EQ(count_of(err, "connected to the PostgreSQL server again"), static_cast<size_t>(stops))
      << err;
  EXPECT_EQ(pgtest::audit_duplicates(db_), 0);
  expect_model(mix);
}

TEST_F(MfapplyE2E, AStopEndsAfterTheTransactionInHandWithEverythingCommittedConsumed) {
  const int n = 3000;
  auto mix = pgtest::make_mix(9, n, 100);
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, mix.records);
  testsupport::ProcessGuard p(spawn({"--batch", "20"}, file, dir_.file("err")));
  // The wait ends when about 200 of the 3000 records are consumed, so the signal arrives in the
  // middle of the work and not during the start.
  ASSERT_TRUE(wait_progress(file, n - 200, p.pid(), 60));
  kill(p.pid(), SIGTERM);
  // A stop by SIGTERM is a normal end with status 0. The records left in the file are only counted
  // after the process is gone, when the number can no longer change.
  ASSERT_EQ(p.wait(60), 0) << testsupport::slurp(dir_.file("err"));
  const size_t left = pgtest::records_in(file);
  ASSERT_GT(left, 0u);
  // The tables hold exactly the changes that left the file: the model of
  // the first ones (make_mix makes the same changes for the same seed).
  expect_model(pgtest::make_mix(9, n - static_cast<int>(left), 100));
  auto r = run({"--batch", "20"}, file);
  // The number of tables is open because the remaining records may belong to one dataset or to
  // both. The 0 skipped is the point: a batch committed but not consumed before the stop would
  // show up here as skipped records.
  ASSERT_EQ(r.status, 0) << r.err;
  // Nothing was left to skip.
  EXPECT_TRUE(r.err == summary(left, 1, 0, 0) || r.err == summary(left, 2, 0, 0)) << r.err;
  expect_model(mix);
}

TEST_F(MfapplyE2E, ServerAwayAtStartIsWaitedForAndAStopEndsTheWait) {
  auto mix = pgtest::make_mix(4, 50, 20);
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, mix.records);
  // The server goes down before mfapply starts, so this covers the first connection and not the
  // loss of one that already worked.
  server_.stop();
  {
    testsupport::ProcessGuard p(spawn({}, file, dir_.file("err1")));
    // The signal waits for the first text on stderr. Sent earlier, it could arrive before mfapply
    // has tried to connect, and the line about the unreachable server would be missing.
    for (int64_t end = testsupport::now_ms() + 30000;
         testsupport::now_ms() < end && testsupport::slurp(dir_.file("err1")).empty();)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(30), 0);
  }
  std::string err = testsupport::slurp(dir_.file("err1"));
  // Two lines are allowed, the notice that the server cannot be reached and the closing summary.
  // More would mean that each new attempt prints its own line.
  EXPECT_EQ(count_of(err, "\n"), 2u) << err;
  EXPECT_NE(err.find(summary(0, 0, 0, 0)), std::string::npos) << err;
  EXPECT_NE(err.find("cannot reach the PostgreSQL server (user=postgres dbname=target host=" +
                     server_.socket_dir()),
            std::string::npos)
      << err;
  // Waiting for a server consumes nothing, so all 50 records are there for the second process.
  EXPECT_EQ(pgtest::records_in(file), mix.records.size());

  testsupport::ProcessGuard p(spawn({}, file, dir_.file("err2")));
  for (int64_t end = testsupport::now_ms() + 30000;
       testsupport::now_ms() < end && testsupport::slurp(dir_.file("err2")).empty();)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Again the server starts only after the notice is out. That makes three lines certain: the
  // notice, the connection and the summary.
  ASSERT_TRUE(server_.start());
  EXPECT_EQ(p.wait(60), 0);
  err = testsupport::slurp(dir_.file("err2"));
  EXPECT_EQ(count_of(err, "\n"), 3u) << err;
  // The newline is part of the text searched for, which tells this first connection from the
  // "connected to the PostgreSQL server again" printed after a lost one.
  EXPECT_NE(err.find("connected to the PostgreSQL server\n"), std::string::npos) << err;
  EXPECT_NE(err.find(summary(mix.records.size(), 2, 0, 0)), std::string::npos) << err;
  expect_model(mix);
}

// A socket in front of the server that answers the first connection as a
// server still recovering does (FATAL 57P03), the second as one that has
// just become ready does to a ping (authentication asked, nothing more),
// and passes every later one through to the server: the moment a
// recovering server starts accepting connections between a refused attempt
// and the question whether it accepts them.
class RecoveryGate {
 public:
  // libpq takes a host that is a directory as the place of a Unix socket and builds the file name
  // from the port, so the gate has to be called .s.PGSQL.5432 to be found there. server_socket is
  // the full path of the real socket.
  RecoveryGate(const std::string &dir, const std::string &server_socket)
      : path_(dir + "/.s.PGSQL.5432"), server_(server_socket) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    // A failure here is recorded as a test failure and the thread is never started. The destructor
    // copes with that state because it checks joinable() and fd_ before using them.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
      return;
    }
    // The thread starts last, when the socket is listening and every member has been initialised,
    // since serve() uses them at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The serving thread is joined first because it is the one that adds to
  // pumps_, so the vector no longer changes while its threads are joined. The socket is closed
  // only when no thread polls it any more.
  ~RecoveryGate() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto &t : pumps_) t.join();
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  // Read by the test's thread while serve() counts, hence the atomic. Each accepted connection
  // counts, even one that sends no usable startup packet.
  int connections() const { return connections_; }

 private:
  // A stream socket may deliver fewer bytes than asked for, so the read is repeated until n bytes
  // are there. End of file and an error both give false, and the buffer may then be partly filled.
  static bool read_all(int fd, void *buf, size_t n) {
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // The protocol sends integers with the highest byte first, so the shift runs from 24 down to 0:
  // the value 8 becomes the bytes 0, 0, 0, 8.
  static void put32(std::string *s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  // The client's startup packet (after declining encryption it may ask for).
  static bool startup(int fd, std::string *packet) {
    // Each turn reads one packet. An encryption request is answered on the same connection, after
    // which the client sends its next packet there, so such a client still counts as one
    // connection in serve().
    for (;;) {
      unsigned char len[4];
      if (!read_all(fd, len, 4)) return false;
      // The bytes are held as unsigned char, because a signed one above 127 would spread its sign
      // over the higher bits when widened.
      const uint32_t n =
          (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
      // The length counts its own four bytes, and the code needs four more, so less than 8 cannot
      // be a startup packet. The upper limit keeps a garbled length from causing a huge
      // allocation.
      if (n < 8 || n > 10000) return false;
      // The length bytes are put back at the front, so the packet is complete as the client sent
      // it and pump() can pass it on to the server unchanged.
      packet->assign(reinterpret_cast<char *>(len), 4);
      packet->resize(n);
      if (!read_all(fd, packet->data() + 4, n - 4)) return false;
      const uint32_t code = (uint32_t{static_cast<unsigned char>((*packet)[4])} << 24) |
                            (uint32_t{static_cast<unsigned char>((*packet)[5])} << 16) |
                            (uint32_t{static_cast<unsigned char>((*packet)[6])} << 8) |
                            static_cast<unsigned char>((*packet)[7]);
      if (code != 80877103 && code != 80877104) return true;  // not SSL or GSS encryption
      // A single N declines the encryption and lets the client go on in plain text, which the gate
      // needs in order to read the startup packet and answer it.
      if (write(fd, "N", 1) != 1) return false;
    }
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout of 50 ms bounds how long the destructor waits: without it the thread would sit
      // in poll until another client came and would not see stop_.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string packet;
      // The number is taken before the startup packet is read, so it is the order of accepting
      // that decides which of the three answers a connection gets.
      const int n = connections_++;
      if (!startup(c, &packet)) {
        close(c);
      } else if (n == 0) {
        // The NULs are appended as single characters because a string literal would end at the
        // first one. Each field is a letter with its text and a NUL, and one more NUL ends the
        // list.
        std::string body = std::string("SFATAL") + '\0' + "VFATAL" + '\0' + "C57P03" + '\0' +
                           "Mthe database system is not yet accepting connections" + '\0' + '\0';
        std::string msg = "E";
        // The length covers itself and the body but not the leading E, hence the size plus 4.
        put32(&msg, static_cast<uint32_t>(body.size() + 4));
        msg += body;
        (void)!write(c, msg.data(), msg.size());
        close(c);
      } else if (n == 1) {
        // An R message with a length of 8 and the code 0, which tells the client that
        // authentication is done. The connection closes right after it, so it serves to answer a
        // ping but not to run a query.
        std::string msg = "R";
        put32(&msg, 8);
        put32(&msg, 0);
        (void)!write(c, msg.data(), msg.size());
        close(c);
      } else {
        // Each later connection gets a thread of its own, so serve() can go on accepting while
        // mfapply keeps several open. The packet is captured by value, because the local string is
        // gone after this turn of the loop.
        pumps_.emplace_back([this, c, packet] { pump(c, packet); });
      }
    }
  }
  void pump(int c, const std::string &packet) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", server_.c_str());
    // The startup packet was taken from the client to classify the connection, so it has to be
    // sent to the server before anything else. If that fails both ends are closed, and the client
    // sees a lost connection.
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        write(s, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) {
      if (s >= 0) close(s);
      close(c);
      return;
    }
    char buf[65536];
    // Bytes are copied in both directions until one side ends, an error occurs or the gate is
    // being destroyed. The 50 ms limit on poll serves the last case.
    for (bool open = true; open && !stop_;) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        // Any event leads to the read, also a hang-up without data. The read then returns 0 or
        // less and ends the loop, so a closed end is not polled over and over.
        if (p[i].revents == 0) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        // p[1 - i] is the other end. A write that takes fewer bytes than were read ends the
        // connection, as going on would lose the rest from the stream.
        open = n > 0 && write(p[1 - i].fd, buf, static_cast<size_t>(n)) == n;
      }
    }
    close(s);
    close(c);
  }

  std::string path_, server_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> pumps_;
};

// A server that refuses the first attempt while it recovers and accepts
// connections by the time mfapply asks whether it does is not a refusal of
// mfapply's connection: mfapply tries once more and applies the file.
TEST_F(MfapplyE2E, AServerThatBecomesReadyBetweenAnAttemptAndAPingIsConnectedTo) {
  auto mix = pgtest::make_mix(6, 40, 10);
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, mix.records);
  const std::string gate_dir = dir_.file("gate");
  // The gate needs a directory of its own, because its socket carries the same file name as the
  // server's.
  ASSERT_EQ(mkdir(gate_dir.c_str(), 0700), 0);
  RecoveryGate gate(gate_dir, server_.socket_dir() + "/.s.PGSQL.5432");
  const std::string via_gate = "user=postgres dbname=target host=" + gate_dir + " port=5432";
  Result r = testsupport::run({MFAPPLY_PATH, "pg", "--db", via_gate, file}, dir_.path(),
                              {"/dev/null", dir_.file("out"), dir_.file("err")}, 120);
  EXPECT_EQ(r.status, 0) << r.err;
  // At least three connections are needed: the one refused while recovering, the ping that is
  // answered, and the one that reaches the server. Fewer would mean that the file was applied
  // without taking the path under test.
  EXPECT_GE(gate.connections(), 3);
  expect_model(mix);
}

// A good record, one that cannot be applied, another good one.
struct BadCase {
  // The name is more than a label: the test compares it with "not JSON" and "no position" to
  // decide which details the error line can contain.
  const char *name;
  // Gets the position reserved for the bad record and returns its text. It is a plain function
  // pointer, so the lambdas in the table cannot capture anything.
  std::string (*make)(const std::string &pos);
  // A part of the message, looked for both in the line on stderr and in the reason stored with the
  // dead letter.
  const char *reason;
  const char *position = nullptr;  // the one the line names, when not the one given
};

// v goes into DESCR and VER, so a table row shows which change wrote it last. For recnum 1 and v =
// 1 the row reads 1|7|d1|1.5|1.
ordered_json good_after(int v) {
  std::string descr = "d";
  descr += std::to_string(v);
  return ordered_json{{"PART", 7}, {"DESCR", descr}, {"PRICE", 1.5}, {"VER", v}};
}
std::string part_record(const std::string &pos, int64_t recnum, const ordered_json &after,
                        const std::string &op = "insert") {
  return pgtest::record(op, "SALES", "PART-LIST", recnum, pos, pgtest::parts_items(), nullptr,
                        after);
}

// Each entry spoils one thing in a record that is otherwise good, so the reason given can only
// come from that change.
const BadCase kBadCases[] = {
    {"not JSON", [](const std::string &) { return std::string("{\"op\": \"insert\", \"db\": "); },
     "not JSON"},
    {"unknown op", [](const std::string &p) { return part_record(p, 2, good_after(2), "merge"); },
     "unknown \"op\" \"merge\""},
    {"no position", [](const std::string &) { return part_record("", 2, good_after(2)); },
     "no \"position\" member"},
    {"out of range",
     [](const std::string &p) {
       auto a = good_after(2);
       // 4294967296 is 2^32. A bigint column could hold it, as it could hold the -1 that other
       // tests use for a refused value, so the range checked is narrower than that of the column
       // type.
       a["PART"] = 4294967296LL;
       return part_record(p, 2, a);
     },
     "item PART: 4294967296 is outside the range of bigint"},
    {"text with NUL",
     [](const std::string &p) {
       auto a = good_after(2);
       // The length 3 is needed: built from the literal alone, the string would end at the NUL and
       // the record would be a good one.
       a["DESCR"] = std::string("a\0b", 3);
       return part_record(p, 2, a);
     },
     "item DESCR: a text with a NUL character"},
    {"item missing",
     [](const std::string &p) {
       auto a = good_after(2);
       a.erase("PRICE");
       return part_record(p, 2, a);
     },
     "item PRICE is missing from the after image"},
    {"unknown item",
     [](const std::string &p) {
       auto a = good_after(2);
       a["COLOUR"] = "red";
       return part_record(p, 2, a);
     },
     "an item COLOUR that is not in the item list"},
    {"image the capture could not convert",
     [](const std::string &p) {
       auto j = ordered_json::parse(part_record(p, 2, nullptr));
       // The after image is taken out altogether and its raw form and the error take its place, so
       // the reason has to quote the capture's own message and not report a missing image.
       j.erase("after");
       j["after_hex"] = "0001";
       j["error"] = "image too short";
       return j.dump();
     },
     "could not convert its image (image too short)"},
    // Compared as text, a position beyond 32 bits would lie beyond every
    // later change of the table and skip them.
    {"position beyond 32 bits",
     [](const std::string &) {
       // The text has the right form and length, 10 + 1 + 10 + 1 + 10 = 32 characters, so only the
       // check of the values can refuse it: 9999999999 is above 4294967295.
       return part_record("9999999999-9999999999.9999999999", 2, good_after(2));
     },
     "(a part beyond 32 bits)", "9999999999-9999999999.9999999999"},
    {"position of 33 characters",
     [](const std::string &p) { return part_record(p + "0", 2, good_after(2)); },
     "is not a forward-log position (32 characters)"},
    {"recnum given twice",
     [](const std::string &p) {
       // The text is edited after it has been built, because a JSON object in memory holds a name
       // once. The 10 characters replaced are "recnum":2 with its quotes, and the two values
       // differ, so taking either would be a guess.
       std::string r = part_record(p, 2, good_after(2));
       return r.replace(r.find("\"recnum\":2"), 10, "\"recnum\":2,\"recnum\":1");
     },
     "the member \"recnum\" is given twice"},
};

TEST_F(MfapplyE2E, ARecordThatDoesNotFitStopsBeforeItOrIsSetAside) {
  unsigned tag = 1;
  for (const BadCase &c : kBadCases) {
    SCOPED_TRACE(c.name);
    // Both schemas go, the tables and mfapply's positions, so each case starts with an empty
    // target and its expected rows do not depend on the case before.
    ASSERT_TRUE(pgtest::exec(
        db_, "DROP SCHEMA IF EXISTS sales CASCADE; DROP SCHEMA IF EXISTS mfapply CASCADE"));
    const std::string file = dir_.file(std::string("bad.msg"));
    const std::string bad_pos = pgtest::position(1, 1, tag + 1);
    std::vector<std::string> recs{part_record(pgtest::position(1, 1, tag), 1, good_after(1)),
                                  c.make(bad_pos),
                                  part_record(pgtest::position(1, 1, tag + 2), 3, good_after(3))};
    tag += 3;
    pgtest::write_records(file, recs);
    auto r = run({"--batch", "10"}, file);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    // The second record starts after the first one's text and 6 bytes more, counted from where the
    // data of the file begins. Naming the exact offset lets a user find the record even when
    // nothing in it can be read.
    const std::string offset =
        "record at offset " + std::to_string(testsupport::kDataStart + recs[0].size() + 6);
    EXPECT_NE(r.err.find(offset), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stopping before it"), std::string::npos) << r.err;
    // A text that is not JSON yields neither dataset nor position, and a record without a position
    // can only be named by its dataset, so the expected details depend on the case.
    if (std::string(c.name) != "not JSON") {
      EXPECT_NE(r.err.find("dataset SALES.PART-LIST"), std::string::npos) << r.err;
      if (std::string(c.name) != "no position") {
        EXPECT_NE(r.err.find(c.position != nullptr ? c.position : bad_pos), std::string::npos)
            << r.err;
      }
    }
    // The record before the bad one is applied and consumed although all three fit into one batch.
    // The bad one and the good one after it stay, in their order.
    EXPECT_EQ(pgtest::records_in(file), 2u);
    EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"), std::vector<std::string>{"1|7|d1|1.5|1"});

    // Set aside instead: the rest is applied.
    r = run({"--dead-letter", dir_.file("dead.jsonl")}, file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("set aside in"), std::string::npos) << r.err;
    // One applied, none skipped, one aside: the first record had left the file in the run before,
    // so it is not met again.
    EXPECT_NE(r.err.find(summary(1, 1, 0, 1)), std::string::npos) << r.err;
    EXPECT_EQ(pgtest::records_in(file), 0u);
    EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"),
              (std::vector<std::string>{"1|7|d1|1.5|1", "3|7|d3|1.5|3"}));
    auto lines = testsupport::lines_of(testsupport::slurp(dir_.file("dead.jsonl")));
    ASSERT_EQ(lines.size(), 1u);
    auto dead = ordered_json::parse(lines[0]);
    EXPECT_NE(dead["reason"].get<std::string>().find(c.reason), std::string::npos) << lines[0];
    // The record is stored as a string and not as nested JSON, so it comes back byte for byte,
    // even when it is not valid JSON.
    EXPECT_EQ(dead["record"].get<std::string>(), recs[1]);
    // Each case expects exactly one line in the file, so the letter of this case must not be there
    // for the next one.
    std::remove(dir_.file("dead.jsonl").c_str());
  }
}

// Batches of distinct record numbers are written beside each other on
// several connections, blocks of 50 records of two datasets in turn.  When
// a batch is refused, the one after it that writes its table does not
// commit; the one of the other table may, but what follows the refused
// record stays in the file however far the server got, and the next run
// applies it once, in order.
TEST_F(MfapplyE2E, ABatchWrittenBesideARefusedOneWaitsForIt) {
  pgtest::make_audited_tables(db_);
  // LIKE copies columns, defaults and constraints but no triggers, so spares gets its audit
  // trigger separately. The CHECK makes the server itself refuse version 130, a record that
  // mfapply has no reason to refuse.
  ASSERT_TRUE(pgtest::exec(
      db_,
      "CREATE TABLE sales.spares (LIKE sales.part_list INCLUDING ALL); CREATE TRIGGER audit "
      "AFTER INSERT OR UPDATE ON sales.spares FOR EACH ROW EXECUTE FUNCTION public.audit_row(); "
      "ALTER TABLE sales.part_list ADD CONSTRAINT refuse_one CHECK (ver <> 130)"));
  const int n = 600;
  // Records 1 to 50 go to PART-LIST, 51 to 100 to SPARES, 101 to 150 to PART-LIST again. Record
  // 130 gives 129 / 50 = 2, an even block, so it belongs to the table with the CHECK.
  auto set_of = [](int r) { return (r - 1) / 50 % 2 == 0 ? "PART-LIST" : "SPARES"; };
  std::vector<std::string> recs;
  unsigned tag = 1;
  auto add = [&](const char *op, int r, int ver) {
    recs.push_back(pgtest::record(op, "SALES", set_of(r), r, pgtest::position(1, 1, tag++),
                                  pgtest::parts_items(), nullptr, good_after(ver)));
  };
  for (int r = 1; r <= n; ++r) add("insert", r, r);
  // Record 130 gets no update, since its insert will be refused and there would be no row to
  // change. That leaves 600 + 599 = 1199 records.
  for (int r = 1; r <= n; ++r)
    if (r != 130) add("update", r, 1000 + r);
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, recs);

  auto r = run({"--batch", "50"}, file);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("position " + pgtest::position(1, 1, 130)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the server refused it"), std::string::npos) << r.err;
  auto rows = pgtest::query(db_, "SELECT count(*), max(recnum) FROM sales.part_list");
  ASSERT_EQ(rows.size(), 1u);
  // Part_list holds the blocks 1 to 50 and 101 to 129, which is 50 + 29 = 79 rows with 129 as the
  // highest. Row 129 shows that the good records before the refused one in its own batch are
  // applied.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"79", "129"}));
  // Exactly the 129 records before the refused one are consumed, which leaves 1199 - 129 = 1070,
  // even if a later batch of SPARES has already been committed.
  EXPECT_EQ(pgtest::records_in(file), recs.size() - 129);
  // The batches did go beside each other.
  rows = pgtest::query(db_, "SELECT count(DISTINCT pid) FROM public.audit");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GE(std::stoi(rows[0][0]), 2);

  r = run({"--batch", "50", "--dead-letter", dir_.file("dead.jsonl")}, file);
  // The summary is not compared here, because the number of skipped records depends on how many
  // batches of SPARES got through in the first run.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pgtest::records_in(file), 0u);
  EXPECT_EQ(testsupport::lines_of(testsupport::slurp(dir_.file("dead.jsonl"))).size(), 1u);
  std::map<std::string, std::vector<std::string>> want;
  // After the updates each row except 130 carries version 1000 + k. The map is filled through
  // set_of, so the expected rows are split in the same way as the records.
  for (int k = 1; k <= n; ++k)
    if (k != 130)
      want[set_of(k)].push_back(std::to_string(k) + "|7|d" + std::to_string(1000 + k) + "|1.5|" +
                                std::to_string(1000 + k));
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"), want["PART-LIST"]);
  EXPECT_EQ(pgtest::table_rows(db_, "sales.spares"), want["SPARES"]);
  EXPECT_EQ(pgtest::audit_duplicates(db_), 0);
}

// A batch that writes record numbers of the batch before it waits for that
// one's outcome: a delete beside the update before it would find the old
// row gone and leave the new one.
TEST_F(MfapplyE2E, ABatchSharingRecordNumbersWithTheOneBeforeItWaitsForIt) {
  std::vector<std::string> recs;
  unsigned tag = 1;
  auto add = [&](const char *op, int from, int to, int ver) {
    for (int r = from; r <= to; ++r)
      recs.push_back(part_record(pgtest::position(1, 1, tag++), r, good_after(ver + r), op));
  };
  // With batches of 50 the inserts fill two, then come the update of 1 to 50, its delete, and the
  // update of 51 to 100. The delete batch shares all its record numbers with the one before it,
  // while the last shares none with the delete.
  add("insert", 1, 100, 0);
  add("update", 1, 50, 1000);
  add("delete", 1, 50, 1000);
  add("update", 51, 100, 2000);
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, recs);
  auto r = run({"--batch", "50"}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want;
  // Records 1 to 50 must be gone. A row of version 1000 + r among the results would be the sign of
  // a delete that ran beside its update.
  for (int k = 51; k <= 100; ++k)
    want.push_back(std::to_string(k) + "|7|d" + std::to_string(2000 + k) + "|1.5|" +
                   std::to_string(2000 + k));
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"), want);
}

// A role allowed one connection: the second is refused, said once, and the
// batches go one after another.
TEST_F(MfapplyE2E, ARefusedSecondConnectionLeavesOneBatchAtATime) {
  // The role needs the right to create schemas in the database, because mfapply makes both its own
  // and the dataset's there. The limit applies to this role alone, so the queries of the test are
  // not hindered.
  ASSERT_TRUE(pgtest::exec(
      db_,
      "CREATE ROLE onlyone LOGIN CONNECTION LIMIT 1; GRANT CREATE ON DATABASE target TO onlyone"));
  // 300 records in batches of 20 make 15 batches, enough for mfapply to want a second connection.
  std::vector<std::string> recs;
  for (int r = 1; r <= 300; ++r)
    recs.push_back(part_record(pgtest::position(1, 1, static_cast<unsigned>(r)), r, good_after(r)));
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, recs);
  auto r =
      testsupport::run({MFAPPLY_PATH, "pg", "--db",
                        "host=" + server_.socket_dir() + " port=5432 user=onlyone dbname=target",
                        "--batch", "20", "--metrics", dir_.file("m.prom"), file},
                       dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")}, 120);
  ASSERT_EQ(r.status, 0) << r.err;
  // The refusal is reported once and counted once as a server error, although many batches follow
  // that could each have asked for a connection again.
  EXPECT_EQ(count_of(r.err, "another connection to the PostgreSQL server failed"), 1u) << r.err;
  const std::string m = testsupport::slurp(dir_.file("m.prom"));
  EXPECT_NE(m.find("mfapply_errors_total{kind=\"server\"} 1\n"), std::string::npos) << m;
  EXPECT_NE(r.err.find("fewer batches are applied at once"), std::string::npos) << r.err;
  EXPECT_EQ(pgtest::records_in(file), 0u);
  auto rows = pgtest::query(db_, "SELECT count(*), max(recnum) FROM sales.part_list");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"300", "300"}));
}

// A table made beforehand with other columns: with --schema-changes=stop
// refused, naming every difference; otherwise it follows the item list as
// it would have followed a change of it.
TEST_F(MfapplyE2E, ATableWithOtherColumnsFollowsTheItemListOrIsRefusedNamingTheDifference) {
  // The table differs in three ways at once: part is narrower than the item list asks, price is
  // missing and extra is unknown. The row with recnum 9 shows what happens to data already there.
  const std::string make =
      "CREATE SCHEMA sales; CREATE TABLE sales.part_list (recnum bigint PRIMARY KEY, part "
      "integer, descr text, ver integer, extra text); INSERT INTO sales.part_list VALUES (9, 1, "
      "'old', 2, 'x')";
  ASSERT_TRUE(pgtest::exec(db_, make));
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 1), 1, good_after(1))});
  auto r = run({}, file);
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the column that left the item list is worth a line. Widening part and adding price take
  // place without one, so the exact comparison also pins that silence.
  EXPECT_EQ(r.err,
            "mfapply: table sales.part_list: column extra is no longer in the item list of "
            "SALES.PART-LIST; it is kept, NULL in the rows written from now on\n" +
                summary(1, 1, 0, 0));
  // Price was added after the existing columns, so it comes last here. The new row has NULL in
  // extra, the old one NULL in price, and the old values are kept.
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"),
            (std::vector<std::string>{"1|7|d1|1|<null>|1.5", "9|1|old|2|x|<null>"}));
  EXPECT_EQ(pgtest::query(db_,
                          "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE "
                          "attrelid = 'sales.part_list'::regclass AND attname = 'part'")[0][0],
            "bigint");

  // The positions have to go along with the table: the same record is written again, and with the
  // old position in place it would be skipped rather than refused.
  ASSERT_TRUE(pgtest::exec(db_, "DROP SCHEMA sales CASCADE; DROP SCHEMA mfapply CASCADE; " + make));
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 1), 1, good_after(1))});
  r = run({"--schema-changes=stop"}, file);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
  // All the differences have to stand in one line, so a user can mend the table in one go.
  for (const char *diff :
       {"column part is integer, the item list gives bigint", "no column price (real)",
        "column extra (text) is not in the item list", "dataset SALES.PART-LIST"})
    EXPECT_NE(r.err.find(diff), std::string::npos) << r.err;
  EXPECT_EQ(pgtest::records_in(file), 1u);
  // Refusing also means leaving the table alone: the old row still has five columns, with no price
  // added.
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"), std::vector<std::string>{"9|1|old|2|x"});
}

// A table made beforehand with mfapply's columns but without recnum as its
// key would take an insert over an existing row twice: refused, with or
// without following schema changes.
TEST_F(MfapplyE2E, ATableWithoutRecnumAsItsKeyIsRefused) {
  const std::string file = dir_.file("cap.msg");
  for (const char *mode : {"--schema-changes=apply", "--schema-changes=stop"}) {
    ASSERT_TRUE(pgtest::exec(
        db_,
        "DROP SCHEMA IF EXISTS sales CASCADE; DROP SCHEMA IF EXISTS mfapply CASCADE; CREATE "
        "SCHEMA sales; CREATE TABLE sales.part_list (recnum bigint, part bigint, descr text, "
        "price real, ver integer)"));
    // The run before left its record in the file, and writing adds to what is there, so without
    // the removal the second mode would find two records.
    std::remove(file.c_str());
    pgtest::write_records(file, {part_record(pgtest::position(1, 1, 1), 1, good_after(1))});
    auto r = run({mode}, file);
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_NE(r.err.find("table sales.part_list exists with other columns than"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("recnum is not its primary key"), std::string::npos) << r.err;
    // The columns agree in names and types, so the missing key is the only difference and the
    // single line has to name it.
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(pgtest::records_in(file), 1u);
  }
}

TEST_F(MfapplyE2E, ASecondInstanceRefusesAndAStopEndsTheFirstCleanly) {
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 1), 1, good_after(1))});
  testsupport::ProcessGuard first(spawn({"--follow"}, file, dir_.file("err1")));
  // Once the record is gone from the file, the first process surely has it open, and the second
  // instance meets a reader that is already there.
  for (int64_t end = testsupport::now_ms() + 30000;
       testsupport::now_ms() < end && pgtest::records_in(file) > 0;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pgtest::records_in(file), 0u);
  auto second = run({}, file, 30);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another program reads the message file"), std::string::npos)
      << second.err;
  // The first follows the file: a record written now is applied.
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 2), 2, good_after(2))});
  for (int64_t end = testsupport::now_ms() + 30000;
       testsupport::now_ms() < end && pgtest::table_rows(db_, "sales.part_list").size() < 2;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list").size(), 2u);
  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(30), 0) << testsupport::slurp(dir_.file("err1"));
  // The comparison is exact, so a following run prints nothing but its summary. It covers both
  // records, although they came at different times.
  EXPECT_EQ(testsupport::slurp(dir_.file("err1")), summary(2, 1, 0, 0));
}

TEST_F(MfapplyE2E, IdleEndsAFollowingRunAndTheLagIsZeroWhenCaughtUp) {
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 1), 1, good_after(1))});
  // Without --idle a following run has no end of its own. The limit of 60 seconds only catches a
  // run that fails to stop after its idle second.
  auto r = run({"--follow", "--idle", "1", "--metrics", dir_.file("m.prom")}, file, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"), std::vector<std::string>{"1|7|d1|1.5|1"});
  std::string m = testsupport::slurp(dir_.file("m.prom"));
  // The leading newline ties the name to the start of a line, so a comment line of the metrics
  // file that mentions it cannot satisfy the check.
  EXPECT_NE(m.find("\nmfapply_lag_seconds 0\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\nmfapply_last_change_time_seconds 1709622489\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\nmfapply_batches_total 1\n"), std::string::npos) << m;
}

TEST_F(MfapplyE2E, CommandLineRefusalsComeBeforeAnyConnection) {
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 1), 1, good_after(1))});
  // The host does not exist. If mfapply tried to connect before it checked the option, it would
  // wait for the server and run into the limit of 20 seconds instead of ending with status 2.
  auto r = testsupport::run({MFAPPLY_PATH, "pg", "--db", "host=/nowhere password=hunter22", file},
                            dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")}, 20);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--db must not carry a password"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hunter22"), std::string::npos) << r.err;
  // A password can also hide in a URI or in a connection string given as dbname, which libpq
  // expands. Both have to be found, and the refusal must not repeat the value.
  for (const char *db :
       {"postgresql://u:hunter22@/x?host=/nowhere", "dbname='host=/nowhere password=hunter22'"}) {
    r = testsupport::run({MFAPPLY_PATH, "pg", "--db", db, file}, dir_.path(),
                         {"/dev/null", dir_.file("out"), dir_.file("err")}, 20);
    EXPECT_EQ(r.status, 2) << db;
    EXPECT_NE(r.err.find("--db must not carry a password"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hunter22"), std::string::npos) << r.err;
  }
  // A missing file is named, and nothing waits for a server.
  r = testsupport::run({MFAPPLY_PATH, "pg", "--db", "host=/nowhere", dir_.file("typo.msg")},
                       dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")}, 20);
  // Status 1 and not 2: the command line is well formed, and it is the run that cannot go on. The
  // check for "retrying" shows that the file is looked at before the server.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir_.file("typo.msg") + ": cannot read the message file"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("retrying"), std::string::npos) << r.err;
  // The mistyped name must not turn into a message file with content. The helper gives an empty
  // string for a file that has none.
  EXPECT_FALSE(testsupport::slurp(dir_.file("typo.msg")).size() > 0);
  for (auto argv : std::vector<std::vector<std::string>>{{"pg", "--batch", "0", file},
                                                         {"pg", "--schema-prefix", "Bad-", file},
                                                         {"pg", "--frobnicate", file},
                                                         {"pg"},
                                                         {"sql", file}}) {
    // The loop variable is a copy, so the program path can be put in front of it. After that
    // argv[1] is the subcommand, which labels a failure.
    argv.insert(argv.begin(), MFAPPLY_PATH);
    r = testsupport::run(argv, dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")}, 20);
    EXPECT_EQ(r.status, 2) << argv[1];
  }
  EXPECT_EQ(pgtest::records_in(file), 1u);
}

TEST_F(MfapplyE2E, APasswordComesFromThePasswordFileAndIsNeverShown) {
  const std::string secret = "Sw0rdfish-77";
  // The role needs the right to create schemas, so that with the correct password the run can go
  // all the way to a table.
  ASSERT_TRUE(pgtest::exec(db_, "CREATE ROLE pwuser LOGIN PASSWORD '" + secret +
                                    "'; GRANT CREATE ON DATABASE target TO pwuser"));
  // The server uses the first line that matches. The one for pwuser has to come first, and the
  // trust line keeps the other connections of the test working without a password.
  server_.set_hba("local all pwuser scram-sha-256\nlocal all all trust\n");
  const std::string ci = "host=" + server_.socket_dir() + " port=5432 user=pwuser dbname=target";
  // The server reads the file again in its own time.
  bool asks = false;
  // Each probe connects with a password file that does not exist, so libpq has nothing to offer.
  // PQconnectionNeedsPassword turns true once the server asks, which shows that the new rules are
  // in force.
  for (int64_t end = testsupport::now_ms() + 30000; !asks && testsupport::now_ms() < end;) {
    PGconn *c = PQconnectdb((ci + " passfile=/nonexistent").c_str());
    asks = PQconnectionNeedsPassword(c);
    // A connection object has to be freed even when the attempt failed, as each of these may.
    PQfinish(c);
    if (!asks) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(asks);
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 1), 1, good_after(1))});
  auto with_passfile = [&](const std::string &passfile) {
    // The password reaches the child only through a file named in its environment, so neither the
    // command line nor the connection string holds it.
    return testsupport::run({MFAPPLY_PATH, "pg", "--db", ci, file}, dir_.path(),
                            {"/dev/null", dir_.file("out"), dir_.file("err")}, 60,
                            {{"PGPASSFILE", passfile}});
  };
  auto r = with_passfile(dir_.file("none"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("asks for a password and none was found"), std::string::npos) << r.err;
  testsupport::spit(dir_.file("pgpass"), "*:*:*:pwuser:" + secret + "-wrong\n");
  // libpq ignores a password file that others may read, and the failure would then be the one of a
  // missing password and not that of a wrong one.
  chmod(dir_.file("pgpass").c_str(), 0600);
  r = with_passfile(dir_.file("pgpass"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("password authentication failed for user \"pwuser\""), std::string::npos)
      << r.err;
  // The wrong password begins with the right one, so this search finds either of them in the
  // output.
  EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  EXPECT_EQ(pgtest::records_in(file), 1u);
  testsupport::spit(dir_.file("pgpass"), "*:*:*:pwuser:" + secret + "\n");
  r = with_passfile(dir_.file("pgpass"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"), std::vector<std::string>{"1|7|d1|1.5|1"});
}

TEST_F(MfapplyE2E, SchemaPrefixAndATableMadeBeforehandWithTheSameColumns) {
  // The tables are made in rep_sales, the schema that the prefix gives for SALES. The audit works
  // only if mfapply accepts them as they are and does not write to a schema called sales.
  pgtest::make_audited_tables(db_, "rep_sales");
  auto mix = pgtest::make_mix(5, 300, 40);
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, mix.records);
  auto r = run({"--schema-prefix", "rep_"}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_model(mix, "rep_sales");
  EXPECT_EQ(pgtest::audit_duplicates(db_), 0);
}

// Waits (at most `seconds`) until pred holds.
template <typename Pred>
bool wait_for(Pred pred, double seconds) {
  // Polls every 10 ms. The condition is tried once more after the deadline, so one that came true
  // during the last sleep still counts, and so does one tried with 0 seconds.
  for (int64_t end = testsupport::now_ms() + static_cast<int64_t>(seconds * 1000);
       testsupport::now_ms() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// What the server refuses for reasons that are not the record's: a right
// taken away, a column dropped, a site's trigger.  mfapply, following the
// file, stops with one line naming the table; nothing is set aside, even
// with --dead-letter, and the records stay for the run after the mend.
struct TableFault {
  // sql brings the fault about and undo takes it back, both run by the test's own connection. The
  // reason includes the SQLSTATE, since the wording alone could come from another refusal.
  const char *name, *sql, *undo, *reason;
};
// The three faults end in two kinds of message: a dropped column is reported as a table that no
// longer matches the item list, the others as a refusal of the table's changes.
const TableFault kTableFaults[] = {
    {"a right taken away", "REVOKE INSERT ON sales.part_list FROM applier",
     "GRANT INSERT ON sales.part_list TO applier",
     "table sales.part_list: the PostgreSQL server refuses its changes: permission denied for "
     "table part_list (SQLSTATE 42501)"},
    {"a column dropped", "ALTER TABLE sales.part_list DROP COLUMN price",
     "ALTER TABLE sales.part_list ADD COLUMN price real",
     "table sales.part_list no longer matches the item list of SALES.PART-LIST: column \"price\" "
     "of relation \"part_list\" does not exist (SQLSTATE 42703)"},
    {"a trigger of the site",
     "CREATE FUNCTION public.refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
     "EXCEPTION 'not on a Sunday'; END $$; CREATE TRIGGER refuse BEFORE INSERT ON "
     "sales.part_list FOR EACH ROW EXECUTE FUNCTION public.refuse()",
     "DROP TRIGGER refuse ON sales.part_list; DROP FUNCTION public.refuse()",
     "table sales.part_list: the PostgreSQL server refuses its changes: not on a Sunday "
     "(SQLSTATE P0001)"},
};

TEST_F(MfapplyE2E, ARefusalThatIsNotTheRecordsStopsTheRunAndSetsNothingAside) {
  // A role of its own is needed because rights are not checked for a superuser, so the REVOKE
  // would have no effect. It owns the schema and can therefore create and alter the table in it.
  ASSERT_TRUE(pgtest::exec(db_,
                           "CREATE ROLE applier LOGIN; GRANT CREATE ON DATABASE target TO "
                           "applier; CREATE SCHEMA sales AUTHORIZATION applier"));
  const std::string as_applier =
      "host=" + server_.socket_dir() + " port=5432 user=applier dbname=target";
  unsigned tag = 1;
  for (const TableFault &c : kTableFaults) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.file("cap.msg"), dead = dir_.file("dead.jsonl");
    // The first record goes through before the fault, so mfapply has already checked the table and
    // the refusal meets a run in full work. Its number is both position and recnum, and each case
    // uses four.
    pgtest::write_records(file, {part_record(pgtest::position(1, 1, tag), tag, good_after(1))});
    const std::vector<std::string> argv{MFAPPLY_PATH,    "pg", "--db", as_applier, "--follow",
                                        "--dead-letter", dead, file};
    testsupport::ProcessGuard p(
        testsupport::spawn(argv, dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")}));
    ASSERT_TRUE(wait_for([&] { return pgtest::records_in(file) == 0; }, 30));
    ASSERT_TRUE(pgtest::exec(db_, c.sql));
    std::vector<std::string> recs;
    // Three records show that the whole batch stays. With --dead-letter in force, a refusal blamed
    // on the records would have set them aside one after another.
    for (unsigned k = tag + 1; k <= tag + 3; ++k)
      recs.push_back(part_record(pgtest::position(1, 1, k), k, good_after(static_cast<int>(k))));
    pgtest::write_records(file, recs);
    EXPECT_EQ(p.wait(60), 1);
    std::string err = testsupport::slurp(dir_.file("err"));
    EXPECT_EQ(count_of(err, "\n"), 1u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("the records stay in the file"), std::string::npos) << err;
    EXPECT_EQ(testsupport::slurp(dead), "");
    EXPECT_EQ(pgtest::records_in(file), 3u);
    // Mended, the next run applies them.
    ASSERT_TRUE(pgtest::exec(db_, c.undo));
    auto r = testsupport::run({MFAPPLY_PATH, "pg", "--db", as_applier, file}, dir_.path(),
                              {"/dev/null", dir_.file("out"), dir_.file("err")}, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pgtest::records_in(file), 0u);
    // The highest recnum is that of the last record left behind, so the run after the mend went
    // through all three.
    EXPECT_EQ(pgtest::query(db_, "SELECT max(recnum) FROM sales.part_list")[0][0],
              std::to_string(tag + 3));
    tag += 4;
  }
}

// A disk that fills is waited out as a lost server is: one line when it
// happens, one when it passes, and tries that back off meanwhile.
TEST_F(MfapplyE2E, AFullDiskIsRetriedWithABackoffAndOneLineEachWay) {
  pgtest::make_audited_tables(db_);
  // The trigger takes a number from the sequence before it raises the error. A sequence is not
  // rolled back with its transaction, so it counts the refused tries, while the switch in
  // public.disk decides whether they fail.
  ASSERT_TRUE(pgtest::exec(
      db_,
      "CREATE TABLE public.disk (full_up boolean); INSERT INTO public.disk VALUES (true); "
      "CREATE SEQUENCE public.tries; "
      "CREATE FUNCTION public.no_space() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF (SELECT "
      "full_up FROM public.disk) THEN PERFORM nextval('public.tries'); RAISE EXCEPTION 'could not "
      "extend file \"base/1/2\": No space left on device' USING ERRCODE = 'disk_full'; END IF; "
      "RETURN NEW; END $$; CREATE TRIGGER no_space BEFORE INSERT ON sales.part_list FOR EACH ROW "
      "EXECUTE FUNCTION public.no_space()"));
  auto tries = [&] {
    // A new sequence already shows 1 as its last value. Only is_called tells that from a first
    // use, so without the CASE the count would start one too high.
    return std::stoll(pgtest::query(
        db_, "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM public.tries")[0][0]);
  };
  std::vector<std::string> recs;
  for (int r = 1; r <= 20; ++r)
    recs.push_back(part_record(pgtest::position(1, 1, static_cast<unsigned>(r)), r, good_after(r)));
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, recs);
  testsupport::ProcessGuard p(spawn({"--metrics", dir_.file("m.prom")}, file, dir_.file("err")));
  // Tries 250 ms, 500 ms and 1 s apart: about two seconds.
  ASSERT_TRUE(wait_for([&] { return tries() >= 4; }, 60));
  // The count is taken before the disk is released. Four tries mean 250 + 500 + 1000 ms of
  // waiting, and the margin up to 8 allows for a slow query by the test.
  const int64_t at_release = tries();
  ASSERT_TRUE(pgtest::exec(db_, "UPDATE public.disk SET full_up = false"));
  EXPECT_EQ(p.wait(60), 0);
  const std::string err = testsupport::slurp(dir_.file("err"));
  // Without the backoff the server is asked thousands of times a second.
  EXPECT_LE(at_release, 8) << err;
  EXPECT_EQ(count_of(err,
                     "the PostgreSQL server cannot take changes for now (could not extend "
                     "file \"base/1/2\": No space left on device (SQLSTATE 53100)); retrying"),
            1u)
      << err;
  EXPECT_EQ(count_of(err, "the PostgreSQL server takes changes again\n"), 1u) << err;
  // The connection stayed up all the time, so the outage must not be reported as a lost one, even
  // though the waiting is the same.
  EXPECT_EQ(count_of(err, "lost the connection"), 0u) << err;
  EXPECT_EQ(pgtest::records_in(file), 0u);
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list").size(), 20u);
  EXPECT_EQ(pgtest::audit_duplicates(db_), 0);
  const std::string m = testsupport::slurp(dir_.file("m.prom"));
  // The number of failed tries is not fixed, so the check only asks that the server errors were
  // counted at all.
  EXPECT_EQ(m.find("mfapply_errors_total{kind=\"server\"} 0\n"), std::string::npos) << m;
}

// Two datasets never share a table: the second met stops the run, in the
// same run or in a later one.
TEST_F(MfapplyE2E, DatasetsWhoseNamesFoldToOneTableAreRefused) {
  const std::tuple<const char *, const char *, const char *, const char *, const char *> cases[] = {
      {"SALES", "PART-LIST", "SALES", "PART_LIST", "sales.part_list"},
      {"SALES", "PART-LIST", "SALES", "part list", "sales.part_list"},
      {"SALES", "CAFÉ", "SALES", "CAFÈ", "sales.caf_"},
      {"Sales", "X", "SALES", "x", "sales.x"}};
  unsigned tag = 1;
  for (const auto &[db1, set1, db2, set2, table] : cases) {
    SCOPED_TRACE(std::string(set1) + " " + set2);
    ASSERT_TRUE(pgtest::exec(db_,
                             "DROP SCHEMA IF EXISTS sales CASCADE; DROP SCHEMA IF EXISTS "
                             "mfapply CASCADE"));
    // Both records use recnum 10. If the two datasets did share the table, the second insert would
    // replace the row of the first, which is the loss that the refusal prevents.
    auto rec = [&](const char *db, const char *set) {
      const unsigned t = tag++;
      return pgtest::record("insert", db, set, 10, pgtest::position(1, 1, t), pgtest::parts_items(),
                            nullptr, good_after(static_cast<int>(t)));
    };
    // The %s marks the place after the first dataset, where a later run adds that the dataset was
    // applied before. Apart from that the two runs have to print the same line.
    const std::string line = "datasets " + std::string(db1) + "." + set1 + "%s and " + db2 + "." +
                             set2 + " both fold to table " + table +
                             ", and two datasets never share a table: map one of them to another "
                             "table with --table DB:DATASET=SCHEMA.TABLE";
    auto expect_line = [&](const std::string &err, const char *earlier) {
      std::string want = line;
      want.replace(want.find("%s"), 2, earlier);
      EXPECT_NE(err.find(want), std::string::npos) << err;
      EXPECT_EQ(count_of(err, "\n"), 1u) << err;
    };
    const std::string file = dir_.file("cap.msg"), dead = dir_.file("dead.jsonl");
    // The case before left its refused record in the file, and it must not be read in front of the
    // new ones.
    std::remove(file.c_str());
    // The elements of a braced list are evaluated from left to right, so the first dataset gets
    // the lower tag and with it the earlier position.
    pgtest::write_records(file, {rec(db1, set1), rec(db2, set2)});
    auto r = run({"--dead-letter", dead}, file);
    EXPECT_EQ(r.status, 1) << r.err;
    expect_line(r.err, "");
    EXPECT_EQ(pgtest::records_in(file), 1u);
    // The clash concerns the table and not the record, so the dead-letter file stays empty
    // although one was given.
    EXPECT_EQ(testsupport::slurp(dead), "");
    // A later run knows which dataset the table holds.
    r = run({}, file);
    EXPECT_EQ(r.status, 1) << r.err;
    // This run has only the second dataset's record to read, so it can know the first one only
    // from what is stored with the position.
    expect_line(r.err, " (applied to it before)");
    EXPECT_EQ(pgtest::records_in(file), 1u);
    EXPECT_EQ(pgtest::table_rows(db_, table).size(), 1u);
  }
}

// Names the server refuses or keeps (system columns, pg_ schemas), SQL's
// reserved words, and names of PostgreSQL's 63 bytes: each makes its table
// and takes its rows.
TEST_F(MfapplyE2E, NamesTheServerKeepsReservedWordsAndNamesOf63Bytes) {
  const std::string long_set(63, 'S'), long_item(63, 'I');
  struct Case {
    std::string db, set;
    std::vector<pgtest::Item> items;
    ordered_json after;
    // table is written as SQL needs it, with quotes around reserved words, while columns holds the
    // bare names in order, separated by spaces.
    std::string table, columns, row;
  };
  // The first case covers names the server keeps for itself: a schema starting with pg_ gets an
  // underscore in front, and system column names get one at the end. The second needs quoting
  // only, and the third reaches 63 bytes exactly, so nothing may be cut.
  const Case cases[] = {
      {"PG_SALES",
       "ORDERS",
       {{"XMIN", "I", 4}, {"CTID", "X", 4}, {"TABLEOID", "I", 2}, {"CMAX", "I", 2}},
       {{"XMIN", 7}, {"CTID", "c"}, {"TABLEOID", 3}, {"CMAX", 4}},
       "_pg_sales.orders",
       "recnum xmin_ ctid_ tableoid_ cmax_",
       "1|7|c|3|4"},
      {"ORDER",
       "DESC",
       {{"USER", "X", 4}, {"SELECT", "I", 4}, {"GROUP", "I", 2, 2}},
       {{"USER", "u"}, {"SELECT", 5}, {"GROUP", {1, 2}}},
       "\"order\".\"desc\"",
       "recnum user select group",
       "1|u|5|{1,2}"},
      {"USER",
       long_set,
       {{long_item, "X", 4}},
       {{long_item, "v"}},
       "\"user\"." + std::string(63, 's'),
       "recnum " + std::string(63, 'i'),
       "1|v"},
  };
  std::vector<std::string> recs;
  unsigned tag = 1;
  for (const Case &c : cases)
    recs.push_back(pgtest::record("insert", c.db, c.set, 1, pgtest::position(1, 1, tag++), c.items,
                                  nullptr, c.after));
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, recs);
  auto r = run({}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.table);
    std::string cols;
    // System columns have negative numbers, so attnum > 0 leaves only the columns that mfapply
    // made.
    for (auto &row : pgtest::query(db_, "SELECT attname FROM pg_attribute WHERE attrelid = '" +
                                            c.table + "'::regclass AND attnum > 0 ORDER BY attnum"))
      cols += (cols.empty() ? "" : " ") + row[0];
    EXPECT_EQ(cols, c.columns);
    EXPECT_EQ(pgtest::table_rows(db_, c.table), std::vector<std::string>{c.row});
  }
  // One byte more is refused: a table name stops the run, a column name
  // is the record's (its item list has no table).
  pgtest::write_records(
      file, {pgtest::record("insert", "SALES", long_set + "S", 1, pgtest::position(1, 1, tag++),
                            {{"A", "X", 4}}, nullptr, {{"A", "a"}})});
  // The option --dead-letter makes no difference here: a table name that is too long would affect
  // every record of the dataset, so the run stops with status 1.
  r = run({"--dead-letter", dir_.file("dead.jsonl")}, file);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the table name " + std::string(64, 's') + " is longer than 63 bytes"),
            std::string::npos)
      << r.err;
  // This goes into a second file because the refused record is still the first one in the other
  // and would stop the run again.
  pgtest::write_records(
      dir_.file("col.msg"),
      {pgtest::record("insert", "SALES", "T", 1, pgtest::position(1, 1, tag++),
                      {{long_item + "I", "X", 4}}, nullptr, {{long_item + "I", "a"}})});
  r = run({"--dead-letter", dir_.file("dead.jsonl")}, dir_.file("col.msg"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("is longer than 63 bytes; set aside in"), std::string::npos) << r.err;
}

// Another mfapply wrote the table (from another file) while this one held
// its position: this one stops at its next change instead of skipping it,
// and sets nothing aside.
TEST_F(MfapplyE2E, TwoAppliersOfOneTableStopTheOneWhosePositionMoved) {
  const std::string a = dir_.file("a.msg"), b = dir_.file("b.msg"), dead = dir_.file("dead.jsonl");
  pgtest::write_records(a, {part_record(pgtest::position(1, 1, 1), 1, good_after(1))});
  testsupport::ProcessGuard first(spawn({"--follow", "--dead-letter", dead}, a, dir_.file("err1")));
  // The first process has now committed position 1 and keeps it in memory, which is the state the
  // second applier has to get past.
  ASSERT_TRUE(wait_for([&] { return pgtest::records_in(a) == 0; }, 30));
  std::vector<std::string> recs;
  for (int r = 2; r <= 5; ++r)
    recs.push_back(part_record(pgtest::position(1, 1, static_cast<unsigned>(r)), r, good_after(r)));
  pgtest::write_records(b, recs);
  // The run on the other file moves the table's position to 5 while the first process still waits
  // with its own 1.
  auto r = run({}, b);
  ASSERT_EQ(r.status, 0) << r.err;
  // Position 3 lies between the two: new to the first process, but already passed in the database.
  // Recnum 9 occurs nowhere else, so its row would give away a write that should not have
  // happened.
  pgtest::write_records(a, {part_record(pgtest::position(1, 1, 3), 9, good_after(9))});
  EXPECT_EQ(first.wait(60), 1);
  const std::string err = testsupport::slurp(dir_.file("err1"));
  EXPECT_EQ(count_of(err, "\n"), 1u) << err;
  EXPECT_NE(err.find("position " + pgtest::position(1, 1, 3) +
                     ", dataset SALES.PART-LIST: the position of table sales.part_list is beyond "
                     "this record's: is another mfapply writing it?"),
            std::string::npos)
      << err;
  EXPECT_EQ(testsupport::slurp(dead), "");
  EXPECT_EQ(pgtest::records_in(a), 1u);
  // Rows 1 to 5 are there and 9 is not, so the refused change left no trace.
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list").size(), 5u);
}

// A table dropped by hand while its position stays would be made again
// and skip every change up to that position: mfapply says so and how to
// start the table over instead.
TEST_F(MfapplyE2E, ATableDroppedWhileItsPositionStaysIsNamedWithHowToStartItOver) {
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 1), 1, good_after(1))});
  ASSERT_EQ(run({}, file).status, 0);
  ASSERT_TRUE(pgtest::exec(db_, "DROP TABLE sales.part_list"));
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 2), 2, good_after(2))});
  auto r = run({}, file);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
  // The text is both what the message has to contain and what the test later runs as it stands, so
  // the advice is proved to work and not merely printed.
  const std::string remedy =
      "DELETE FROM mfapply.applied_positions WHERE schema_name = 'sales' AND table_name = "
      "'part_list'";
  EXPECT_NE(r.err.find("table sales.part_list does not exist, but its position " +
                       pgtest::position(1, 1, 1) + " stays in mfapply.applied_positions"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(remedy), std::string::npos) << r.err;
  // The refusal comes before the table is made again. An empty table next to the old position
  // would look like a healthy one to the next run.
  EXPECT_EQ(pgtest::query(db_, "SELECT to_regclass('sales.part_list') IS NULL")[0][0], "t");
  EXPECT_EQ(pgtest::records_in(file), 1u);
  // As the line says.
  ASSERT_TRUE(pgtest::exec(db_, remedy));
  r = run({}, file);
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the record still in the file is applied. The row of the first one does not come back, as
  // its record had been consumed before the table was dropped.
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"), std::vector<std::string>{"2|7|d2|1.5|2"});
}

// The position table of earlier versions is renamed at start, and its
// positions go on.
TEST_F(MfapplyE2E, TheOldPositionTableIsRenamedWithItsPositions) {
  pgtest::make_audited_tables(db_);
  // The old table has a hyphen in its name and no columns for the database and the dataset. Its
  // position 5 lies between the two records written below.
  ASSERT_TRUE(pgtest::exec(
      db_,
      "CREATE SCHEMA mfapply; CREATE TABLE mfapply.\"applied-positions\" (schema_name text "
      "NOT NULL, table_name text NOT NULL, position text NOT NULL, file text, applied_at "
      "timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (schema_name, table_name)); INSERT "
      "INTO mfapply.\"applied-positions\" VALUES ('sales', 'part_list', '" +
          pgtest::position(1, 1, 5) + "', 'old.msg', now())"));
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 3), 3, good_after(3)),
                               part_record(pgtest::position(1, 1, 7), 7, good_after(7))});
  auto r = run({}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  // Position 3 is below the 5 taken over and is skipped, 7 is applied. If the positions were lost
  // in the renaming, both would be applied.
  EXPECT_EQ(r.err,
            "mfapply: renamed mfapply.\"applied-positions\" to mfapply.applied_positions, its "
            "positions kept\n" +
                summary(1, 1, 1, 0));
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"), std::vector<std::string>{"7|7|d7|1.5|7"});
  EXPECT_EQ(pgtest::query(db_, "SELECT to_regclass('mfapply.\"applied-positions\"') IS NULL")[0][0],
            "t");
  // The columns added to the old table are filled in with the first change applied, which is what
  // lets a later run recognise another dataset that folds to the same table.
  EXPECT_EQ(pgtest::query(db_, "SELECT position, db, dataset FROM mfapply.applied_positions")[0],
            (std::vector<std::string>{pgtest::position(1, 1, 7), "SALES", "PART-LIST"}));
}

// An insert over a row that is there (a table filled beforehand) replaces
// it, as documented.
TEST_F(MfapplyE2E, AnInsertOverAnExistingRowReplacesIt) {
  pgtest::make_audited_tables(db_);
  ASSERT_TRUE(pgtest::exec(
      db_, "INSERT INTO sales.part_list VALUES (1, 5, 'old', 2.5, 0), (2, 5, 'other', 2.5, 0)"));
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 1), 1, good_after(1)),
                               part_record(pgtest::position(1, 1, 2), 3, good_after(3))});
  auto r = run({}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  // Row 1 is replaced in all its columns, row 2 keeps its old values because no record names it,
  // and row 3 is new.
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"),
            (std::vector<std::string>{"1|7|d1|1.5|1", "2|5|other|2.5|0", "3|7|d3|1.5|3"}));
}

// A dead letter is on the disk before its record leaves the file: a sync
// that fails (a pipe cannot be synced) stops the run with nothing consumed.
TEST_F(MfapplyE2E, TheDeadLetterIsSyncedBeforeItsRecordIsConsumed) {
  const std::string fifo = dir_.file("dead.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reading end has to be open before mfapply opens the pipe, since opening one for writing
  // waits for a reader. O_NONBLOCK lets this open return although there is no writer yet.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string file = dir_.file("cap.msg");
  auto bad = good_after(2);
  bad["PART"] = -1;
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 1), 1, good_after(1)),
                               part_record(pgtest::position(1, 1, 2), 2, bad),
                               part_record(pgtest::position(1, 1, 3), 3, good_after(3))});
  auto r = run({"--dead-letter", fifo}, file);
  char buf[4096];
  // The process has ended by now, but what it wrote stays in the pipe as long as this end is open.
  const ssize_t n = read(reader, buf, sizeof buf);
  close(reader);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(fifo + ": cannot write the dead-letter file: Invalid argument"),
            std::string::npos)
      << r.err;
  // Not even the good record in front of the bad one has left the file. Nothing is consumed before
  // the dead letter is known to be on the disk.
  EXPECT_EQ(pgtest::records_in(file), 3u);
  ASSERT_GT(n, 0);
  // The letter was written before the sync failed, so it is the failed sync and not a failed write
  // that stopped the run.
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("outside the range"), std::string::npos);
}

// The dead-letter file holds changes: made 0600, or with --mode, whatever
// the umask; one there already keeps its mode.
TEST_F(MfapplyE2E, TheDeadLetterFileIsMadeWithItsModeUnderAnyUmask) {
  // The umask 0277 would take even the owner's right to write, and 077 would turn 0640 into 0600.
  // The expected modes can only come out if the mode is set apart from the creation of the file.
  const std::tuple<mode_t, const char *, mode_t> cases[] = {{0, nullptr, 0600},
                                                            {077, nullptr, 0600},
                                                            {0277, nullptr, 0600},
                                                            {077, "640", 0640},
                                                            {0, "0660", 0660}};
  unsigned tag = 1;
  int k = 0;
  for (const auto &[mask, mode, want] : cases) {
    SCOPED_TRACE(std::to_string(mask) + " " + (mode ? mode : "-"));
    const std::string file = dir_.file("cap.msg"), dead = dir_.file("dead" + std::to_string(k++));
    auto bad = good_after(2);
    bad["PART"] = -1;
    pgtest::write_records(file, {part_record(pgtest::position(1, 1, tag++), 2, bad)});
    std::vector<std::string> extra{"--dead-letter", dead};
    if (mode != nullptr) extra.insert(extra.end(), {"--mode", mode});
    // A child inherits the umask, so it is changed around the run only and put back before the
    // test creates other files.
    const mode_t old = umask(mask);
    auto r = run(extra, file);
    umask(old);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(dead.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, want);
    EXPECT_EQ(testsupport::lines_of(testsupport::slurp(dead)).size(), 1u);
  }
  const std::string kept = dir_.file("kept");
  testsupport::spit(kept, "");
  ASSERT_EQ(chmod(kept.c_str(), 0644), 0);
  auto bad = good_after(2);
  bad["PART"] = -1;
  pgtest::write_records(dir_.file("cap.msg"), {part_record(pgtest::position(1, 1, tag++), 2, bad)});
  // The --mode given differs from the 0644 of the file, so the check below shows that the option
  // applies to new files only.
  auto r = run({"--dead-letter", kept, "--mode", "600"}, dir_.file("cap.msg"));
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The options of a service in a file, the command line's added.
// A batch holds a bounded number of bytes as well as of records: 760
// records of 30 KB (23 MB) are more than two batches at the default
// --batch, each of them written whole and once.
TEST_F(MfapplyE2E, WideRecordsAreCutIntoBatchesByTheirBytes) {
  const std::string file = dir_.file("cap.msg");
  const std::vector<pgtest::Item> items{{"TEXT", "X", 30000, 1}};
  std::vector<std::string> recs;
  constexpr int kRecords = 760;
  for (int i = 1; i <= kRecords; ++i)
    recs.push_back(pgtest::record("insert", "SALES", "WIDE", i,
                                  pgtest::position(1, 1, static_cast<unsigned>(i)), items, nullptr,
                                  ordered_json{{"TEXT", std::string(30000, 'a' + i % 26)}}));
  pgtest::write_records(file, recs);
  // One connection keeps the batches in sequence, so their number follows from the way the records
  // are cut.
  auto r = run({"--connections", "1", "--metrics", dir_.file("m.prom")}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, summary(kRecords, 1, 0, 0));
  auto rows = pgtest::query(db_,
                            "SELECT count(*), count(DISTINCT recnum), sum(length(text)) FROM "
                            "sales.wide");
  ASSERT_EQ(rows.size(), 1u);
  // The sum of the lengths shows that no text was shortened, and the distinct count that no record
  // was written twice.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"760", "760", std::to_string(760 * 30000)}));
  const std::string m = testsupport::slurp(dir_.file("m.prom"));
  const std::string key = "\nmfapply_batches_total ";
  const size_t at = m.find(key);
  ASSERT_NE(at, std::string::npos) << m;
  // By count alone they are two (256, then the rest).
  EXPECT_GE(std::stoul(m.substr(at + key.size())), 3u) << m;
  EXPECT_EQ(pgtest::records_in(file), 0u);
}

// Without --batch, batches of many tables grow (each table's rows are a
// COPY of their own); a --batch given is never passed.
TEST_F(MfapplyE2E, BatchesGrowWithTheirTablesButNeverPastAGivenBatch) {
  constexpr int kRecords = 30000, kSets = 60;
  std::vector<std::string> recs;
  // i % 60 spreads the records evenly, 30000 / 60 = 500 for each table, and puts neighbours into
  // different tables, so each batch touches many of them.
  for (int i = 1; i <= kRecords; ++i)
    recs.push_back(pgtest::record(
        "insert", "SALES", "SET" + std::to_string(i % kSets), i,
        pgtest::position(1, 1, static_cast<unsigned>(i)), pgtest::parts_items(), nullptr,
        ordered_json{{"PART", i}, {"DESCR", "d"}, {"PRICE", 1.5}, {"VER", 1}}));
  auto batches = [&](const std::vector<std::string> &options) -> unsigned long {
    // Both runs use the same records. Without dropping the positions along with the tables, the
    // second one would skip them all.
    EXPECT_TRUE(pgtest::exec(
        db_, "DROP SCHEMA IF EXISTS sales CASCADE; DROP SCHEMA IF EXISTS mfapply CASCADE"));
    const std::string file = dir_.file("cap.msg");
    pgtest::write_records(file, recs);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--metrics", dir_.file("m.prom")});
    auto r = run(args, file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, summary(kRecords, kSets, 0, 0));
    EXPECT_EQ(pgtest::records_in(file), 0u);
    const std::string m = testsupport::slurp(dir_.file("m.prom"));
    const std::string key = "\nmfapply_batches_total ";
    const size_t at = m.find(key);
    return at == std::string::npos ? 0 : std::stoul(m.substr(at + key.size()));
  };
  // Batches of 5000 at most would be ten (256, 512, ... 4096, then 5000s).
  EXPECT_LE(batches({}), 9u);
  // 30000 records at 1000 each need at least 30 batches. Fewer would mean that a batch had grown
  // past the size given.
  EXPECT_GE(batches({"--batch", "1000"}), 30u);
  auto rows = pgtest::query(db_, "SELECT count(*) FROM sales.set7");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::to_string(kRecords / kSets));
}

TEST_F(MfapplyE2E, OptionsComeFromAConfigurationFile) {
  const std::string file = dir_.file("cap.msg"), conf = dir_.file("mfapply.conf");
  pgtest::write_records(file, {part_record(pgtest::position(1, 1, 1), 1, good_after(1))});
  // The lines use the forms an option may take: with its dashes and a space, with an equals sign,
  // as a bare word and without dashes. A comment and an empty line are passed over.
  testsupport::spit(conf, "# the reporting copy\n--db " + db_ + "\nmetrics=" + dir_.file("m.prom") +
                              "\n\nfollow\nidle 1\n");
  auto r = testsupport::run({MFAPPLY_PATH, "pg", "--config", conf, "--batch", "3", file},
                            dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")}, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  // The run can only end because follow and idle both came from the file, and only reach the
  // database through the db line, so a single result covers several of the options.
  EXPECT_EQ(r.err, summary(1, 1, 0, 0));
  EXPECT_EQ(pgtest::table_rows(db_, "sales.part_list"), std::vector<std::string>{"1|7|d1|1.5|1"});
  EXPECT_NE(testsupport::slurp(dir_.file("m.prom")).find("mfapply_batches_total 1"),
            std::string::npos);
}

// The whole way: fwlog writes a forward log, quillon captures it as JSON
// records into a message file, mfapply applies that.
TEST_F(MfapplyE2E, ForwardLogThroughQuillonJsonIntoTheTables) {
  // The last argument makes the mix carry the lines for fwlog as well, so the log and the model
  // come from the same changes.
  auto mix = pgtest::make_mix(6, 1500, 200, 1, true);
  const auto captured =
      capture_log(QUILLON_PATH, FWLOG_PATH, mix.fwlog_lines, dir_.file("cap.msg"));
  if (captured == Capture::kNoJson) GTEST_SKIP() << "this quillon writes no JSON records";
  ASSERT_EQ(captured, Capture::kDone);
  // The capture has to yield one record for each change of the model. A difference here points to
  // the capture and not to mfapply.
  ASSERT_EQ(pgtest::records_in(dir_.file("cap.msg")), mix.records.size());
  auto r = run({"--batch", "100"}, dir_.file("cap.msg"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the rows are compared and not the positions, so expect_model is not used here.
  for (const auto &[table, rows] : mix.rows)
    EXPECT_EQ(pgtest::table_rows(db_, "sales." + table), rows) << table;
}

}  // namespace
