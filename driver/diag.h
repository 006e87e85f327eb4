// diag.h - the driver's run state and its one file of its own: the run-wide
// globals of a quillon run (option flags, the change count, whether each
// change's item list is fetched) and the process-id file.  Error printing and
// the log live in base/ and are used from there.
//
// Only the driver reads and writes these globals; what the capture files need
// of them the driver hands down (capture_options, fwlog_rec).
//
// Threads: g_flags and g_needsetinfo are set while the command line is read,
// before any other thread starts, and never change after, so every thread
// reads them without a lock.  g_nlogrecs is written by the record callback
// alone (the main thread) and read by the ticking thread (service.h) and by
// the end of the run, perhaps on the stop fallback thread (stop.h): an
// atomic.  The pid file functions are for the main thread (or the thread
// that ends the run).
#ifndef QUILLON_DRIVER_DIAG_H_
#define QUILLON_DRIVER_DIAG_H_

#include <atomic>
#include <cstdint>

#include "base/base.h"

// Bits of g_flags, one per run-wide option.
constexpr uint32_t FLAG_PAUSE = 0x1;
constexpr uint32_t FLAG_VERSION = 0x2;
constexpr uint32_t FLAG_VERBOSE = 0x4;
constexpr uint32_t FLAG_HELP = 0x8;
constexpr uint32_t FLAG_SYNCONLY = 0x10;
constexpr uint32_t FLAG_BG = 0x20;
constexpr uint32_t FLAG_SHOWSTAT = 0x40;
constexpr uint32_t FLAG_CAPSTATS = 0x80;
constexpr uint32_t FLAG_SHOWSKIP = 0x100;
constexpr uint32_t FLAG_VERBOSE2 = 0x200;
constexpr uint32_t FLAG_SHOWSETS = 0x400;
constexpr uint32_t FLAG_DUMPRECS = 0x800;
constexpr uint32_t FLAG_VERSNUM = 0x1000;
constexpr uint32_t FLAG_ROLLOVER = 0x2000;

extern uint32_t g_flags;                 // run flags, bits above
extern std::atomic<int32_t> g_nlogrecs;  // changes the callback handled with success
extern int g_needsetinfo;                // 1: fetch each change's item list

// Writes the process id and a newline into `fname`, whole and without
// following a symbolic link at the name (a new file renamed over it); 0 or -1
// (message printed, nothing left behind).
int write_pidfile(const char *fname);
// Removes the pid file this process wrote, if it is still the one at its
// name; nothing otherwise.  For the end of a run.
void remove_pidfile();

#endif  // QUILLON_DRIVER_DIAG_H_
