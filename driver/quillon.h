// quillon.h - the program's entry and run control: command line, run modes,
// the record callback handed to the forward-log library, end summary.
//
// Threads: the rule for the whole program, which every other file of the
// driver and capture's public header refer to.
//  - The main thread reads the command line, sets up the capture files and
//    runs the forward-log loop; the library calls quillon_cb on it.  Every
//    setting (g_flags, g_loglevel, g_needsetinfo, g_config) is in place, and
//    g_ci is set, before any other thread starts; none changes after.
//  - While the loop runs, two more threads may exist.  The ticking thread
//    (service.h: metrics file, service manager) takes a snapshot of the
//    capture files' counters and asks each open message file for its
//    backlog through the file's own handle.  The stop fallback (stop.h),
//    after a stop that the library does not answer, runs end_sequence,
//    which closes the capture files.  Each touches the capture set only
//    while it holds the callback lock (stop.h); the ticking thread never
//    waits for it.
//  - The callback holds that lock while it works whenever one of those
//    threads may exist (callback_lock_enabled()), so capture, which locks
//    nothing, never sees two calls at once.  g_nlogrecs, written by the
//    callback and read by the others, is an atomic.
//  - Signal handlers (SIGTERM and SIGINT: stop.h; SIGHUP: service.h) run on
//    the main thread, the others blocking every signal, and do only
//    async-signal-safe work.
//  - With -bg the process forks once, before any other thread starts, and
//    only the child works.
// Errors are printed where they arise and travel back as nonzero results;
// quillon_main turns a nonzero result into "ERROR encountered during
// processing." on standard output and exit status 1.
#ifndef QUILLON_DRIVER_QUILLON_H_
#define QUILLON_DRIVER_QUILLON_H_

// Sets the run-wide state (run_state.h) to its start values and makes the
// empty capture file set g_ci.
void init();
// Reads the command line, runs the mode it asks for and the end sequence;
// the run's result.
int process(int argc, char **argv);
int quillon_main(int argc, char **argv);  // main() without the exit

#endif  // QUILLON_DRIVER_QUILLON_H_
