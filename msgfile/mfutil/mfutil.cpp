/*
 * mfutil.cpp - entry of the mfutil tool: picks the command, answers --help
 * and --version, and prints the usage on bad arguments.
 *
 * One process, one thread.  Exit statuses are listed in mfutil.h.
 */
#include "msgfile/mfutil/mfutil.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quillon/version.h"

namespace mfutil {
namespace {

// Dispatches on the first argument: main copies the remaining arguments into a vector, hands them
// to one cmd_ function and returns that function's result as the process exit status. Each command
// parses its own options, so nothing after the command word is checked here. The usage text is
// kept once and shared by the error path, which writes it to stderr, and the help path, which
// writes it to a stream the caller picks.
constexpr const char *kUsage =
    "usage: mfutil info [--json] FILE\n"
    "       mfutil check FILE\n"
    "       mfutil skip FILE\n"
    "       mfutil read [-n COUNT] [-k] [-c] [-f] [-t SECONDS] [-x | --json] [--create] FILE\n"
    "       mfutil write [-x] [-s] FILE\n"
    "       mfutil --help | --version\n"
    "\n"
    "info   show the common area, the registered readers and writers and\n"
    "       whether each is alive; the file is not changed\n"
    "         --json      the same facts as one JSON object\n"
    "check  walk the records from the read position and report each damaged\n"
    "       frame and each inconsistency of the common area; the file is not\n"
    "       changed\n"
    "skip   move the read position past a damaged frame at the read position\n"
    "       to the next frame that checks, and show what was dropped\n"
    "read   consume records and print one per line, waiting for writers;\n"
    "       a record is consumed only after it was written out\n"
    "         -n COUNT    stop after COUNT records\n"
    "         -k          keep: return the oldest record without consuming it\n"
    "                     (reads one record unless -n is given)\n"
    "         -c          copy mode: read every record without consuming any\n"
    "                     (needs the file to have no other reader)\n"
    "         -f          wait for records even when no writer is registered\n"
    "         -t SECONDS  give up when no record comes within SECONDS (exit 3)\n"
    "         -x          print each record as hexadecimal digits\n"
    "         --json      print JSON records as they are, any other record as\n"
    "                     a JSON string of its bytes: one line of JSON each\n"
    "         --create    make the file when it does not exist yet and wait for\n"
    "                     its writer (without it a missing file is an error)\n"
    "write  append each line of standard input as one record\n"
    "         -x          each line is hexadecimal digits, written as raw bytes\n"
    "         -s          a file created here is shared (mode 0666)\n";

}  // namespace

// Returning the status lets a caller reject its arguments in one statement, `return usage();`, as
// main and cmd_info do.
int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

void print_help(std::FILE *out) {
  std::fputs(kUsage, out);
  // These numbers are typed by hand, so a change to the kExit constants in mfutil.h must be
  // repeated here. Only help shows this part; a usage error prints kUsage alone.
  std::fputs(
      "\n"
      "exit status: 0 done, 1 the library or the system refused (the text is on\n"
      "standard error), 2 bad arguments, 3 read: time limit reached, 4 check:\n"
      "damage found, 5 skip: nothing to skip, 130 read: ended by a signal\n",
      out);
}

void report(const std::string &file, const std::string &text) {
  // Both strings go in as %s arguments, so a percent sign in a file name prints as itself. The
  // newline is added here, so text comes without one.
  std::fprintf(stderr, "mfutil: %s: %s\n", file.c_str(), text.c_str());
}

}  // namespace mfutil

int main(int argc, char **argv) {
  if (argc < 2) return mfutil::usage();
  std::string command = argv[1];
  // The check on argc above keeps this range valid: with argc 2 it is empty, and `mfutil read -n 5
  // f` (argc 5) gives "-n", "5", "f".
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "info") return mfutil::cmd_info(args);
  if (command == "check") return mfutil::cmd_check(args);
  if (command == "skip") return mfutil::cmd_skip(args);
  if (command == "read") return mfutil::cmd_read(args);
  if (command == "write") return mfutil::cmd_write(args);
  if (command == "-h" || command == "--help" || command == "help") {
    mfutil::print_help(stdout);
    // Output to a pipe or file is buffered, so a write error may show only at the flush; testing
    // it turns a full disk into status 1 instead of 0.
    return std::fflush(stdout) == 0 ? mfutil::kExitOk : mfutil::kExitError;
  }
  if (command == "--version") {
    std::printf("mfutil (Quillon) %s\n", QUILLON_VERSION);
    return std::fflush(stdout) == 0 ? mfutil::kExitOk : mfutil::kExitError;
  }
  std::fprintf(stderr, "mfutil: unknown command \"%s\"\n", command.c_str());
  // The usage follows the message on stderr, leaving stdout empty for a program reading it, and
  // the status is 2.
  return mfutil::usage();
}
