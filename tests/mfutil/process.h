/*
 * process.h - running programs for end-to-end tests: a child process with
 * its standard input, output and error on pipes, every wait bounded by a
 * deadline after which the child is killed.
 *
 * Used from the test's one thread.  A Child that is destroyed while still
 * running is killed with SIGKILL and reaped, so no test leaves a process
 * behind.
 */
#ifndef QUILLON_TESTS_MFUTIL_PROCESS_H_
#define QUILLON_TESTS_MFUTIL_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace testproc {

inline int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Result {
  int status = -1;  // exit status, 128 + signal, or -1 when killed at the deadline
  bool timed_out = false;
  std::string out, err;
};

class Child {
 public:
  // Starts argv[0] with the arguments; stdin stays open until close_stdin().
  explicit Child(const std::vector<std::string> &argv) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }

  bool send(const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(in_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void close_stdin() { close_fd(in_); }

  // Collects output until the child ends or timeout_ms passes (then kills it).
  Result wait(int timeout_ms) {
    Result r;
    close_stdin();
    int64_t deadline = now_ms() + timeout_ms;
    int st = 0;
    for (;;) {
      drain();
      pid_t w = waitpid(pid_, &st, WNOHANG);
      if (w == pid_) break;
      int64_t left = deadline - now_ms();
      if (left <= 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        r.timed_out = true;
        break;
      }
      struct pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      poll(p, 2, static_cast<int>(left < 20 ? left : 20));
    }
    reaped_ = true;
    drain();
    r.out = out_all_;
    r.err = err_all_;
    if (!r.timed_out) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
  }

  // Standard output seen so far, without waiting for the end.
  const std::string &peek_out() {
    drain();
    return out_all_;
  }

 private:
  static void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void drain() {
    char buf[4096];
    for (int fd : {out_, err_}) {
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        (fd == out_ ? out_all_ : err_all_).append(buf, static_cast<size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_all_, err_all_;
};

// Runs a program to its end with the given standard input.
inline Result run(const std::vector<std::string> &argv, const std::string &input = "",
                  int timeout_ms = 20000) {
  Child c(argv);
  c.send(input);
  return c.wait(timeout_ms);
}

}  // namespace testproc

#endif  // QUILLON_TESTS_MFUTIL_PROCESS_H_
