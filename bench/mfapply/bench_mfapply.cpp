// bench_mfapply.cpp - the rate of mfapply pg against a bare COPY of the
// same rows into an equal table, in the same run and on the same server.
//
// A PostgreSQL server of the benchmark's own is started (initdb, postgres
// with fsync off, a socket folder of its own; as the postgres user when run
// as root).  Each round writes N insert records as JSON capture records into
// a message file, COPYs the same rows into a bare table through libpq, and
// times `mfapply pg` applying the file from start to end (connection, table
// made, every batch committed and consumed).  The best of three rounds of
// each is compared, and the same inserts applied with --history (each row
// written twice: into the table and its history table).  Then N updates and
// N deletes of the same record numbers are applied and their rates shown
// against the same baseline.
//
// Many datasets: 10 N inserts spread over 100 datasets in turn (each its
// own table) against the same 10 N into one dataset, both applied in the
// same round, from no tables and into tables made before.  Wide records:
// N/4 inserts of 121 items (about 4 KB each) at the default settings, and
// mfapply's peak resident size (the child's ru_maxrss, taken by a small
// launcher) against the same run of the narrow records.
//
// Usage: bench_mfapply [--quick] [--only inserts|updates|many|rss|latency]
//   --quick: N / 100; --only: that part alone
// MFAPPLY=PATH in the environment times that mfapply instead of the one
// built beside it (an older build, for before-and-after figures).
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "bench/common/bench_util.h"
#include "optionc.h"

namespace {

using json = nlohmann::ordered_json;
const std::string kBin = PG_BINDIR;

std::string mfapply_path() {
  const char *p = std::getenv("MFAPPLY");
  return p != nullptr && *p != '\0' ? p : MFAPPLY_PATH;
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &log) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) bench::die("fork");
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  bench::adopt(pid);
  return pid;
}

int wait_for(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) bench::die("waitpid");
  bench::disown(pid);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<std::string> as_postgres(std::vector<std::string> argv) {
  if (geteuid() != 0) return argv;
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres",
                               "--init-groups",    "--pdeathsig",      "KILL"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void sql(PGconn *c, const std::string &s) {
  PGresult *r = PQexec(c, s.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s: %s\n", s.c_str(), PQerrorMessage(c));
    PQclear(r);
    bench::kill_children();
    std::exit(2);
  }
  PQclear(r);
}

const char kColumns[] =
    "recnum bigint PRIMARY KEY, ordno integer, cust_no bigint, name text, amount numeric(9,0), "
    "rate double precision, code numeric(6,0), ver integer";

json items() {
  json l = json::array();
  const std::tuple<const char *, const char *, int> it[] = {
      {"ORDNO", "I", 4}, {"CUST-NO", "I", 8}, {"NAME", "X", 20}, {"AMOUNT", "P", 5},
      {"RATE", "R", 8},  {"CODE", "Z", 6},    {"VER", "J", 4}};
  for (auto [n, t, s] : it) l.push_back(json{{"name", n}, {"type", t}, {"size", s}, {"count", 1}});
  return l;
}

struct Workload {
  std::vector<std::string> records;
  std::string copy_rows;
};

// n changes of kind op on record numbers 1..n, positions from tag on;
// datasets > 1: the records go to ORDERS0, ORDERS1, ... in turn.
Workload make(const std::string &op, long n, unsigned tag, int ver, int datasets = 1) {
  Workload w;
  const json list = items();
  for (long i = 1; i <= n; ++i, ++tag) {
    char pos[40];
    std::snprintf(pos, sizeof pos, "%010u-%010u.%010u", 1U, 1 + tag / 1000000, tag);
    json after = json{{"ORDNO", i},
                      {"CUST-NO", 9876543210LL + i},
                      {"NAME", "customer " + std::to_string(i)},
                      {"AMOUNT", std::to_string(-12345 - i)},
                      {"RATE", 0.125 * ver},
                      {"CODE", std::to_string(i % 999999)},
                      {"VER", ver}};
    json j{{"op", op},
           {"db", "BENCH"},
           {"dataset",
            datasets == 1 ? std::string("ORDERS") : "ORDERS" + std::to_string(i % datasets)},
           {"time", "2024-03-05T07:08:09Z"},
           {"seq", i},
           {"recnum", i},
           {"position", pos},
           {"session", json{{"pname", "bench"}}},
           {"items", list}};
    j["before"] = op == "insert" ? json(nullptr) : after;
    j["after"] = op == "delete" ? json(nullptr) : after;
    w.records.push_back(j.dump());
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", 0.125 * ver);
    w.copy_rows += std::to_string(i) + "\t" + std::to_string(i) + "\t" +
                   std::to_string(9876543210LL + i) + "\tcustomer " + std::to_string(i) + "\t" +
                   std::to_string(-12345 - i) + "\t" + rate + "\t" + std::to_string(i % 999999) +
                   "\t" + std::to_string(ver) + "\n";
  }
  return w;
}

// n inserts of 121 items: a number and 120 texts of 30 bytes (about 4 KB a
// record).
Workload make_wide(long n) {
  Workload w;
  json list = json::array();
  list.push_back(json{{"name", "ID"}, {"type", "I"}, {"size", 4}, {"count", 1}});
  for (int k = 0; k < 120; ++k)
    list.push_back(
        json{{"name", "TEXT-" + std::to_string(k)}, {"type", "X"}, {"size", 30}, {"count", 1}});
  for (long i = 1; i <= n; ++i) {
    char pos[40];
    std::snprintf(pos, sizeof pos, "%010u-%010u.%010u", 1U, 1U, static_cast<unsigned>(i));
    json after{{"ID", i}};
    for (int k = 0; k < 120; ++k) {
      std::string t = "text " + std::to_string(k) + " of " + std::to_string(i);
      t.resize(30, 'x');
      after["TEXT-" + std::to_string(k)] = t;
    }
    json j{{"op", "insert"},    {"db", "BENCH"},
           {"dataset", "WIDE"}, {"time", "2024-03-05T07:08:09Z"},
           {"seq", i},          {"recnum", i},
           {"position", pos},   {"session", json{{"pname", "bench"}}},
           {"items", list},     {"before", nullptr},
           {"after", after}};
    w.records.push_back(j.dump());
  }
  return w;
}

void write_file(const std::string &path, const Workload &w) {
  tmf *mf = tmf_fopen(path.c_str(), 0);
  if (mf == nullptr) bench::die("tmf_fopen");
  for (const auto &r : w.records)
    if (tmf_fwrite(mf, r.data(), static_cast<int>(r.size())) != 0) bench::die("tmf_fwrite");
  if (tmf_fclose(mf) != 0) bench::die("tmf_fclose");
}

double bare_copy(PGconn *c, const std::string &rows) {
  sql(c, "DROP TABLE IF EXISTS bare; CREATE TABLE bare (" + std::string(kColumns) + ")");
  int64_t t0 = bench::now_ns();
  sql(c, "BEGIN");
  PGresult *r = PQexec(c, "COPY bare FROM STDIN");
  if (PQresultStatus(r) != PGRES_COPY_IN) bench::die("COPY");
  PQclear(r);
  for (size_t off = 0; off < rows.size(); off += 1 << 20) {
    int n = static_cast<int>(std::min<size_t>(1 << 20, rows.size() - off));
    if (PQputCopyData(c, rows.data() + off, n) != 1) bench::die("PQputCopyData");
  }
  if (PQputCopyEnd(c, nullptr) != 1) bench::die("PQputCopyEnd");
  r = PQgetResult(c);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) bench::die("COPY result");
  PQclear(r);
  while ((r = PQgetResult(c)) != nullptr) PQclear(r);
  sql(c, "COMMIT");
  return static_cast<double>(bench::now_ns() - t0) / 1e9;
}

// Every record of the file read through a copy-mode handle (nothing is
// consumed), as mfapply reads them (tmf_freadv, 256 KiB at a time): the part
// of its work that the message-file library does.
double read_loop(const std::string &path) {
  tmf *mf = tmf_fopen(path.c_str(), TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE | TMF_OPEN_COPY);
  if (mf == nullptr) bench::die("tmf_fopen copy");
  std::vector<char> buf(262144);
  std::vector<int32_t> lens(5000);
  int64_t t0 = bench::now_ns();
  while (tmf_freadv(mf, buf.data(), static_cast<int>(buf.size()), lens.data(),
                    static_cast<int>(lens.size()), 0, 0) > 0) {
  }
  double t = static_cast<double>(bench::now_ns() - t0) / 1e9;
  if (tmf_fclose(mf) != 0) bench::die("tmf_fclose");
  return t;
}

// maxrss_kb: mfapply's peak resident size, when given.
double apply_file(const std::string &conninfo, const std::string &file, const std::string &log,
                  const std::vector<std::string> &options = {}, long *maxrss_kb = nullptr) {
  std::vector<std::string> argv{mfapply_path(), "pg", "--db", conninfo};
  const std::string rss_file = file + ".rss";
  if (maxrss_kb != nullptr) argv.insert(argv.begin(), {"/proc/self/exe", "--peak-rss", rss_file});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(file);
  int64_t t0 = bench::now_ns();
  pid_t p = spawn(argv, log);
  if (wait_for(p) != 0) {
    std::fprintf(stderr, "mfapply failed; see %s\n", log.c_str());
    bench::kill_children();
    std::exit(2);
  }
  if (maxrss_kb != nullptr) {
    FILE *in = std::fopen(rss_file.c_str(), "r");
    if (in == nullptr || std::fscanf(in, "%ld", maxrss_kb) != 1) bench::die("peak RSS");
    std::fclose(in);
  }
  return static_cast<double>(bench::now_ns() - t0) / 1e9;
}

}  // namespace

// `bench_mfapply --peak-rss OUT PROGRAM ARGS...`: runs the program and
// writes its peak resident size in KiB to OUT, exiting with its status.  A
// child forked from the benchmark itself would count the benchmark's own
// pages (its workloads) in that peak; one forked from this small process
// does not.
int peak_rss_launcher(char **argv) {
  pid_t p = fork();
  if (p < 0) return 127;
  if (p == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  if (wait4(p, &st, 0, &ru) != p) return 127;
  FILE *out = std::fopen(argv[0], "w");
  if (out == nullptr) return 127;
  std::fprintf(out, "%ld\n", ru.ru_maxrss);
  std::fclose(out);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int main(int argc, char **argv) {
  if (argc > 3 && std::string(argv[1]) == "--peak-rss") return peak_rss_launcher(argv + 2);
  const bool quick = bench::quick_mode(argc, argv);
  std::string only;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  auto part = [&only](const char *name) { return only.empty() || only == name; };
  const long n = quick ? 1000 : 100000;
  bench::TempDir dir;
  const std::string pg = dir.file("pg"), sock = dir.file("pg/sock");
  chmod(dir.path().c_str(), 0711);
  mkdir(pg.c_str(), 0755);
  mkdir(sock.c_str(), 0755);
  if (geteuid() == 0) {
    struct passwd *pw = getpwnam("postgres");
    if (pw == nullptr) bench::die("no postgres user");
    if (chown(pg.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
        chown(sock.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      bench::die("chown");
  }
  if (wait_for(spawn(as_postgres({kBin + "/initdb", "-D", pg + "/data", "-A", "trust", "-U",
                                  "postgres", "-E", "UTF8", "--no-sync"}),
                     dir.file("initdb.log"))) != 0)
    bench::die("initdb");
  pid_t server = spawn(
      as_postgres({kBin + "/postgres", "-D", pg + "/data", "-c", "fsync=off", "-c",
                   "listen_addresses=", "-c", "unix_socket_directories=" + sock, "-p", "5432"}),
      dir.file("pg.log"));
  const std::string ci = "host=" + sock + " port=5432 user=postgres dbname=postgres";
  for (int i = 0; PQping(ci.c_str()) != PQPING_OK; ++i) {
    if (i > 3000) bench::die("postgres did not start");
    usleep(20000);
  }
  PGconn *c = PQconnectdb(ci.c_str());
  if (PQstatus(c) != CONNECTION_OK) bench::die("connect");
  PQsetNoticeProcessor(
      c, [](void *, const char *) {}, nullptr);

  const Workload ins = make("insert", n, 1, 1);
  double best_bare = 1e9, best_apply = 1e9, best_read = 1e9, best_history = 1e9;
  for (int round = 0; round < 3 && part("inserts"); ++round) {
    const std::string file = dir.file("ins.msg");
    for (bool history : {false, true}) {
      sql(c, "DROP SCHEMA IF EXISTS bench CASCADE; DROP SCHEMA IF EXISTS mfapply CASCADE");
      write_file(file, ins);
      if (!history) best_read = std::min(best_read, read_loop(file));
      best_bare = std::min(best_bare, bare_copy(c, ins.copy_rows));
      double &best = history ? best_history : best_apply;
      best = std::min(best, apply_file(ci, file, dir.file("mfapply.log"),
                                       history ? std::vector<std::string>{"--history"}
                                               : std::vector<std::string>{}));
    }
  }
  if (part("inserts")) {
    std::printf("rows: %ld, the default batch, best of 3 rounds\n", n);
    std::printf("bare COPY:         %8.3f s  %9.0f rows/s\n", best_bare, n / best_bare);
    std::printf(
        "reading the file:  %8.3f s  (tmf_freadv, copy mode: the bound %.2f of the ratio below)\n",
        best_read, best_bare / best_read);
    std::printf("mfapply inserts:   %8.3f s  %9.0f changes/s  ratio %.2f (target >= 0.5)\n",
                best_apply, n / best_apply, best_bare / best_apply);
    std::printf("  with --history:  %8.3f s  %9.0f changes/s  ratio %.2f (target >= 0.35)\n",
                best_history, n / best_history, best_bare / best_history);
  }
  for (const char *op : {"update", "delete"}) {
    if (!part("updates")) break;
    const Workload w = make(
        op, n, static_cast<unsigned>(n) + 1 + (op[0] == 'd' ? static_cast<unsigned>(n) : 0), 2);
    const std::string file = dir.file(std::string(op) + ".msg");
    write_file(file, w);
    double t = apply_file(ci, file, dir.file("mfapply.log"));
    std::printf("mfapply %ss:   %8.3f s  %9.0f changes/s  ratio %.2f\n", op, t, n / t,
                best_bare / t);
  }

  // Many datasets against one, the same changes in each round, ten times as
  // many as above (making and checking a table is the server's work, about
  // a millisecond each, once a run: with the changes above it would weigh
  // as much as the changes).  Timed from no tables, and again into the
  // tables made by a first run of one change of each dataset.
  if (part("many")) {
    const long mn = 10 * n;
    const Workload one = make("insert", mn, 1, 1);
    const Workload many = make("insert", mn, 1, 1, 100);
    const std::string file = dir.file("many.msg");
    for (bool made : {false, true}) {
      double best_one = 1e9, best_many = 1e9;
      for (int round = 0; round < 3; ++round)
        for (bool spread : {false, true}) {
          const Workload &w = spread ? many : one;
          sql(c, "DROP SCHEMA IF EXISTS bench CASCADE; DROP SCHEMA IF EXISTS mfapply CASCADE");
          if (made) {
            Workload first;
            first.records.assign(w.records.begin(), w.records.begin() + (spread ? 100 : 1));
            write_file(file, first);
            apply_file(ci, file, dir.file("mfapply.log"));
          }
          write_file(file, w);
          double &best = spread ? best_many : best_one;
          best = std::min(best, apply_file(ci, file, dir.file("mfapply.log")));
        }
      std::printf("%ld changes %s\n", mn, made ? "into tables made before:" : "from no tables:");
      std::printf("  1 dataset:       %8.3f s  %6.2f us a change\n", best_one, best_one * 1e6 / mn);
      std::printf("  100 datasets:    %8.3f s  %6.2f us a change  %.2f x the time of 1%s\n",
                  best_many, best_many * 1e6 / mn, best_many / best_one,
                  made ? "" : " (target <= 1.5)");
    }
  }

  // Peak resident size at the default settings: wide records against narrow.
  if (part("rss")) {
    const long wn = std::max(1L, n / 4);
    const Workload wide = make_wide(wn);
    const Workload narrow = make("insert", wn, 1, 1);
    long rss_wide = 0, rss_narrow = 0;
    size_t wide_bytes = 0;
    for (const auto &r : wide.records) wide_bytes += r.size();
    for (bool is_wide : {false, true}) {
      sql(c, "DROP SCHEMA IF EXISTS bench CASCADE; DROP SCHEMA IF EXISTS mfapply CASCADE");
      const std::string file = dir.file("rss.msg");
      write_file(file, is_wide ? wide : narrow);
      apply_file(ci, file, dir.file("mfapply.log"), {}, is_wide ? &rss_wide : &rss_narrow);
    }
    std::printf(
        "peak RSS, %ld records: narrow %.1f MB, wide (%zu bytes a record) %.1f MB  %.2f x "
        "(target: wide <= 256 MB)\n",
        wn, rss_narrow / 1024.0, wide_bytes / static_cast<size_t>(wn), rss_wide / 1024.0,
        static_cast<double>(rss_wide) / static_cast<double>(std::max(1L, rss_narrow)));
  }

  // Latency: one change at a time, written into the file that a following
  // mfapply reads, until its row can be seen by another session.
  if (!part("latency")) {
    PQfinish(c);
    kill(server, SIGINT);
    wait_for(server);
    return 0;
  }
  sql(c, "DROP SCHEMA IF EXISTS bench CASCADE; DROP SCHEMA IF EXISTS mfapply CASCADE");
  const std::string lat = dir.file("latency.msg");
  const Workload one = make("insert", 1, 1, 1);
  write_file(lat, one);
  pid_t follower =
      spawn({mfapply_path(), "pg", "--follow", "--db", ci, lat}, dir.file("mfapply.log"));
  const int samples = quick ? 20 : 200;
  std::vector<double> ms;
  for (int i = 0; i <= samples; ++i) {
    Workload w = make("insert", i + 2, 10, 1);  // record numbers 1..i+2; the last one is new
    std::string rec = w.records.back();
    const std::string probe = "SELECT 1 FROM bench.orders WHERE recnum = " + std::to_string(i + 2);
    tmf *mf = tmf_fopen(lat.c_str(), 0);
    if (mf == nullptr) bench::die("tmf_fopen latency");
    int64_t t0 = bench::now_ns();
    if (tmf_fwrite(mf, rec.data(), static_cast<int>(rec.size())) != 0)
      bench::die("tmf_fwrite latency");
    for (int64_t deadline = t0 + 30000000000LL;;) {
      PGresult *r = PQexec(c, probe.c_str());
      bool seen = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
      PQclear(r);
      if (seen) break;
      if (bench::now_ns() > deadline) bench::die("a change did not arrive within 30 s");
    }
    if (i > 0)
      ms.push_back(static_cast<double>(bench::now_ns() - t0) / 1e6);  // the first makes the table
    tmf_fclose(mf);
  }
  kill(follower, SIGTERM);
  wait_for(follower);
  std::printf(
      "latency, one change written to visible in the table: p50 %.2f ms, p99 %.2f ms (%d "
      "changes)\n",
      bench::percentile(ms, 50), bench::percentile(ms, 99), samples);
  PQfinish(c);
  kill(server, SIGINT);
  wait_for(server);
  return 0;
}
