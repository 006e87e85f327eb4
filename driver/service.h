// service.h - what a run does for those who watch it: the --log file, the
// --metrics file, and the service manager's notifications (systemd's
// sd_notify: READY=1, STATUS=, STOPPING=1, WATCHDOG=1).
//
// Threads.  Between changes the forward-log library holds the main thread,
// so the periodic work (metrics every second, STATUS= every few seconds,
// WATCHDOG=1 at half the manager's interval) runs on a ticking thread of its
// own, with every signal blocked.  It exists only while a loop runs with
// --metrics or under a service manager (NOTIFY_SOCKET set, in a build with
// libsystemd).  It follows the program's rule (quillon.h): it looks at the
// capture files only with the callback lock held, and never waits for it,
// so a callback that holds it delays a metrics write, and one stuck in a
// callback for longer than the watchdog interval stops WATCHDOG=1.  Without
// --metrics and outside a service manager there is no thread.
//
// Lag: now less the log time of the last change the callback accepted; the
// run counts as caught up and idle (lag 0) when no change has reached the
// callback for kIdleSeconds and none is in hand.  A library that hangs
// between changes therefore shows lag 0 and a position that does not move.
//
// SIGHUP never ends a run: from the start of a run it reopens the --log file,
// or is ignored without --log.
#ifndef QUILLON_DRIVER_SERVICE_H_
#define QUILLON_DRIVER_SERVICE_H_

#include <cstdint>

// Seconds without a change after which a run counts as caught up and idle.
constexpr int kIdleSeconds = 2;

// Before the command line is read, when a word of it may be --log: what is
// written to standard error from here on (the set-up lines of -verbose, the
// problems of --preflight, the library's own lines) is held in memory, so a
// run with --log finds it in its log file.  Nothing is held otherwise.
void service_hold_diagnostics(int argc, char **argv);
// Writes what was held to standard error, in order, and stops holding (a
// run that opens no log file: a display, --check, an error before the log
// is open).  Does nothing when nothing is held.
void service_release_diagnostics();

// Start of a run, before the fork of -bg: opens the --log file for appending
// (never through a symbolic link at its name), writes what was held into it,
// and makes it standard error (and standard output with background), and
// sets SIGHUP up.  Without --log, releases what was held to standard error.
// 0, or -1 after the message (nothing redirected; what was held released
// first).
int service_open_log(bool background);

// With --log, just before the forward-log loop: one line in the log that
// says where the run starts (the position in the status file, as the
// metrics and the service status write positions, or the log file it begins
// with) and what it follows.  Nothing without --log.
void service_log_start(const char *cfgfile, const char *statfile, const char *start);

// Just before the forward-log loop: READY=1 to a service manager, and the
// ticking thread when --metrics or a service manager asks for it.
void service_run_begin();

// The end of a run (the end sequence, before the capture files close): the
// ticking thread is stopped, the metrics file written a last time, and
// STOPPING=1 sent.  Does nothing when no run began.  May run on another
// thread than service_run_begin when that thread holds the callback lock.
void service_run_end();

// A stop was asked for: STOPPING=1 goes out at once (from the ticking
// thread).  Async-signal-safe.
void service_stopping();

// The status file's file system was found full in this run: the metrics say
// so (quillon_status_file_full 1) from now to the end of the run.
void service_note_status_full();

// Kept by the record callback while it holds the callback lock: notes when
// the change came in and, when the callback accepted it (the change count
// grew), its log time and forward-log position.  Does nothing unless the
// ticking thread runs.
class callback_progress {
 public:
  explicit callback_progress(long logtime);
  ~callback_progress();
  callback_progress(const callback_progress &) = delete;
  callback_progress &operator=(const callback_progress &) = delete;

 private:
  bool on_;
  long logtime_ = 0;
  int32_t count_ = 0;
};

#endif  // QUILLON_DRIVER_SERVICE_H_
