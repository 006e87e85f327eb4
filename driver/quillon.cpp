// quillon.cpp - the program's spine: init, process and quillon_main.
// process reads the command line into the run state (config.h), runs the
// mode it asks for and then the end sequence (run.h): the totals and
// statistics, the capture files closed, the result.
//
// Where the rest lives: the command line in config.cpp, the help texts in
// help.cpp, the run modes, the forward-log loop, the record callback and the
// end sequence in run.cpp, the forward-log library behind its adapter in fwlib.cpp, the
// checks of --check and --preflight in checks.cpp, the log file, metrics and
// service manager in service.cpp, SIGTERM/SIGINT in stop.cpp.
//
// Threads: quillon.h.  With -bg the fork comes just before the pid file is
// written; the parent ends at once with status 0 and touches no file.
// SIGTERM and SIGINT stop a run cleanly (stop.h); SIGHUP never ends one
// (service.h).
//
// Failure: every message is printed once where it arises (set_error); the
// nonzero result travels back to quillon_main, which prints "ERROR encountered
// during processing." on standard output and returns exit status 1.  A
// command-line error stops the reading at the failing word; a display mode
// that was asked for still runs, and the end sequence always runs.
#include "driver/quillon.h"

#include <cstdio>

#include "driver/config.h"
#include "driver/help.h"
#include "driver/run.h"
#include "driver/run_state.h"
#include "driver/service.h"
#include "driver/stop.h"

namespace {

void pause_prompt() {
  std::fputs("Press ENTER to continue...", stdout);
  std::fflush(stdout);
  // The answer is read up to the end of the line or of the input, and
  // dropped.
  int c;
  do {
    c = std::getchar();
  } while (c != EOF && c != '\n');
}

}  // namespace

void init() {
  g_flags = 0;
  g_loglevel = LOG_NOTICE;
  g_nlogrecs = 0;
  g_needsetinfo = 0;
  g_config = run_config{};
  g_ci = new_capinfo(capture_options_of(g_flags, g_config));
}

int process(int argc, char **argv) {
  int result = read_command_line(argc, argv, g_config);

  // The capture set follows the run flags of the whole command line; the
  // callback fetches what its capture files need of each change.
  ci_set_options(*g_ci, capture_options_of(g_flags, g_config));
  prepare_callback(*g_ci);

  // The statistics lists are made whatever the parse result.
  if (g_flags & FLAG_CAPSTATS) init_capstats(*g_ci);
  if (g_flags & FLAG_SHOWSKIP) init_skipstats(*g_ci);

  const bool has_work = ci_get_ncf(g_ci.get()) > 0 || (g_flags & FLAG_SHOWSKIP);
  // What was held for a --log file goes to standard error now, unless the
  // normal run starts and opens its log.
  const bool display = g_config.help || g_config.version || g_config.check ||
                       (g_flags & (FLAG_VERSION | FLAG_VERSNUM | FLAG_HELP | FLAG_SHOWSTAT));
  if (result != 0 || !has_work || display) service_release_diagnostics();
  bool ended = false;
  result = run_mode(result, has_work, argv[0], &ended);
  if (ended) {
    // --help, --version and --check: no end sequence.
    g_ci.reset();
    return result;
  }
  result = end_sequence(result, has_work);
  stop_uninstall();
  return result;
}

int quillon_main(int argc, char **argv) {
  const char *progname = (argc > 0 && argv[0] != nullptr) ? argv[0] : "quillon";
  if (argc < 2) {
    printusage(progname);
    return 0;
  }
  init();
  // From here a stop signal is a request, never a kill: one that comes
  // while the command line is read ends the loop before its first change.
  stop_install();
  // With --log, the lines printed while the command line is read belong in
  // the log, which opens later.
  service_hold_diagnostics(argc, argv);
  int result = process(argc, argv);
  service_release_diagnostics();
  if (result != 0) std::printf("ERROR encountered during processing.\n");
  if (g_flags & FLAG_PAUSE) pause_prompt();
  std::fflush(stdout);
  return result != 0 ? 1 : 0;
}
