/*
 * mfutil.h - the three commands of the mfutil tool and their small helpers.
 *
 * mfutil is a single-threaded command-line program.  Each command returns the
 * process exit status: 0 success, 1 a failure reported by the message-file
 * library or the system (its text is printed on standard error first), 2 bad
 * arguments (the usage is printed), 3 a read gave up at its time limit,
 * 4 check found damage, 5 skip found nothing to skip, 130 a read was
 * interrupted by SIGINT, SIGTERM or SIGHUP (the file was closed properly
 * first).
 */
#ifndef QUILLON_MSGFILE_MFUTIL_MFUTIL_H_
#define QUILLON_MSGFILE_MFUTIL_MFUTIL_H_

#include <cstdio>
#include <string>
#include <vector>

namespace mfutil {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitTimeout = 3;
inline constexpr int kExitDamage = 4;
inline constexpr int kExitNothing = 5;
inline constexpr int kExitInterrupted = 130;

// Prints the usage on standard error and returns kExitUsage.
int usage();
// The usage and the exit statuses, for --help.
void print_help(std::FILE *out);

// Prints "mfutil: <file>: <text>" on standard error.
void report(const std::string &file, const std::string &text);

// `mfutil info [--json] FILE`: the raw common area and lock area in readable
// form, or the facts of the file as one JSON object.  Opens the file
// read-only and never changes it.
int cmd_info(const std::vector<std::string> &args);

// `mfutil check FILE`: reports each damaged frame from the read position on
// and each inconsistency of the common area; changes nothing.
int cmd_check(const std::vector<std::string> &args);

// `mfutil skip FILE`: moves the read position past a damaged frame at the
// read position and prints what was dropped.
int cmd_skip(const std::vector<std::string> &args);

// `mfutil read [options] FILE`: consumes records to standard output, each
// only after it was written out.
int cmd_read(const std::vector<std::string> &args);

// `mfutil write [options] FILE`: appends each line of standard input.
int cmd_write(const std::vector<std::string> &args);

}  // namespace mfutil

#endif  // QUILLON_MSGFILE_MFUTIL_MFUTIL_H_
