// cmdline.cpp - parsing the command lines of mfbridge.
#include "bridge/cmdline.h"

#include <climits>
#include <functional>
#include <map>
#include <optional>

#include "bridge/subjects.h"

namespace mfb {

namespace {

using progs::to_int;

// Splits at commas and drops empty pieces: "a,,b," gives a and b, while "," gives an empty list,
// which --server then refuses.
std::vector<std::string> split_servers(const std::string &s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string one =
        s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Tested before the end-of-text check, so the piece after the last comma is kept as well.
    if (!one.empty()) out.push_back(one);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// One option that takes a value: what to do with it; an empty return is
// success, anything else the complaint.
using ValueOption = std::function<std::string(const std::string &)>;
using FlagOption = std::function<void()>;

// Handlers keyed by the option's full spelling, dashes included. An option belongs in one map or
// the other, since run_table looks among the flags first and a value option of the same name would
// never be reached.
struct OptionTable {
  std::map<std::string, ValueOption> values;
  std::map<std::string, FlagOption> flags;
};

// Binds the connection options shared by publish and land to one ConnectConfig. The handlers hold
// a reference to it, so it must stay in place while the table is in use. A repeated option
// overwrites the earlier value; a second --server replaces the whole list instead of adding to it.
void add_connect_options(OptionTable &t, ConnectConfig &c) {
  t.values["--server"] = [&c](const std::string &v) -> std::string {
    c.servers = split_servers(v);
    if (c.servers.empty()) return "--server needs at least one URL";
    return {};
  };
  t.values["--creds"] = [&c](const std::string &v) -> std::string {
    c.creds_file = v;
    return {};
  };
  t.values["--token-file"] = [&c](const std::string &v) -> std::string {
    c.token_file = v;
    return {};
  };
  t.values["--user"] = [&c](const std::string &v) -> std::string {
    // An empty user is refused here because connect_complaint reads an empty string as "option not
    // given".
    if (v.empty()) return "--user needs a user name";
    c.user = v;
    return {};
  };
  t.values["--password-file"] = [&c](const std::string &v) -> std::string {
    c.password_file = v;
    return {};
  };
  t.flags["--tls"] = [&c] { c.tls = true; };
  t.values["--tls-ca"] = [&c](const std::string &v) -> std::string {
    // Each of the --tls-... options turns TLS on by itself, so a certificate setting can't be
    // given and then left without effect because --tls was forgotten.
    c.tls = true;
    c.tls_ca = v;
    return {};
  };
  t.values["--tls-cert"] = [&c](const std::string &v) -> std::string {
    c.tls = true;
    c.tls_cert = v;
    return {};
  };
  t.values["--tls-key"] = [&c](const std::string &v) -> std::string {
    c.tls = true;
    c.tls_key = v;
    return {};
  };
  t.values["--tls-hostname"] = [&c](const std::string &v) -> std::string {
    c.tls = true;
    c.tls_hostname = v;
    return {};
  };
}

// Connection options that only work together; empty when they fit.
std::string connect_complaint(const ConnectConfig &c) {
  // The two emptiness tests differ exactly when one half of the pair is present, so both given or
  // both absent passes. This can't be checked in the handlers, as the halves may come in either
  // order.
  if (c.tls_cert.empty() != c.tls_key.empty()) return "--tls-cert and --tls-key go together";
  if (c.user.empty() != c.password_file.empty()) return "--user and --password-file go together";
  return {};
}

// Builds a handler that stores a number in dest if to_int accepts it for the bounds lo and hi, and
// otherwise leaves dest alone and returns the complaint. The handler keeps the name pointer and a
// reference to dest, so both must outlive the table; the callers pass string literals and fields
// of their config.
ValueOption int_option(int &dest, const char *name, int lo, int hi) {
  return [&dest, name, lo, hi](const std::string &v) -> std::string {
    auto n = to_int(v, lo, hi);
    if (!n)
      return std::string(name) + " needs a whole number from " + std::to_string(lo) + " to " +
             std::to_string(hi) + ", not \"" + v + "\"";
    dest = *n;
    return {};
  };
}

// Refuses an empty name and the characters that NATS subjects use as separator or wildcards, as
// well as blanks and line breaks. Used for stream, durable and capture names; subjects, which need
// their dots, go through valid_subject instead.
ValueOption name_option(std::string &dest, const char *name) {
  return [&dest, name](const std::string &v) -> std::string {
    if (v.empty() || v.find_first_of(" \t\r\n.*>") != std::string::npos)
      return std::string(name) + " needs a name without blanks, '.', '*' or '>'";
    dest = v;
    return {};
  };
}

// Runs the table over the words after the subcommand.  Returns the file
// name, or a usage error; --help gives the help text.
std::variant<std::string, UsageError, HelpRequest> run_table(const OptionTable &t,
                                                             const std::vector<std::string> &args,
                                                             size_t first,
                                                             const std::string &help) {
  std::string file;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Words are handled from left to right, so an error before --help is reported instead of the
    // help. A --help that follows an option awaiting its value is taken as that value and never
    // gets here.
    if (a == "--help") return HelpRequest{help};
    // A lone "-" is too short to be an option and counts as the file name.
    if (a.size() > 1 && a[0] == '-') {
      std::string name = a, value;
      bool inline_value = false;
      // Only double-dash options may carry their value inline: "--window=64" splits into
      // "--window" and "64". A word such as "-yyyy=1" is looked up whole and ends as an unknown
      // option. The split is at the first '=', so the value may contain more of them.
      if (a.rfind("--", 0) == 0) {
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
          name = a.substr(0, eq);
          value = a.substr(eq + 1);
          inline_value = true;
        }
      }
      if (auto f = t.flags.find(name); f != t.flags.end()) {
        // Without this, "--follow=no" would switch following on.
        if (inline_value) return UsageError{name + " takes no value"};
        f->second();
        continue;
      }
      auto v = t.values.find(name);
      if (v == t.values.end()) return UsageError{"unknown option " + name};
      if (!inline_value) {
        if (i + 1 >= args.size()) return UsageError{name + " needs a value"};
        // The next word is taken whatever it looks like, even with a leading dash, and the
        // increment keeps the loop from reading it again as an option or file name.
        value = args[++i];
      }
      // The handler has the last word on the value. Parsing stops at the first complaint, so
      // fields set by earlier options stay set, but the callers drop their config then.
      std::string complaint = v->second(value);
      if (!complaint.empty()) return UsageError{complaint};
      continue;
    }
    if (!file.empty()) return UsageError{"only one message file may be given"};
    file = a;
  }
  // Also catches an empty word given as the file, since emptiness is what marks the file as
  // missing.
  if (file.empty()) return UsageError{"no message file given"};
  return file;
}

// "/data/cap.msg" gives "cap.msg"; a path without a slash is returned as it is.
std::string base_name(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string general_help() {
  return "Usage: mfbridge publish [options] FILE\n"
         "       mfbridge land [options] FILE\n"
         "       mfbridge --help | --version\n"
         "\n"
         "Carries the records of a message file through a NATS JetStream stream:\n"
         "`publish` sends each record of a capture message file to the stream and\n"
         "consumes it only once the server has acknowledged it; `land` appends the\n"
         "stream's messages to a message file on another machine.\n"
         "`mfbridge publish --help` and `mfbridge land --help` list the options.\n";
}

namespace {

// Appended to the help of both subcommands, so it has to match the options bound in
// add_connect_options.
const char kConnectHelp[] =
    "  --server URL[,URL...]  servers to connect to (default nats://127.0.0.1:4222)\n"
    "  --creds FILE           user credentials file (JWT and NKey seed)\n"
    "  --token-file FILE      read the authentication token from FILE\n"
    "  --user NAME            user name (with --password-file)\n"
    "  --password-file FILE   read the user's password from FILE\n"
    "  --tls                  require TLS\n"
    "  --tls-ca FILE          trusted CA certificates (implies --tls)\n"
    "  --tls-cert FILE        client certificate chain (with --tls-key)\n"
    "  --tls-key FILE         client private key\n"
    "  --tls-hostname NAME    host name expected in the server certificate\n";

}  // namespace

std::string publish_help() {
  // The literal is wrapped in a std::string because two C strings can't be joined with +. Defaults
  // and limits are written out in the text, so a change to an option table or a config default has
  // to be repeated here.
  return std::string(
             "Usage: mfbridge publish [--server URL[,URL...]] [--stream NAME] [--prefix PREFIX]\n"
             "                        [--replicas N] [--window N] [-exthdr] [-yyyy] [-recnum]\n"
             "                        [--logpos | --json | --no-ids] [options] FILE\n"
             "\n"
             "Publishes every record of the capture message file FILE, unchanged, to the\n"
             "subject PREFIX.DATABASE.DATASET and consumes it once the server has\n"
             "acknowledged it and every record before it.  Ends with status 0 at the\n"
             "file's end (no record left, no writer registered) once everything is\n"
             "acknowledged; otherwise follows the file.\n"
             "\n"
             "  --stream NAME          stream name (default QUILLON); created when missing\n"
             "  --prefix PREFIX        subject prefix (default quillon)\n"
             "  --replicas N           replicas of a stream created here (default 1)\n"
             "  --window N             acknowledgements outstanding at most (default 256)\n"
             "  --ack-wait SECONDS     wait for an acknowledgement before retrying (default 5)\n"
             "  --duplicate-window SECONDS\n"
             "                         duplicate window of a stream created here (default\n"
             "                         120, at least 120)\n"
             "  -exthdr, -yyyy, -recnum, --logpos\n"
             "                         the header options FILE was written with; without\n"
             "                         --logpos (or --json) there is no message id\n"
             "  --json                 records are JSON objects: subject and message id\n"
             "                         from their \"db\", \"dataset\" and \"position\"\n"
             "  --no-ids               publish records without positions at least once\n"
             "                         (a crash may store a change twice)\n"
             "  --capture NAME         the capture's name in message ids (default: FILE's\n"
             "                         base name)\n"
             "  --dead-letter SUBJECT  publish records without a readable header there\n"
             "                         instead of stopping before them\n"
             "  --follow               wait for records even when no writer is registered\n"
             "  --create               make FILE when it does not exist yet (with --follow:\n"
             "                         to wait for its first records)\n") +
         kConnectHelp + "  --help                 this text\n";
}

std::string land_help() {
  return std::string(
             "Usage: mfbridge land [--server URL[,URL...]] [--stream NAME] [--durable NAME]\n"
             "                     [--filter SUBJECT] [--idle SECONDS] [options] FILE\n"
             "\n"
             "Appends the messages of a stream to the message file FILE through a durable\n"
             "consumer, acknowledging each message after it has been appended.\n"
             "\n"
             "  --stream NAME          stream name (default QUILLON)\n"
             "  --durable NAME         durable consumer name (default LAND)\n"
             "  --filter SUBJECT       only subjects matching SUBJECT (default: all)\n"
             "  --idle SECONDS         end with status 0 once nothing has waited in the\n"
             "                         stream for SECONDS\n"
             "  --window N             messages unacknowledged at most (default 256)\n"
             "  --ack-wait SECONDS     before an unacknowledged message is delivered again\n"
             "                         (default 30)\n"
             "  --mode MODE            permission bits (octal) of FILE when it is made\n"
             "                         (default 0600, whatever the umask)\n") +
         kConnectHelp + "  --help                 this text\n";
}

std::string display_url(const std::string &url) {
  size_t scheme = url.find("://");
  // Without a scheme the host part starts at 0, so "bob:pw@host" is masked too and gives
  // "***@host".
  size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  // The client takes the last '@' as the end of the user part, so a
  // password may hold '@' itself.
  size_t at = url.rfind('@');
  if (at == std::string::npos || at < host_start) return url;
  return url.substr(0, host_start) + "***" + url.substr(at);
}

// args[0] is the program name and args[1] the command, so options must follow the command. Each
// branch binds a fresh config to an option table, runs the table over the remaining words, checks
// the connection options as a whole and returns the filled config. A usage error or help request
// is returned in its place.
Command parse_command_line(const std::vector<std::string> &args) {
  if (args.size() < 2) return UsageError{"no command given (publish or land)"};
  const std::string &cmd = args[1];
  if (cmd == "--help" || cmd == "-h") return HelpRequest{general_help()};
  if (cmd == "--version") return VersionRequest{};
  if (cmd == "publish") {
    // The table's handlers refer to this local config, which is why it is returned only after
    // run_table has finished with them.
    PublishConfig c;
    OptionTable t;
    add_connect_options(t, c.conn);
    t.values["--stream"] = name_option(c.stream, "--stream");
    // Wildcards are refused because records are published under this prefix, and NATS allows
    // wildcards in subscriptions and filters, not in a subject to publish to.
    t.values["--prefix"] = [&c](const std::string &v) -> std::string {
      if (!valid_subject(v, false)) return "--prefix needs a subject without wildcards";
      c.prefix = v;
      return {};
    };
    // JetStream keeps at most five replicas of a stream.
    t.values["--replicas"] = int_option(c.replicas, "--replicas", 1, 5);
    t.values["--window"] = int_option(c.window, "--window", 1, 65536);
    t.values["--ack-wait"] = int_option(c.ack_wait, "--ack-wait", 1, 3600);
    // In seconds: the upper bound 86400 * 7 is 604800, one week.
    t.values["--duplicate-window"] = int_option(c.dup_window, "--duplicate-window", 120, 86400 * 7);
    t.values["--capture"] = name_option(c.capture, "--capture");
    t.values["--dead-letter"] = [&c](const std::string &v) -> std::string {
      if (!valid_subject(v, false)) return "--dead-letter needs a subject without wildcards";
      c.dead_letter = v;
      return {};
    };
    t.flags["-exthdr"] = [&c] { c.header.exthdr = true; };
    t.flags["-yyyy"] = [&c] { c.header.yyyy = true; };
    t.flags["-recnum"] = [&c] { c.header.recnum = true; };
    t.flags["--logpos"] = [&c] { c.header.logpos = true; };
    t.flags["--follow"] = [&c] { c.follow = true; };
    t.flags["--json"] = [&c] { c.json = true; };
    t.flags["--no-ids"] = [&c] { c.no_ids = true; };
    t.flags["--create"] = [&c] { c.create = true; };
    auto r = run_table(t, args, 2, publish_help());
    // Errors and help leave before the pair check below, so "--help" still gives its text when
    // only one half of a pair was given.
    if (auto *e = std::get_if<UsageError>(&r)) return *e;
    if (auto *h = std::get_if<HelpRequest>(&r)) return *h;
    if (auto complaint = connect_complaint(c.conn); !complaint.empty())
      return UsageError{complaint};
    c.file = std::get<std::string>(r);
    // Derives the default capture name from the file: "/data/cap.v1.msg" becomes "cap_v1_msg".
    // Dots, blanks and wildcards are replaced because name_option refuses them in a name given by
    // hand. The directory plays no part, so files of the same name in two directories get the same
    // default, and --capture tells them apart.
    if (c.capture.empty()) {
      std::string b = base_name(c.file);
      for (char &ch : b)
        if (ch == '.' || ch == ' ' || ch == '*' || ch == '>') ch = '_';
      c.capture = b;
    }
    return c;
  }
  if (cmd == "land") {
    LandConfig c;
    OptionTable t;
    add_connect_options(t, c.conn);
    t.values["--stream"] = name_option(c.stream, "--stream");
    t.values["--durable"] = name_option(c.durable, "--durable");
    // A filter selects among subjects, so wildcards are allowed here, unlike in --prefix and
    // --dead-letter.
    t.values["--filter"] = [&c](const std::string &v) -> std::string {
      if (!valid_subject(v, true)) return "--filter needs a subject (wildcards * and > allowed)";
      c.filter = v;
      return {};
    };
    // Zero is accepted. The upper bound, 2147483 with a 32-bit int, leaves room for the seconds to
    // be multiplied by 1000 without overflowing an int.
    t.values["--idle"] = int_option(c.idle, "--idle", 0, INT_MAX / 1000);
    t.values["--window"] = int_option(c.window, "--window", 1, 65536);
    t.values["--ack-wait"] = int_option(c.ack_wait, "--ack-wait", 1, 3600);
    // The tests run in order, and the first three protect std::stoi, which throws on text without
    // digits or on a number too large. Four octal digits can still exceed the permission bits:
    // "0640" is accepted as 416 decimal, while "1000" is 512, above the limit of 511, and is
    // refused.
    t.values["--mode"] = [&c](const std::string &v) -> std::string {
      // Octal permission bits, as for chmod(1).
      if (v.empty() || v.size() > 4 || v.find_first_not_of("01234567") != std::string::npos ||
          std::stoi(v, nullptr, 8) > 0777)
        return "--mode needs octal permission bits (such as 0640), not \"" + v + "\"";
      c.mode = std::stoi(v, nullptr, 8);
      return {};
    };
    // Same sequence as for publish: words first, then the pairs of connection options, then the
    // file name.
    auto r = run_table(t, args, 2, land_help());
    if (auto *e = std::get_if<UsageError>(&r)) return *e;
    if (auto *h = std::get_if<HelpRequest>(&r)) return *h;
    if (auto complaint = connect_complaint(c.conn); !complaint.empty())
      return UsageError{complaint};
    c.file = std::get<std::string>(r);
    return c;
  }
  // Also reached when an option comes before the command, as in "mfbridge --tls land FILE", where
  // "--tls" is reported as the unknown command.
  return UsageError{"unknown command \"" + cmd + "\" (publish or land)"};
}

}  // namespace mfb
