/*
 * fwu_saver.h - saves log positions to the status file in a helper process
 * of its own, so the forward-log loop hands a position over and goes on
 * delivering while the disk syncs.
 *
 * Why a process and not a thread: the caller's process stays single-threaded.
 * Once a process has had a second thread, the C library wraps every
 * pread/pwrite/fcntl in its cancellation steps for the rest of the process's
 * life, and while the thread lives the kernel takes a reference on the file
 * of every call that names a descriptor; both show in the five calls of a
 * message-file append (docs/benchmarks.md).  A helper process shares neither
 * the descriptor table nor the C library's state.
 *
 * The helper is forked at the first post() and lives until flush() (the end
 * of a run).  It holds no descriptor of the caller's but its end of a socket
 * pair (standard input, output and error are /dev/null), runs with every
 * signal blocked (a terminal's interrupt or a service manager's stop meant
 * for the caller's process group does not touch it), and ends by itself
 * when the caller's process ends, however it ends (the parent-death signal,
 * and the end of its socket).  It never calls back and allocates nothing.
 * When no helper can be forked, or the helper has gone, the saves run inline
 * in post(), with the same results.
 *
 * Each save is fwu::save_status_file: a temporary file written, synced and
 * renamed over the status file, so the file holds an old or a new position,
 * never a mix.  post() only hands the position over; while the helper is
 * still busy with an earlier save, the newest of the positions handed over
 * meanwhile is the one it saves next, so the file always moves forward.  The
 * positions posted must be ones the caller may keep (changes accepted); the
 * saver never makes one up.
 *
 * Threads: post() and flush() are for the one thread that runs the loop;
 * saves() and process_saves() may be asked from any thread.
 *
 * Failure: the first save that fails stops the saver; post() or flush()
 * then returns false once with the reason in *err (one line, no newline) and
 * false with *err untouched ever after.  The status file keeps the last
 * position saved.
 */
#ifndef QUILLON_FWUTIL_FWU_SAVER_H_
#define QUILLON_FWUTIL_FWU_SAVER_H_

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>

#include "fwutil/fwu_files.h"

namespace fwu {

class StatusSaver {
 public:
  // background false: every save runs inline in post().
  explicit StatusSaver(std::string path, bool background = true);
  // Waits for what was posted to be saved.
  ~StatusSaver();
  StatusSaver(const StatusSaver &) = delete;
  StatusSaver &operator=(const StatusSaver &) = delete;

  // Asks for `pos` to be saved.  false when a save has failed (see above).
  bool post(const Position &pos, std::string *err);
  // Waits until everything posted is saved and the helper has ended; false
  // when a save has failed.
  bool flush(std::string *err);
  // Saves completed so far.
  long saves() const;
  // Saves completed so far by every saver of this process; any thread.
  static unsigned long process_saves();
  // The helper process while one runs, else -1 (for tests).
  pid_t helper() const { return helper_; }

  struct Shared;  // what the helper reports, in memory both processes share

 private:
  bool start();  // false when no helper could be forked
  bool send(const Position &pos);
  void stop_helper();  // the helper told to end, and waited for
  void save_inline(const Position &pos);
  bool failed(std::string *err);

  const std::string path_;
  const std::string tmp_;
  const bool background_;
  Shared *shared_ = nullptr;  // a page of its own, shared with the helper
  pid_t helper_ = -1;
  int socket_ = -1;    // the loop's end of the socket pair
  bool gone_ = false;  // the helper ended early: the saves run inline
  // Posted but not saved by a helper that ended before it could: saved
  // inline by flush().
  std::optional<Position> unsent_;
  std::atomic<long> inline_saves_{0};
  bool failed_inline_ = false;
  bool reported_ = false;
  std::string error_;
};

}  // namespace fwu

#endif  // QUILLON_FWUTIL_FWU_SAVER_H_
