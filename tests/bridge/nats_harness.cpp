// nats_harness.cpp - nats-server processes, capture records and the stream
// read back for the bridge tests.
#include "tests/bridge/nats_harness.h"

#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "optionc.h"

namespace bridgetest {

// Asks the kernel for a port by binding to port 0, reads the chosen number back with getsockname
// and frees it by closing the socket. Returns -1 when bind or getsockname fails.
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

// The child held so far is killed and reaped before the other's pid is taken over, or it would run
// on with no guard. Clearing o.pid_ leaves one owner, so the source's destructor kills nothing.
// The self check keeps an object assigned to itself from killing its own child.
Proc &Proc::operator=(Proc &&o) noexcept {
  if (this != &o) {
    kill9();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

// Does nothing without a child; the test on pid_ matters because kill() with 0 or -1 addresses
// whole groups of processes. Clearing pid_ afterwards makes a second call harmless and keeps the
// destructor from signalling a number the system may have given to another process.
void Proc::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  testsupport::wait_exit(pid_, 10);
  pid_ = -1;
}

// Returns -2 when there is no child to signal. The pid is given up whatever the wait returned, so
// the guard cannot be used for a second wait.
int Proc::signal_and_wait(int sig, double seconds) {
  if (pid_ <= 0) return -2;
  ::kill(pid_, sig);
  int st = testsupport::wait_exit(pid_, seconds);
  pid_ = -1;
  return st;
}

// Like signal_and_wait but sends nothing first: the child is expected to end by itself. A second
// call returns -2, since the first one cleared the pid.
int Proc::wait(double seconds) {
  if (pid_ <= 0) return -2;
  int st = testsupport::wait_exit(pid_, seconds);
  pid_ = -1;
  return st;
}

namespace {

// One connection attempt to the loopback address, closed at once; a refused connection simply
// gives false.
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

// A port above 0 is used as given and stays fixed; otherwise one is looked for here, and start()
// may replace it as long as the server has never been started.
NatsServer::NatsServer(const std::string &dir, std::vector<std::string> extra, int port)
    : dir_(dir),
      extra_(std::move(extra)),
      port_(port > 0 ? port : free_port()),
      port_chosen_(port <= 0) {}

// Ready once its own log says so (a port that answers may be another
// process's: a free port found is free only until someone takes it).  At
// the first start on a port found free, a port taken meanwhile is given up
// for another.
bool NatsServer::start() {
  // Taken before the loop because starts_ grows with each spawn, retries within this call
  // included.
  const bool first = starts_ == 0;
  for (int tries = 0;; ++tries) {
    // Built anew on each try, since port_ may have changed after the last one.
    std::vector<std::string> argv{
        NATS_SERVER_PATH,     "-js", "-sd", dir_ + "/js", "-a", "127.0.0.1", "-p",
        std::to_string(port_)};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    ::mkdir(dir_.c_str(), 0700);
    // Each spawn writes to files of its own number, so a ready line left by an earlier run cannot
    // be taken for this one's. log() reads number starts_ - 1, which is why the counter goes up
    // only after these names are made and before the wait loop looks at the log.
    testsupport::Redirect io{"/dev/null", dir_ + "/out." + std::to_string(starts_),
                             dir_ + "/log." + std::to_string(starts_)};
    ++starts_;
    proc_ = Proc(testsupport::spawn(argv, dir_, io));
    bool ended = false;
    for (int64_t end = testsupport::now_ms() + 10000; testsupport::now_ms() < end && !ended;) {
      // Both are needed: the log line proves that it is this process that is ready, the connection
      // that it can be reached on the port.
      if (log().find("Server is ready") != std::string::npos && port_open(port_)) return true;
      int st = 0;
      // WNOHANG only looks whether the child has ended, so a server that fails at once is noticed
      // within about 20 ms instead of after the full 10 s.
      if (::waitpid(proc_.pid(), &st, WNOHANG) == proc_.pid()) {
        proc_ = Proc();
        ended = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // Still running but not ready in time: no retry, and the process stays in proc_ until it is
    // killed or replaced.
    if (!ended) {
      ADD_FAILURE() << "nats-server was not ready on " << port_ << " within 10 s:\n" << log();
      return false;
    }
    // Another port is tried at most five times, so six spawns in all. A restarted server must keep
    // its port because clients already hold its URL, and a port given by the caller is never
    // exchanged.
    if (!(first && port_chosen_ && tries < 5 &&
          log().find("address already in use") != std::string::npos)) {
      ADD_FAILURE() << "nats-server ended at start:\n" << log();
      return false;
    }
    port_ = free_port();
  }
}

void NatsServer::stop() {
  if (proc_.running()) proc_.signal_and_wait(SIGTERM, 10);
}

// The log of the latest spawn only; the output of earlier runs stays in their own files.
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

// All ports are found before any server object is made, because each server's routes name the
// cluster ports of the other two: s1, for example, gets cport[0] and cport[2].
NatsCluster::NatsCluster(const std::string &dir) {
  int cport[3], port[3];
  for (int i = 0; i < 3; ++i) {
    cport[i] = free_port();
    port[i] = free_port();
    monitor_ports_.push_back(free_port());
  }
  for (int i = 0; i < 3; ++i) {
    std::string routes;
    for (int j = 0; j < 3; ++j) {
      if (j == i) continue;
      if (!routes.empty()) routes += ',';
      routes += numbered("nats://127.0.0.1:", cport[j]);
    }
    // The names s0, s1 and s2 are what stream_leader() returns, and the cluster test turns the
    // digit back into an index for server(). All three need the same cluster name to join up.
    std::vector<std::string> extra{"-n",
                                   numbered("s", i),
                                   "--cluster_name",
                                   "qc",
                                   "--cluster",
                                   numbered("nats://127.0.0.1:", cport[i]),
                                   "--routes",
                                   routes,
                                   "-m",
                                   std::to_string(monitor_ports_[static_cast<size_t>(i)])};
    // The client port is passed in, so the server counts it as given: if it is taken by the time
    // of the first start, start() fails rather than moving to another.
    servers_.push_back(
        std::make_unique<NatsServer>(dir + "/s" + std::to_string(i), extra, port[i]));
  }
}

// Starts the servers one after another and gives up at the first failure; those already started
// run until the cluster object goes. True means that each server is ready by itself, not that a
// leader has been elected.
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

int NatsCluster::client_connections(int i) const {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(monitor_ports_[static_cast<size_t>(i)]));
  // Bounds each recv, so a server that accepts but never answers cannot hang the test.
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
    const std::string req = "GET /connz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(s, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(s);
  size_t at = reply.find("\"num_connections\":");
  if (at == std::string::npos) return -1;
  // 18 is the length of the searched key with its quotes and colon; atoi skips a blank before the
  // number, so a reply with "num_connections": 2 gives 2.
  return std::atoi(reply.c_str() + at + 18);
}

// Connects to whichever of the listed servers answers and asks for the stream's cluster
// information. An empty result covers a failed connection, a missing stream, a stream without
// cluster data and an election still under way.
std::string stream_leader(const std::string &urls, const std::string &stream) {
  natsOptions *o = nullptr;
  natsOptions_Create(&o);
  std::vector<std::string> list;
  // Cuts the list at its commas: "a,b" gives "a" at start 0, then "b" at start 2, where no further
  // comma is found and the loop ends.
  for (size_t start = 0;;) {
    size_t comma = urls.find(',', start);
    list.push_back(
        urls.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Pointers are taken only once the list is complete, as a growing vector moves its strings and
  // would leave earlier pointers dangling.
  std::vector<const char *> ptrs;
  for (auto &u : list) ptrs.push_back(u.c_str());
  natsOptions_SetServers(o, ptrs.data(), static_cast<int>(ptrs.size()));
  natsConnection *nc = nullptr;
  std::string leader;
  if (natsConnection_Connect(&nc, o) == NATS_OK) {
    jsCtx *js = nullptr;
    natsConnection_JetStream(&js, nc, nullptr);
    jsStreamInfo *si = nullptr;
    if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK && si->Cluster &&
        si->Cluster->Leader)
      leader = si->Cluster->Leader;
    // The leader's name has been copied into a std::string by now; the pointer inside si ends with
    // this call.
    jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
  }
  natsConnection_Destroy(nc);
  natsOptions_Destroy(o);
  return leader;
}

// Shared between the proxy's thread and its callers. mu guards the flags and the counters; the
// port, the prefix and the descriptors are set before the thread starts and stay unchanged while
// it runs. A byte written to the wake pipe gets the thread out of poll at once.
struct NatsProxy::State {
  int upstream = 0;
  std::string prefix;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::mutex mu;
  bool swallow = false, cut = false, stop = false;
  int swallowed = 0, connections = 0;
};

NatsProxy::NatsProxy(int upstream_port, std::string prefix) : st_(std::make_unique<State>()) {
  st_->upstream = upstream_port;
  st_->prefix = std::move(prefix);
  st_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(st_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(st_->listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
      ::listen(st_->listen_fd, 8) == 0 &&
      ::getsockname(st_->listen_fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
    port_ = ntohs(sa.sin_port);
  if (::pipe(st_->wake) != 0) ADD_FAILURE() << "pipe";
  // Started last, because run() uses the listening socket and the pipe from its first pass.
  st_->thread = std::thread([this] { run(); });
}

// The flag is set before the wake byte is written, so the thread finds it when it wakes. The join
// has to come before the closes: until then run() may still use the descriptors and the state.
NatsProxy::~NatsProxy() {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->stop = true;
  }
  (void)!::write(st_->wake[1], "x", 1);
  st_->thread.join();
  ::close(st_->listen_fd);
  ::close(st_->wake[0]);
  ::close(st_->wake[1]);
}

// Needs no wake byte, since the flag is looked up for each frame as it is forwarded.
void NatsProxy::swallow(bool on) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->swallow = on;
}

int NatsProxy::swallowed() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->swallowed;
}

int NatsProxy::connections() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->connections;
}

// Only asks for the cut: the connections belong to the proxy's thread, which closes them on its
// next pass, so they may still be open when this returns.
void NatsProxy::cut() {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->cut = true;
  }
  (void)!::write(st_->wake[1], "x", 1);
}

namespace {

// Repeats because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the test program. After
// false, part of the data may have gone out.
bool send_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One client connection and its upstream, with what the client sent and
// the proxy has not passed on yet.
struct Pair {
  // A client of -1 marks a closed pair, which run() removes at the end of its pass.
  int client = -1, server = -1;
  std::string pending;
};

}  // namespace

// Each pass builds the poll set, waits, obeys stop and cut, then either accepts one client or
// moves data for the existing pairs. Only this thread touches the pairs, so they need no lock.
// Data from the client goes through forward() frame by frame; data from the server is passed on
// unread.
void NatsProxy::run() {
  std::vector<Pair> pairs;
  auto close_pair = [](Pair &p) {
    ::close(p.client);
    ::close(p.server);
    p.client = p.server = -1;
  };
  // Passes on the whole frames of the client's stream: a PUB or HPUB frame
  // (its line and payload) is dropped while swallowing when its subject
  // has the prefix; every other line goes through as it is.
  auto forward = [this](Pair &p) {
    // Returning true means that what is left in pending waits for more data; false means that the
    // upstream connection failed and the pair must be closed.
    for (;;) {
      size_t eol = p.pending.find("\r\n");
      if (eol == std::string::npos) return true;
      std::string line = p.pending.substr(0, eol);
      size_t frame = eol + 2;
      bool pub = line.rfind("PUB ", 0) == 0, hpub = line.rfind("HPUB ", 0) == 0;
      std::string subject;
      if (pub || hpub) {
        std::vector<std::string> words;
        for (size_t at = 0; at < line.size();) {
          size_t sp = line.find(' ', at);
          words.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
          if (sp == std::string::npos) break;
          at = sp + 1;
        }
        // The last word is the size of all that follows the line, for HPUB with the headers
        // included, whether or not a reply subject stands before it. For "PUB q.a 5" the line with
        // its CRLF takes 11 bytes, so the frame is 11 + 5 + 2 = 18 bytes.
        size_t total = static_cast<size_t>(std::stoul(words.back()));
        // An incomplete frame stays in pending from its first byte and is parsed again when more
        // arrives; nothing of it has been sent yet.
        if (p.pending.size() < frame + total + 2) return true;  // the rest later
        frame += total + 2;
        subject = words[1];
      }
      bool drop = false;
      {
        // Held only for the decision, not for the send below, so that callers of swallow() or
        // swallowed() never wait for a slow server.
        std::lock_guard<std::mutex> lock(st_->mu);
        if ((pub || hpub) && st_->swallow && subject.rfind(st_->prefix, 0) == 0) {
          drop = true;
          st_->swallowed++;
        }
      }
      if (!drop && !send_all(p.server, p.pending.data(), frame)) return false;
      // Sent or dropped, the frame is removed whole, so the next pass begins at the start of a
      // protocol line.
      p.pending.erase(0, frame);
    }
  };
  for (;;) {
    // Entry 0 is the listening socket and entry 1 the wake pipe; pair i has its client at 2 + 2i
    // and its server at 3 + 2i. This holds only while pairs is unchanged since the poll.
    std::vector<pollfd> fds{{st_->listen_fd, POLLIN, 0}, {st_->wake[0], POLLIN, 0}};
    for (auto &p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    // After EINTR all revents are still 0 from the initialisation, so the pass only looks at the
    // flags.
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (st_->stop) break;
      if (st_->cut) {
        st_->cut = false;
        for (auto &p : pairs) close_pair(p);
        pairs.clear();
        char drain[16];
        while (::read(st_->wake[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
        }
        // The poll results belong to the pairs just closed and must not be used any more.
        continue;
      }
    }
    if (fds[1].revents & POLLIN) {
      char drain[16];
      (void)!::read(st_->wake[0], drain, sizeof drain);
    }
    if (fds[0].revents & POLLIN) {
      int c = ::accept(st_->listen_fd, nullptr, nullptr);
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(st_->upstream));
      // Each client gets an upstream connection of its own. When the server is down the client is
      // closed again, so it sees a lost connection, as it would without the proxy.
      if (c >= 0 && ::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        pairs.push_back({c, s, {}});
        std::lock_guard<std::mutex> lock(st_->mu);
        // Counts only clients whose upstream connection was made as well.
        st_->connections++;
      } else {
        if (c >= 0) ::close(c);
        ::close(s);
      }
      continue;  // the poll set changed
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair &p = pairs[i];
      const pollfd &cf = fds[2 + 2 * i], &sf = fds[3 + 2 * i];
      char buf[65536];
      bool ok = true;
      // Hang-ups and errors go to recv too, which then returns 0 or -1 and so leads to the close
      // below.
      if (cf.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
        if (n <= 0) {
          ok = false;
        } else {
          p.pending.append(buf, static_cast<size_t>(n));
          ok = forward(p);
        }
      }
      if (ok && (sf.revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(p.server, buf, sizeof buf, 0);
        ok = n > 0 && send_all(p.client, buf, static_cast<size_t>(n));
      }
      // When either side ends, both are closed, so the client notices the loss of its server.
      if (!ok) close_pair(p);
    }
    // Removed only after the loop, as erasing earlier would shift the pairs against their entries
    // in fds.
    pairs.erase(
        std::remove_if(pairs.begin(), pairs.end(), [](const Pair &p) { return p.client < 0; }),
        pairs.end());
  }
  for (auto &p : pairs) close_pair(p);
}

// The widths add up to 6 + 24 + 16 + 13 + 1 + 2 = 62 before the position item, and its 32
// characters make 94. This needs an op of exactly two characters; db and set are padded with
// blanks or cut to their width.
std::string capture_record(int seqno, const std::string &db, const std::string &set,
                           const std::string &op, unsigned gen, unsigned file, unsigned tag,
                           const std::string &body) {
  auto pad = [](std::string s, size_t w) {
    s.resize(w, ' ');
    return s;
  };
  char seq[16], pos[40];
  // The remainder keeps the number at six digits: 1000007 becomes "000007".
  std::snprintf(seq, sizeof seq, "%06d", seqno % 1000000);
  // Ten digits hold the largest 32-bit value, so the item always has 10 + 1 + 10 + 1 + 10 = 32
  // characters; 1, 1 and 7 give "0000000001-0000000001.0000000007".
  std::snprintf(pos, sizeof pos, "%010u-%010u.%010u", gen, file, tag);
  return std::string(seq) + pad(db, 24) + pad(set, 16) + "2403050708:09" + " " + op + pos + body;
}

// Throws std::out_of_range for a record shorter than 62 bytes, so same_records() checks the length
// first.
std::string position_of(const std::string &record) {
  return record.substr(62, 32);
}

// Compares whole records, then sorts the differences by counting. With got a, c, c, x and want a,
// b, c, the first difference is at index 1, b is missing, c is doubled and x is not wanted. When
// only the order differs, the three lists are empty and the index alone tells.
testing::AssertionResult same_records(const std::vector<std::string> &got,
                                      const std::vector<std::string> &want) {
  if (got == want) return testing::AssertionSuccess();
  // A record of the usual layout by its position, any other by its start.
  auto name = [](const std::string &r) {
    return r.size() >= 94 ? position_of(r) : "\"" + r.substr(0, 40) + "\"";
  };
  auto listed = [&](const std::vector<std::string> &v) {
    std::string out = std::to_string(v.size());
    for (size_t i = 0; i < v.size() && i < 5; ++i) out += (i == 0 ? ": " : ", ") + name(v[i]);
    if (v.size() > 5) out += ", ...";
    return out;
  };
  std::map<std::string, int> count;
  for (const std::string &r : got) ++count[r];
  // Missing means not there at all; a record present in fewer copies than wanted shows only in the
  // totals and the first difference.
  std::vector<std::string> missing, doubled, unwanted;
  for (const std::string &r : want)
    if (count.find(r) == count.end()) missing.push_back(r);
  std::map<std::string, int> wanted;
  for (const std::string &r : want) ++wanted[r];
  for (const auto &[r, n] : count) {
    if (wanted.find(r) == wanted.end())
      unwanted.push_back(r);
    else if (n > wanted[r])
      doubled.push_back(r);
  }
  size_t first = 0;
  while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
  auto result = testing::AssertionFailure();
  result << got.size() << " records, " << want.size() << " wanted; the first difference at index "
         << first;
  // The lists differ, so first lies within at least one of them, and one of the two branches opens
  // the parenthesis that is closed below.
  if (first < got.size()) result << " (" << name(got[first]) << " there";
  if (first < want.size())
    result << (first < got.size() ? ", " : " (") << name(want[first]) << " wanted";
  result << "); missing " << listed(missing) << "; doubled " << listed(doubled) << "; not wanted "
         << listed(unwanted);
  return result;
}

bool add_stream(const std::string &url, const StreamSettings &stream_cfg) {
  natsConnection *nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) {
    ADD_FAILURE() << "cannot connect to " << url;
    return false;
  }
  jsCtx *js = nullptr;
  natsConnection_JetStream(&js, nc, nullptr);
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  // Holds pointers into stream_cfg's strings, so both must stay unchanged until js_AddStream has
  // returned.
  std::vector<const char *> subjects;
  for (const auto &s : stream_cfg.subjects) subjects.push_back(s.c_str());
  sc.Name = stream_cfg.name.c_str();
  sc.Subjects = subjects.data();
  sc.SubjectsLen = static_cast<int>(subjects.size());
  sc.Storage = js_FileStorage;
  // From here on a field is set only when the caller asked for something; the others keep what
  // jsStreamConfig_Init gave them.
  if (stream_cfg.work_queue) sc.Retention = js_WorkQueuePolicy;
  // The client library takes nanoseconds: 2000 ms become 2000000000.
  if (stream_cfg.duplicates_ms > 0) sc.Duplicates = stream_cfg.duplicates_ms * 1000000;
  if (stream_cfg.max_msg_size > 0) sc.MaxMsgSize = stream_cfg.max_msg_size;
  if (stream_cfg.max_msgs > 0) sc.MaxMsgs = stream_cfg.max_msgs;
  if (stream_cfg.discard_new) sc.Discard = js_DiscardNew;
  jsStreamInfo *si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = js_AddStream(&si, js, &sc, nullptr, &jerr);
  if (st != NATS_OK)
    ADD_FAILURE() << "cannot make stream " << stream_cfg.name << ": " << natsStatus_GetText(st)
                  << " (" << jerr << ")";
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
  // After servers of a cluster were killed and started again, a replica may
  // still be catching up or an election under way: the stream is read once
  // it has a leader and every replica is current (a minute at the most;
  // what is read then is what the stream holds).
  for (int64_t end = testsupport::now_ms() + 60000;;) {
    // Frees the information of the previous round; the last one fetched is kept, as the reading
    // below takes its sequence range from it.
    if (si != nullptr) jsStreamInfo_Destroy(si);
    si = nullptr;
    bool settled = false;
    if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
      const jsClusterInfo *ci = si->Cluster;
      // A single server or a stream without replicas has nothing to wait for. Otherwise a leader
      // must be named, and the loop below stops at the first replica that is offline or behind.
      settled =
          ci == nullptr || ci->ReplicasLen == 0 || (ci->Leader != nullptr && ci->Leader[0] != '\0');
      for (int i = 0; settled && ci != nullptr && i < ci->ReplicasLen; ++i)
        settled = ci->Replicas[i]->Current && !ci->Replicas[i]->Offline;
    }
    if (settled || testsupport::now_ms() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (si != nullptr) {
    // Without gaps the count equals the range: 1..5 needs 5 messages, so 4 is reported, and the
    // reading still goes on. An empty stream is left out, since a range of 0..0 would count as
    // one.
    if (si->State.Msgs != si->State.LastSeq - si->State.FirstSeq + 1 && si->State.Msgs != 0)
      ADD_FAILURE() << "stream " << stream << " has gaps: " << si->State.Msgs << " messages in "
                    << si->State.FirstSeq << ".." << si->State.LastSeq;
    // The range is fixed by the information fetched above, so messages stored later are not read.
    // Sequence numbers start at 1; a first one of 0 means that there is nothing to read.
    for (uint64_t seq = si->State.FirstSeq; seq != 0 && seq <= si->State.LastSeq; ++seq) {
      natsMsg *m = nullptr;
      // A cluster may still be busy electing or catching up: tries for up
      // to 30 s.
      natsStatus st = NATS_ERR;
      for (int64_t end = testsupport::now_ms() + 30000; st != NATS_OK;) {
        // Reads by sequence number without a consumer, so nothing is acknowledged and a work queue
        // stream keeps its messages.
        st = js_GetMsg(&m, js, stream.c_str(), seq, nullptr, nullptr);
        if (st == NATS_OK || testsupport::now_ms() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (st != NATS_OK) {
        ADD_FAILURE() << "cannot read message " << seq << " of " << stream << ": "
                      << natsStatus_GetText(st);
        // The failure is on record, and the remaining messages are still read for the comparison.
        continue;
      }
      StoredMsg s;
      s.subject = natsMsg_GetSubject(m);
      // Copied by length, as the data may contain zero bytes, and before the message is destroyed.
      s.data.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      const char **keys = nullptr;
      int n = 0;
      if (natsMsgHeader_Keys(m, &keys, &n) == NATS_OK) {
        for (int i = 0; i < n; ++i) {
          const char *v = nullptr;
          if (natsMsgHeader_Get(m, keys[i], &v) == NATS_OK) s.headers[keys[i]] = v;
        }
        // The array of keys is the caller's to free; the strings in it belong to the message.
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
