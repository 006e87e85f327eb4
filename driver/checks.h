// checks.h - the set-up checks of --check and --preflight: what a run would
// trip over, found before anything is consumed.
//
// The checks look at the capture files, the status file, the configuration
// file, the --metrics, --log and -pidfile paths and the typed -dset
// patterns, with stat(2), access checks under the effective ids and, for an
// existing message capture file, a read of its first bytes.  Nothing is
// created, emptied, locked or opened for writing, and the forward log is not
// read: the log belongs to the forward-log library, which a run checks when
// it opens it (the library offers no way to check it without reading it).
//
// Every problem is one line on standard error (set_error), naming the path or
// pattern and what to do.  One thread; called before the forward-log loop.
#ifndef QUILLON_DRIVER_CHECKS_H_
#define QUILLON_DRIVER_CHECKS_H_

#include <optional>
#include <string>

#include "capture.h"

// The run-wide paths of a command line, each null when not given.
struct check_paths {
  const char *cfgfile = nullptr;
  const char *statfile = nullptr;  // null: the library's default, fwutil.status
  const char *pidfile = nullptr;
  const char *metrics = nullptr;
  const char *log = nullptr;
  const char *start = nullptr;  // -start, for the library's own check
};

// Runs every check over the capture file set ci and the paths; prints one
// line per problem and returns how many there were.
int run_checks(const capinfo &ci, const check_paths &paths);

// quillon --check: the checks, then "Check passed: ..." on standard output
// when there was no problem.  0, or -1 after at least one problem (also when
// no capture file was named: has_work false).
int check_mode(const capinfo &ci, const check_paths &paths, bool has_work);

// --preflight before a run: 0, or -1 after at least one problem.
int preflight(const capinfo &ci, const check_paths &paths);

// The problem line for a -dset pattern as typed, or none when it is sound:
// a "." and no ":" (a dataset pattern that names what was probably meant as
// DB.DATASET), or the empty pattern.
std::optional<std::string> pattern_problem(const std::string &typed);

#endif  // QUILLON_DRIVER_CHECKS_H_
