// applier.h - `mfapply pg`: the message file read batch by batch, each batch
// applied through PgSink and consumed from the file only after it committed.
//
// Runs on the calling thread until the file's end (no record left, no
// writer registered; with --follow never), --idle seconds without a record,
// a stop signal (after the transaction in hand) or an error; returns the exit
// status: 0 for a normal end or a requested stop, 1 after an error (one line
// on standard error).
#ifndef QUILLON_MFAPPLY_APPLIER_H_
#define QUILLON_MFAPPLY_APPLIER_H_

#include "mfapply/cmdline.h"
#include "progs.h"

namespace mfa {

// SIGTERM, SIGINT and SIGHUP are blocked from here on and picked up by
// stop_requested, which never blocks.
using progs::start_signal_watch;
using progs::stop_requested;

int run_pg(const Config &cfg);

}  // namespace mfa

#endif  // QUILLON_MFAPPLY_APPLIER_H_
