// run_state.h - the run-wide state of a quillon run: the option flags of the
// single-dash run options, the count of changes handled, whether each
// change's item list is fetched, and the run's capture file set.  Error printing and the log level
// live in base/ and are used from there.
//
// Only the driver reads and writes these globals; what the capture files need
// of them the driver hands down (capture_options, fwlog_rec).
//
// Threads: quillon.h (g_flags and g_needsetinfo are fixed and g_ci is set
// before any other thread starts; g_nlogrecs is an atomic).
#ifndef QUILLON_DRIVER_RUN_STATE_H_
#define QUILLON_DRIVER_RUN_STATE_H_

#include <atomic>
#include <cstdint>

#include "base/base.h"
#include "capture.h"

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
// 1: the callback fetches each change's item list (-showsets, or a capture
// file that converts by it: ci_needs).
extern int g_needsetinfo;
// The run's capture file set: made by init(), read and changed by the
// callback under the threads rule, released by end_sequence.
extern capinfo_ptr g_ci;

#endif  // QUILLON_DRIVER_RUN_STATE_H_
