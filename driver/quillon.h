// quillon.h - the program's entry and run control: command line, run modes,
// the record callback handed to the forward-log library, end summary.
//
// Threads.  The main thread reads the command line and runs the forward-log
// loop; the library calls quillon_cb on it.  While the loop runs, a ticking
// thread (service.h) may read the capture files' counters, and a stop
// fallback thread (stop.h) may run end_sequence; both do so only while they
// hold the callback lock (stop.h), which the callback holds while it works
// whenever such a thread exists.  g_ci is set before those threads start.
// With -bg the process forks once and only the child works.  Errors are
// printed where they arise and travel back as nonzero results; quillon_main
// turns a nonzero result into "ERROR encountered during processing." on
// standard output and exit status 1.
#ifndef QUILLON_DRIVER_QUILLON_H_
#define QUILLON_DRIVER_QUILLON_H_

#include <memory>

#include "capture.h"

// The run's capture file set: made by init(), read and changed by the
// callback under the rule above, released by end_sequence.
extern capinfo_ptr g_ci;

void init();
int process(int argc, char **argv);
int quillon_main(int argc, char **argv);  // main() without the exit

// Runs the forward-log loop for the capture file set ci (which becomes g_ci):
// -bg fork, pid file, library options, Fwu_process.  Each string may be null.
// 0, or -1 after a printed error.
int processfile(capinfo_ptr &ci, const char *pidfile, const char *cfgfile, const char *statfile,
                const char *start);

// The end of a run, whatever the mode: summary, statistics, capture files
// closed.  result is the run's result so far; has_work says whether capture
// files were named (or -showskip given).  Returns the final result.
int end_sequence(int result, bool has_work);

// The record callback handed to Fwu_process; 0 when the change was handled.
extern "C" int quillon_cb(void *ctx, const char *dbname, const char *dsetname, long logtime, int op,
                          long recnum, int reclen, const char *before, const char *after);

// Refills di with the item list of the current change's dataset.
void get_dsetinfo(dsetinfo &di);
// Prints the item list of the current change's dataset on standard output.
void show_sets(const capinfo &ci, const fwlog_rec &rec);
// The forward-log position "GEN-SEQ.TAG"; the text lives until the next call.
const char *get_fwlog_gst();

#endif  // QUILLON_DRIVER_QUILLON_H_
