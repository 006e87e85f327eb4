// run.h - the run: the run modes, the forward-log loop with its record
// callback quillon_cb, what the callback fetches of each change from the
// forward-log library, and the end sequence of every run.
//
// Threads: quillon.h.
#ifndef QUILLON_DRIVER_RUN_H_
#define QUILLON_DRIVER_RUN_H_

#include "capture.h"

// What is fetched of a change's session: the entries when a capture file
// takes items from them, the data for the dump of a second -verbose.
struct session_wants {
  bool entries = false;
  bool data = false;
};

// Copies the session of the current change (or, before the loop, the one the
// library reports) from the library into s, as asked; s keeps its storage
// from change to change.
void get_session(fwlog_session &s, session_wants want);

// After the whole command line is read: what the callback fetches of each
// change for the capture files of ci (ci_needs: item list, session,
// position).
void prepare_callback(const capinfo &ci);

// Runs the mode the command line asks for: a display (-version, -versnum,
// -help, -showstat, --help, --version), --check, or the normal run, which
// needs result 0 and work (a capture file or -showskip).  Returns the
// result; the end sequence is the caller's, except after --help, --version
// and --check, which end without it (*ended set true).
int run_mode(int result, bool has_work, const char *progname, bool *ended);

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

#endif  // QUILLON_DRIVER_RUN_H_
