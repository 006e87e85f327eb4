// cmdline.cpp - parsing the command line of mfapply (cmdline.h).
#include "mfapply/cmdline.h"

#include <libpq-fe.h>

#include <climits>
#include <memory>
#include <optional>

namespace mfa {

namespace {

using progs::to_int;

// Turns the argument list into one Command: the first argument picks help, version or pg, and the
// rest is read left to right into a Config until a help request or the first error ends it.
// Connection strings go through parse_conninfo both when --db is checked and when display_conninfo
// makes a text to show, so both work on the settings as libpq splits them, from key=value form or
// a URI. No connection is opened here, and no state is kept between calls.
struct OptionsFree {
  void operator()(PQconninfoOption *o) const { PQconninfoFree(o); }
};
using OptionsPtr = std::unique_ptr<PQconninfoOption, OptionsFree>;

// The parsed settings of a connection string; null (with libpq's reason in
// *why) when libpq cannot read it.
OptionsPtr parse_conninfo(const std::string &conninfo, std::string *why) {
  char *err = nullptr;
  // Reads only the string itself: a setting it leaves out has a null val and is not filled in from
  // the PG* variables. When the result is null, err may be null as well, which means that memory
  // ran out; PQfreemem accepts that.
  OptionsPtr opts(PQconninfoParse(conninfo.c_str(), &err));
  if (!opts) {
    *why = err != nullptr ? err : "out of memory";
    while (!why->empty() && (why->back() == '\n' || why->back() == ' ')) why->pop_back();
    PQfreemem(err);
  }
  return opts;
}

}  // namespace

std::string general_help() {
  return "Usage: mfapply pg [options] FILE\n"
         "       mfapply --help | --version\n"
         "\n"
         "Applies the JSON capture records of the message file FILE to a database:\n"
         "`pg` writes each change into PostgreSQL, exactly once and in log order.\n"
         "`mfapply pg --help` lists the options.\n";
}

// The defaults 5000 and 3 and the limit 8 are written out in this text, so they must change
// together with Config and the limits in parse_command_line.
std::string pg_help() {
  return "Usage: mfapply pg [--db CONNINFO] [--schema-prefix P] [--batch N] [--follow]\n"
         "                  [--idle N] [--metrics FILE] [--dead-letter FILE]\n"
         "                  [--connections N] FILE\n"
         "\n"
         "Applies every JSON capture record of the message file FILE to PostgreSQL:\n"
         "the table of a dataset is SCHEMA.TABLE, the database and dataset names\n"
         "lower-cased with other characters than a-z, 0-9 and _ made \"_\", created\n"
         "on first sight.  A record is consumed from FILE only after the transaction\n"
         "that applied it committed, together with the position applied.  Ends with\n"
         "status 0 at the file's end (no record left, no writer registered).\n"
         "\n"
         "  --db CONNINFO          libpq connection string or URI (default: libpq's\n"
         "                         defaults, PG* variables); never with a password:\n"
         "                         use PGPASSFILE, ~/.pgpass or a service file\n"
         "  --schema-prefix P      put P before every schema name (a-z, 0-9, _)\n"
         "  --batch N              changes per transaction at most (default 5000)\n"
         "  --follow               wait for records even when no writer is registered\n"
         "  --idle SECONDS         end with status 0 after SECONDS without a record\n"
         "  --metrics FILE         write counters in Prometheus text form to FILE\n"
         "  --dead-letter FILE     append records that cannot be applied to FILE\n"
         "                         (JSON Lines) instead of stopping before them\n"
         "  --connections N        connections to the server, each carrying a batch\n"
         "                         of other record numbers at the same time (1 to 8,\n"
         "                         default 3; 1: one batch after another)\n"
         "  --help                 this text\n";
}

std::string display_conninfo(const std::string &conninfo) {
  std::string why;
  OptionsPtr opts = parse_conninfo(conninfo, &why);
  if (!opts) return "(unreadable connection string)";
  std::string out;
  for (PQconninfoOption *o = opts.get(); o->keyword != nullptr; ++o) {
    // The array has an entry for every keyword libpq knows, set or not, and ends at a null
    // keyword.
    if (o->val == nullptr || *o->val == '\0') continue;
    std::string k = o->keyword;
    if (k == "password" || k == "sslpassword") continue;
    if (!out.empty()) out += ' ';
    out += k + "=" + o->val;
  }
  // A string that sets nothing but a password also ends up here with out empty; "host=db1
  // password=x" gives "host=db1".
  return out.empty() ? "(libpq defaults)" : out;
}

Command parse_command_line(const std::vector<std::string> &args) {
  if (args.size() < 2) return UsageError{"no command given (pg)"};
  const std::string &cmd = args[1];
  if (cmd == "--help" || cmd == "-h") return HelpRequest{general_help()};
  if (cmd == "--version") return VersionRequest{};
  if (cmd != "pg") return UsageError{"unknown command \"" + cmd + "\" (pg)"};
  Config c;
  bool have_file = false;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Takes effect only when the loop reaches it: an error further left is reported instead, and
    // anything further right is not looked at.
    if (a == "--help") return HelpRequest{pg_help()};
    // A lone "-" counts as a file name. Any other argument with a leading dash is an option, so a
    // file called -x has to be given as ./-x.
    if (a.size() > 1 && a[0] == '-') {
      std::string name = a, value;
      bool inline_value = false;
      size_t eq = a.find('=');
      // Split at the first "=" only, since a connection string has its own: "--db=host=a" becomes
      // the name "--db" and the value "host=a".
      if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inline_value = true;
      }
      if (name == "--follow") {
        if (inline_value) return UsageError{name + " takes no value"};
        c.follow = true;
        continue;
      }
      static const char *const kValued[] = {"--db",         "--schema-prefix", "--batch",
                                            "--idle",       "--metrics",       "--dead-letter",
                                            "--connections"};
      bool known = false;
      for (const char *k : kValued) known = known || name == k;
      if (!known) return UsageError{"unknown option " + name};
      if (!inline_value) {
        if (i + 1 >= args.size()) return UsageError{name + " needs a value"};
        // The next argument is the value whatever it looks like: "--idle --follow" tries
        // "--follow" as the number of seconds. Advancing i keeps it from being read again as an
        // option or the file.
        value = args[++i];
      }
      if (name == "--db") {
        std::string why;
        OptionsPtr opts = parse_conninfo(value, &why);
        if (!opts) return UsageError{"--db: " + why};
        // Looks at the parsed settings rather than the text, so a password inside a URI is found
        // too. An empty one passes.
        for (PQconninfoOption *o = opts.get(); o->keyword != nullptr; ++o)
          if (std::string(o->keyword) == "password" && o->val != nullptr && *o->val != '\0')
            return UsageError{
                "--db must not carry a password (it would show in the process list); put it "
                "in PGPASSFILE, ~/.pgpass or a service file"};
        c.conninfo = value;
      } else if (name == "--schema-prefix") {
        // Schema names are put between quotes in PgSink's SQL without escaping, which works only
        // while they keep to these characters. An empty prefix passes and adds nothing.
        if (value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
          return UsageError{"--schema-prefix takes only a-z, 0-9 and _"};
        c.schema_prefix = value;
      } else if (name == "--batch" || name == "--connections") {
        const bool batch = name == "--batch";
        const int most = batch ? 1000000 : 8;
        auto n = to_int(value, 1, most);
        if (!n)
          return UsageError{name + " needs a whole number from 1 to " + std::to_string(most) +
                            ", not \"" + value + "\""};
        (batch ? c.batch : c.connections) = *n;
      } else if (name == "--idle") {
        // The upper limit is 2147483, so that the seconds times 1000 still fit an int. 0 is a
        // valid value, distinct from the default -1, which means never.
        auto n = to_int(value, 0, INT_MAX / 1000);
        if (!n) return UsageError{"--idle needs a whole number of seconds, not \"" + value + "\""};
        c.idle = *n;
      } else if (name == "--metrics") {
        if (value.empty()) return UsageError{"--metrics needs a file name"};
        c.metrics = value;
      } else {
        // Reached only by --dead-letter, because kValued let no other name through. A new option
        // with a value needs its own branch above, or its value would land in dead_letter.
        if (value.empty()) return UsageError{"--dead-letter needs a file name"};
        c.dead_letter = value;
      }
      continue;
    }
    if (have_file) return UsageError{"only one message file may be given"};
    c.file = a;
    have_file = true;
  }
  // Checked after the loop because options may stand before or after the file name.
  if (!have_file) return UsageError{"no message file given"};
  return c;
}

}  // namespace mfa
