// base.h - what every module of Quillon may use, knowing nothing of a run:
// printing an error where it arises, time-stamped log lines under the level
// mask, a bounded string copy and a case-insensitive comparison.
//
// The only state here is the log level mask, a process-wide setting that the
// program sets from its command line and every module's log lines obey.
//
// Threads: nothing here is locked.  The mask is set by the main thread before
// the program starts any other thread and only read after; set_error and
// logmsg may be called on any thread (a line goes out whole: the standard
// error stream locks itself, a log line is one write).
//
// Errors are printed once, where they arise: set_error and set_error_f print
// and return -1, and callers pass the nonzero result up without printing
// again.  logmsg never fails towards its
// caller: a log line that cannot be written is lost.
#ifndef QUILLON_BASE_BASE_H_
#define QUILLON_BASE_BASE_H_

#include <cstddef>
#include <cstdint>
#include <ctime>

// Log levels: notices (printed by default) and diagnostics (-verbose).
constexpr int LOG_NOTICE = 2;
constexpr int LOG_DIAG = 8;

// The log mask: a line is written when its level shares a bit with it.
// LOG_NOTICE at start; the driver replaces it by LOG_DIAG under -verbose.
extern int32_t g_loglevel;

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

// Bounded copy: the whole source when it fits in n bytes, else its first n-1
// characters; always terminated; nothing is copied when n is 0.
void strmcpy(char *dst, const char *src, size_t n);
// Case-insensitive comparison: 0 when equal, -1 or 1 otherwise.
int istrcmp(const char *a, const char *b);

#endif  // QUILLON_BASE_BASE_H_
