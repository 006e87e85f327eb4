// capture_run.h - the run fixture of the capture end-to-end suites: a
// temporary run directory laid out for capture runs, forward-log batches
// written with the real fwlog, and quillon run as a user would, as real
// processes with time limits.
//
// Header only: a test program that includes it defines QUILLON_BIN and
// FWLOG_BIN, the paths of the built programs (its CMake target does).  The
// time limits are generous (a sanitized build on a busy machine is many
// times slower): they only keep a program that hangs from hanging the test.  Every
// program runs with the local time zone fixed (TZ=UTC), so header dates do
// not depend on the machine.  One thread.
#ifndef QUILLON_TESTS_SUPPORT_CAPTURE_RUN_H_
#define QUILLON_TESTS_SUPPORT_CAPTURE_RUN_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

#if !defined(QUILLON_BIN) || !defined(FWLOG_BIN)
#error "capture_run.h needs QUILLON_BIN and FWLOG_BIN"
#endif

namespace testsupport {

class CaptureRun : public testing::Test {
 protected:
  // prefix: of the run directory, e.g. "/tmp/ascii_e2e.".  With
  // fresh_status, each quillon run has a status file of its own and so reads
  // the whole log; otherwise runs share one and continue where the last
  // stopped.
  explicit CaptureRun(const std::string &prefix, bool fresh_status = false)
      : tmp_(prefix), fresh_status_(fresh_status) {}

  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    prepare_run_dir(dir_);
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // Appends JSON lines to the forward log with fwlog; fails the test when
  // fwlog does.  Each batch has an input file of its own.
  void fwlog(const std::string &lines) {
    Result r = fwlog_append(FWLOG_BIN, path("fwlog"), dir_, fwlog_io(), lines, 240, kUtc);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Starts fwlog on a batch without waiting for it; the pid.
  pid_t start_fwlog(const std::string &lines) {
    return start_fwlog_append(FWLOG_BIN, path("fwlog"), dir_, fwlog_io(), lines, kUtc);
  }

  // The quillon command line: the run directory's configuration and status
  // file, then args.
  std::vector<std::string> quillon_args(const std::vector<std::string> &args) {
    std::string status = fresh_status_ ? "fw.status" + std::to_string(nrun_++) : "fw.status";
    std::vector<std::string> argv{QUILLON_BIN, "-cfg", path("eloq.cfg"), "-stat", path(status)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // One quillon run to its end (standard input empty), with env added.
  Result quillon(const std::vector<std::string> &args, const Env &env = {}) {
    Env all = kUtc;
    all.insert(all.end(), env.begin(), env.end());
    return run(quillon_args(args), dir_, {path("empty"), path("q.out"), path("q.err")}, 240, all);
  }

  TempDir tmp_;
  std::string dir_;

 private:
  Redirect fwlog_io() {
    return {path("in" + std::to_string(nbatch_++) + ".jsonl"), path("fwlog.out"),
            path("fwlog.err")};
  }

  bool fresh_status_;
  int nrun_ = 0;
  int nbatch_ = 0;
};

}  // namespace testsupport

#endif  // QUILLON_TESTS_SUPPORT_CAPTURE_RUN_H_
