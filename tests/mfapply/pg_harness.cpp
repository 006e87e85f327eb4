// pg_harness.cpp - the PostgreSQL server, SQL, records and the model of the
// mfapply tests (pg_harness.h).
#include "tests/mfapply/pg_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "optionc.h"
#include "tests/support/test_support.h"

namespace pgtest {

namespace {

const std::string kBin = PG_BINDIR;

// PQconnectdb returns an object even when the connection fails, and that object must be freed too,
// so the early returns in query() and exec() rely on this closer.
struct ConnCloser {
  void operator()(PGconn *c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult *r) const { PQclear(r); }
};

// The command as the postgres user when this process is root.
std::vector<std::string> as_postgres(const std::vector<std::string> &argv) {
  // A postgres server refuses to run as root, so a root caller goes through setpriv, which execs
  // the command: the spawned pid is then the server itself. The pdeathsig option kills it when the
  // parent dies; for other users argv is unchanged and that tie does not exist.
  if (geteuid() != 0) return argv;
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres",
                               "--init-groups",    "--pdeathsig",      "KILL"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Does nothing unless the process is root, and passes over a system with no postgres user; a
// failed chown marks the test as failed but does not stop it.
void give_to_postgres(const std::string &path) {
  if (geteuid() != 0) return;
  struct passwd *pw = getpwnam("postgres");
  if (pw != nullptr && chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
    ADD_FAILURE() << "chown " << path;
}

}  // namespace

PgServer::PgServer(const std::string &dir) : dir_(dir) {}

PgServer::~PgServer() {
  stop_immediate();
}

// Output goes to files in dir_, so the folder must exist before the first call. A nonzero status
// is recorded as a nonfatal test failure, and the caller decides from the result whether to go on.
bool PgServer::run_as_postgres(const std::vector<std::string> &argv) {
  auto r = testsupport::run(as_postgres(argv), dir_,
                            {"/dev/null", dir_ + "/cmd.out", dir_ + "/cmd.err"}, 120);
  if (r.status != 0) ADD_FAILURE() << argv[0] << " failed (" << r.status << "): " << r.out << r.err;
  return r.status == 0;
}

// Can be called again after a stop: initdb runs once per object, and a later start reuses the same
// data folder. Returns true when the server answers a ping; the other ways out return false.
bool PgServer::start() {
  if (!initialised_) {
    // The postgres user passes through the folder the server's folder is in.
    const std::string parent = dir_.substr(0, dir_.find_last_of('/'));
    // Mode 0711 lets the postgres user pass through the parent without listing it. For dir_
    // "/tmp/t1/pg" the parent is "/tmp/t1".
    if (geteuid() == 0 && !parent.empty()) chmod(parent.c_str(), 0711);
    mkdir(dir_.c_str(), 0755);
    give_to_postgres(dir_);
    mkdir(socket_dir().c_str(), 0755);
    give_to_postgres(socket_dir());
    if (!run_as_postgres({kBin + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U", "postgres",
                          "-E", "UTF8", "--no-sync"}))
      return false;
    initialised_ = true;
  }
  auto with_settings = [this](std::vector<std::string> argv) {
    // These are added after the built-in options, and postgres takes the last value given for a
    // setting. That is how listen_addresses from listen_tcp() overrides the empty one below.
    for (const std::string &setting : settings_) argv.insert(argv.end(), {"-c", setting});
    return argv;
  };
  pid_ = testsupport::spawn(
      as_postgres(with_settings({kBin + "/postgres", "-D", dir_ + "/data", "-c", "fsync=off", "-c",
                                 "full_page_writes=off", "-c", "listen_addresses=", "-c",
                                 "unix_socket_directories=" + socket_dir(), "-p",
                                 std::to_string(port_), "-c", "max_connections=40"})),
      dir_, {"/dev/null", dir_ + "/pg.out", dir_ + "/pg.log"});
  if (pid_ <= 0) return false;
  const std::string ci = conninfo();
  // Polls every 20 ms for up to 60 s. The server's exit is checked in each round as well, so a bad
  // setting fails at once with the log instead of using up the whole wait.
  for (int64_t deadline = testsupport::now_ms() + 60000; testsupport::now_ms() < deadline;) {
    if (PQping(ci.c_str()) == PQPING_OK) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // waitpid has already reaped the process, so the pid must be forgotten: a later stop could
      // otherwise signal an unrelated process that got the same number.
      pid_ = -1;
      ADD_FAILURE() << "postgres ended at start: " << log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "postgres did not accept connections within 60 s: " << log();
  stop_immediate();
  return false;
}

// Reaps the server and clears pid_, which makes a second stop, or the destructor after a stop, do
// nothing.
void PgServer::wait_gone(double seconds) {
  if (pid_ <= 0) return;
  testsupport::wait_exit(pid_, seconds);  // killed with SIGKILL when the time is up
  pid_ = -1;
}

// SIGQUIT is the immediate shutdown: the server ends without a checkpoint, and the next start() on
// the same data goes through crash recovery.
void PgServer::stop_immediate() {
  if (pid_ <= 0) return;
  kill(pid_, SIGQUIT);
  wait_gone(30);
}

// SIGINT is the fast shutdown: open transactions are rolled back, clients are disconnected and a
// checkpoint is written, so the next start needs no recovery.
void PgServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGINT);
  wait_gone(30);
}

// libpq takes a host that begins with a slash as a socket folder, so this connects through the
// Unix socket even after listen_tcp(). The values are not quoted, so neither the path nor db may
// contain a space.
std::string PgServer::conninfo(const std::string &db) const {
  return "host=" + socket_dir() + " port=" + std::to_string(port_) + " user=postgres dbname=" + db;
}

// Two exec() calls are needed: statements sent in one string share a transaction, and neither DROP
// DATABASE nor CREATE DATABASE may run inside one. The name is unquoted in the SQL and so folded
// to lower case, but not in the conninfo, so pass it in lower case.
std::string PgServer::new_database(const std::string &name) {
  exec(conninfo(), "DROP DATABASE IF EXISTS " + name);
  exec(conninfo(), "CREATE DATABASE " + name);
  return conninfo(name);
}

// Needs the data folder that the first start() makes. SIGHUP makes a running server reread the
// file, which affects new connections and not open ones; a stopped server reads it at its next
// start.
void PgServer::set_hba(const std::string &lines) {
  testsupport::spit(dir_ + "/data/pg_hba.conf", lines);  // the file keeps its owner
  if (pid_ > 0) kill(pid_, SIGHUP);
}

// Call this before start(), which reads port_ and settings_. Binding to port 0 lets the kernel
// choose a free port; the socket is then closed so that the server can bind the same number.
void PgServer::listen_tcp(std::vector<std::string> settings) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
    port_ = ntohs(sa.sin_port);
  else
    ADD_FAILURE() << "no free port";
  ::close(s);
  // Replaces the settings of an earlier call. The address is appended last so that it also wins
  // over a listen_addresses passed by the caller.
  settings_ = std::move(settings);
  settings_.push_back("listen_addresses=127.0.0.1");
}

// Copies a file into the server's folder under the postgres user's ownership. It makes the folder
// itself, so it also works before the first start(); an mkdir on an existing folder just fails and
// is ignored.
std::string PgServer::own_file(const std::string &from, const std::string &name) {
  mkdir(dir_.c_str(), 0755);
  give_to_postgres(dir_);
  const std::string to = dir_ + "/" + name;
  testsupport::spit(to, testsupport::slurp(from));
  // The server rejects a private key file that it owns if group or others have access to it, hence
  // 0600.
  if (chmod(to.c_str(), 0600) != 0) ADD_FAILURE() << "chmod " << to;
  give_to_postgres(to);
  return to;
}

std::string PgServer::log() const {
  return testsupport::slurp(dir_ + "/pg.log");
}

// Opens a new connection for each call, so session state does not carry over. A failure returns an
// empty list, just like a result with no rows, but also marks the test as failed. NULL becomes the
// text "<null>", which the expected rows in the models use too.
std::vector<std::vector<std::string>> query(const std::string &conninfo, const std::string &sql) {
  std::vector<std::vector<std::string>> rows;
  std::unique_ptr<PGconn, ConnCloser> c(PQconnectdb(conninfo.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot connect: " << PQerrorMessage(c.get());
    return rows;
  }
  std::unique_ptr<PGresult, ResultCloser> r(PQexec(c.get(), sql.c_str()));
  // A command that returns no result set, such as CREATE, counts as a failure here; exec() accepts
  // both kinds.
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(c.get());
    return rows;
  }
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::vector<std::string> row;
    for (int j = 0; j < PQnfields(r.get()); ++j)
      row.push_back(PQgetisnull(r.get(), i, j) ? "<null>" : PQgetvalue(r.get(), i, j));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Several statements in one string run as one implicit transaction unless they hold their own
// transaction commands. PQexec stops at the first error and returns the last result, so checking
// that one status is enough.
bool exec(const std::string &conninfo, const std::string &sql) {
  std::unique_ptr<PGconn, ConnCloser> c(PQconnectdb(conninfo.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot connect: " << PQerrorMessage(c.get());
    return false;
  }
  std::unique_ptr<PGresult, ResultCloser> r(PQexec(c.get(), sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(c.get());
    return false;
  }
  return true;
}

// Zero padding to ten digits, the width of the largest 32-bit value, makes text order equal
// numeric order; history_rows() sorts on this. For 1, 3, 2500 the result is
// "0000000001-0000000003.0000002500", 32 characters, which fits buf.
std::string position(unsigned gen, unsigned file, unsigned tag) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%010u-%010u.%010u", gen, file, tag);
  return buf;
}

std::string record(const std::string &op, const std::string &db, const std::string &set,
                   int64_t recnum, const std::string &pos, const std::vector<Item> &items,
                   const ordered_json &before, const ordered_json &after, int seq) {
  // ordered_json keeps the keys in insertion order, so the order of these assignments is the order
  // in the output line.
  ordered_json j;
  j["op"] = op;
  j["db"] = db;
  j["dataset"] = set;
  j["time"] = "2024-03-05T07:08:09Z";
  j["seq"] = seq;
  j["recnum"] = recnum;
  // An empty pos leaves the key out altogether, while a missing before or after image is still
  // written as null.
  if (!pos.empty()) j["position"] = pos;
  j["session"] = ordered_json{{"pname", "orders"}, {"user", "CLERK"}, {"pid", "4711"}};
  ordered_json list = ordered_json::array();
  for (const Item &it : items)
    list.push_back(
        ordered_json{{"name", it.name}, {"type", it.type}, {"size", it.size}, {"count", it.count}});
  j["items"] = list;
  j["before"] = before;
  j["after"] = after;
  return j.dump();
}

// The order matches the columns after recnum in make_audited_tables(), and make_mix() recognises
// this set by its eight items. QTY is the one item with a count given, 3, and it maps to an array
// column.
std::vector<Item> orders_items() {
  return {{"ORDNO", "I", 4}, {"CUST-NO", "I", 8}, {"NAME", "X", 20}, {"AMOUNT", "P", 5},
          {"RATE", "R", 8},  {"CODE", "Z", 6},    {"VER", "J", 4},   {"QTY", "I", 2, 3}};
}

std::vector<Item> parts_items() {
  return {{"PART", "K", 4}, {"DESCR", "X", 16}, {"PRICE", "E", 4}, {"VER", "J", 4}};
}

// Plays random changes against an in-memory copy of two sets, writing each change both as a record
// and as a fwlog line. What is left in the copy at the end gives the rows the tables should hold,
// in the text form of table_rows().
Mix make_mix(unsigned seed, int changes, int recnums, unsigned first_tag, bool fwlog_safe) {
  std::mt19937 rng(seed);
  // Both bounds are included. The order and number of calls decide what a seed produces, so
  // adding, removing or moving a pick changes the whole mix after it.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Mix m;
  struct Set {
    const char *name, *table;
    std::vector<Item> items;
    std::map<int64_t, std::pair<ordered_json, std::string>> live;  // image, expected row
  };
  Set sets[2] = {{"ORDERS", "orders", orders_items(), {}},
                 {"PART-LIST", "part_list", parts_items(), {}}};
  // The ends of the 64-bit range, plus values around zero and one beyond 32 bits, so narrowing or
  // a detour through double would show up.
  const int64_t big[] = {INT64_MIN, INT64_MAX, -1, 0, 1234567890123LL};
  const char *names[] = {"plain", "Zürich", "tab\there", "back\\slash", "quote\"d", ""};
  unsigned tag = first_tag;
  // A schema line for each set comes before the first change line, so the item layout is known
  // before an image uses it.
  for (const Set &s : sets) {
    ordered_json list = ordered_json::array();
    for (const Item &it : s.items)
      list.push_back(ordered_json{
          {"name", it.name}, {"type", it.type}, {"size", it.size}, {"count", it.count}});
    m.fwlog_lines +=
        ordered_json{{"schema", {{"db", "SALES"}, {"set", s.name}, {"items", list}}}}.dump() + "\n";
  }
  // tag moves along with v but starts at first_tag, so a second mix can continue the positions of
  // a first one, while seq and VER start again from 1.
  for (int v = 1; v <= changes; ++v, ++tag) {
    Set &s = sets[pick(0, 1)];
    const int64_t recnum = pick(1, recnums);
    auto it = s.live.find(recnum);
    std::string op;
    // A record number not in use can only be inserted; one in use is updated in 55 of 100 cases
    // and deleted otherwise. So the sequence is consistent, and a small recnums gives more updates
    // and deletes.
    if (it == s.live.end())
      op = "insert";
    else
      op = pick(0, 99) < 55 ? "update" : "delete";
    ordered_json img, before = nullptr, after = nullptr;
    std::string row;
    if (op != "delete") {
      if (s.items.size() == 8) {
        int32_t ordno = pick(0, 9) == 0 ? INT32_MIN : pick(-100000, 100000);
        int64_t cust = big[pick(0, 4)];
        // The change number at the end makes each name in a mix different, even when the chosen
        // prefix is the empty one.
        std::string name = std::string(names[pick(fwlog_safe ? 2 : 0, 5)]) + std::to_string(v);
        // Joining two parts gives up to nine digits, the limit of numeric(9): -99999 and 9999 make
        // "-999999999".
        std::string amount = std::to_string(pick(-99999, 99999)) + std::to_string(pick(1000, 9999));
        // A first part of 0 would give a text such as "01234", which the database would print
        // without the leading zero, so the value becomes plain "0".
        if (amount[0] == '0') amount = "0";
        // With fwlog_safe set, the pick is skipped by the short circuit, so the same seed gives a
        // different mix from here on.
        bool null_rate = !fwlog_safe && pick(0, 9) == 0;
        // Multiples of 0.25 are exact in binary and short in decimal, so "%g" gives the same text
        // as the database: -399 becomes "-99.75".
        double rate = pick(-400, 400) * 0.25;
        std::string code = std::to_string(pick(0, 999999));
        int q[3] = {pick(-32768, 32767), 0, pick(0, 9) == 0 ? 32767 : pick(-5, 5)};
        img = ordered_json{{"ORDNO", ordno},
                           {"CUST-NO", cust},
                           {"NAME", name},
                           {"AMOUNT", amount},
                           {"RATE", null_rate ? ordered_json(nullptr) : ordered_json(rate)},
                           {"CODE", code},
                           {"VER", v},
                           {"QTY", {q[0], q[1], q[2]}}};
        char rate_text[64];
        std::snprintf(rate_text, sizeof rate_text, "%g", rate);
        // Must match what table_rows() reads back: the columns in table order joined by "|", with
        // the array in the database's own form, such as {12,0,-3}.
        row = std::to_string(recnum) + "|" + std::to_string(ordno) + "|" + std::to_string(cust) +
              "|" + name + "|" + amount + "|" + (null_rate ? "<null>" : rate_text) + "|" + code +
              "|" + std::to_string(v) + "|{" + std::to_string(q[0]) + "," + std::to_string(q[1]) +
              "," + std::to_string(q[2]) + "}";
      } else {
        // One in four is the largest unsigned 32-bit value, which does not fit a signed integer;
        // the table's part column is bigint for that reason.
        uint32_t part = pick(0, 3) == 0 ? 4294967295U : static_cast<uint32_t>(pick(0, 1000000));
        std::string descr = "part " + std::to_string(v);
        double price = pick(-2000, 2000) * 0.5;
        img = ordered_json{{"PART", part}, {"DESCR", descr}, {"PRICE", price}, {"VER", v}};
        char price_text[64];
        std::snprintf(price_text, sizeof price_text, "%g", price);
        row = std::to_string(recnum) + "|" + std::to_string(part) + "|" + descr + "|" + price_text +
              "|" + std::to_string(v);
      }
    }
    // The copy is taken before the erase below, which invalidates the iterator.
    if (op != "insert") before = it->second.first;
    if (op != "delete") after = img;
    // The file number rises every 1000 tags, so positions cross file boundaries: tag 999 is in
    // file 1 and tag 1000 in file 2.
    const std::string pos = position(1, 1 + tag / 1000, tag);
    m.records.push_back(record(op, "SALES", s.name, recnum, pos, s.items, before, after, v));
    // The time in epoch seconds is the same instant as the fixed time text in record(), so both
    // forms of a change agree.
    ordered_json fw{
        {"op", op}, {"db", "SALES"}, {"set", s.name}, {"time", 1709622489}, {"recnum", recnum}};
    if (op != "insert") fw["before"] = before;
    if (op != "delete") fw["after"] = after;
    m.fwlog_lines += fw.dump() + "\n";
    // Overwritten by each change, so it ends as the position of the last one that touched this
    // table.
    m.last_position[s.table] = pos;
    if (op == "delete")
      s.live.erase(recnum);
    else
      s.live[recnum] = {img, row};
  }
  // The map is ordered by record number, as is the SELECT in table_rows(), so the lists can be
  // compared directly. A set with no rows left still gets an empty entry.
  for (Set &s : sets) {
    auto &rows = m.rows[s.table];
    for (auto &[rn, v] : s.live) rows.push_back(v.second);
  }
  return m;
}

// Like make_mix(), but the item list of ORDERS changes twice on the way: first NOTE is added, then
// ORDNO grows from 2 to 4 bytes. It also models the history, one row per change.
SchemaMix make_schema_mix(unsigned seed, int changes, int recnums) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  SchemaMix m;
  const std::vector<Item> orders[3] = {
      {{"ORDNO", "I", 2}, {"NAME", "X", 12}, {"AMOUNT", "P", 5}},
      {{"ORDNO", "I", 2}, {"NAME", "X", 12}, {"AMOUNT", "P", 5}, {"NOTE", "X", 8}},
      {{"ORDNO", "I", 4}, {"NAME", "X", 12}, {"AMOUNT", "P", 5}, {"NOTE", "X", 8}}};
  auto schema_line = [](const std::string &set, const std::vector<Item> &items) {
    ordered_json list = ordered_json::array();
    for (const Item &it : items)
      list.push_back(ordered_json{
          {"name", it.name}, {"type", it.type}, {"size", it.size}, {"count", it.count}});
    return ordered_json{{"schema", {{"db", "SALES"}, {"set", set}, {"items", list}}}}.dump() + "\n";
  };
  m.fwlog_lines = schema_line("ORDERS", orders[0]) + schema_line("PART-LIST", parts_items());
  struct Live {
    ordered_json img;
    std::string row;  // "col|col..." without the record number
  };
  std::map<int64_t, Live> live[2];
  int version = 0;
  for (int v = 1; v <= changes; ++v) {
    // Integer division splits the run in thirds: with 10 changes, 1 to 3 use version 0, 4 to 6
    // version 1 and 7 to 10 version 2.
    const int now = v <= changes / 3 ? 0 : v <= 2 * changes / 3 ? 1 : 2;
    if (now != version) {
      version = now;
      // The new schema line has to come before the first change with the new layout, even if that
      // change is to the other set.
      m.fwlog_lines += schema_line("ORDERS", orders[version]);
    }
    const int set = pick(0, 1);
    const int64_t recnum = pick(1, recnums);
    auto it = live[set].find(recnum);
    const std::string op = it == live[set].end() ? "insert"
                           : pick(0, 99) < 55    ? "update"
                                                 : "delete";
    Live next;
    if (op != "delete" && set == 0) {
      // The range follows the item size: 16-bit values while ORDNO has 2 bytes, then values that
      // need the wider column.
      const int ordno = version < 2 ? pick(-32768, 32767) : pick(-2000000000, 2000000000);
      const std::string name = "n" + std::to_string(v);
      const std::string amount = std::to_string(pick(-999999999, 999999999));
      next.img = ordered_json{{"ORDNO", ordno}, {"NAME", name}, {"AMOUNT", amount}};
      next.row = std::to_string(ordno) + "|" + name + "|" + amount + "|";
      if (version > 0) {
        const std::string note = "t" + std::to_string(pick(0, 999999));
        next.img["NOTE"] = note;
        next.row += note;
      } else {
        // The final table has a note column, which stays NULL for a row last written before NOTE
        // existed.
        next.row += "<null>";
      }
    } else if (op != "delete") {
      const uint32_t part = static_cast<uint32_t>(pick(0, 1000000));
      const std::string descr = "part " + std::to_string(v);
      const double price = pick(-2000, 2000) * 0.5;
      next.img = ordered_json{{"PART", part}, {"DESCR", descr}, {"PRICE", price}, {"VER", v}};
      char price_text[64];
      std::snprintf(price_text, sizeof price_text, "%g", price);
      next.row = std::to_string(part) + "|" + descr + "|" + price_text + "|" + std::to_string(v);
    }
    // The capture reads a before image by the item list of now: a NOTE
    // the row did not have yet is blank.
    if (set == 0 && version > 0 && it != live[set].end() && !it->second.img.contains("NOTE")) {
      it->second.img["NOTE"] = "";
      // Cuts the six characters of "<null>" off the end, so "5|n3|10|<null>" becomes "5|n3|10|".
      // This works because the note is the last column of the row text.
      it->second.row.resize(it->second.row.size() - std::string("<null>").size());
    }
    const char *setname = set == 0 ? "ORDERS" : "PART-LIST";
    const std::string table = set == 0 ? "orders" : "part_list";
    // The two branches differ in value category, so the result is a temporary copy; binding it to
    // a const reference keeps it alive to the end of the loop body.
    const std::vector<Item> &items = set == 0 ? orders[version] : parts_items();
    ordered_json before = nullptr, after = nullptr;
    if (op != "insert") before = it->second.img;
    if (op != "delete") after = next.img;
    const std::string pos = position(1, 1, static_cast<unsigned>(v));
    m.records.push_back(record(op, "SALES", setname, recnum, pos, items, before, after, v));
    ordered_json fw{
        {"op", op}, {"db", "SALES"}, {"set", setname}, {"time", 1709622489}, {"recnum", recnum}};
    if (op != "insert") fw["before"] = before;
    if (op != "delete") fw["after"] = after;
    m.fwlog_lines += fw.dump() + "\n";
    m.last_position[table] = pos;
    // The history row: a delete's before image, as the table has it now
    // (a NOTE it did not have is NULL).
    std::string image = op == "delete" ? it->second.row : next.row;
    const std::string tail = std::to_string(recnum) + "|" + image;
    // Has the layout history_rows() returns with positions on: operation, position, seq, then the
    // record number and the items. The history_fw form below leaves out position and seq, as that
    // function does with positions off.
    m.history[table].push_back(op + "|" + pos + "|" + std::to_string(v) + "|" + tail);
    m.history_fw[table].push_back(op + "|" + tail);
    if (op == "delete")
      live[set].erase(recnum);
    else
      live[set][recnum] = next;
  }
  for (int set = 0; set < 2; ++set) {
    auto &rows = m.rows[set == 0 ? "orders" : "part_list"];
    rows.clear();
    for (auto &[rn, l] : live[set]) rows.push_back(std::to_string(rn) + "|" + l.row);
  }
  return m;
}

// Reads the column names from the catalog first, so columns added during a test are included
// without a change here. Dropped columns stay in pg_attribute and system columns have numbers
// below 1, hence the filters.
std::vector<std::string> history_rows(const std::string &conninfo, const std::string &table,
                                      bool positions) {
  auto cols =
      query(conninfo, "SELECT a.attname FROM pg_attribute a WHERE a.attrelid = '" + table +
                          "'::regclass AND a.attnum > 0 AND NOT a.attisdropped AND a.attname NOT "
                          "IN ('op', 'position', 'changed_at', 'seq') ORDER BY a.attnum");
  std::string sql = "SELECT concat_ws('|', op";
  if (positions) sql += ", position, coalesce(seq::text, '<null>')";
  // concat_ws leaves out NULL arguments, which would shift the later fields, so each column is
  // turned into text with a visible "<null>".
  for (auto &c : cols) sql += ", coalesce(\"" + c[0] + "\"::text, '<null>')";
  sql += ") FROM " + table + " ORDER BY position";
  std::vector<std::string> out;
  for (auto &r : query(conninfo, sql)) out.push_back(r[0]);
  return out;
}

// Expects a recnum column to sort by. The fields follow the order in which the columns were
// created, so a column added later comes last.
std::vector<std::string> table_rows(const std::string &conninfo, const std::string &table) {
  auto cols =
      query(conninfo, "SELECT a.attname FROM pg_attribute a WHERE a.attrelid = '" + table +
                          "'::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum");
  std::string sql = "SELECT concat_ws('|'";
  for (auto &c : cols) sql += ", coalesce(\"" + c[0] + "\"::text, '<null>')";
  sql += ") FROM " + table + " ORDER BY recnum";
  std::vector<std::string> out;
  for (auto &r : query(conninfo, sql)) out.push_back(r[0]);
  return out;
}

// Sent as one string, so it all takes effect or none of it does. The audit table is shared by the
// schemas, but the data tables are made without IF NOT EXISTS, so a second call for the same
// schema fails. The triggers log the new row after an insert or update; deletes leave no entry.
void make_audited_tables(const std::string &conninfo, const std::string &schema) {
  exec(conninfo,
       "CREATE SCHEMA IF NOT EXISTS " + schema +
           "; CREATE TABLE IF NOT EXISTS public.audit (tbl text, r text, pid integer DEFAULT "
           "pg_backend_pid()); "
           "CREATE OR REPLACE FUNCTION public.audit_row() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN INSERT INTO public.audit VALUES (TG_TABLE_NAME, NEW::text); RETURN NULL; END "
           "$$; "
           "CREATE TABLE " +
           schema +
           ".orders (recnum bigint PRIMARY KEY, ordno integer, cust_no bigint, "
           "name text, amount numeric(9), rate double precision, code numeric(6), ver integer, qty "
           "smallint[]); "
           "CREATE TABLE " +
           schema +
           ".part_list (recnum bigint PRIMARY KEY, part bigint, descr text, "
           "price real, ver integer); "
           "CREATE TRIGGER audit AFTER INSERT OR UPDATE ON " +
           schema +
           ".orders FOR EACH ROW EXECUTE "
           "FUNCTION public.audit_row(); "
           "CREATE TRIGGER audit AFTER INSERT OR UPDATE ON " +
           schema +
           ".part_list FOR EACH ROW EXECUTE "
           "FUNCTION public.audit_row()");
}

// Counts the distinct row texts logged more than once for a table name. The mixes put the change
// number in VER, so within one mix a repeat means a change was written twice. The count query
// gives one row even for zero, so -1 means the query failed.
int64_t audit_duplicates(const std::string &conninfo) {
  auto r = query(conninfo,
                 "SELECT count(*) FROM (SELECT tbl, r FROM public.audit GROUP BY tbl, r HAVING "
                 "count(*) > 1) d");
  return r.empty() ? -1 : std::stoll(r[0][0]);
}

// The assertions end the setup at the first failure, so no database is requested from a server
// that did not start.
void ServerTest::SetUp() {
  ASSERT_TRUE(dir_.ok());
  ASSERT_TRUE(server_.start());
  db_ = server_.new_database("target");
}

// Options go before the file name, which is the last argument. The out and err files have fixed
// names in the test folder, so a later run uses the same ones.
testsupport::Result ServerTest::run(const std::vector<std::string> &extra, const std::string &file,
                                    double seconds) {
  std::vector<std::string> argv{MFAPPLY_PATH, "pg", "--db", db_};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file);
  return testsupport::run(argv, dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")},
                          seconds);
}

// Returns without waiting, so the caller has to deal with the process. The error file is the
// caller's choice, but standard output goes to the same "out" file as in run().
pid_t ServerTest::spawn(const std::vector<std::string> &extra, const std::string &file,
                        const std::string &err) {
  std::vector<std::string> argv{MFAPPLY_PATH, "pg", "--db", db_};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file);
  return testsupport::spawn(argv, dir_.path(), {"/dev/null", dir_.file("out"), err});
}

// Progress means the file holds fewer than the given number of records. The file is checked before
// the process, so a process that shortened it and then ended still counts as progress.
bool ServerTest::wait_progress(const std::string &file, size_t than, pid_t pid, double seconds) {
  for (int64_t end = testsupport::now_ms() + static_cast<int64_t>(seconds * 1000);
       testsupport::now_ms() < end;) {
    if (records_in(file) < than) return true;
    // Signal 0 sends nothing and just tests whether the pid exists.
    if (kill(pid, 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

ServerTest::Capture ServerTest::capture_log(const std::string &quillon, const std::string &fwlog,
                                            const std::string &lines, const std::string &file) {
  auto help = testsupport::run({quillon, "--help"}, dir_.path(),
                               {"/dev/null", dir_.file("help.out"), dir_.file("help.err")}, 20);
  // A program whose help does not mention the option gives a result of its own without a test
  // failure, so the caller can tell it apart from a failed capture.
  if ((help.out + help.err).find("--json") == std::string::npos) return Capture::kNoJson;
  // The run folder is prepared first, then the lines are appended to the log, and then the capture
  // runs over it; each step needs the one before.
  testsupport::prepare_run_dir(dir_.path());
  auto fw = testsupport::fwlog_append(
      fwlog, dir_.file("fwlog"), dir_.path(),
      {dir_.file("in.jsonl"), dir_.file("fw.out"), dir_.file("fw.err")}, lines, 60);
  if (fw.status != 0) {
    ADD_FAILURE() << "fwlog append: " << fw.err;
    return Capture::kFailed;
  }
  auto q =
      testsupport::run({quillon, "-cfg", dir_.file("eloq.cfg"), "-stat", dir_.file("q.status"),
                        "-synconly", "--json", file},
                       dir_.path(), {dir_.file("empty"), dir_.file("q.out"), dir_.file("q.err")},
                       60, testsupport::kUtc);
  if (q.status != 0) {
    ADD_FAILURE() << "quillon: " << q.out << q.err;
    return Capture::kFailed;
  }
  return Capture::kDone;
}

}  // namespace pgtest
