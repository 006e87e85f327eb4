// stop.h - a clean stop on SIGTERM and SIGINT.
//
// A stop request ends the forward-log loop the way the library allows, and
// then the run ends as at a normal end: summary, capture files closed, exit
// status 0.  Two ways, chosen at run time:
//
//  - The library exports the optional Fwu_stop (the project's stand-in does;
//    it is not among the operations a site's libfwutil is known to have).
//    The signal handler calls it: the library finishes the change in hand,
//    saves the position of the last change the callback accepted and returns
//    from Fwu_process, whether changes flow or the log is idle.  Nothing is
//    written twice after a restart and nothing is missing.
//  - Without it, the record callback refuses the next change (-1), so the
//    library keeps it for the next run.  A library that ends its loop at a
//    refused change returns; one that does not, or that waits on an idle log,
//    is left after a grace period: the run then ends from a helper thread,
//    holding the callback lock so no change is half written, and the library
//    has saved its position only as far as it had: changes captured since
//    are delivered again by the next run (at least once, not exactly once).
//
// The handlers are installed when the run starts (before the command line is
// read), so a signal while the capture files are set up is a request too;
// they are taken away when the run ends.  The handler itself only sets a
// flag and calls Fwu_stop and service_stopping, all async-signal-safe.
//
// Threads: quillon.h.  The handler runs on the main thread; the fallback is
// a thread of its own; everything else is for the main thread.
#ifndef QUILLON_DRIVER_STOP_H_
#define QUILLON_DRIVER_STOP_H_

#include <functional>
#include <mutex>

// Installs the SIGTERM and SIGINT handlers and asks the forward-log adapter
// (fwlib.h) for the library's stop function.
void stop_install();
// Puts the default actions back and forgets a request (end of a run).
void stop_uninstall();
// True once SIGTERM or SIGINT arrived during the loop.
bool stop_requested();
// True when the library ends its own loop on a stop (Fwu_stop found).
bool stop_by_library();
// Asks for a stop as the signal handler does (tests and the service code).
void stop_request();

// The lock the record callback holds while it works, whenever another thread
// may need the capture files (the metrics writer, the stop fallback).
std::mutex &callback_lock();
// Turns the callback lock on (before the loop starts); off, the callback
// takes no lock at all.
void callback_lock_enable();
bool callback_lock_enabled();

// Without Fwu_stop: starts the fallback that, grace_ms after a stop request
// the loop has not answered, takes the callback lock, runs finish() (the end
// of the run) and ends the process with its result as exit status.
void stop_start_fallback(int grace_ms, std::function<int()> finish);
// Tells the fallback that the loop has returned (it then does nothing).
void stop_loop_returned();

#endif  // QUILLON_DRIVER_STOP_H_
