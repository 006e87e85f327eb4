// cmdline.cpp - parsing the command line of mfapply (cmdline.h).
#include "mfapply/cmdline.h"

#include <libpq-fe.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

namespace mfa {

namespace {

using progs::to_int;

// Lets OptionsPtr own the array that PQconninfoParse allocates, so the early returns in
// carries_password and display free the whole list. unique_ptr doesn't call its deleter on null,
// so a failed parse frees nothing here.
struct OptionsFree {
  void operator()(PQconninfoOption *o) const { PQconninfoFree(o); }
};
using OptionsPtr = std::unique_ptr<PQconninfoOption, OptionsFree>;

// The parsed settings of a connection string; null (with libpq's reason in
// *why) when libpq cannot read it.
OptionsPtr parse_conninfo(const std::string &conninfo, std::string *why) {
  // libpq allocates the error text itself; err stays null when even that allocation failed, hence
  // the "out of memory" below.
  char *err = nullptr;
  OptionsPtr opts(PQconninfoParse(conninfo.c_str(), &err));
  // libpq ends its messages with a newline, which is cut off so that the reason fits into a
  // one-line usage error.
  if (!opts) {
    *why = err != nullptr ? err : "out of memory";
    while (!why->empty() && (why->back() == '\n' || why->back() == ' ')) why->pop_back();
    // The text is already copied into *why; memory from libpq goes back through PQfreemem, which
    // takes null as well.
    PQfreemem(err);
  }
  return opts;
}

// The one place that says which settings are secret: carries_password refuses them and display
// leaves them out, so a keyword added here changes both.
bool is_secret(const std::string &keyword) {
  return keyword == "password" || keyword == "sslpassword";
}

// A dbname that libpq may read as a connection string of its own (one
// holding "=", or a URI): it is looked into as well.
bool nested(const char *dbname) {
  // rfind with position 0 tests only the start of the string, so a URI prefix counts only there,
  // while an "=" counts anywhere.
  const std::string v = dbname;
  return v.find('=') != std::string::npos || v.rfind("postgresql://", 0) == 0 ||
         v.rfind("postgres://", 0) == 0;
}

// Whether a connection string, or one nested in its dbname at any depth,
// carries a password.  A nested one libpq cannot read counts when it has
// the word at all: shown, it would be shown whole.
bool carries_password(const std::string &conninfo, int depth = 0) {
  std::string why;
  OptionsPtr opts = parse_conninfo(conninfo, &why);
  // At depth 0 an unreadable string answers false, so the caller has to have parsed it before;
  // apply does. Further down the word alone decides: a nested "password='abc" (quote never closed)
  // cannot be parsed and counts as carrying one.
  if (!opts) return depth > 0 && conninfo.find("password") != std::string::npos;
  // libpq's array has an entry for each keyword it knows, set or not, and ends with a null
  // keyword. Unset entries are skipped, so "password=" with nothing after it doesn't count as a
  // password.
  for (PQconninfoOption *o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    if (is_secret(o->keyword)) return true;
    if (std::string(o->keyword) == "dbname" && nested(o->val) && depth < 8 &&
        carries_password(o->val, depth + 1))
      return true;
  }
  return false;
}

std::string display(const std::string &conninfo, int depth) {
  std::string why;
  OptionsPtr opts = parse_conninfo(conninfo, &why);
  // The string itself must not be echoed here: without a parse nobody can tell where a password
  // stands in it.
  if (!opts) return "(unreadable connection string)";
  std::string out;
  for (PQconninfoOption *o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    std::string k = o->keyword;
    if (is_secret(k)) continue;
    if (!out.empty()) out += ' ';
    // A nested string goes through display again, because copied whole it could show its password:
    // "dbname='user=u password=p'" gives "dbname='user=u'". The recursion ends at depth 8, where
    // "..." stands for the rest.
    if (k == "dbname" && nested(o->val))
      out += "dbname='" + (depth < 8 ? display(o->val, depth + 1) : std::string("...")) + "'";
    else
      out += k + "=" + o->val;
  }
  return out;
}

// One option as given: on the command line, or on a line of a
// configuration file (`where` then names the file and line).
struct Setting {
  // read_config adds the "--" where the file leaves it out, so kind_of and apply compare one form
  // only.
  std::string name;  // with its "--"
  std::string value;
  // Empty for a setting from the command line. parse_command_line puts a non-empty one before the
  // error, and apply words its password refusal by it.
  std::string where;
};

// The options and whether each takes a value.
struct OptionKind {
  const char *name;
  // Decides whether parse_command_line takes the next argument as the value, and whether a value
  // given to the option is an error.
  bool valued;
};
// Both parsers check names against this table, and apply has a branch for each entry except
// --config, which the parsers handle themselves. An option added here also needs its branch in
// apply: an unmatched name falls through to the end there and is accepted without effect.
constexpr OptionKind kOptions[] = {
    {"--db", true},          {"--schema-prefix", true}, {"--batch", true},
    {"--follow", false},     {"--idle", true},          {"--metrics", true},
    {"--dead-letter", true}, {"--mode", true},          {"--connections", true},
    {"--config", true},      {"--table", true},         {"--schema-changes", true},
    {"--history", false},    {"--history-only", false}, {"--change-columns", false},
    {"--decimals", true},
};

// Compares whole names, so an abbreviation such as "--bat" is unknown. The pointer leads into the
// constant table and stays valid.
const OptionKind *kind_of(const std::string &name) {
  for (const OptionKind &s : kOptions)
    if (name == s.name) return &s;
  return nullptr;
}

// "\r" is among the blanks because getline leaves it at the end of each line of a file with CRLF
// line ends.
std::string trim(const std::string &s) {
  const size_t from = s.find_first_not_of(" \t\r");
  if (from == std::string::npos) return "";
  return s.substr(from, s.find_last_not_of(" \t\r") - from + 1);
}

// The settings of a configuration file, or the reason it has none.
std::optional<std::string> read_config(const std::string &path, std::vector<Setting> *out) {
  std::ifstream in(path);
  if (!in) return "--config: cannot read " + path + ": " + std::strerror(errno);
  std::string raw;
  for (int n = 1; std::getline(in, raw); ++n) {
    const std::string line = trim(raw);
    // "#" starts a comment only as the first character that is not blank; later in the line it
    // belongs to the value.
    if (line.empty() || line[0] == '#') continue;
    Setting s;
    s.where = path + ":" + std::to_string(n);
    // The name ends at the first blank or "=", and the rest belongs to the value: "db=host=a
    // port=5" gives the name "db" and the value "host=a port=5". A blank before the "=" would end
    // the name and leave the "=" in the value.
    const size_t end = line.find_first_of(" \t=");
    s.name = line.substr(0, end);
    if (s.name.rfind("--", 0) != 0) s.name.insert(0, "--");
    // An empty value counts as none here, so "idle=" is refused as needing a value and "follow="
    // passes as plain "follow". On the command line "--idle=" counts as a value given and is left
    // to apply to refuse.
    const bool has_value = end != std::string::npos && !trim(line.substr(end + 1)).empty();
    if (has_value) s.value = trim(line.substr(end + 1));
    const OptionKind *kind = kind_of(s.name);
    if (kind == nullptr) return s.where + ": unknown option " + s.name;
    // Has its own test because kind_of knows the name: without it the setting would reach apply,
    // which has no branch for it, and be dropped silently.
    if (s.name == "--config") return s.where + ": --config is not taken in a configuration file";
    if (!kind->valued && has_value) return s.where + ": " + s.name + " takes no value";
    if (kind->valued && !has_value) return s.where + ": " + s.name + " needs a value";
    out->push_back(std::move(s));
  }
  // getline ends the loop at the end of the file and on a read error alike; only bad() tells them
  // apart. Without this test a file read halfway would count as complete and its later options
  // would be missing.
  if (in.bad()) return "--config: cannot read " + path + ": " + std::strerror(errno);
  return std::nullopt;
}

// A --table value, DB:DATASET=SCHEMA.TABLE (split at the first ':', the
// first '=' after it and the first '.' after that), added to c->tables.
std::optional<std::string> add_table(const std::string &value, Config *c) {
  const std::string form = "--table needs DB:DATASET=SCHEMA.TABLE, not \"" + value + "\"";
  const size_t colon = value.find(':');
  // A separator not found passes npos on to the next search, so the one test of dot covers all
  // three. "SHOP:ORDERS=shop.orders" has them at 4, 11 and 16. Further dots stay in the table
  // name: "=a.b.c" means schema a, table b.c.
  const size_t eq = colon == std::string::npos ? colon : value.find('=', colon + 1);
  const size_t dot = eq == std::string::npos ? eq : value.find('.', eq + 1);
  if (dot == std::string::npos) return form;
  TableMap m{value.substr(0, colon), value.substr(colon + 1, eq - colon - 1),
             value.substr(eq + 1, dot - eq - 1), value.substr(dot + 1)};
  if (m.db.empty() || m.dataset.empty() || m.schema.empty() || m.table.empty()) return form;
  // size() counts bytes, as the server does. PostgreSQL cuts a longer name off without an error,
  // and two long names could then end up as the same table.
  for (const std::string *n : {&m.schema, &m.table})
    if (n->size() > 63)
      return "--table: the name " + *n + " is longer than 63 bytes (PostgreSQL keeps 63)";
  // Compares the new mapping with those accepted so far, which keeps c->tables free of both kinds
  // of duplicate. Since the file's and the command line's mappings add up, the same mapping given
  // in both is refused too.
  for (const TableMap &o : c->tables) {
    if (o.db == m.db && o.dataset == m.dataset)
      return "--table: " + m.db + ":" + m.dataset + " is mapped twice";
    if (o.schema == m.schema && o.table == m.table)
      return "--table: " + o.db + ":" + o.dataset + " and " + m.db + ":" + m.dataset +
             " are both mapped to " + m.schema + "." + m.table +
             ", and two datasets never share a table";
  }
  c->tables.push_back(std::move(m));
  return std::nullopt;
}

// Puts one setting into c; the reason when its value is refused.
std::optional<std::string> apply(const Setting &s, Config *c) {
  // Called once per setting, in order: a plain field keeps the last value given, while tables and
  // decimals grow. The parsers have already checked the name and whether a value belongs to it, so
  // only the value's content is judged here.
  const std::string &name = s.name, &value = s.value;
  if (name == "--follow") {
    c->follow = true;
  } else if (name == "--db") {
    std::string why;
    // Parsed only to learn whether libpq can read it. This has to come before carries_password,
    // which answers false for an unreadable string at the top level.
    if (!parse_conninfo(value, &why)) return "--db: " + why;
    if (carries_password(value))
      return s.where.empty()
                 ? "--db must not carry a password (it would show in the process list); put it "
                   "in PGPASSFILE, ~/.pgpass or a service file"
                 : "--db must not carry a password; put it in PGPASSFILE, ~/.pgpass or a "
                   "service file";
    c->conninfo = value;
  } else if (name == "--schema-prefix") {
    // schema_name folds the database name but puts the prefix in front unchanged, so the prefix
    // must already be in folded form. An empty one passes and adds nothing.
    if (value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
      return "--schema-prefix takes only a-z, 0-9 and _";
    c->schema_prefix = value;
  } else if (name == "--batch" || name == "--connections") {
    const bool batch = name == "--batch";
    const int most = batch ? 1000000 : 8;
    auto n = to_int(value, 1, most);
    if (!n)
      return name + " needs a whole number from 1 to " + std::to_string(most) + ", not \"" + value +
             "\"";
    (batch ? c->batch : c->connections) = *n;
    // The number alone could not tell "--batch 5000" from the default 5000, and only a given size
    // is a limit that batches never grow past.
    if (batch) c->batch_given = true;
  } else if (name == "--idle") {
    // INT_MAX / 1000 is 2147483, so the seconds times 1000 still fit an int. The lower bound is 0:
    // the -1 for "never" comes only from leaving the option out.
    auto n = to_int(value, 0, INT_MAX / 1000);
    if (!n) return "--idle needs a whole number of seconds, not \"" + value + "\"";
    c->idle = *n;
  } else if (name == "--metrics") {
    if (value.empty()) return "--metrics needs a file name";
    c->metrics = value;
  } else if (name == "--dead-letter") {
    if (value.empty()) return "--dead-letter needs a file name";
    c->dead_letter = value;
  } else if (name == "--table") {
    return add_table(value, c);
  } else if (name == "--schema-changes") {
    if (value != "apply" && value != "stop")
      return "--schema-changes takes apply or stop, not \"" + value + "\"";
    c->schema_changes = value == "apply";
  } else if (name == "--history") {
    c->history = true;
  } else if (name == "--history-only") {
    // Sets both flags, so history is true whenever any history table is kept; a --history given
    // afterwards doesn't take history_only back.
    c->history = c->history_only = true;
  } else if (name == "--change-columns") {
    c->change_columns = true;
  } else if (name == "--decimals") {
    DecimalRule r;
    // The rule is added only once it parsed, and behind the earlier ones: the last rule that
    // matches counts, so their order carries meaning.
    if (auto e = parse_decimal_rule(value, &r)) return e;
    c->decimals.push_back(std::move(r));
  } else if (name == "--mode") {
    // Stays -1 unless the text is one to four octal digits, which leaves strtol no sign, blank or
    // overflow to deal with. "640" and "0640" both pass; "440" is refused because the owner could
    // not write, "1777" because it is above 0777.
    long m = -1;
    if (!value.empty() && value.size() <= 4 &&
        value.find_first_not_of("01234567") == std::string::npos)
      m = std::strtol(value.c_str(), nullptr, 8);
    if (m < 0 || m > 0777 || (m & 0600) != 0600)
      return "--mode needs an octal mode from 600 to 777 that lets the owner read and write, "
             "not \"" +
             value + "\"";
    c->dead_letter_mode = static_cast<int>(m);
  }
  return std::nullopt;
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

// The defaults named here (batch 5000, 3 connections, mode 600) and the list of options are
// written out by hand, so a change to Config or kOptions has to be repeated in this text.
std::string pg_help() {
  return "Usage: mfapply pg [--db CONNINFO] [--schema-prefix P] [--batch N] [--follow]\n"
         "                  [--idle N] [--metrics FILE] [--dead-letter FILE] [--mode MODE]\n"
         "                  [--connections N] [--config FILE]\n"
         "                  [--table DB:DATASET=SCHEMA.TABLE]...\n"
         "                  [--schema-changes apply|stop]\n"
         "                  [--history | --history-only] [--change-columns]\n"
         "                  [--decimals DB:DATASET.ITEM=N]... FILE\n"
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
         "  --batch N              changes per transaction at most (default 5000, or\n"
         "                         200 a table while batches hold more than 25\n"
         "                         tables, up to 50000)\n"
         "  --follow               wait for records even when no writer is registered\n"
         "  --idle SECONDS         end with status 0 after SECONDS without a record\n"
         "  --metrics FILE         write counters in Prometheus text form to FILE\n"
         "  --dead-letter FILE     append records refused for their own fault (not\n"
         "                         JSON, not fitting their items or table) to FILE\n"
         "                         (JSON Lines) instead of stopping before them\n"
         "  --mode MODE            octal mode of a dead-letter file mfapply makes\n"
         "                         (default 600, e.g. 640 for a group that reads it)\n"
         "  --connections N        connections to the server, each carrying a batch\n"
         "                         of other record numbers at the same time (1 to 8,\n"
         "                         default 3; 1: one batch after another)\n"
         "  --table DB:DATASET=SCHEMA.TABLE\n"
         "                         put the dataset into that table, the names used\n"
         "                         as given (repeatable)\n"
         "  --schema-changes apply|stop\n"
         "                         apply (default): a new item adds its column, a\n"
         "                         wider type widens it, a column of an item that\n"
         "                         disappears is kept (NULL from then on); a change\n"
         "                         that could lose data stops the run.  stop: every\n"
         "                         change of an item list's columns stops the run\n"
         "  --history              keep SCHEMA.TABLE_history beside each table, a row\n"
         "                         for each change (op, position, changed_at, seq,\n"
         "                         recnum, then the image)\n"
         "  --history-only         the history tables alone, no state tables\n"
         "  --change-columns       _op, _position and _changed_at on each table, of\n"
         "                         the change that last wrote the row\n"
         "  --decimals DB:DATASET.ITEM=N\n"
         "                         a P or Z item's column numeric(p,N), its value\n"
         "                         divided by 10^N (DB and DATASET take @ patterns;\n"
         "                         repeatable, the last that matches counts)\n"
         "  --config FILE          options from FILE, one a line (\"--name value\",\n"
         "                         \"--name=value\" or \"--name\", the \"--\" optional,\n"
         "                         # comments); the command line's come after them,\n"
         "                         a repeatable option's adding to the file's\n"
         "  --help                 this text\n";
}

// The replacement for an empty result is made here and not in display, because display also calls
// itself for a nested dbname, where "(libpq defaults)" would be wrong.
std::string display_conninfo(const std::string &conninfo) {
  std::string out = display(conninfo, 0);
  return out.empty() ? "(libpq defaults)" : out;
}

// Works in two passes. The loop checks names and collects the settings in `given` without applying
// them; then the configuration file's settings are put before them and all go through apply. One
// pass would not do: --config may stand after options that have to override the file. The first
// error returns at once, so a half-filled Config never reaches the caller.
Command parse_command_line(const std::vector<std::string> &args) {
  if (args.size() < 2) return UsageError{"no command given (pg)"};
  const std::string &cmd = args[1];
  if (cmd == "--help" || cmd == "-h") return HelpRequest{general_help()};
  if (cmd == "--version") return VersionRequest{};
  if (cmd != "pg") return UsageError{"unknown command \"" + cmd + "\" (pg)"};
  Config c;
  bool have_file = false;
  std::vector<Setting> given;
  std::optional<std::string> config;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Answers as soon as it is reached, so mistakes after it don't matter, while one before it is
    // reported instead.
    if (a == "--help") return HelpRequest{pg_help()};
    // A lone "-" is not an option and is taken as the message file's name.
    if (a.size() > 1 && a[0] == '-') {
      Setting s;
      s.name = a;
      bool inline_value = false;
      size_t eq = a.find('=');
      // Split at the first "=", so "--table=A:B=s.t" keeps "A:B=s.t" as its value.
      if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
        s.name = a.substr(0, eq);
        s.value = a.substr(eq + 1);
        inline_value = true;
      }
      const OptionKind *kind = kind_of(s.name);
      if (kind == nullptr) return UsageError{"unknown option " + s.name};
      if (!kind->valued && inline_value) return UsageError{s.name + " takes no value"};
      if (kind->valued && !inline_value) {
        if (i + 1 >= args.size()) return UsageError{s.name + " needs a value"};
        // The next argument is the value whatever it looks like: in "--idle --follow" the text
        // "--follow" goes to --idle, and apply refuses it as no number.
        s.value = args[++i];
      }
      if (s.name == "--config") {
        if (config) return UsageError{"--config may be given once"};
        if (s.value.empty()) return UsageError{"--config needs a file name"};
        // Kept out of `given`, since it names a source of settings and is no setting for apply.
        // The file is read after the loop.
        config = s.value;
        continue;
      }
      given.push_back(std::move(s));
      continue;
    }
    if (have_file) return UsageError{"only one message file may be given"};
    c.file = a;
    have_file = true;
  }
  // The file's settings first, then the command line's: an option given
  // on both takes the command line's value (a repeatable option would add
  // its values to the file's).
  std::vector<Setting> settings;
  if (config) {
    if (auto e = read_config(*config, &settings)) return UsageError{*e};
  }
  settings.insert(settings.end(), given.begin(), given.end());
  // A refused value from the file is reported with its place, as in "mf.conf:3: --idle needs ...".
  for (const Setting &s : settings)
    if (auto e = apply(s, &c)) return UsageError{s.where.empty() ? *e : s.where + ": " + *e};
  if (!have_file) return UsageError{"no message file given"};
  // Tested on the finished Config, because the two options may come in either order, and one from
  // the file and one from the command line.
  if (c.history_only && c.change_columns)
    return UsageError{"--change-columns goes in the state tables, which --history-only leaves out"};
  return c;
}

}  // namespace mfa
