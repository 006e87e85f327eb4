// nats_link.cpp - connecting to NATS with retries, and the state lines.
#include "bridge/nats_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

namespace mfb {

namespace {

// Brings up the connection and its JetStream context, and keeps retrying while the servers are
// merely out of reach. Once open() has succeeded, the client library reconnects by itself and
// reports through static callbacks, which get the Link as their closure and run on the client's
// threads. Those callbacks share the closing and closed flags with close(), which silences them
// and then waits for the last one. Server addresses pass through display_url before they are
// shown.
std::string servers_text(const ConnectConfig &cfg) {
  std::string s;
  for (const auto &u : cfg.servers) {
    if (!s.empty()) s += ',';
    s += display_url(u);
  }
  return s;
}

// The URL of the server connected to, however long (a user name and
// password in it are shown masked by display_url).
std::string connected_url(natsConnection *nc) {
  for (size_t size = 256; size <= 65536; size *= 4) {
    std::string url(size, '\0');
    if (natsConnection_GetConnectedUrl(nc, url.data(), url.size()) == NATS_OK) {
      url.resize(std::strlen(url.c_str()));
      return url;
    }
  }
  return "the server";
}

// Why a file cannot be read ("No such file or directory"); empty when it
// can.  The client's own complaint about a missing file says "(null)".
std::string unreadable(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return {};
}

// The first line of a secret's file, without its line end, into *out; the
// complaint (naming `what` and the file, never the contents) when there is
// none.
std::string read_secret(const std::string &path, const std::string &what, std::string *out) {
  if (std::string why = unreadable(path); !why.empty())
    return "cannot read " + what + " from " + path + ": " + why;
  std::ifstream in(path);
  std::getline(in, *out);
  while (!out->empty() && (out->back() == '\r' || out->back() == '\n')) out->pop_back();
  if (out->empty()) return "cannot read " + what + " from " + path + ": its first line is empty";
  return {};
}

// Sets one secret read from a file; the complaint when it cannot.
std::string use_secret(const std::string &path, const std::string &what,
                       const std::function<natsStatus(const char *)> &set) {
  std::string secret;
  std::string complaint = read_secret(path, what, &secret);
  if (complaint.empty()) {
    natsStatus s = set(secret.c_str());
    if (s != NATS_OK) complaint = "cannot use " + what + ": " + natsStatus_GetText(s);
  }
  std::fill(secret.begin(), secret.end(), '\0');
  return complaint;
}

}  // namespace

std::string nats_error_text(natsStatus s) {
  natsStatus last = NATS_OK;
  const char *raw = nats_GetLastError(&last);
  std::string text = natsStatus_GetText(s);
  // The detail is used only when it was stored for this same status; otherwise it may stem from an
  // earlier call.
  if (raw == nullptr || *raw == '\0' || last != s) return text;
  // The client's detail begins with its own source location, "(jsm.c:1033): ":
  // not for users.
  std::string detail = raw;
  if (detail.size() > 1 && detail[0] == '(') {
    // With "(jsm.c:1033): no reply", close is 11 and 14 characters go, leaving "no reply". A
    // parenthesis without ".c:" before its end is kept as part of the message.
    size_t close = detail.find("): ");
    if (close != std::string::npos && detail.find(".c:") < close) detail.erase(0, close + 3);
  }
  if (detail.empty() || detail == text) return text;
  // A bare "Error" says nothing the detail does not.
  if (s == NATS_ERR) return detail;
  return text + ": " + detail;
}

// Statuses not listed here, such as a refused login, make open() give up at once.
bool retryable_connect_error(natsStatus s) {
  switch (s) {
    case NATS_NO_SERVER:
    case NATS_IO_ERROR:
    case NATS_TIMEOUT:
    case NATS_NOT_YET_CONNECTED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_STALE_CONNECTION:
      return true;
    default:
      return false;
  }
}

Link::~Link() {
  close();
}

void Link::close() {
  // Set before anything is torn down, so that the callbacks do not report an intended close as a
  // loss. A second call finds nc_ null and does nothing more, which lets the destructor follow an
  // explicit close().
  closing_ = true;
  js_.reset();
  if (nc_) {
    // Gives messages still buffered, such as the lander's unawaited acknowledgements, up to two
    // seconds to leave.
    if (connected()) natsConnection_FlushTimeout(nc_.get(), 2000);
    natsConnection_Close(nc_.get());
    // The closed callback runs on the client's thread and uses this object:
    // it must have run before the object may go.
    std::unique_lock<std::mutex> lock(closed_mu_);
    // The predicate also covers a callback that finished before this wait began.
    closed_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_; });
  }
  nc_.reset();
}

bool Link::connected() const {
  return nc_ && natsConnection_Status(nc_.get()) == NATS_CONN_STATUS_CONNECTED;
}

void Link::on_disconnected(natsConnection *, void *closure) {
  auto *self = static_cast<Link *>(closure);
  self->disconnects_++;
  if (!self->closing_) status_line("connection to the server lost; reconnecting");
}

void Link::on_reconnected(natsConnection *nc, void *closure) {
  auto *self = static_cast<Link *>(closure);
  self->reconnects_++;
  status_line("reconnected to " + display_url(connected_url(nc)));
}

void Link::on_closed(natsConnection *, void *closure) {
  auto *self = static_cast<Link *>(closure);
  if (!self->closing_) status_line("connection to the server closed");
  // Notifying with the mutex held keeps close() from returning, and the object from going, while
  // the condition variable is still in use here.
  std::lock_guard<std::mutex> lock(self->closed_mu_);
  self->closed_ = true;
  self->closed_cv_.notify_all();
}

int64_t Link::reconnect_delay(natsConnection *, int attempts, void *) {
  // Attempt 1 waits 200 ms and attempt 4 waits 1600; attempt 5 would give 3200 and is cut to 2000.
  // Capping the shift keeps a long outage from overflowing it.
  int shift = std::min(attempts, 5);
  return std::min<int64_t>(100LL << shift, 2000);
}

std::string Link::open(const ConnectConfig &cfg, const Settings &settings) {
  natsOptions *o = nullptr;
  if (natsOptions_Create(&o) != NATS_OK) return "cannot create connection options";
  opts_.reset(o);
  std::vector<const char *> urls;
  for (const auto &u : cfg.servers) urls.push_back(u.c_str());
  natsStatus s = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
  if (s != NATS_OK) return "bad server address " + servers_text(cfg) + ": " + nats_error_text(s);
  natsOptions_SetMaxReconnect(o, -1);
  natsOptions_SetCustomReconnectDelay(o, &Link::reconnect_delay, this);
  natsOptions_SetTimeout(o, 2000);
  natsOptions_SetPingInterval(o, 2000);
  natsOptions_SetMaxPingsOut(o, 2);
  natsOptions_SetDisconnectedCB(o, &Link::on_disconnected, this);
  natsOptions_SetReconnectedCB(o, &Link::on_reconnected, this);
  natsOptions_SetClosedCB(o, &Link::on_closed, this);
  // A publisher must see a publish fail while the connection is down: a
  // message kept back and sent after the reconnection could land after a
  // later one.  The client has no way to switch the buffer off; one byte
  // holds no message.
  if (settings.publisher) natsOptions_SetReconnectBufSize(o, 1);
  // Every file named is read now, so that a typo is reported by name.
  const std::pair<const std::string &, const char *> files[] = {
      {cfg.creds_file, "the credentials file"},
      {cfg.tls_ca, "the CA certificates"},
      {cfg.tls_cert, "the client certificate"},
      {cfg.tls_key, "the client key"}};
  for (const auto &[path, what] : files) {
    if (path.empty()) continue;
    if (std::string why = unreadable(path); !why.empty())
      return std::string("cannot read ") + what + " " + path + ": " + why;
  }
  if (!cfg.creds_file.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(o, cfg.creds_file.c_str(), nullptr);
    if (s != NATS_OK)
      return "cannot use the credentials file " + cfg.creds_file + ": " + nats_error_text(s);
  }
  if (!cfg.token_file.empty()) {
    std::string complaint = use_secret(cfg.token_file, "a token", [o](const char *token) {
      return natsOptions_SetToken(o, token);
    });
    if (!complaint.empty()) return complaint;
  }
  if (!cfg.user.empty()) {
    std::string complaint =
        use_secret(cfg.password_file, "a password", [o, &cfg](const char *password) {
          return natsOptions_SetUserInfo(o, cfg.user.c_str(), password);
        });
    if (!complaint.empty()) return complaint;
  }
  if (cfg.tls) {
    s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK && !cfg.tls_ca.empty())
      s = natsOptions_LoadCATrustedCertificates(o, cfg.tls_ca.c_str());
    if (s == NATS_OK && !cfg.tls_cert.empty())
      s = natsOptions_LoadCertificatesChain(o, cfg.tls_cert.c_str(), cfg.tls_key.c_str());
    if (s == NATS_OK && !cfg.tls_hostname.empty())
      s = natsOptions_SetExpectedHostname(o, cfg.tls_hostname.c_str());
    if (s != NATS_OK) return "TLS setup failed: " + nats_error_text(s);
  }

  bool said_unreachable = false;
  bool cut_after_handshake = false;
  int64_t delay_ms = 250;
  for (;;) {
    natsConnection *nc = nullptr;
    s = natsConnection_Connect(&nc, o);
    if (s == NATS_OK) {
      nc_.reset(nc);
      break;
    }
    natsConnection_Destroy(nc);
    std::string why = nats_error_text(s);
    // A server that wants a client certificate, and has none or one it does
    // not trust, ends the connection after the handshake without a word:
    // the client sees only that the answer to its first PING is missing, or,
    // when the close comes first, that its write of the PING failed.  The
    // second looks like a link cut by the network, so it is tried once more
    // without a word; cut again, it is taken for the refusal.
    const bool ssl_cut = s == NATS_IO_ERROR && cfg.tls && why.find("SSL_") != std::string::npos;
    if (ssl_cut && !cut_after_handshake) {
      cut_after_handshake = true;
      if (stop_requested()) return "stop";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if ((s == NATS_PROTOCOL_ERROR || ssl_cut) && cfg.tls) {
      s = NATS_PROTOCOL_ERROR;
      why =
          "the server closed the connection after the TLS handshake: it did not accept the "
          "client certificate, or requires one (--tls-cert, --tls-key) (" +
          why + ")";
    }
    if (!retryable_connect_error(s)) return "cannot connect to " + servers_text(cfg) + ": " + why;
    if (!said_unreachable) {
      status_line("cannot reach " + servers_text(cfg) + " (" + why + "); retrying");
      said_unreachable = true;
    }
    for (int64_t waited = 0; waited < delay_ms; waited += 50) {
      if (stop_requested()) return "stop";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    delay_ms = std::min<int64_t>(delay_ms * 2, 5000);
  }
  if (said_unreachable) {
    status_line("connected to " + display_url(connected_url(nc_.get())));
  }
  jsCtx *js = nullptr;
  s = natsConnection_JetStream(&js, nc_.get(), settings.js_options);
  if (s != NATS_OK) return "cannot set up JetStream: " + nats_error_text(s);
  js_.reset(js);
  return {};
}

}  // namespace mfb
