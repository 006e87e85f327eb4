// cmdline.h - the command line of `mfapply pg`: its settings with the
// defaults, the parser, the help text, and a connection string as it may be
// shown.
//
// Pure functions; safe from any thread.
#ifndef QUILLON_MFAPPLY_CMDLINE_H_
#define QUILLON_MFAPPLY_CMDLINE_H_

#include <string>
#include <variant>
#include <vector>

#include "mfapply/decimals.h"
#include "progs.h"

namespace mfa {

// --table DB:DATASET=SCHEMA.TABLE: the table of one dataset, its names as
// given.
struct TableMap {
  std::string db, dataset;    // as the records name them
  std::string schema, table;  // used as given (quoted)
};

struct Config {
  std::string conninfo;          // --db: libpq's key=value string or URI; empty: libpq's defaults
  std::string schema_prefix;     // --schema-prefix: before every schema name
  int batch = 5000;              // changes per transaction at most
  bool batch_given = false;      // --batch given: batches never grow past it
  int connections = 3;           // batches on their way to the server at once at most
  bool follow = false;           // go on waiting at the file's end
  int idle = -1;                 // seconds without a record before ending; -1: never
  std::string metrics;           // --metrics FILE
  std::string dead_letter;       // --dead-letter FILE: records that cannot be applied
  int dead_letter_mode = 0600;   // --mode: of a dead-letter file mfapply makes
  std::vector<TableMap> tables;  // --table, in the order given
  bool schema_changes = true;    // --schema-changes=apply (false: stop)
  bool history = false;          // --history: a history table beside each table
  bool history_only = false;     // --history-only: history tables, no state tables
  bool change_columns = false;   // --change-columns: _op, _position, _changed_at
  std::vector<DecimalRule> decimals;  // --decimals, in the order given
  std::string file;
};

using progs::HelpRequest;
using progs::UsageError;
using progs::VersionRequest;

using Command = std::variant<Config, HelpRequest, VersionRequest, UsageError>;

// Parses argv (argv[0] is the program).  A --db that carries a password is
// refused: passwords come from a password file or a service file.
Command parse_command_line(const std::vector<std::string> &args);

std::string general_help();
std::string pg_help();

// A connection string as it may be shown: the settings libpq reads from it
// (host, port, dbname, user, service, ...), a password never.  An
// unparsable string is shown as "(unreadable connection string)".
std::string display_conninfo(const std::string &conninfo);

}  // namespace mfa

#endif  // QUILLON_MFAPPLY_CMDLINE_H_
