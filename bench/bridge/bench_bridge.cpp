/*
 * bench_bridge.cpp - mfbridge against bare NATS JetStream, same run, same
 * server (a nats-server it starts on a free port of 127.0.0.1):
 *
 *   1. publish rate: `mfbridge publish` over a message file of N capture
 *      records (each consumed after its acknowledgement), beside a bare
 *      asynchronous JetStream publish loop of the same payloads, subjects
 *      and message ids with the same window of outstanding acknowledgements;
 *      the ratio is mfbridge / bare;
 *   2. end-to-end latency: `fwlog append` of one change -> quillon following
 *      the log -> message file -> mfbridge publish -> JetStream -> mfbridge
 *      land -> message file -> return of a reader blocked in tmf_fread; p50
 *      and p99 over the samples.
 *
 * Usage: bench_bridge [--quick]   (sizes / 20)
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
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_util.h"
#include "optionc.h"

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
  }
  ~Child() { stop(SIGKILL); }
  int wait() {
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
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

std::string record(int i) {
  char head[128];
  std::snprintf(head, sizeof head, "%06d%-24s%-16s%-14sIP%010u-%010u.%010u", i % 1000000, "SALES",
                i % 2 ? "ORDERS" : "PARTS", "2403050708:09", 1u, 1u, static_cast<unsigned>(i));
  std::string r = head;
  r.resize(200, 'x');  // 200-byte records, as in the figures of the bare client
  return r;
}

// The bare loop: the same messages published asynchronously with at most
// `window` acknowledgements outstanding.  Returns messages per second.
double bare_publish(const std::string &url, const std::vector<std::string> &recs, int window,
                    const std::string &stream) {
  natsConnection *nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) bench::die("connect");
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = window;
  jsCtx *js = nullptr;
  natsConnection_JetStream(&js, nc, &jo);
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  const std::string all = stream + ".>";
  const char *subj[] = {all.c_str()};
  sc.Name = stream.c_str();
  sc.Subjects = subj;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  sc.Duplicates = 120LL * 1000000000;
  jsStreamInfo *si = nullptr;
  if (js_AddStream(&si, js, &sc, nullptr, nullptr) != NATS_OK) bench::die("add stream");
  jsStreamInfo_Destroy(si);
  int64_t t0 = bench::now_ns();
  for (size_t i = 0; i < recs.size(); ++i) {
    const std::string &r = recs[i];
    natsMsg *m = nullptr;
    std::string subject = stream + ".SALES." + (i % 2 ? "ORDERS" : "PARTS");
    natsMsg_Create(&m, subject.c_str(), nullptr, r.data(), static_cast<int>(r.size()));
    natsMsgHeader_Set(m, "Quillon-Op", "IP");
    natsMsgHeader_Set(m, "Quillon-Time", "2403050708:09");
    std::string id = "bare:" + r.substr(62, 32);
    natsMsgHeader_Set(m, "Quillon-Pos", r.substr(62, 32).c_str());
    natsMsgHeader_Set(m, "Nats-Msg-Id", id.c_str());
    if (js_PublishMsgAsync(js, &m, nullptr) != NATS_OK) bench::die("publish");
    natsMsg_Destroy(m);
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  if (js_PublishAsyncComplete(js, &po) != NATS_OK) bench::die("complete");
  double secs = static_cast<double>(bench::now_ns() - t0) / 1e9;
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return static_cast<double>(recs.size()) / secs;
}

void write_file(const std::string &path, const std::vector<std::string> &recs) {
  tmf *mf = tmf_fopen(path.c_str(), 0);
  if (!mf) bench::die("tmf_fopen");
  for (const auto &r : recs)
    if (tmf_fwrite(mf, r.data(), static_cast<int>(r.size())) != 0) bench::die("tmf_fwrite");
  tmf_fclose(mf);
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int n = quick ? 5000 : 100000;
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

  std::vector<std::string> recs;
  for (int i = 0; i < n; ++i) recs.push_back(record(i));

  // 1. Publish rate: three rounds, each the bare loop and then mfbridge over
  // the same records into streams of their own (mfbridge's time includes
  // starting, connecting and consuming every record); the best of each.
  double best_bare = 0, best_bridge = 0;
  for (int round = 0; round < 3; ++round) {
    const std::string tag = std::to_string(round);
    double bare = bare_publish(url, recs, window, "bare" + tag);
    const std::string cap = dir.file("cap" + tag + ".msg");
    write_file(cap, recs);
    int64_t t0 = bench::now_ns();
    Child pub({MFBRIDGE_PATH, "publish", "--server", url, "--stream", "PUB" + tag, "--prefix",
               "pub" + tag, "--logpos", "--window", std::to_string(window), cap},
              dir.file("pub.log"));
    if (pub.wait() != 0) bench::die("mfbridge publish failed (see pub.log)");
    double bridge = static_cast<double>(n) / (static_cast<double>(bench::now_ns() - t0) / 1e9);
    std::printf(
        "publish round %d: mfbridge %.0f records/s, bare asynchronous loop %.0f msgs/s, "
        "ratio %.2f\n",
        round + 1, bridge, bare, bridge / bare);
    best_bare = std::max(best_bare, bare);
    best_bridge = std::max(best_bridge, bridge);
  }
  std::printf(
      "publish: best mfbridge %.0f records/s, best bare loop %.0f msgs/s, ratio %.2f "
      "(%d records of 200 bytes, window %d, best of three alternating rounds)\n",
      best_bridge, best_bare, best_bridge / best_bare, n, window);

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
  Child lpub({MFBRIDGE_PATH, "publish", "--server", url, "--stream", "LIVE", "--prefix", "live",
              "--logpos", "--follow", "--create", live},
             dir.file("lpub.log"));
  Child land({MFBRIDGE_PATH, "land", "--server", url, "--stream", "LIVE", landed},
             dir.file("land.log"));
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
  server.stop(SIGTERM);
  nats_Close();
  return 0;
}
