// faults.cpp - sorting the server's refusals and failed connections
// (faults.h).
#include "mfapply/faults.h"

namespace mfa {

Fault fault_of(const std::string &sqlstate) {
  if (sqlstate.size() != 5) return Fault::kConnection;
  const std::string cls = sqlstate.substr(0, 2);
  if (cls == "22" || cls == "23") return Fault::kRecord;
  // The server ends the session: shutting down, restarting after a crash,
  // not yet accepting connections, its database dropped.
  if (sqlstate.compare(0, 4, "57P0") == 0) return Fault::kConnection;
  if (cls == "53" || cls == "57" || cls == "40") return Fault::kPassing;
  if (cls == "08") return Fault::kConnection;
  return Fault::kStop;
}

bool connection_failure_lasts(const std::string &message) {
  // libpq's own texts for these (OpenSSL's reason after "SSL error: ").  A
  // broken handshake ("SSL SYSCALL error", "unexpected eof") is not among
  // them: a server that restarts breaks it too.
  static const char *const kLasting[] = {
      "certificate",                      // not verified, another host name, unreadable, missing
      "private key",                      // the client's key: unreadable, open to others
      "but SSL was required",             // a server without TLS
      "SSL protocol version",             // an impossible range of versions
      "verified SSL connection",          // verify-full without a host name
      "SSL error: tlsv1 alert",           // the server refused the client's certificate
      "SSL error: sslv3 alert",           //   (older OpenSSL's words)
      "SSL error: wrong version number",  // TLS against a port that speaks none
      "SSL error: unsupported protocol",
      "SSL error: no protocols available",
  };
  for (const char *k : kLasting)
    if (message.find(k) != std::string::npos) return true;
  return false;
}

}  // namespace mfa
