// diag.h - diagnostics shared by the driver and the capture files: error
// printing, time-stamped logging under a level mask, the process-id file, and
// two string helpers.  Also the run-wide globals every module reads.
//
// One thread; nothing here is locked.
#ifndef QUILLON_DRIVER_DIAG_H_
#define QUILLON_DRIVER_DIAG_H_

#include <cstddef>
#include <cstdint>
#include <ctime>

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

// Log levels: notices (printed by default) and diagnostics (-verbose).
constexpr int LOG_NOTICE = 2;
constexpr int LOG_DIAG = 8;

extern uint32_t g_flags;    // run flags, bits above
extern int32_t g_loglevel;  // log mask; 2 at start, 8 after -verbose
extern int32_t g_nlogrecs;  // changes the callback handled with success
extern int g_needsetinfo;   // 1: fetch each change's item list

// Prints msg and a newline on standard error; returns -1.
int set_error(const char *msg);
// Formats (printf style, cut at 1023 characters) and calls set_error; returns -1.
int set_error_f(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes "MM-DD-YY hh:mm:ss PID message\n" on standard error, in one write,
// when level shares a bit with g_loglevel.  The message is cut at 255 characters.
void logmsg(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The stamp that begins a log line: "MM-DD-YY hh:mm:ss PID" for `when` in local
// time, into out (n bytes, always terminated when n > 0).
void log_stamp(char *out, size_t n, time_t when, long pid);
// Writes the process id and a newline into `fname`; 0 or -1 (message printed).
int write_pidfile(const char *fname);
// Bounded copy: the whole source when it fits in n bytes, else its first n-1
// characters; always terminated; nothing is copied when n is 0.
void strmcpy(char *dst, const char *src, size_t n);
// Case-insensitive comparison: 0 when equal, -1 or 1 otherwise.
int istrcmp(const char *a, const char *b);

#endif  // QUILLON_DRIVER_DIAG_H_
