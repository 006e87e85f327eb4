// cmdline.h - the command lines of `mfbridge publish` and `mfbridge land`:
// their settings with the defaults, the parser, the help texts, and how a
// server address is shown without the credentials it may carry.
//
// Pure functions; safe from any thread.
#ifndef QUILLON_BRIDGE_CMDLINE_H_
#define QUILLON_BRIDGE_CMDLINE_H_

#include <string>
#include <variant>
#include <vector>

#include "bridge/capture_header.h"
#include "progs.h"

namespace mfb {

// How to reach the servers.  Secrets are named by file only, so that none
// of them ever stands on a command line (visible to every user in ps).
struct ConnectConfig {
  std::vector<std::string> servers{"nats://127.0.0.1:4222"};
  std::string creds_file;     // --creds: a user JWT and NKey seed file
  std::string token_file;     // --token-file: the first line is the token
  std::string user;           // --user: a user name, with --password-file
  std::string password_file;  // --password-file: the first line is the password
  bool tls = false;           // --tls, implied by every other TLS option
  std::string tls_ca, tls_cert, tls_key, tls_hostname;
};

struct PublishConfig {
  ConnectConfig conn;
  std::string stream = "QUILLON";
  std::string prefix = "quillon";
  int replicas = 1;
  int window = 256;      // acknowledgements outstanding at most
  int ack_wait = 5;      // seconds before an unacknowledged publish is retried
  int dup_window = 120;  // seconds, for a stream created here
  HeaderOptions header;
  std::string capture;      // the capture's name in message ids; default: FILE's base name
  std::string dead_letter;  // subject for records without a readable header; empty: stop
  bool follow = false;      // go on waiting at end of file
  bool json = false;        // --json: records are JSON objects
  bool no_ids = false;      // --no-ids: records without positions, at least once
  bool create = false;      // --create: make FILE when it does not exist yet
  std::string file;
};

struct LandConfig {
  ConnectConfig conn;
  std::string stream = "QUILLON";
  std::string durable = "LAND";
  std::string filter;  // empty: every subject of the stream
  int idle = -1;       // seconds without a message before ending; -1: never
  int window = 256;    // messages delivered and not yet acknowledged at most
  int ack_wait = 30;   // seconds before the server delivers an unacknowledged message again
  int mode = 0600;     // --mode: permission bits of FILE when it is made, whatever the umask
  std::string file;
};

using progs::HelpRequest;
using progs::UsageError;
using progs::VersionRequest;

using Command = std::variant<PublishConfig, LandConfig, HelpRequest, VersionRequest, UsageError>;

// Parses argv (argv[0] is the program).
Command parse_command_line(const std::vector<std::string> &args);

std::string general_help();
std::string publish_help();
std::string land_help();

// A server URL as it may be shown: a user name and password or a token in
// it are replaced by "***".
std::string display_url(const std::string &url);

}  // namespace mfb

#endif  // QUILLON_BRIDGE_CMDLINE_H_
