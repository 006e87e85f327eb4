// nats_harness.cpp - nats-server processes, capture records and the stream
// read back for the bridge tests.
#include "tests/bridge/nats_harness.h"

#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "optionc.h"

namespace bridgetest {

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(s);
  return port;
}

Proc &Proc::operator=(Proc &&o) noexcept {
  if (this != &o) {
    kill9();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

void Proc::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  testsupport::wait_exit(pid_, 10);
  pid_ = -1;
}

int Proc::signal_and_wait(int sig, double seconds) {
  if (pid_ <= 0) return -2;
  ::kill(pid_, sig);
  int st = testsupport::wait_exit(pid_, seconds);
  pid_ = -1;
  return st;
}

int Proc::wait(double seconds) {
  if (pid_ <= 0) return -2;
  int st = testsupport::wait_exit(pid_, seconds);
  pid_ = -1;
  return st;
}

namespace {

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

}  // namespace

NatsServer::NatsServer(const std::string &dir, std::vector<std::string> extra, int port)
    : dir_(dir), extra_(std::move(extra)), port_(port > 0 ? port : free_port()) {}

bool NatsServer::start() {
  std::vector<std::string> argv{
      NATS_SERVER_PATH, "-js", "-sd", dir_ + "/js", "-a", "127.0.0.1", "-p", std::to_string(port_)};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  ::mkdir(dir_.c_str(), 0700);
  testsupport::Redirect io{"/dev/null", dir_ + "/out." + std::to_string(starts_),
                           dir_ + "/log." + std::to_string(starts_)};
  ++starts_;
  proc_ = Proc(testsupport::spawn(argv, dir_, io));
  for (int64_t end = testsupport::now_ms() + 10000; testsupport::now_ms() < end;) {
    if (port_open(port_)) return true;
    int st = 0;
    if (::waitpid(proc_.pid(), &st, WNOHANG) == proc_.pid()) {
      proc_ = Proc();
      ADD_FAILURE() << "nats-server ended at start:\n" << log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "nats-server did not listen on " << port_ << " within 10 s:\n" << log();
  return false;
}

void NatsServer::stop() {
  if (proc_.running()) proc_.signal_and_wait(SIGTERM, 10);
}

std::string NatsServer::log() const {
  return testsupport::slurp(dir_ + "/log." + std::to_string(starts_ - 1));
}

// prefix followed by n, built by appending: g++ 12 at -O3 warns falsely
// (-Wrestrict) on "literal" + std::string.
static std::string numbered(const char *prefix, int n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

NatsCluster::NatsCluster(const std::string &dir) {
  int cport[3], port[3];
  for (int i = 0; i < 3; ++i) {
    cport[i] = free_port();
    port[i] = free_port();
  }
  for (int i = 0; i < 3; ++i) {
    std::string routes;
    for (int j = 0; j < 3; ++j) {
      if (j == i) continue;
      if (!routes.empty()) routes += ',';
      routes += numbered("nats://127.0.0.1:", cport[j]);
    }
    std::vector<std::string> extra{"-n",
                                   numbered("s", i),
                                   "--cluster_name",
                                   "qc",
                                   "--cluster",
                                   numbered("nats://127.0.0.1:", cport[i]),
                                   "--routes",
                                   routes};
    servers_.push_back(
        std::make_unique<NatsServer>(dir + "/s" + std::to_string(i), extra, port[i]));
  }
}

bool NatsCluster::start() {
  for (auto &s : servers_)
    if (!s->start()) return false;
  return true;
}

std::string NatsCluster::urls() const {
  std::string u;
  for (const auto &s : servers_) {
    if (!u.empty()) u += ',';
    u += s->url();
  }
  return u;
}

std::string capture_record(int seqno, const std::string &db, const std::string &set,
                           const std::string &op, unsigned gen, unsigned file, unsigned tag,
                           const std::string &body) {
  auto pad = [](std::string s, size_t w) {
    s.resize(w, ' ');
    return s;
  };
  char seq[16], pos[40];
  std::snprintf(seq, sizeof seq, "%06d", seqno % 1000000);
  std::snprintf(pos, sizeof pos, "%010u-%010u.%010u", gen, file, tag);
  return std::string(seq) + pad(db, 24) + pad(set, 16) + "2403050708:09" + " " + op + pos + body;
}

std::string position_of(const std::string &record) {
  return record.substr(62, 32);
}

size_t records_in(const std::string &path) {
  tmf *mf = tmf_fopen(path.c_str(), 0);
  if (mf == nullptr) return 0;
  int32_t n = 0;
  tmf_getinfo(mf, TMF_INFO_NRECS, &n, 0);
  tmf_fclose(mf);
  return static_cast<size_t>(n);
}

void write_records(const std::string &path, const std::vector<std::string> &records) {
  tmf *mf = tmf_fopen(path.c_str(), 0);
  ASSERT_NE(mf, nullptr) << "cannot open " << path;
  for (const auto &r : records) ASSERT_EQ(tmf_fwrite(mf, r.data(), static_cast<int>(r.size())), 0);
  ASSERT_EQ(tmf_fclose(mf), 0);
}

bool add_stream(const std::string &url, const StreamSpec &spec) {
  natsConnection *nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) {
    ADD_FAILURE() << "cannot connect to " << url;
    return false;
  }
  jsCtx *js = nullptr;
  natsConnection_JetStream(&js, nc, nullptr);
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  std::vector<const char *> subjects;
  for (const auto &s : spec.subjects) subjects.push_back(s.c_str());
  sc.Name = spec.name.c_str();
  sc.Subjects = subjects.data();
  sc.SubjectsLen = static_cast<int>(subjects.size());
  sc.Storage = js_FileStorage;
  if (spec.work_queue) sc.Retention = js_WorkQueuePolicy;
  if (spec.duplicates_ms > 0) sc.Duplicates = spec.duplicates_ms * 1000000;
  if (spec.max_msg_size > 0) sc.MaxMsgSize = spec.max_msg_size;
  if (spec.max_msgs > 0) sc.MaxMsgs = spec.max_msgs;
  if (spec.discard_new) sc.Discard = js_DiscardNew;
  jsStreamInfo *si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = js_AddStream(&si, js, &sc, nullptr, &jerr);
  if (st != NATS_OK)
    ADD_FAILURE() << "cannot make stream " << spec.name << ": " << natsStatus_GetText(st) << " ("
                  << jerr << ")";
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return st == NATS_OK;
}

std::vector<StoredMsg> stream_contents(const std::string &url, const std::string &stream) {
  std::vector<StoredMsg> out;
  natsConnection *nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) {
    ADD_FAILURE() << "cannot connect to " << url;
    return out;
  }
  jsCtx *js = nullptr;
  natsConnection_JetStream(&js, nc, nullptr);
  jsStreamInfo *si = nullptr;
  if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
    if (si->State.Msgs != si->State.LastSeq - si->State.FirstSeq + 1 && si->State.Msgs != 0)
      ADD_FAILURE() << "stream " << stream << " has gaps: " << si->State.Msgs << " messages in "
                    << si->State.FirstSeq << ".." << si->State.LastSeq;
    for (uint64_t seq = si->State.FirstSeq; seq != 0 && seq <= si->State.LastSeq; ++seq) {
      natsMsg *m = nullptr;
      // A cluster may be busy electing or catching up: a few tries.
      natsStatus st = NATS_ERR;
      for (int attempt = 0; attempt < 50 && st != NATS_OK; ++attempt) {
        st = js_GetMsg(&m, js, stream.c_str(), seq, nullptr, nullptr);
        if (st != NATS_OK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (st != NATS_OK) {
        ADD_FAILURE() << "cannot read message " << seq << " of " << stream << ": "
                      << natsStatus_GetText(st);
        continue;
      }
      StoredMsg s;
      s.subject = natsMsg_GetSubject(m);
      s.data.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      const char **keys = nullptr;
      int n = 0;
      if (natsMsgHeader_Keys(m, &keys, &n) == NATS_OK) {
        for (int i = 0; i < n; ++i) {
          const char *v = nullptr;
          if (natsMsgHeader_Get(m, keys[i], &v) == NATS_OK) s.headers[keys[i]] = v;
        }
        free(keys);
      }
      out.push_back(std::move(s));
      natsMsg_Destroy(m);
    }
    jsStreamInfo_Destroy(si);
  } else {
    ADD_FAILURE() << "no stream " << stream << " at " << url;
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return out;
}

}  // namespace bridgetest
