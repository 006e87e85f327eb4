/*
 * fwu_saver.h - saves log positions to the status file on a thread of its
 * own, so the forward-log loop hands a position over and goes on delivering
 * while the disk syncs.
 *
 * The thread lives only while there is something to save: post() starts it
 * when none runs, and it ends once no position waits.  Between saves the
 * caller's process is left with the threads it had, so its own system calls
 * do not pay for a second thread (in a process of several threads the kernel
 * takes a reference on the file of every call that names a descriptor, which
 * shows in the five calls of a message-file append; see docs/benchmarks.md).
 * A thread is started for each save that finds none running: a thread that
 * waited a few milliseconds for the next position instead cost more at a
 * capture's pace than the starts it saved.
 *
 * Each save is fwu::write_status: a temporary file written, synced and
 * renamed over the status file, so the file holds an old or a new position,
 * never a mix.  post() only hands the position over; when the thread is still
 * busy with an earlier save, the newer position replaces one not yet taken
 * up, so at most one save waits and the file always moves forward.  The
 * positions posted must be ones the caller may keep (changes accepted); the
 * saver never makes one up.
 *
 * Threads: post() and flush() are for the one thread that runs the loop; the
 * saver's own thread runs with every signal blocked, so a signal meant for
 * the process reaches the loop's thread.  When no thread can be started the
 * save runs inline in post(), with the same results.
 *
 * Failure: the first save that fails stops the saver; post() or flush()
 * then returns false once with the reason in *err (one line, no newline) and
 * false with *err untouched ever after.  The status file keeps the last
 * position saved.
 */
#ifndef QUILLON_FWUTIL_FWU_SAVER_H_
#define QUILLON_FWUTIL_FWU_SAVER_H_

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fwutil/fwu_files.h"

namespace fwu {

class StatusSaver {
 public:
  // threaded false: every save runs inline in post().
  explicit StatusSaver(std::string path, bool threaded = true);
  // Waits for what was posted to be saved.
  ~StatusSaver();
  StatusSaver(const StatusSaver &) = delete;
  StatusSaver &operator=(const StatusSaver &) = delete;

  // Asks for `pos` to be saved.  false when a save has failed (see above).
  bool post(const Position &pos, std::string *err);
  // Waits until everything posted is saved and the thread has ended; false
  // when a save has failed.
  bool flush(std::string *err);
  // Saves completed so far.
  long saves() const;
  // Saves completed so far by every saver of this process; any thread.
  static unsigned long process_saves();

 private:
  void loop();
  bool start();                   // with mu_ held; false when no thread could start
  void save_inline();             // with mu_ held
  void join();                    // with mu_ held
  bool failed(std::string *err);  // with mu_ held

  const std::string path_;
  const bool threaded_;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // the thread has ended (running_ false)
  std::optional<Position> pending_;
  bool running_ = false;  // a thread is saving, or about to
  bool failed_ = false;
  bool reported_ = false;
  std::string error_;
  long saves_ = 0;
  std::thread thread_;  // the thread last started; joined before the next starts
};

}  // namespace fwu

#endif  // QUILLON_FWUTIL_FWU_SAVER_H_
