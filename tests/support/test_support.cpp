// test_support.cpp - the shared test plumbing declared in test_support.h:
// temporary directories, whole-file I/O, child processes with bounded waits,
// forward logs written by fwlog, and message-file records read back.
//
// For the test program's one thread; spawn/run without extra environment
// also from several threads, since the child makes only system calls
// between fork and execv: its process group and parent-death signal, its
// streams, its directory (the argument array is built before the fork).  A
// failure to set up a child's streams or directory ends it with 126, a
// failed exec with 127.
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "optionc.h"

namespace testsupport {

namespace {

// argv as the NULL-terminated array execv wants; the strings stay owned by argv.
std::vector<char *> exec_args(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// First thing in a new child, before anything else can fail: a process
// group of its own (so its guard can end whatever it starts too), and
// SIGKILL when the test program goes (ended by ctest's time limit, a crash,
// anything that skips the guards).  parent is the test program's pid from
// before the fork: when it has already gone, the child ends at once.
void child_setup(pid_t parent) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(126);
}

// The keeper of the children's process groups: a process of its own,
// outside the test program's process tree and session, that ends the groups
// still registered when the test program goes without its guards (killed at
// ctest's time limit, crashed).  A child itself ends then anyway (its
// parent-death signal); the keeper ends what it left in its group, such as
// a background process whose parent has already exited.  The test program
// sends it +pgid for a new group and -pgid for one it has ended or reaped
// the leader of, over a socket whose end of file is the test program's end.
class GroupKeeper {
 public:
  static GroupKeeper &get() {
    static GroupKeeper keeper;
    return keeper;
  }
  void add(pid_t pgid) { send(static_cast<int32_t>(pgid)); }
  void drop(pid_t pgid) { send(-static_cast<int32_t>(pgid)); }

 private:
  // More groups alive at once than any test has; further ones go
  // unregistered.
  static constexpr size_t kMaxGroups = 4096;

  GroupKeeper() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    std::vector<pid_t> table(kMaxGroups);  // the keeper's, made before the fork
    pid_t middle = fork();
    if (middle == 0) {
      // Only async-signal-safe calls from here on: other threads of the
      // test program may hold locks.  The middle process ends at once, so
      // the keeper is nobody's child in the test program's tree.
      if (fork() != 0) _exit(0);
      setsid();
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &ign, nullptr);
      dup2(sv[1], 0);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      close_range(3, ~0U, 0);  // the test program's end too, and every other file
      keep(table.data());
    }
    close(sv[1]);
    if (middle < 0) {
      close(sv[0]);
      return;
    }
    int st;
    waitpid(middle, &st, 0);
    fd_ = sv[0];
  }

  [[noreturn]] static void keep(pid_t *groups) {
    size_t n = 0, have = 0;
    unsigned char buf[4];
    for (;;) {
      ssize_t r = read(0, buf + have, sizeof buf - have);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      have += static_cast<size_t>(r);
      if (have < sizeof buf) continue;
      have = 0;
      int32_t v;
      std::memcpy(&v, buf, sizeof v);
      if (v > 0 && n < kMaxGroups) {
        groups[n++] = v;
      } else if (v < 0) {
        for (size_t i = 0; i < n; i++)
          if (groups[i] == -v) {
            groups[i] = groups[--n];
            break;
          }
      }
    }
    for (size_t i = 0; i < n; i++) kill(-groups[i], SIGKILL);
    _exit(0);
  }

  void send(int32_t v) {
    if (fd_ >= 0) ::send(fd_, &v, sizeof v, MSG_NOSIGNAL);
  }

  int fd_ = -1;
};

// The same from the parent's side, so the group exists whichever side runs
// first; the keeper learns of it.
void parent_setup(pid_t child) {
  if (child <= 0) return;
  setpgid(child, child);
  GroupKeeper::get().add(child);
}

// Ends a child's process group: the child and whatever it started that is
// still in the group (a background process left by a program that forked).
// With unreaped, the child itself as well, should it have left the group;
// a reaped child's pid may already name another process.
void kill_group(pid_t pid, bool unreaped = true) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  if (unreaped) kill(pid, SIGKILL);
  GroupKeeper::get().drop(pid);
}

// Walks the records of a message file's data area from the read position to
// the write position, calling f(offset, length) for each, and checks the
// whole frame on the way: a leading length of at least one data byte that
// stays within the written area, the same length again at the end of the
// record, the count of the common area, and the end mark FF FF at the write
// position.  A frame that does not check fails the calling test and ends
// the walk.  The common area is read in this machine's byte order.  A walk
// that is not strict (of a file a writer may be appending to, where the end
// mark is overwritten by the next record) stops at the first frame that does
// not check and fails nothing.
template <class F>
void walk_messages(const std::string &bytes, F f, bool strict = true) {
  auto u8 = [&](size_t p) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[p])); };
  auto be16 = [&](size_t p) { return u8(p) << 8 | u8(p + 1); };
  auto get32 = [&](size_t p) {
    int32_t v;
    std::memcpy(&v, bytes.data() + p, 4);
    return v;
  };
  if (bytes.size() < static_cast<size_t>(kDataStart)) {
    if (strict) ADD_FAILURE() << "message file of " << bytes.size() << " bytes has no data area";
    return;
  }
  const int32_t read_pos = get32(TMC_READ_POS), write_pos = get32(TMC_WRITE_POS);
  const int32_t nrecs = get32(TMC_NRECS);
  if (read_pos < kDataStart || write_pos < read_pos ||
      static_cast<size_t>(write_pos) > bytes.size()) {
    if (strict)
      ADD_FAILURE() << "message file positions read " << read_pos << ", write " << write_pos
                    << " do not fit a file of " << bytes.size() << " bytes";
    return;
  }
  size_t pos = static_cast<size_t>(read_pos);
  const size_t end = static_cast<size_t>(write_pos);
  int32_t count = 0;
  while (pos < end) {
    const unsigned len = be16(pos);
    if (len <= static_cast<unsigned>(kFrame) || pos + len > end) {
      if (strict)
        ADD_FAILURE() << "record at " << pos << ": length " << len << " does not fit before "
                      << end;
      return;
    }
    if (be16(pos + len - 2) != len) {
      if (strict)
        ADD_FAILURE() << "record at " << pos << ": trailing length " << be16(pos + len - 2)
                      << " is not its length " << len;
      return;
    }
    f(pos, len);
    pos += len;
    ++count;
  }
  if (!strict) return;
  if (count != nrecs)
    ADD_FAILURE() << "message file holds " << count << " records, its count says " << nrecs;
  if (count > 0 && (end + TMF_REC_END_MARK_LEN > bytes.size() ||
                    be16(end) != static_cast<unsigned>(TMF_REC_END_MARK)))
    ADD_FAILURE() << "no end mark after the last record, at " << end;
}

}  // namespace

// ---- files --------------------------------------------------------------

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TempDir::TempDir(const std::string &prefix) {
  std::vector<char> tmpl(prefix.begin(), prefix.end());
  for (char c : std::string("XXXXXX")) tmpl.push_back(c);
  tmpl.push_back('\0');
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// ---- processes redirected to files --------------------------------------

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &cwd, const Redirect &io,
            const Env &env) {
  // Built before the fork, so the child allocates nothing: safe also while
  // other threads of the test run (as long as env is empty, since setenv
  // allocates).
  std::vector<char *> args = exec_args(argv);
  const pid_t parent = getpid();
  GroupKeeper::get();  // started before the child, which would run meanwhile
  pid_t pid = fork();
  if (pid != 0) {
    parent_setup(pid);
    return pid;
  }
  child_setup(parent);
  if (chdir(cwd.c_str()) != 0) _exit(126);
  int in = open(io.in.c_str(), O_RDONLY);
  int out = open(io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(io.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  close_range(3, ~0U, 0);
  for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  execv(args[0], args.data());
  _exit(127);
}

int wait_exit(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      GroupKeeper::get().drop(pid);  // its pid may name another process now
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0) return -2;
    if (std::chrono::steady_clock::now() > deadline) {
      kill_group(pid);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ProcessGuard::~ProcessGuard() {
  if (pid_ <= 0) return;
  if (wait_exit(pid_, 0) != -1) kill_group(pid_, false);  // ended: what it left behind
}

Result run(const std::vector<std::string> &argv, const std::string &cwd, const Redirect &io,
           double seconds, const Env &env) {
  Result r;
  r.status = wait_exit(spawn(argv, cwd, io, env), seconds);
  r.timed_out = r.status == -1;
  r.out = slurp(io.out);
  r.err = slurp(io.err);
  return r;
}

// ---- forward logs -------------------------------------------------------

void prepare_run_dir(const std::string &dir) {
  spit(dir + "/eloq.cfg", "logdir = " + dir + "/fwlog\n");
  spit(dir + "/empty", "");
}

pid_t start_fwlog_append(const std::string &fwlog_bin, const std::string &logdir,
                         const std::string &cwd, const Redirect &io, const std::string &lines,
                         const Env &env) {
  spit(io.in, lines);
  return spawn({fwlog_bin, "append", logdir}, cwd, io, env);
}

Result fwlog_append(const std::string &fwlog_bin, const std::string &logdir, const std::string &cwd,
                    const Redirect &io, const std::string &lines, double seconds, const Env &env) {
  spit(io.in, lines);
  return run({fwlog_bin, "append", logdir}, cwd, io, seconds, env);
}

// ---- message files ------------------------------------------------------

std::vector<std::string> consume(const std::string &path) {
  std::vector<std::string> out;
  tmf *mf = tmf_fopen(path.c_str(), 1);
  if (!mf) {
    char text[1024];
    ADD_FAILURE() << "cannot open " << path << ": " << tmf_geterrmsg(nullptr, text, sizeof text);
    return out;
  }
  std::vector<char> buf(32768);
  for (;;) {
    int n = tmf_freadx(mf, buf.data(), static_cast<int>(buf.size()), 0, 1);
    if (n <= 0) break;
    out.emplace_back(buf.data(), static_cast<size_t>(n));
  }
  tmf_fclose(mf);
  return out;
}

std::vector<std::string> messages_on_disk(const std::string &path) {
  std::string b = slurp(path);
  std::vector<std::string> out;
  walk_messages(b,
                [&](size_t pos, unsigned len) { out.push_back(b.substr(pos + 4, len - kFrame)); });
  return out;
}

size_t count_on_disk(const std::string &path) {
  size_t n = 0;
  walk_messages(
      slurp(path), [&](size_t, unsigned) { n++; }, false);
  return n;
}

void write_records(const std::string &path, const std::vector<std::string> &records) {
  tmf *mf = tmf_fopen(path.c_str(), 0);
  ASSERT_NE(mf, nullptr) << "cannot open " << path;
  for (const auto &r : records) ASSERT_EQ(tmf_fwrite(mf, r.data(), static_cast<int>(r.size())), 0);
  ASSERT_EQ(tmf_fclose(mf), 0);
}

size_t records_in(const std::string &path) {
  tmf *mf = tmf_fopen(path.c_str(), 0);
  if (mf == nullptr) return 0;
  int32_t n = 0;
  tmf_getinfo(mf, TMF_INFO_NRECS, &n, 0);
  tmf_fclose(mf);
  return static_cast<size_t>(n);
}

// ---- processes on pipes -------------------------------------------------

Child::Child(const std::vector<std::string> &argv, const std::string &cwd, bool ignore_sigpipe) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int *p : {in, out, err})
      for (int i = 0; i < 2; i++) close_fd(p[i]);
  };
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    close_all();
    return;
  }
  // Built before the fork: the child only redirects, changes directory and
  // execs, so it is also safe when other threads of the test run.
  std::vector<char *> args = exec_args(argv);
  const pid_t parent = getpid();
  GroupKeeper::get();  // started before the child, which would run meanwhile
  pid_ = fork();
  if (pid_ == 0) {
    child_setup(parent);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close_range(3, ~0U, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid_ < 0) {
    close_all();
    return;
  }
  parent_setup(pid_);
  if (ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  fcntl(out_, F_SETFL, O_NONBLOCK);
  fcntl(err_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (pid_ > 0) {
    // The group also after the child itself has ended: a background
    // process it started may still be there.
    kill_group(pid_, !reaped_);
    if (!reaped_) {
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

bool Child::send(const std::string &data) {
  // A child that has ended without reading makes the write fail with EPIPE;
  // the SIGPIPE that comes with it is held and taken away, so it neither
  // ends the test program nor changes what its other children inherit.
  sigset_t pipe_sig, old;
  sigemptyset(&pipe_sig);
  sigaddset(&pipe_sig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_sig, &old);
  size_t done = 0;
  bool ok = true;
  while (ok && done < data.size()) {
    ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EPIPE) {
        const struct timespec now {};
        sigtimedwait(&pipe_sig, nullptr, &now);
      }
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void Child::close_stdin() {
  close_fd(in_);
}

bool Child::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return false;
  int64_t deadline = now_ms() + timeout_ms;
  while (!reaped_) {
    drain();
    int st = 0;
    pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (w < 0 && errno != EINTR) return false;
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pump(left < 20 ? left : 20);
  }
  return true;
}

bool Child::wait_eof(int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    drain();
    if (out_ < 0 && err_ < 0) return true;
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pump(left < 20 ? left : 20);
  }
}

Result Child::wait(int timeout_ms) {
  Result r;
  close_stdin();
  if (!wait_exit(timeout_ms) && pid_ > 0 && !reaped_) {
    int st = 0;
    kill_group(pid_);
    waitpid(pid_, &st, 0);
    reaped_ = true;
    r.timed_out = true;
  } else if (pid_ <= 0) {
    r.timed_out = true;  // never started: nothing to wait for
  }
  drain();
  r.out = out_all_;
  r.err = err_all_;
  if (!r.timed_out) r.status = status_;
  return r;
}

const std::string &Child::peek_out() {
  drain();
  return out_all_;
}

void Child::pump(int64_t wait_ms) {
  // poll() skips the pipes already closed (negative descriptors); with both
  // closed it only sleeps.
  struct pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  poll(p, 2, static_cast<int>(wait_ms));
  drain();
}

void Child::drain() {
  char buf[4096];
  for (int *fd : {&out_, &err_}) {
    std::string &into = fd == &out_ ? out_all_ : err_all_;
    while (*fd >= 0) {
      ssize_t n = read(*fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      close_fd(*fd);  // end of file: every writer has closed it
    }
  }
}

Result run_piped(const std::vector<std::string> &argv, const std::string &input, int timeout_ms) {
  Child c(argv);
  c.send(input);
  return c.wait(timeout_ms);
}

}  // namespace testsupport
