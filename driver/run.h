// run.h - the run: the run modes, the forward-log loop with its record
// callback (quillon_cb, quillon.h), and what the callback fetches of each
// change from the forward-log library.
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

#endif  // QUILLON_DRIVER_RUN_H_
