// proc_util.h - runs programs for end-to-end tests: a child process in a
// chosen working directory with its standard input, output and error on
// pipes, and every wait bounded by a deadline.  A child still running when
// its `proc` is destroyed is killed and reaped.  Single-threaded: output is
// drained with poll() while waiting, so a chatty child never blocks on a full
// pipe.
#ifndef QUILLON_TESTS_DRIVER_PROC_UTIL_H_
#define QUILLON_TESTS_DRIVER_PROC_UTIL_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

class proc {
 public:
  // Starts argv[0] with the given arguments in cwd; null when it cannot start.
  static std::unique_ptr<proc> start(const std::vector<std::string> &argv, const std::string &cwd) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(err, O_CLOEXEC) != 0) return nullptr;
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    auto p = std::unique_ptr<proc>(new proc);
    p->pid_ = pid;
    p->in_ = in[1];
    p->out_ = out[0];
    p->err_ = err[0];
    signal(SIGPIPE, SIG_IGN);
    return p;
  }

  ~proc() {
    close_stdin();
    if (!exited_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  bool write_stdin(const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(in_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Waits until the child has exited (reading its output meanwhile); false
  // when it is still running after timeout_ms.
  bool wait_exit(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!exited_) {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pump(10);
    }
    return true;
  }

  // Reads until both output pipes are at end of file (every process holding
  // them, a background child included, has closed them); false on timeout.
  bool wait_eof(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_ >= 0 || err_ >= 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pump(10);
    }
    return true;
  }

  // Exit status, or 128 + signal; -1 while running.
  int status() const { return status_; }
  pid_t pid() const { return pid_; }
  const std::string &out() const { return outbuf_; }
  const std::string &err() const { return errbuf_; }

 private:
  proc() = default;

  void pump(int wait_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) {
      usleep(static_cast<useconds_t>(wait_ms) * 1000);
      return;
    }
    if (poll(fds, static_cast<nfds_t>(n), wait_ms) <= 0) return;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      int &fd = fds[i].fd == out_ ? out_ : err_;
      std::string &into = fds[i].fd == out_ ? outbuf_ : errbuf_;
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else {
        close(fd);
        fd = -1;
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string outbuf_, errbuf_;
};

struct proc_result {
  bool finished = false;  // exited and closed its output within the time limit
  int status = -1;
  std::string out, err;
};

// Runs a program to its end with `input` on its standard input.
inline proc_result run_proc(const std::vector<std::string> &argv, const std::string &cwd,
                            const std::string &input = "", int timeout_ms = 30000) {
  proc_result r;
  auto p = proc::start(argv, cwd);
  if (!p) return r;
  p->write_stdin(input);
  p->close_stdin();
  bool exited = p->wait_exit(timeout_ms);
  bool eof = exited && p->wait_eof(timeout_ms);
  r.finished = exited && eof;
  r.status = p->status();
  r.out = p->out();
  r.err = p->err();
  return r;
}

#endif  // QUILLON_TESTS_DRIVER_PROC_UTIL_H_
