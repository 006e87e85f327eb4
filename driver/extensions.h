// extensions.h - the run settings of quillon's long options: the GNU-style
// extensions of the command line (--check, --metrics=FILE, ...).  The
// single-dash options keep their own flags (g_flags) and texts; a long option
// never changes what a single-dash option does.
//
// The command-line reader fills g_ext; the run control, the service hooks
// (log file, metrics, service manager) and the checks read it.  Options that
// a capture file follows go down to capture as capture_options (run-wide) or
// as capcfg fields (for the next capture file name, like -exthdr).
//
// One thread fills and reads these settings, except where a file says
// otherwise.
#ifndef QUILLON_DRIVER_EXTENSIONS_H_
#define QUILLON_DRIVER_EXTENSIONS_H_

#include <optional>
#include <string>

struct run_extensions {
  bool help = false;                   // --help: the help, then the extensions; exit 0
  bool version = false;                // --version: the version line; exit 0
  bool check = false;                  // --check: check the set-up, consume nothing, exit 0 or 1
  bool preflight = false;              // --preflight: the same checks before a normal run
  bool fsync = false;                  // --fsync: each record on stable storage before it counts
  std::optional<std::string> metrics;  // --metrics=FILE
  std::optional<std::string> log;      // --log=FILE
  std::optional<unsigned> mode;        // --mode=MODE: permission bits of created files
};

extern run_extensions g_ext;

// Prints the extensions section that --help adds after the help text.
void show_extensions_help();

#endif  // QUILLON_DRIVER_EXTENSIONS_H_
