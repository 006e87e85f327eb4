// test_support.h - the plumbing shared by the test suites: a temporary
// directory that removes itself, whole-file reads and writes, running built
// programs as real processes (redirected to files, or on pipes) with every
// wait bounded by a time limit, writing forward logs with `fwlog append`, and
// reading the records of message files back.
//
// For the test program's one thread, except that spawn, wait_exit and run
// (without extra environment) may also run on several threads at once, each
// on its own program: the child allocates nothing between fork and exec.
// Every child runs in a process group of its own and ends with SIGKILL when
// the test program ends (PR_SET_PDEATHSIG), also when the test program is
// killed or crashes and no guard runs.  A program still running when its
// time limit passes is killed with SIGKILL, its group with it, and reaped;
// the guards (ProcessGuard, Child) end the group when they go, so what a
// program started in the background goes too.  A program meant to outlive
// its guard must leave the group (setsid).  Since the signal at the test
// program's end comes when the thread that started a child ends, a thread
// must not end before the children it started.  A child gets only its
// three standard streams: no other file of the test program (a death test's
// pipe, a locked file) stays open in it or in what it starts.  A program
// that cannot be
// started ends its child with status 126 (redirection or working directory
// failed) or 127 (exec failed).  Helpers that can only fail a test report
// through GoogleTest (ADD_FAILURE / assertions) and return what they have.
#ifndef QUILLON_TESTS_SUPPORT_TEST_SUPPORT_H_
#define QUILLON_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "msgfile/tmf_format.h"

namespace testsupport {

// Message-file layout as seen on disk: the first record starts at
// kDataStart, and each record carries kFrame framing bytes (2-byte length,
// 2-byte user id before the data, 2-byte length after it).
constexpr int kDataStart = TMC_DATA_START;
constexpr int kFrame = TMF_REC_OVERHEAD;

// Environment variables set for a child on top of the inherited ones.
using Env = std::vector<std::pair<std::string, std::string>>;

// The fixed local time zone that makes header dates independent of the machine.
inline const Env kUtc{{"TZ", "UTC"}};

// ---- files --------------------------------------------------------------

// The whole contents of a file; empty when it cannot be read.
std::string slurp(const std::string &path);
// Replaces the contents of a file (creating it); failures go unreported, a
// later check of the file shows them.
void spit(const std::string &path, const std::string &data);
// The lines of a text, each without its newline; a last line without a
// newline is left out.
std::vector<std::string> lines_of(const std::string &text);
// Lower-case hex of bytes, two digits a byte.
std::string hex(const std::string &bytes);

// A fresh directory made from prefix + "XXXXXX" (e.g. "/tmp/suite."),
// removed with its contents when the object goes.  ok() is false when the
// directory could not be made; path() is then empty.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ---- processes redirected to files --------------------------------------

// Where a child's standard streams go: stdin is read from `in`, stdout and
// stderr are written (truncated) to `out` and `err`.
struct Redirect {
  std::string in, out, err;
};

// How a program ended, with what it wrote.
struct Result {
  int status = -1;  // exit status; 128 + signal; -1 when killed at its time limit
  bool timed_out = false;
  std::string out, err;
};

// Monotonic clock in milliseconds.
int64_t now_ms();

// Starts argv[0] (a path) with the arguments in directory cwd, its streams
// redirected as io says and env added to its environment.  Returns the pid
// (or -1 when fork fails).
pid_t spawn(const std::vector<std::string> &argv, const std::string &cwd, const Redirect &io,
            const Env &env = {});

// Waits at most `seconds` for pid: its exit status, or 128 + the signal that
// ended it; -1 when the time ran out (it is then killed and reaped), -2 when
// pid cannot be waited for.
int wait_exit(pid_t pid, double seconds);

// Owns a started process: one still running when the guard goes (a failed
// assertion returned early, say) is killed with SIGKILL and reaped, and its
// process group is ended.  wait() is wait_exit; afterwards the guard owns
// nothing.
class ProcessGuard {
 public:
  explicit ProcessGuard(pid_t pid) : pid_(pid) {}
  ~ProcessGuard();
  ProcessGuard(const ProcessGuard &) = delete;
  ProcessGuard &operator=(const ProcessGuard &) = delete;
  pid_t pid() const { return pid_; }
  int wait(double seconds) {
    int st = wait_exit(pid_, seconds);
    pid_ = -1;
    return st;
  }

 private:
  pid_t pid_;
};

// spawn + wait_exit, then the contents of io.out and io.err.
Result run(const std::vector<std::string> &argv, const std::string &cwd, const Redirect &io,
           double seconds, const Env &env = {});

// ---- forward logs -------------------------------------------------------

// Lays out dir for capture runs: "eloq.cfg" naming dir/fwlog as the forward
// log directory, and an empty file "empty" to serve as standard input.
void prepare_run_dir(const std::string &dir);

// Starts `fwlog append logdir` in cwd with `lines` (JSON Lines) written to
// io.in first as its standard input.  Returns the pid.
pid_t start_fwlog_append(const std::string &fwlog_bin, const std::string &logdir,
                         const std::string &cwd, const Redirect &io, const std::string &lines,
                         const Env &env = {});
// The same, run to its end within `seconds`.
Result fwlog_append(const std::string &fwlog_bin, const std::string &logdir, const std::string &cwd,
                    const Redirect &io, const std::string &lines, double seconds = 60,
                    const Env &env = {});

// ---- message files ------------------------------------------------------

// Every message of a message file, consumed through the library (the file
// is left empty of them).  A file that cannot be opened fails the test.
std::vector<std::string> consume(const std::string &path);
// The messages of a message file nobody has read from, in order, taken from
// the bytes on disk without the library.
std::vector<std::string> messages_on_disk(const std::string &path);
// How many whole messages the file holds now, without copying them; for
// polling a file a writer may still be appending to (or has not created
// yet), so a frame that does not check ends the count instead of failing.
size_t count_on_disk(const std::string &path);
// Appends records to a message file as a writer that closes at once.
void write_records(const std::string &path, const std::vector<std::string> &records);
// The records in a message file now, asked through the library (as a writer
// that closes at once), so it may run while others read and write; 0 for a
// file that cannot be opened.
size_t records_in(const std::string &path);

// ---- in-process output --------------------------------------------------

// What f() writes to standard output.
template <class F>
std::string stdout_of(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// ---- processes on pipes -------------------------------------------------

// A child process with its standard input, output and error on pipes;
// output is drained while waiting, so a chatty child never blocks.  A Child
// destroyed while still running is killed with SIGKILL and reaped; its
// process group is ended in any case.  When the
// child could not be started (no pipes, fork failed) pid() is -1, send()
// fails and every wait ends at once as not finished.
class Child {
 public:
  // Starts argv[0] with the arguments (in cwd when given); stdin stays open
  // until close_stdin() or wait().  With ignore_sigpipe the test program
  // ignores SIGPIPE from then on, so writing to a child that has gone fails
  // with EPIPE instead of ending the test program.
  explicit Child(const std::vector<std::string> &argv, const std::string &cwd = "",
                 bool ignore_sigpipe = false);
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  // Writes all of data to the child's stdin; false when it cannot (also
  // when the child has closed it: no SIGPIPE ends the test program).
  bool send(const std::string &data);
  void close_stdin();
  // Collects output until the child ends or timeout_ms passes (then kills it).
  Result wait(int timeout_ms);
  // Standard output seen so far, without waiting for the end.
  const std::string &peek_out();

  // Collects output until the child has exited; false when it is still
  // running after timeout_ms (it is left running).  Does not close stdin.
  bool wait_exit(int timeout_ms);
  // Collects output until both output pipes are at end of file, i.e. every
  // process holding them (a background grandchild included) has closed
  // them; false when that has not happened within timeout_ms.
  bool wait_eof(int timeout_ms);
  // Exit status, or 128 + the signal that ended it; -1 until wait_exit() or
  // wait() has seen the end.
  int status() const { return status_; }
  // Output collected so far by the waits.
  const std::string &out() const { return out_all_; }
  const std::string &err() const { return err_all_; }

 private:
  void drain();
  // Polls the open output pipes for at most wait_ms, then drains them.
  void pump(int64_t wait_ms);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_all_, err_all_;
};

// Runs a program on pipes to its end with the given standard input (which
// it need not read).
Result run_piped(const std::vector<std::string> &argv, const std::string &input = "",
                 int timeout_ms = 20000);

}  // namespace testsupport

#endif  // QUILLON_TESTS_SUPPORT_TEST_SUPPORT_H_
