// nats_harness.h - what the bridge tests need around mfbridge: nats-server
// processes with JetStream on free ports of 127.0.0.1 (one, or a cluster of
// three), each in its own data directory and stopped when its object goes;
// child processes that are killed when their guard goes; capture records
// in the documented header layout; and the stream read back message by
// message through the C client.
//
// For the test program's main thread.  Every wait is bounded.
#ifndef QUILLON_TESTS_BRIDGE_NATS_HARNESS_H_
#define QUILLON_TESTS_BRIDGE_NATS_HARNESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace bridgetest {

// A port nobody listens on at the moment (bound to 127.0.0.1:0 and freed).
int free_port();

// A child process killed with SIGKILL and reaped when the guard goes.
class Proc {
 public:
  Proc() = default;
  explicit Proc(pid_t pid) : pid_(pid) {}
  Proc(const Proc &) = delete;
  Proc &operator=(const Proc &) = delete;
  Proc(Proc &&o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Proc &operator=(Proc &&o) noexcept;
  ~Proc() { kill9(); }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void kill9();
  // Sends sig and waits at most seconds: the exit status (see
  // testsupport::wait_exit); the process is gone afterwards in any case.
  int signal_and_wait(int sig, double seconds);
  // Waits at most seconds for the end: the status, or -1 (then killed).
  int wait(double seconds);

 private:
  pid_t pid_ = -1;
};

// One nats-server with JetStream.  start() spawns it and waits (at most 10 s)
// until it accepts connections; restart() after kill9() keeps port and data.
class NatsServer {
 public:
  // extra: more arguments (a config file, cluster settings).
  NatsServer(const std::string &dir, std::vector<std::string> extra = {}, int port = 0);
  bool start();
  void kill9() { proc_.kill9(); }
  void stop();
  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  std::string dir_;
  std::vector<std::string> extra_;
  int port_;
  bool port_chosen_;  // by free_port: another may be taken at the first start
  Proc proc_;
  int starts_ = 0;
};

// Three servers in one cluster (routes on free ports), named s0, s1, s2,
// each with its monitoring port.
class NatsCluster {
 public:
  explicit NatsCluster(const std::string &dir);
  bool start();
  NatsServer &server(int i) { return *servers_[static_cast<size_t>(i)]; }
  std::string urls() const;  // "nats://...,nats://...,nats://..."
  // The client connections server i has now (-1 when it does not answer).
  int client_connections(int i) const;

 private:
  std::vector<std::unique_ptr<NatsServer>> servers_;
  std::vector<int> monitor_ports_;
};

// The name of the server that leads the stream now (empty when none).
std::string stream_leader(const std::string &urls, const std::string &stream);

// A TCP proxy on a free port of 127.0.0.1 in front of a server, for faults
// TCP itself never makes: while swallowing, it drops every message a client
// publishes to a subject beginning with `prefix` (whole protocol frames, so
// the connection stays sound) as a server that lost them would; cut()
// closes the client connections, which then reconnect through it.  Runs
// its own thread until the object goes.
class NatsProxy {
 public:
  NatsProxy(int upstream_port, std::string prefix);
  ~NatsProxy();
  NatsProxy(const NatsProxy &) = delete;
  NatsProxy &operator=(const NatsProxy &) = delete;
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  void swallow(bool on);
  int swallowed() const;    // messages dropped so far
  int connections() const;  // client connections accepted so far
  void cut();

 private:
  struct State;
  void run();
  int port_ = -1;
  std::unique_ptr<State> st_;
};

// A capture record with the header of a file written without -exthdr,
// -yyyy and -recnum but with the position item (94 bytes), then body.
std::string capture_record(int seqno, const std::string &db, const std::string &set,
                           const std::string &op, unsigned gen, unsigned file, unsigned tag,
                           const std::string &body);
// The position item of such a record.
std::string position_of(const std::string &record);

using testsupport::records_in;     // the records in a message file now
using testsupport::write_records;  // appends records to a message file

// A stream made beforehand, as a site makes one, with the settings the
// bridge tests vary; the others are the server's defaults.
struct StreamSettings {
  std::string name = "QUILLON";
  std::vector<std::string> subjects{"quillon.>"};
  bool work_queue = false;    // retention: removed once acknowledged
  int64_t duplicates_ms = 0;  // 0: the server's default (two minutes)
  int32_t max_msg_size = 0;   // 0: no limit
  int64_t max_msgs = 0;       // 0: no limit
  bool discard_new = false;   // at a limit, refuse new messages
};
// True when made; a failure is reported.
bool add_stream(const std::string &url, const StreamSettings &stream_cfg);

struct StoredMsg {
  std::string subject, data;
  std::map<std::string, std::string> headers;
};
// Every message of a stream, in stream order (empty when the stream or the
// server is not there; the failure is reported).
std::vector<StoredMsg> stream_contents(const std::string &url, const std::string &stream);

// Whether got holds exactly the records of want in the same order; if not,
// a short account of how they differ (the counts, the first difference, the
// records missing, doubled or not wanted, by position when they have one)
// instead of both lists in full.
testing::AssertionResult same_records(const std::vector<std::string> &got,
                                      const std::vector<std::string> &want);

}  // namespace bridgetest

#endif  // QUILLON_TESTS_BRIDGE_NATS_HARNESS_H_
