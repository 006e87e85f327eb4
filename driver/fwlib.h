// fwlib.h - the driver's one adapter for the forward-log library.
//
// Every call the driver makes to libfwutil goes through forward_log: the
// operations of fwutil.h, the log position, and the optional extensions a
// library may export beside them (Fwu_stop, Fwu_check, Fwu_StatusSaves,
// Fwu_StartPoint, Fwu_SessionSerial),
// which the default adapter looks up at run time (dlsym), since a site's
// real library does not have them.  Nothing else in the driver includes
// fwutil.h, and nothing else calls dlsym.
//
// fwlib() is the adapter in use: the one over the linked libfwutil unless a
// test has put a scripted library in its place with fwlib_replace().  The
// whole object is replaced, so a test sees exactly the library it scripts,
// whatever else the process has loaded.
//
// Threads.  The operations are called on the thread that runs the forward-log
// loop (the main thread), as the library expects, with two exceptions: the
// stop function is called from the SIGTERM/SIGINT handler, and status_saves()
// from the ticking thread (service.h).  The adapter itself holds no state
// that changes after its first use.
#ifndef QUILLON_DRIVER_FWLIB_H_
#define QUILLON_DRIVER_FWLIB_H_

#include <optional>

#include "fwutil.h"

// A forward-log position: generation, log file sequence, tag sequence.
struct fwlog_position {
  int generation = 0;
  int sequence = 0;
  int tag = 0;
};

// Where a run would begin, as a library can tell before its loop.
struct fwlog_start {
  enum kind_t {
    kUnknown,        // the library cannot tell (its loop will report why)
    kAfterPosition,  // after `position`, the one held in the status file
    kLogFile,        // at the beginning of log file position.sequence
    kNoLogYet,       // no log file yet: at the first one to come
  };
  kind_t kind = kUnknown;
  fwlog_position position;
};

class forward_log {
 public:
  virtual ~forward_log() = default;

  // The operations every library has (fwutil.h).
  virtual int version() = 0;
  virtual int status(const char *statfile, int verbose) = 0;
  virtual void verbose(int on) = 0;
  virtual void synconly(int on) = 0;
  virtual int process(Fwu_callback cb, const char *cfg, const char *stat, const char *start) = 0;
  // Inside the callback: the next item (1) or the end of the list (0).
  virtual int get_item(const char **name, int *type, int *size, int *count) = 0;
  virtual const char *session_entry(const char *name) = 0;
  virtual int session_elements() = 0;
  virtual const char *session_data(int i) = 0;
  // The position: generation, sequence and tag, asked in this order.  Inside
  // the callback a library that follows the interface reports the change in
  // hand, after the loop the position reached.
  virtual fwlog_position position() = 0;

  // The optional extensions; each says when the library lacks it.
  using stop_fn = void (*)();
  // Fwu_stop, or null: ends the library's loop cleanly; safe in a signal
  // handler.
  virtual stop_fn stop_function() = 0;
  // Fwu_check: the library's own set-up check (its problems printed, their
  // number returned); none when the library cannot check without a run.
  virtual std::optional<int> check(const char *cfg, const char *stat, const char *start) = 0;
  // Fwu_StatusSaves: status file saves so far; none when not counted.  Any
  // thread.
  virtual std::optional<unsigned long> status_saves() = 0;
  // Fwu_StartPoint: where Fwu_process with these strings would begin,
  // without reading a change; none when the library cannot say.
  virtual std::optional<fwlog_start> start_point(const char *cfg, const char *stat,
                                                 const char *start) = 0;
  // Fwu_SessionSerial: a number that stays the same while the session
  // entries and data of the changes stay the same; none when the library
  // does not tell (then the session is fetched for every change).  Inside
  // the callback.
  virtual std::optional<unsigned long> session_serial() { return std::nullopt; }
};

// The adapter in use.
forward_log &fwlib();
// Puts lib in place of the linked library (null: the linked library again).
// For tests; call before a run, never during one.
void fwlib_replace(forward_log *lib);

#endif  // QUILLON_DRIVER_FWLIB_H_
