// checks.cpp - the set-up checks of --check and --preflight (checks.h).
//
// Access is judged with faccessat(AT_EACCESS), under the ids the run would
// write with; a read-only file system counts as not writable.  A message
// capture file that exists is identified by its first eight bytes (the
// byte-order mark and "TM01", docs/message-file-format.md), read through a
// descriptor of its own that is closed at once: the checks run before any
// capture file is opened, so the process holds no lock on it that closing a
// descriptor could drop.
#include "driver/checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "base/base.h"
#include "driver/fwlib.h"
#include "driver/instance.h"
#include "optionc.h"

namespace {

// The directory part of a path: "." for a bare name, "/" for "/name".
std::string dir_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool can(const std::string &path, int how, int *err) {
  if (faccessat(AT_FDCWD, path.c_str(), how, AT_EACCESS) == 0) return true;
  *err = errno;
  return false;
}

// Collects the problems; each is printed at once.
class checker {
 public:
  int problems() const { return problems_; }

  void problem(const std::string &line) {
    set_error(line.c_str());
    ++problems_;
  }
  // A problem another part has printed already.
  void count_problem() { ++problems_; }

  // The directory that `what` (a file to be created or replaced there) needs:
  // it exists, is a directory, and may be written and searched.  false after
  // a problem.
  bool directory_for(const std::string &what, const std::string &path, const char *todo) {
    const std::string dir = dir_of(path);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR)
        problem(what + ": directory " + dir + " does not exist; create it or " + todo + ".");
      else
        problem(what + ": directory " + dir + " cannot be looked at (" + std::strerror(err) +
                "); " + todo + ".");
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      problem(what + ": " + dir + " is not a directory; " + todo + ".");
      return false;
    }
    int err = 0;
    if (!can(dir, W_OK | X_OK, &err)) {
      problem(what + ": directory " + dir + " is not writable (" + std::strerror(err) +
              "); make it writable for this user or " + todo + ".");
      return false;
    }
    return true;
  }

  // A file that exists (st filled) or not; false when it does not exist or
  // after a problem.
  bool existing(const std::string &what, const std::string &path, struct stat &st) {
    if (::stat(path.c_str(), &st) == 0) return true;
    int err = errno;
    if (err != ENOENT)
      problem(what + " " + path + " cannot be looked at (" + std::strerror(err) + ").");
    return false;
  }

  void capture_file(const capfile_summary &cf) {
    const std::string &path = cf.name;
    const std::string what = "Capture file " + path;
    const char *todo = "name a capture file in another directory";
    if (!directory_for("Capture file " + path, path, todo)) return;
    struct stat st;
    if (!existing("Capture file", path, st)) return;
    if (S_ISDIR(st.st_mode)) {
      problem(what + " is a directory; name a file.");
      return;
    }
    int err = 0;
    // A message file is opened for reading and writing; a text file is written.
    const int how = cf.text ? W_OK : R_OK | W_OK;
    if (!can(path, how, &err)) {
      problem(what + " is not " + (cf.text ? "writable" : "readable and writable") + " (" +
              std::strerror(err) + "); change its permissions or name another file.");
      return;
    }
    if (!cf.text && S_ISREG(st.st_mode) && st.st_size > 0) message_file(path);
  }

  void message_file(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      problem("Capture file " + path + " cannot be read (" + std::strerror(err) +
              "); change its permissions or name another file.");
      return;
    }
    unsigned char head[TMF_HEAD_SIZE] = {};
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof head) || !tmf_is_msgfile(head, sizeof head))
      problem("Capture file " + path +
              " exists and is not a message file; name another file, give -ascii for a text "
              "capture file, or move it away so a new message file is made.");
  }

  void status_file(const char *statfile) {
    const std::string path = statfile ? statfile : "fwutil.status";
    const char *todo = statfile ? "give another status file with -stat"
                                : "run in another directory or give a status file with -stat";
    if (!directory_for("Status file " + path, path, todo)) return;
    struct stat st;
    if (!existing("Status file", path, st)) return;
    int err = 0;
    if (S_ISDIR(st.st_mode)) {
      problem("Status file " + path + " is a directory; give another status file with -stat.");
    } else if (!can(path, R_OK, &err)) {
      problem("Status file " + path + " cannot be read (" + std::strerror(err) +
              "); make it readable for this user or give another status file with -stat.");
    }
  }

  // Another run follows the status file (looked at, not locked).
  void status_file_free(const char *statfile) {
    if (auto line = instance_lock_problem(statfile ? statfile : "fwutil.status")) problem(*line);
  }

  void readable(const std::string &what, const std::string &path, const char *todo) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      problem(what + " " + path + " cannot be read (" + std::strerror(err) + "); " + todo + ".");
      return;
    }
    ::close(fd);
  }

  // A file this process creates or replaces (metrics, pid file), or appends
  // to (log).
  void output_file(const std::string &what, const std::string &path, const char *todo) {
    if (!directory_for(what + " " + path, path, todo)) return;
    struct stat st;
    if (!existing(what, path, st)) return;
    int err = 0;
    if (S_ISDIR(st.st_mode))
      problem(what + " " + path + " is a directory; " + todo + ".");
    else if (!can(path, W_OK, &err))
      problem(what + " " + path + " is not writable (" + std::strerror(err) + "); " + todo + ".");
  }

 private:
  int problems_ = 0;
};

}  // namespace

std::optional<std::string> pattern_problem(const std::string &typed) {
  if (typed.empty())
    return std::string(
        "Pattern \"\" (-dset) selects only changes with an empty dataset name; to take every "
        "change leave -dset out or give -dset @.");
  if (typed.find(':') != std::string::npos) return std::nullopt;
  // A dataset name holds no ".", so the last one is where the form DB.DATASET
  // of the help text puts its separator.
  size_t dot = typed.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string meant = typed;
  meant[dot] = ':';
  return "Pattern " + typed + " (-dset) has a \".\" and no \":\", so it names a dataset \"" +
         typed + "\" in every database; patterns are DB:DATASET: did you mean -dset " + meant + "?";
}

int run_checks(const capinfo &ci, const check_paths &paths) {
  checker c;
  std::set<std::string> seen;  // a file named twice is checked once
  for (int i = 0; i < ci_get_ncf(&ci); i++) {
    const capfile_summary cf = ci_capfile(ci, i);
    if (seen.insert(cf.name).second) c.capture_file(cf);
    for (const std::string &pattern : cf.patterns)
      if (auto line = pattern_problem(pattern)) c.problem(*line);
  }
  c.status_file(paths.statfile);
  c.status_file_free(paths.statfile);
  if (paths.cfgfile)
    c.readable("Configuration file", paths.cfgfile, "make it readable or correct -cfg");
  if (paths.metrics)
    c.output_file("Metrics file", paths.metrics, "give another file with --metrics");
  if (paths.log) c.output_file("Log file", paths.log, "give another file with --log");
  if (paths.pidfile) c.output_file("PID file", paths.pidfile, "give another file with -pidfile");
  // The forward log and the library's own files, as far as the library can
  // tell without a run: only a library with the optional Fwu_check (the
  // stand-in's) can; a site's library is checked by its first run.
  std::fflush(stdout);
  if (std::optional<int> n = fwlib().check(paths.cfgfile, paths.statfile, paths.start))
    for (int i = 0; i < *n; ++i) c.count_problem();
  return c.problems();
}

int check_mode(const capinfo &ci, const check_paths &paths, bool has_work) {
  int problems = run_checks(ci, paths);
  if (!has_work) {
    set_error("No capture file specified.");
    ++problems;
  }
  if (problems > 0) return -1;
  std::printf("Check passed: %d capture file%s, status file %s.\n", ci_get_ncf(&ci),
              ci_get_ncf(&ci) == 1 ? "" : "s", paths.statfile ? paths.statfile : "fwutil.status");
  return 0;
}

int preflight(const capinfo &ci, const check_paths &paths) {
  return run_checks(ci, paths) > 0 ? -1 : 0;
}
