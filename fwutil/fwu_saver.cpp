/*
 * fwu_saver.cpp - the status file saver and its helper process (see
 * fwu_saver.h).
 *
 * The loop and the helper share one page: the position to save, written
 * under a sequence count (odd while it is being written, so the helper never
 * takes half of one), the number of positions posted, the helper's count of
 * saves and its failure, and the request to end.  A socket pair carries the
 * wake-ups: a byte after each post, which the helper waits for; a full socket
 * needs no more bytes (the helper has some to read and takes the newest
 * position when it wakes), so posting never waits for the helper.
 */
#include "fwutil/fwu_saver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <utility>

namespace fwu {

struct StatusSaver::Shared {
  // The position, under `seq` (even when whole).
  std::atomic<uint64_t> seq{0};
  std::atomic<uint32_t> generation{0}, sequence{0}, tag{0};
  std::atomic<uint64_t> offset{0};
  std::atomic<uint64_t> posted{0};  // positions posted so far
  std::atomic<bool> quit{false};    // end after saving what was posted
  // The helper's side.
  std::atomic<uint64_t> saved{0};  // the `posted` count of the last position saved
  std::atomic<long> saves{0};
  std::atomic<int> failed_step{0};  // a SaveStep; kDone while no save failed
  std::atomic<int> failed_errno{0};
};

namespace {

static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<long>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// Saves completed in this process, by every saver (Fwu_StatusSaves), in a
// page shared with the helpers so that they count their saves in it.  A
// process forked from this one (not a helper) makes a page of its own.
struct ProcessCount {
  pid_t owner;
  std::atomic<unsigned long> saves{0};
};
std::atomic<ProcessCount *> g_count{nullptr};
std::atomic<unsigned long> g_count_unshared{0};  // when no page could be made

void *shared_page(size_t size) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// This process's page; null when none could be made.  The loop's thread.
ProcessCount *process_count() {
  ProcessCount *c = g_count.load();
  const pid_t self = getpid();
  if (c != nullptr && c->owner == self) return c;
  void *p = shared_page(sizeof(ProcessCount));
  if (p == nullptr) return nullptr;
  c = new (p) ProcessCount{self};
  g_count.store(c);  // a page inherited from the parent process stays mapped, unused
  return c;
}

void count_save(ProcessCount *c) {
  (c != nullptr ? c->saves : g_count_unshared).fetch_add(1, std::memory_order_relaxed);
}

// The helper's descriptors: /dev/null as standard input, output and error,
// its end of the socket pair as descriptor 3, nothing else.  Returns 3, or
// -1 when it cannot be arranged.
int helper_descriptors(int sock) {
  int s = fcntl(sock, F_DUPFD, 3);
  if (s < 0) return -1;
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; fd++)
    if (null >= 0 ? dup2(null, fd) < 0 : close(fd) != 0 && errno != EBADF) return -1;
  if (s != 3 && dup2(s, 3) < 0) return -1;
  if (close_range(4, ~0U, 0) != 0) {
    long most = sysconf(_SC_OPEN_MAX);
    if (most < 0 || most > 65536) most = 65536;
    for (int fd = 4; fd < most; fd++) close(fd);
  }
  return 3;
}

// The helper process: waits for a wake-up, saves the newest position posted
// if it has not saved it yet, and ends when asked to (after that save) or
// when the loop's process has gone.  System calls only: no allocation, no
// locks, whatever the forked process held.
[[noreturn]] void helper_main(int sock, pid_t parent, const char *path, const char *tmp,
                              StatusSaver::Shared *sh, ProcessCount *count) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);  // the loop's process ended before the line above
  sock = helper_descriptors(sock);
  if (sock < 0) _exit(1);  // the loop sees the helper gone and saves inline
  bool failed = false;
  for (;;) {
    char b[64];
    ssize_t n = recv(sock, b, sizeof b, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);  // the loop's end of the socket is closed
    const bool quit = sh->quit.load(std::memory_order_acquire);
    // The newest position, whole.
    Position pos;
    uint64_t posted, s0;
    do {
      s0 = sh->seq.load(std::memory_order_acquire);
      pos.generation = sh->generation.load(std::memory_order_relaxed);
      pos.sequence = sh->sequence.load(std::memory_order_relaxed);
      pos.tag = sh->tag.load(std::memory_order_relaxed);
      pos.offset = sh->offset.load(std::memory_order_relaxed);
      posted = sh->posted.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
    } while ((s0 & 1) != 0 || sh->seq.load(std::memory_order_relaxed) != s0);
    if (!failed && posted != sh->saved.load(std::memory_order_relaxed)) {
      int error = 0;
      const SaveStep step = save_status_file(path, tmp, pos, &error);
      if (step == SaveStep::kDone) {
        sh->saved.store(posted, std::memory_order_relaxed);
        sh->saves.fetch_add(1, std::memory_order_release);
        count_save(count);
      } else {
        failed = true;
        sh->failed_errno.store(error, std::memory_order_relaxed);
        sh->failed_step.store(static_cast<int>(step), std::memory_order_release);
      }
    }
    if (quit) _exit(0);
  }
}

}  // namespace

StatusSaver::StatusSaver(std::string path, bool background)
    : path_(std::move(path)), tmp_(path_ + ".tmp"), background_(background) {}

StatusSaver::~StatusSaver() {
  stop_helper();
  if (shared_ != nullptr) {
    shared_->~Shared();
    munmap(shared_, sizeof(Shared));
  }
}

bool StatusSaver::failed(std::string *err) {
  int step = failed_inline_ ? 1 : 0;
  if (!failed_inline_ && shared_ != nullptr) {
    step = shared_->failed_step.load(std::memory_order_acquire);
    if (step != 0 && error_.empty())
      error_ = save_error_text(path_, static_cast<SaveStep>(step),
                               shared_->failed_errno.load(std::memory_order_relaxed));
  }
  if (step == 0) return false;
  if (!reported_) {
    reported_ = true;
    *err = error_;
  }
  return true;
}

bool StatusSaver::start() {
  if (!background_) return false;
  if (shared_ == nullptr) {
    void *p = shared_page(sizeof(Shared));
    if (p == nullptr) return false;
    shared_ = new (p) Shared;
  }
  ProcessCount *count = process_count();
  if (count == nullptr) return false;  // the helper could not count its saves
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // Forked with every signal blocked: the helper keeps the mask, so signals
  // meant for the process (group) leave it alone.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) helper_main(sv[1], parent, path_.c_str(), tmp_.c_str(), shared_, count);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(sv[1]);
  if (pid < 0) {
    close(sv[0]);
    return false;
  }
  helper_ = pid;
  socket_ = sv[0];
  return true;
}

// Puts pos in the shared page and wakes the helper; false when the helper
// has gone.
bool StatusSaver::send(const Position &pos) {
  Shared &sh = *shared_;
  const uint64_t s = sh.seq.load(std::memory_order_relaxed);
  sh.seq.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  sh.generation.store(pos.generation, std::memory_order_relaxed);
  sh.sequence.store(pos.sequence, std::memory_order_relaxed);
  sh.tag.store(pos.tag, std::memory_order_relaxed);
  sh.offset.store(pos.offset, std::memory_order_relaxed);
  sh.posted.store(sh.posted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  sh.seq.store(s + 2, std::memory_order_release);
  for (;;) {
    const char b = 1;
    if (::send(socket_, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return true;
    if (errno == EINTR) continue;
    // Full: the helper has wake-ups to read and takes the newest position.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void StatusSaver::stop_helper() {
  if (helper_ < 0) return;
  shared_->quit.store(true, std::memory_order_release);
  for (;;) {
    const char b = 1;
    if (::send(socket_, &b, 1, MSG_NOSIGNAL) == 1 || errno != EINTR) break;
  }
  // Ended by itself or by a signal: its end of the socket closes either way.
  // (A handler of the caller's that reaps every child may take it first.)
  while (waitpid(helper_, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(socket_);
  socket_ = -1;
  helper_ = -1;
  unsent_.reset();
  // A helper that ended before it saved the last position (killed, or it
  // could not set itself up): saved here.
  if (shared_->failed_step.load(std::memory_order_acquire) == 0 &&
      shared_->saved.load() != shared_->posted.load()) {
    Position pos;
    pos.generation = shared_->generation.load();
    pos.sequence = shared_->sequence.load();
    pos.tag = shared_->tag.load();
    pos.offset = shared_->offset.load();
    shared_->saved.store(shared_->posted.load());
    unsent_ = pos;
  }
}

void StatusSaver::save_inline(const Position &pos) {
  std::string err;
  if (!write_status(path_, pos, &err)) {
    failed_inline_ = true;
    error_ = std::move(err);
    return;
  }
  inline_saves_++;
  count_save(process_count());
}

bool StatusSaver::post(const Position &pos, std::string *err) {
  if (failed(err)) return false;
  if (helper_ < 0 && !gone_) start();
  if (helper_ >= 0) {
    if (send(pos)) return true;
    // The helper has gone: from here on the saves run inline.
    gone_ = true;
    stop_helper();
  }
  unsent_.reset();
  if (!failed(err)) save_inline(pos);
  return !failed(err);
}

bool StatusSaver::flush(std::string *err) {
  stop_helper();
  if (unsent_ && !failed(err)) {
    save_inline(*unsent_);
    unsent_.reset();
  }
  return !failed(err);
}

unsigned long StatusSaver::process_saves() {
  const ProcessCount *c = g_count.load();
  unsigned long n = g_count_unshared.load(std::memory_order_relaxed);
  if (c != nullptr && c->owner == getpid()) n += c->saves.load(std::memory_order_relaxed);
  return n;
}

long StatusSaver::saves() const {
  return inline_saves_ + (shared_ != nullptr ? shared_->saves.load(std::memory_order_acquire) : 0);
}

}  // namespace fwu
