// help.cpp - the version line, usage and help texts (help.h).
#include "driver/help.h"

#include <cstdio>

#include "quillon/version.h"

// Prints the version line, usage and help on standard output from texts fixed at compile time;
// only the program name as invoked varies. The usage text begins by calling the version line
// printer, while the full help carries its own copy of that line inside a literal, so a change to
// the program or platform name has to be made in both. Everything goes through the one stdout
// stream, which keeps the pieces in call order although some use printf and others fputs. The
// extensions text is a separate call that follows the help.
const char *const kQuillonVersion = QUILLON_VERSION;

namespace {
constexpr const char *kProgram = "Quillon";
// A fixed word, not asked of the machine: the version line reads the same wherever the program
// runs.
constexpr const char *kPlatform = "Linux x86";
}  // namespace

void print_version_line() {
  std::printf("%s - %s (%s)\n", kProgram, kQuillonVersion, kPlatform);
}

// progname must not be null, since %s needs a string. It is passed as an argument and never as the
// format, so a percent sign in it prints as it stands. Invoked as ./q, the text shows ./q in the
// usage line and again in the hint.
void printusage(const char *progname) {
  print_version_line();
  std::printf("\n");
  std::printf("Usage: %s [options] [captopts] capture-file\n", progname);
  std::printf("\n");
  std::printf("  To see more help: %s -help\n", progname);
}

// Works in three writes because only the middle one, the usage line, has a variable part. The same
// null rule holds for progname as in printusage.
void show_help(const char *progname) {
  // QUILLON_VERSION has to be a string literal here, because the compiler joins it with the texts
  // beside it; the pointer kQuillonVersion could not take its place.
  std::fputs("Quillon - " QUILLON_VERSION
             " (Linux x86)\n"
             "\n",
             stdout);
  std::printf("Usage: %s [options] [captopts] capture-file\n", progname);
  // The first line continues the usage line just printed, with a fixed indent that does not follow
  // the length of progname. fputs does no formatting, so a percent sign added to these texts needs
  // no doubling, and it adds no newline, so each line carries its own.
  std::fputs(
      "                    [ [capture-options] capture-file] [..]\n"
      "\n"
      "General Options:\n"
      "  -bg                   Run in background.\n"
      "  -capstats             Show statistics for each capture file.\n"
      "  -help                 Show this help.\n"
      "  -pidfile <file>       Write PID to <file>\n"
      "  -rollover             Rollover to next message file after 2GB.\n"
      "  -showskip             Show statistics for records NOT captured.\n"
      "  -synconly             Stop after processing current records.\n"
      "  -verbose              Display diagnostic messages.\n"
      "  -version              Display program version.\n"
      "\n"
      "Eloquence Options:\n"
      "  -cfg <eloq cfg file>  Specify Eloquence cfg file.\n"
      "  -showstat             Show contents of status file.\n"
      "  -start <log spec>     Specify fwd log file number.\n"
      "  -stat <status file>   Specify status file.\n"
      "\n"
      "Capture file Options:\n"
      "  -dset <dset pattern>  Data bases and sets to capture.\n"
      "  -exthdr               Write capture records with extended header.\n"
      "  -info <infopt>        Eloq info to DBNAME, DBUSER, PROG or SESSION.\n"
      "  -progterm <str>       Program name is terminated with <str>\n"
      "  -recnum               Write capture records with record number.\n"
      "  -yyyy                 Write capture records with YYYY dates.\n"
      "\n"
      "Notes:\n"
      "  . Options are case-insensitive.\n"
      "\n"
      "  . Unless -synconly is specified, program runs continuously\n"
      "    copying log records to the capture file while the database\n"
      "    is updated.  Using -synconly stops after processing current\n"
      "    log data.\n"
      "\n"
      "  . If no -cfg is specified, default Eloquence configuration is used.\n"
      "\n"
      "  . If no -stat is specified, default is fwutil.status.\n"
      "\n"
      "  . -start should be specified first time (e.g. -start 25), to\n"
      "    indicate which log file, but status file contains log\n"
      "    position for subsequent runs.\n"
      "\n"
      "  . One or more capture files may be specified with different\n"
      "    capture file options.\n"
      "\n"
      "  . -dset may be specified many times for a capture file.\n"
      "    The format is DB.DATASET with \"@\" used as a wildcard.\n"
      "    Example:  @.CUST@ selects all databases and all datasets\n"
      "    beginning with \"CUST\".\n",
      stdout);
}

// Opens with an empty line to stand apart from the help printed before it, and repeats neither the
// version nor the usage line.
void show_extensions_help() {
  std::fputs(
      "\n"
      "Extensions (long options; the options above are unchanged):\n"
      "  --check               Check the command line, capture files, status file,\n"
      "                        configuration and patterns; read nothing, exit 0 or 1.\n"
      "  --preflight           Run those checks first; stop with status 1 on a problem.\n"
      "  --metrics=FILE        Rewrite FILE every second with metrics (Prometheus text).\n"
      "  --log=FILE            Append diagnostics and errors to FILE; SIGHUP reopens it.\n"
      "  --mode=MODE           Permission bits (octal) of the capture files created.\n"
      "  --fsync               Each capture record reaches stable storage before the\n"
      "                        change counts as captured.\n"
      "  --help                Show this help.\n"
      "  --version             Display program version.\n"
      "\n"
      "Capture file extensions (for the next capture file, like -exthdr):\n"
      "  --append              Append to a text capture file instead of emptying it.\n"
      "  --logpos              Add the forward-log position to each record header.\n"
      "  --json                Write each record as a JSON object: JSON Lines with\n"
      "                        -ascii or -asciirev, else message-file records.  The\n"
      "                        header options do not change a JSON object.\n"
      "\n"
      "  . The -dset pattern form is DB:DATASET (\":\" between database and dataset).\n"
      "  . SIGTERM and SIGINT end a run cleanly: the position is saved, the capture\n"
      "    files are closed and the summary is printed.  SIGHUP never ends a run.\n",
      stdout);
}
