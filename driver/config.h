// config.h - the command line, read into the run's configuration.
//
// The program has always kept its run state in a few globals, and they stay
// as they are: g_flags (one bit per run-wide single-dash option),
// g_needsetinfo and the capture file set g_ci, whose capture files are set
// up while the words are read (all in run_state.h), and g_loglevel (base.h).
// Everything else a command line says is in one struct beside them,
// run_config: the four run-wide strings of -pidfile, -cfg, -start and -stat,
// and the settings of the GNU-style long options (--check, --metrics=FILE,
// ...).  A long option never changes what a single-dash option does.
// Options that a capture file follows go down to capture as
// capture_options (run-wide, made by capture_options_of) or into the capcfg
// of the next capture file name (like -exthdr).
//
// Threads: quillon.h (these settings are fixed before any other thread
// starts).
#ifndef QUILLON_DRIVER_CONFIG_H_
#define QUILLON_DRIVER_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>

#include "capture.h"

struct run_config {
  // The run-wide strings of the single-dash options, each a private copy of
  // its word or none.
  std::optional<std::string> pidfile;   // -pidfile
  std::optional<std::string> cfgfile;   // -cfg
  std::optional<std::string> start;     // -start
  std::optional<std::string> statfile;  // -stat (none: the library's default)

  // The long options.
  bool help = false;                   // --help: the help, then the extensions; exit 0
  bool version = false;                // --version: the version line; exit 0
  bool check = false;                  // --check: check the set-up, consume nothing, exit 0 or 1
  bool preflight = false;              // --preflight: the same checks before a normal run
  bool fsync = false;                  // --fsync: each record on stable storage before it counts
  std::optional<std::string> metrics;  // --metrics=FILE
  std::optional<std::string> log;      // --log=FILE
  std::optional<unsigned> mode;        // --mode=MODE: permission bits of created files
};

// The configuration of this run: reset by init(), filled by
// read_command_line().
extern run_config g_config;

// The status file name a run uses: -stat, or the library's default.
const char *status_file_name(const run_config &cfg);

// Reads the words of the command line from left to right into g_flags,
// g_loglevel, g_needsetinfo (-showsets), the capture files of g_ci and cfg.  Returns 0,
// or nonzero at the first word that failed (its message printed; the words
// after it are not looked at).
int read_command_line(int argc, char **argv, run_config &cfg);

// The capture options of the run flags `flags` and the long options of cfg.
capture_options capture_options_of(uint32_t flags, const run_config &cfg);

#endif  // QUILLON_DRIVER_CONFIG_H_
