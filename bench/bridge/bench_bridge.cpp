/*
 * bench_bridge.cpp - mfbridge against bare NATS JetStream, same run, same
 * server (a nats-server it starts on a free port of 127.0.0.1):
 *
 *   1. publish rate, for three kinds of records: capture records with the
 *      fixed header (212 bytes, --logpos), JSON capture records of about
 *      620 bytes and of about 8.7 KB (--json).  `mfbridge publish` over a
 *      message file of N such records (each consumed after its
 *      acknowledgement), its time taken from its start to its exit, beside a
 *      bare asynchronous JetStream publish loop of the same payloads,
 *      subjects, headers and message ids, with the same window of
 *      outstanding acknowledgements, timed from its first publish to its
 *      last acknowledgement (everything it sends made beforehand); the
 *      ratio is mfbridge's rate / the bare loop's in the same round, the
 *      median of seven rounds, which of the two goes first alternating;
 *      beside both, a second baseline written apart from that loop: the
 *      program bare_publish (bare_publish.c) publishing the same messages
 *      with the same window, timed as mfbridge is, from its start (loading
 *      them, connecting, making its stream) to its exit;
 *      Beside it, for the JSON kinds, the reading of a record alone in this
 *      process: parse_json_record_into against a whole nlohmann-json
 *      document (the reader it replaced), as the document's time over the
 *      scan's (where nlohmann-json is found);
 *   2. the start: `mfbridge publish` over an empty message file, into a new
 *      stream and into one that exists (connecting, the stream's lookup or
 *      creation, the last position stored, closing), against the whole run
 *      of the binary records; and into a stream where thousands of another
 *      capture's messages follow the last of its own, which it looks for;
 *   3. end-to-end latency: `fwlog append` of one change -> quillon following
 *      the log -> message file -> mfbridge publish -> JetStream -> mfbridge
 *      land -> message file -> return of a reader blocked in tmf_fread; p50
 *      and p99 over the samples.
 *
 * Usage: bench_bridge [--quick] [--mfbridge PATH] [--rounds N] [--only KIND]
 * (--quick: sizes / 20; --mfbridge: another build's program, for an
 * old-against-new comparison; --rounds: rounds of each kind, 7 by default;
 * --only: one kind of record, "fixed-header", "JSON" or "JSON wide")
 * Single-threaded apart from the C client's own threads; every process it
 * starts is killed before it exits.
 */
#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_util.h"
#include "bridge/json_record.h"
#include "optionc.h"
#if QUILLON_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(s);
  return port;
}

// A child process, killed and reaped when the object goes.
class Child {
 public:
  Child(const std::vector<std::string> &argv, const std::string &out, const std::string &in = "") {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) bench::die("fork");
    if (pid_ == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int i = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
      if (o < 0 || i < 0) _exit(126);
      dup2(i, 0);
      dup2(o, 1);
      dup2(o, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    bench::adopt(pid_);
  }
  ~Child() { stop(SIGKILL); }
  int wait() {
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) {
      bench::disown(pid_);
      pid_ = -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    bench::disown(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  ::close(s);
  return ok;
}

std::string position(int i) {
  char pos[40];
  std::snprintf(pos, sizeof pos, "%010u-%010u.%010u", 1u, 1u, static_cast<unsigned>(i + 1));
  return pos;
}

// One record of a run, and what the bare loop sends with it.
struct Record {
  std::string data, subject, op, time, pos, id;
};

// A capture record with the fixed header and the position item, 212 bytes.
Record binary_record(int i) {
  Record r;
  const char *set = i % 2 ? "ORDERS" : "PARTS";
  char head[128];
  std::snprintf(head, sizeof head, "%06d%-24s%-16s%-14sIP%s", i % 1000000, "SALES", set,
                "2403050708:09", position(i).c_str());
  r.data = head;
  r.data.resize(212, 'x');
  r.subject = std::string(".SALES.") + set;
  r.op = "IP";
  r.time = "2403050708:09";
  r.pos = position(i);
  return r;
}

// A JSON capture record of an update with `items` items: four give about
// 620 bytes (the shape of the sample datasets), 94 about 8.7 KB.
Record json_record(int i, int items) {
  Record r;
  const char *set = i % 2 ? "ORDERS" : "PARTS";
  std::string list, before, after;
  for (int k = 0; k < items; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "ITEM%03d", k);
    const char *sep = k == 0 ? "" : ",";
    char one[160];
    switch (k % 4) {
      case 0:
        std::snprintf(one, sizeof one, "%s{\"name\":\"%s\",\"type\":\"I\",\"size\":4,\"count\":1}",
                      sep, name);
        list += one;
        before += std::string(sep) + "\"" + name + "\":" + std::to_string(5000 + i);
        after += std::string(sep) + "\"" + name + "\":" + std::to_string(5001 + i);
        break;
      case 1:
        std::snprintf(one, sizeof one, "%s{\"name\":\"%s\",\"type\":\"X\",\"size\":20,\"count\":1}",
                      sep, name);
        list += one;
        before +=
            std::string(sep) + "\"" + name + "\":\"customer \\\"" + std::to_string(i) + "\\\"\"";
        after +=
            std::string(sep) + "\"" + name + "\":\"Kunde M\u00fcller " + std::to_string(i) + "\"";
        break;
      case 2:
        std::snprintf(one, sizeof one, "%s{\"name\":\"%s\",\"type\":\"R\",\"size\":8,\"count\":1}",
                      sep, name);
        list += one;
        before += std::string(sep) + "\"" + name + "\":19.95";
        after += std::string(sep) + "\"" + name + "\":3.4028235e+38";
        break;
      default:
        std::snprintf(one, sizeof one, "%s{\"name\":\"%s\",\"type\":\"I\",\"size\":2,\"count\":2}",
                      sep, name);
        list += one;
        before += std::string(sep) + "\"" + name + "\":[3,1]";
        after += std::string(sep) + "\"" + name + "\":[4,-1]";
        break;
    }
  }
  r.pos = position(i);
  r.data = std::string("{\"op\":\"update\",\"db\":\"SALES\",\"dataset\":\"") + set +
           "\",\"time\":\"2024-03-05T07:08:21Z\",\"seq\":" + std::to_string(i) +
           ",\"recnum\":" + std::to_string(i + 1) + ",\"position\":\"" + r.pos +
           "\",\"session\":{\"pname\":\"/opt/sales/bin/orderentry -batch\",\"user\":\"CLERK\","
           "\"login\":\"clerk@SALES\",\"pid\":\"4711\",\"info\":\"nightly run\"},\"items\":[" +
           list + "],\"before\":{" + before + "},\"after\":{" + after + "}}";
  r.subject = std::string(".SALES.") + set;
  r.op = "IU";
  r.time = "2024-03-05T07:08:21Z";
  return r;
}

// One connection of the bench's own, for the bare loop and for removing
// the streams of a round.
struct Bare {
  natsConnection *nc = nullptr;
  jsCtx *js = nullptr;
  Bare(const std::string &url, int window) {
    if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) bench::die("connect");
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = window;
    if (natsConnection_JetStream(&js, nc, &jo) != NATS_OK) bench::die("jetstream");
  }
  ~Bare() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  void add_stream(const std::string &name, const std::string &prefix) {
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    const std::string all = prefix + ".>";
    const char *subj[] = {all.c_str()};
    sc.Name = name.c_str();
    sc.Subjects = subj;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    sc.Duplicates = 120LL * 1000000000;
    jsStreamInfo *si = nullptr;
    if (js_AddStream(&si, js, &sc, nullptr, nullptr) != NATS_OK) bench::die("add stream");
    jsStreamInfo_Destroy(si);
  }
  // Stores a message with id `id` under each of subjects, and waits for the
  // acknowledgements.
  void put(const std::vector<std::string> &subjects, const std::vector<std::string> &ids) {
    for (size_t i = 0; i < subjects.size(); ++i) {
      natsMsg *m = nullptr;
      natsMsg_Create(&m, subjects[i].c_str(), nullptr, "x", 1);
      natsMsgHeader_Set(m, "Nats-Msg-Id", ids[i].c_str());
      if (js_PublishMsgAsync(js, &m, nullptr) != NATS_OK) bench::die("publish");
      natsMsg_Destroy(m);
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 60000;
    if (js_PublishAsyncComplete(js, &po) != NATS_OK) bench::die("complete");
  }
  void delete_stream(const std::string &name) {
    js_DeleteStream(js, name.c_str(), nullptr, nullptr);
  }
};

// The bare loop: the same messages published asynchronously with at most
// `window` acknowledgements outstanding, their subjects and ids made
// beforehand.  Returns messages per second.
double bare_publish(Bare &b, const std::vector<Record> &recs, const std::string &stream) {
  b.add_stream(stream, stream);
  std::vector<std::string> subjects, ids;
  for (const Record &r : recs) {
    subjects.push_back(stream + r.subject);
    ids.push_back(stream + ":" + r.pos);
  }
  int64_t t0 = bench::now_ns();
  for (size_t i = 0; i < recs.size(); ++i) {
    const Record &r = recs[i];
    natsMsg *m = nullptr;
    natsMsg_Create(&m, subjects[i].c_str(), nullptr, r.data.data(),
                   static_cast<int>(r.data.size()));
    natsMsgHeader_Set(m, "Quillon-Op", r.op.c_str());
    natsMsgHeader_Set(m, "Quillon-Time", r.time.c_str());
    natsMsgHeader_Set(m, "Quillon-Pos", r.pos.c_str());
    natsMsgHeader_Set(m, "Nats-Msg-Id", ids[i].c_str());
    if (js_PublishMsgAsync(b.js, &m, nullptr) != NATS_OK) bench::die("publish");
    natsMsg_Destroy(m);
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  if (js_PublishAsyncComplete(b.js, &po) != NATS_OK) bench::die("complete");
  double secs = static_cast<double>(bench::now_ns() - t0) / 1e9;
  return static_cast<double>(recs.size()) / secs;
}

void write_file(const std::string &path, const std::vector<Record> &recs) {
  tmf *mf = tmf_fopen(path.c_str(), 0);
  if (!mf) bench::die("tmf_fopen");
  for (const auto &r : recs)
    if (tmf_fwrite(mf, r.data.data(), static_cast<int>(r.data.size())) != 0)
      bench::die("tmf_fwrite");
  tmf_fclose(mf);
}

#if QUILLON_BENCH_NLOHMANN
// Seconds a record for reading the routing fields of every record, by the
// scan or by a whole document, the best of five passes.
double parse_secs(const std::vector<Record> &recs, bool document) {
  double best = 1e9;
  mfb::RecordFields f;
  std::string why;
  size_t taken = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const int64_t t0 = bench::now_ns();
    for (const Record &r : recs) {
      if (!document) {
        taken += mfb::parse_json_record_into(r.data, &f, &why);
        continue;
      }
      auto j = nlohmann::json::parse(r.data.begin(), r.data.end(), nullptr, false);
      for (const char *name : {"op", "db", "dataset", "time", "position"}) {
        auto it = j.find(name);
        taken += it != j.end() && it->is_string();
      }
    }
    best = std::min(
        best, static_cast<double>(bench::now_ns() - t0) / 1e9 / static_cast<double>(recs.size()));
  }
  if (taken == 0) bench::die("no record read");
  return best;
}
#endif

// One run of `mfbridge publish` over file into stream; its seconds from
// start to exit.
double run_publish(const std::string &mfbridge, const std::string &url, const std::string &stream,
                   bool json, int window, const std::string &file, const std::string &log) {
  std::vector<std::string> argv{mfbridge,
                                "publish",
                                "--server",
                                url,
                                "--stream",
                                stream,
                                "--prefix",
                                stream,
                                json ? "--json" : "--logpos",
                                "--window",
                                std::to_string(window),
                                file};
  int64_t t0 = bench::now_ns();
  Child pub(argv, log);
  if (pub.wait() != 0) bench::die("mfbridge publish failed (see its log)");
  return static_cast<double>(bench::now_ns() - t0) / 1e9;
}

// The messages of recs as bare_publish reads them (see bare_publish.c),
// under PREFIX, with the ids mfbridge gives them (its capture: "cap").
void write_spool(const std::string &path, const std::vector<Record> &recs,
                 const std::string &prefix) {
  std::ofstream out(path, std::ios::binary);
  for (const Record &r : recs)
    out << prefix << r.subject << ' ' << r.op << ' ' << r.time << ' ' << r.pos << " cap:" << r.pos
        << ' ' << r.data.size() << '\n'
        << r.data;
  if (!out) bench::die("write spool");
}

// One run of bare_publish; its seconds from start to exit.
double run_bare_program(const std::string &url, const std::string &stream, int window,
                        const std::string &spool, const std::string &log) {
  int64_t t0 = bench::now_ns();
  Child bare({BARE_PUBLISH_PATH, url, stream, stream, std::to_string(window), spool}, log);
  if (bare.wait() != 0) bench::die("bare_publish failed (see its log)");
  return static_cast<double>(bench::now_ns() - t0) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = bench::quick_mode(argc, argv);
  std::string mfbridge = MFBRIDGE_PATH;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--mfbridge") == 0) mfbridge = argv[i + 1];
  const int samples = quick ? 20 : 200;
  const int window = 256;
  bench::TempDir dir;
  const int port = free_port();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  Child server({NATS_SERVER_PATH, "-js", "-sd", dir.file("js"), "-a", "127.0.0.1", "-p",
                std::to_string(port)},
               dir.file("nats.log"));
  for (int i = 0; i < 500 && !port_open(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!port_open(port)) bench::die("nats-server did not start");
  std::optional<Bare> bare_link;
  bare_link.emplace(url, window);
  Bare &bare = *bare_link;

  // 1. Publish rate: rounds of each kind, each the bare loop and mfbridge
  // over the same records into streams of their own, removed after the
  // round; the median of the rounds' ratios, and the best rates.
  int rounds = quick ? 3 : 7;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  struct Kind {
    const char *name;
    int n;
    int items;  // of a JSON record; 0: the fixed header
  };
  const Kind kinds[] = {{"fixed-header", 50000, 0}, {"JSON", 50000, 4}, {"JSON wide", 10000, 94}};
  double binary_secs = 0;  // mfbridge's best time for the binary records
  int binary_n = 0;
  const char *only = nullptr;  // --only NAME: that kind of record alone
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  for (const Kind &kind : kinds) {
    if (only != nullptr && std::strcmp(only, kind.name) != 0) continue;
    const int n = quick ? kind.n / 20 : kind.n;
    const bool json = kind.items > 0;
    std::vector<Record> recs;
    for (int i = 0; i < n; ++i)
      recs.push_back(json ? json_record(i, kind.items) : binary_record(i));
    const std::string file = dir.file("cap.msg");
    double best_bare = 0, best_bridge = 0, best_program = 0;
    std::vector<double> ratios, program_ratios;
    const std::string spool = dir.file("spool");
    for (int round = 0; round < rounds; ++round) {
      const std::string tag = std::to_string(round);
      // Which of the three goes first turns from round to round.
      double bare_rate = 0, secs = 0, program_secs = 0;
      for (int turn = 0; turn < 3; ++turn) {
        switch ((turn + round) % 3) {
          case 0:
            bare_rate = bare_publish(bare, recs, "bare" + tag);
            bare.delete_stream("bare" + tag);
            break;
          case 1:
            write_file(file, recs);
            secs = run_publish(mfbridge, url, "pub" + tag, json, window, file, dir.file("pub.log"));
            bare.delete_stream("pub" + tag);
            break;
          default:
            write_spool(spool, recs, "ind" + tag);
            program_secs = run_bare_program(url, "ind" + tag, window, spool, dir.file("ind.log"));
            bare.delete_stream("ind" + tag);
            break;
        }
      }
      const double bridge_rate = n / secs, program_rate = n / program_secs;
      std::printf(
          "publish %s round %d: mfbridge %.0f records/s, bare loop %.0f msgs/s, ratio %.2f; "
          "bare program %.0f msgs/s, ratio %.2f\n",
          kind.name, round + 1, bridge_rate, bare_rate, bridge_rate / bare_rate, program_rate,
          secs > 0 ? program_secs / secs : 0.0);
      ratios.push_back(bridge_rate / bare_rate);
      program_ratios.push_back(program_secs / secs);
      best_program = std::max(best_program, program_rate);
      best_bare = std::max(best_bare, bare_rate);
      if (bridge_rate > best_bridge) {
        best_bridge = bridge_rate;
        if (!json) binary_secs = secs;
      }
    }
    if (!json) binary_n = n;
    std::printf(
        "publish %s: ratio %.2f (median of the rounds; %.2f to %.2f), best mfbridge %.0f "
        "records/s, best bare loop %.0f msgs/s, best against best %.2f (%d records of %zu "
        "bytes, window %d, start included, %d alternating rounds)\n",
        kind.name, bench::percentile(ratios, 50), *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()), best_bridge, best_bare,
        best_bridge / best_bare, n, recs.front().data.size(), window, rounds);
    std::printf(
        "publish %s against the bare program (start included on both sides): ratio %.2f "
        "(median; %.2f to %.2f), best bare program %.0f msgs/s, best against best %.2f\n",
        kind.name, bench::percentile(program_ratios, 50),
        *std::min_element(program_ratios.begin(), program_ratios.end()),
        *std::max_element(program_ratios.begin(), program_ratios.end()), best_program,
        best_bridge / best_program);
#if QUILLON_BENCH_NLOHMANN
    if (json) {
      const double scan = parse_secs(recs, false), document = parse_secs(recs, true);
      std::printf(
          "read %s: the scan %.2f us a record, a whole document %.2f us: %.1f times as fast\n",
          kind.name, scan * 1e6, document * 1e6, document / scan);
    }
#endif
  }

  // 2. The start: runs over an empty file, into a new stream and then into
  // the same one again; the best of three of each.
  {
    const std::string empty = dir.file("empty.msg");
    tmf *mf = tmf_fopen(empty.c_str(), 0);
    if (!mf) bench::die("tmf_fopen");
    tmf_fclose(mf);
    double fresh = 1e9, again = 1e9;
    for (int round = 0; round < 3; ++round) {
      const std::string stream = "start" + std::to_string(round);
      fresh = std::min(
          fresh, run_publish(mfbridge, url, stream, false, window, empty, dir.file("start.log")));
      again = std::min(
          again, run_publish(mfbridge, url, stream, false, window, empty, dir.file("start.log")));
      bare.delete_stream(stream);
    }
    std::printf(
        "start: mfbridge publish over an empty file %.1f ms into a new stream, %.1f ms into an "
        "existing one; %.2f of the best fixed-header run (%d records)\n",
        fresh * 1e3, again * 1e3, binary_secs > 0 ? fresh / binary_secs : 0.0, binary_n);
    // Into a stream shared with another capture whose messages follow the
    // last one of ours (that of the empty file's capture), within the
    // look back of the start (window * 8 + 4096 messages).
    const int others = window * 8 + 4000;
    std::vector<std::string> subjects{"shared.SALES.ORDERS"}, ids{"empty_msg:" + position(0)};
    for (int i = 0; i < others; ++i) {
      subjects.push_back("shared.SALES.ORDERS");
      ids.push_back("other:" + position(i));
    }
    bare.add_stream("shared", "shared");
    bare.put(subjects, ids);
    double shared = 1e9;
    for (int round = 0; round < 3; ++round)
      shared = std::min(shared, run_publish(mfbridge, url, "shared", false, window, empty,
                                            dir.file("start.log")));
    bare.delete_stream("shared");
    std::printf(
        "start: into a stream where %d messages of another capture follow the last of ours: %.1f "
        "ms\n",
        others, shared * 1e3);
  }

  // 2. End-to-end latency.
  std::ofstream(dir.file("eloq.cfg")) << "logdir = " << dir.file("fwlog") << "\n";
  std::ofstream(dir.file("in.jsonl"))
      << "{\"schema\": {\"db\": \"SALES\", \"set\": \"ORDERS\", \"items\": [{\"name\": \"NO\", "
         "\"type\": \"I\", \"size\": 4}]}}\n";
  {
    Child fw({FWLOG_PATH, "append", dir.file("fwlog")}, dir.file("fw.log"), dir.file("in.jsonl"));
    if (fw.wait() != 0) bench::die("fwlog append");
  }
  const std::string live = dir.file("live.msg"), landed = dir.file("landed.msg");
  Child quillon(
      {QUILLON_PATH, "-cfg", dir.file("eloq.cfg"), "-stat", dir.file("q.status"), "--logpos", live},
      dir.file("quillon.log"));
  Child lpub({mfbridge, "publish", "--server", url, "--stream", "LIVE", "--prefix", "live",
              "--logpos", "--follow", "--create", live},
             dir.file("lpub.log"));
  Child land({mfbridge, "land", "--server", url, "--stream", "LIVE", landed}, dir.file("land.log"));
  tmf *reader = tmf_fopen(landed.c_str(), TMF_OPEN_READ);
  if (!reader) bench::die("open landed file");
  std::vector<double> ms;
  std::vector<char> buf(32768);
  for (int i = 0; i < samples; ++i) {
    std::ofstream(dir.file("one.jsonl"))
        << "{\"op\": \"insert\", \"db\": \"SALES\", \"set\": \"ORDERS\", \"recnum\": " << i + 1
        << ", \"after\": {\"NO\": " << i << "}}\n";
    int64_t s = bench::now_ns();
    Child fw({FWLOG_PATH, "append", dir.file("fwlog")}, dir.file("fw.log"), dir.file("one.jsonl"));
    int rc = tmf_fread(reader, buf.data(), static_cast<int>(buf.size()), TMF_READ_WAIT);
    int64_t e = bench::now_ns();
    if (rc <= 0) bench::die("read of the landed file");
    fw.wait();
    ms.push_back(static_cast<double>(e - s) / 1e6);
  }
  tmf_fclose(reader);
  std::printf("latency fwlog append -> landed reader: p50 %.1f ms, p99 %.1f ms (%d changes)\n",
              bench::percentile(ms, 50), bench::percentile(ms, 99), samples);
  land.stop(SIGTERM);
  lpub.stop(SIGTERM);
  quillon.stop(SIGTERM);
  bare_link.reset();
  server.stop(SIGTERM);
  nats_Close();
  return 0;
}
