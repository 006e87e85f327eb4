// nats_link.h - the connection of mfbridge to the NATS servers: owning
// pointers for the C client's objects, connecting with retries and backoff,
// and the one status line written whenever the connection changes state.
//
// The C client runs its own threads: the state callbacks below run on them
// and touch only atomics and the status writer.  Everything else is for the
// main thread.
#ifndef QUILLON_BRIDGE_NATS_LINK_H_
#define QUILLON_BRIDGE_NATS_LINK_H_

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/cmdline.h"
#include "progs.h"

namespace mfb {

struct NatsDeleter {
  void operator()(natsConnection *p) const { natsConnection_Destroy(p); }
  void operator()(natsOptions *p) const { natsOptions_Destroy(p); }
  void operator()(jsCtx *p) const { jsCtx_Destroy(p); }
  void operator()(natsMsg *p) const { natsMsg_Destroy(p); }
  void operator()(natsSubscription *p) const { natsSubscription_Destroy(p); }
  void operator()(jsStreamInfo *p) const { jsStreamInfo_Destroy(p); }
  void operator()(jsConsumerInfo *p) const { jsConsumerInfo_Destroy(p); }
  void operator()(jsMsgMetaData *p) const { jsMsgMetaData_Destroy(p); }
  void operator()(natsStatistics *p) const { natsStatistics_Destroy(p); }
};
template <class T>
using NatsPtr = std::unique_ptr<T, NatsDeleter>;

// Writes "mfbridge: " + text + "\n" to standard error in one write, so lines
// from several threads never mix.
inline void status_line(const std::string &text) {
  progs::status_line("mfbridge", text);
}

// The text of a status with the client's detail for this thread, if any.
std::string nats_error_text(natsStatus s);

// True when a failure to connect is worth retrying (no server reachable,
// I/O error, time-out); false for refused credentials, TLS and address
// errors.
bool retryable_connect_error(natsStatus s);

// Signals that stop the program (SIGTERM, SIGINT, SIGHUP) are blocked in
// every thread from start_signal_watch on and picked up by stop_requested,
// which never blocks.
using progs::start_signal_watch;
using progs::stop_requested;

// One connection with its JetStream context.
class Link {
 public:
  struct Settings {
    bool publisher = false;  // nothing is buffered while reconnecting
    jsOptions *js_options = nullptr;
  };

  Link() = default;
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;
  ~Link();

  // Connects to cfg's servers.  While none can be reached it retries with
  // backoff (250 ms doubling to 5 s), saying so once, until connected or a
  // stop is requested.  Returns an empty string when connected, "stop" when
  // stopped, or the text of a failure that retrying cannot mend.
  std::string open(const ConnectConfig &cfg, const Settings &settings);

  natsConnection *nc() const { return nc_.get(); }
  jsCtx *js() const { return js_.get(); }
  bool connected() const;
  // Counts reconnections and disconnections; a caller compares the values
  // it saw before to notice a change since.
  uint64_t reconnects() const { return reconnects_.load(); }
  uint64_t disconnects() const { return disconnects_.load(); }
  // Drops the JetStream context and the connection (flushing first).
  void close();

 private:
  static void on_disconnected(natsConnection *nc, void *closure);
  static void on_reconnected(natsConnection *nc, void *closure);
  static void on_closed(natsConnection *nc, void *closure);
  static int64_t reconnect_delay(natsConnection *nc, int attempts, void *closure);

  NatsPtr<natsOptions> opts_;
  NatsPtr<natsConnection> nc_;
  NatsPtr<jsCtx> js_;
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<uint64_t> disconnects_{0};
  std::atomic<bool> closing_{false};
  std::mutex closed_mu_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
};

}  // namespace mfb

#endif  // QUILLON_BRIDGE_NATS_LINK_H_
