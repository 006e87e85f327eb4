/*
 * saver_test.cpp - the status file saver's helper process: the loop's
 * process never gets a second thread (nor the C library's multi-threaded
 * mode) and the helper is gone after flush; against a save that fails while
 * a newer position waits, a flush that is already waiting reports the
 * failure and the saver stays failed; a helper outlives no process it
 * saves for, also one that is killed while a save is held.
 *
 * The save is held where the test wants it by making the saver's temporary
 * file a FIFO: the helper's open waits for a reader, and the sync that
 * follows fails (a FIFO cannot be synced).  Where the helper and the flush
 * wait is read from /proc (the system call each is blocked in).  The files
 * live in a temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/single_threaded.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fwutil/fwu_saver.h"
#include "tests/support/test_support.h"

namespace {

// The system call a thread is blocked in (/proc/PID/task/TID/syscall, or
// /proc/PID/syscall for a process), -1 when it runs or cannot be seen.
long blocked_in(const std::string &proc_path) {
  std::string text = testsupport::slurp(proc_path + "/syscall");
  return text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ? -1 : std::stol(text);
}

// Waits at most 30 s for f() to hold.
template <class F>
bool eventually(F f) {
  const int64_t limit = testsupport::now_ms() + 30000;
  while (!f()) {
    if (testsupport::now_ms() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Ended: no such process, or a zombie nobody has reaped yet (a helper whose
// parent died belongs to the system's reaper).
bool ended(pid_t pid) {
  std::string stat = testsupport::slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(StatusSaver, TheLoopsProcessStaysSingleThreadedAndTheHelperEndsAtFlush) {
  testsupport::TempDir tmp("/tmp/saver_test.");
  ASSERT_TRUE(tmp.ok());
  const std::string status = tmp.file("status");
  const bool single = __libc_single_threaded != 0;  // this test program starts no threads
  const size_t before = threads();
  fwu::StatusSaver saver(status);
  EXPECT_EQ(saver.helper(), -1) << "a helper before anything was posted";

  std::string err;
  ASSERT_TRUE(saver.post(fwu::Position{1, 1, 5, 100}, &err)) << err;
  const pid_t helper = saver.helper();
  ASSERT_GT(helper, 0) << "the save ran inline";
  EXPECT_TRUE(eventually([&] { return saver.saves() >= 1; }));
  for (uint32_t tag : {9u, 12u}) ASSERT_TRUE(saver.post(fwu::Position{1, 1, tag, 200}, &err));
  EXPECT_EQ(threads(), before) << "a thread in the loop's process";
  if (single) {
    EXPECT_NE(__libc_single_threaded, 0) << "the process went multi-threaded";
  }

  ASSERT_TRUE(saver.flush(&err)) << err;
  EXPECT_EQ(saver.helper(), -1);
  EXPECT_TRUE(ended(helper)) << "the helper outlived the flush";
  EXPECT_GE(saver.saves(), 2);
  fwu::Position saved;
  ASSERT_EQ(fwu::read_status(status, &saved, &err), fwu::StatusRead::kOk) << err;
  EXPECT_EQ(saved.tag, 12u);
  EXPECT_FALSE(std::filesystem::exists(status + ".tmp"));
}

TEST(StatusSaver, AFailedSaveWakesAWaitingFlushAlsoWithAPositionPending) {
  testsupport::TempDir tmp("/tmp/saver_test.");
  ASSERT_TRUE(tmp.ok());
  const std::string status = tmp.file("status");
  ASSERT_EQ(mkfifo((status + ".tmp").c_str(), 0600), 0);
  auto saver = std::make_shared<fwu::StatusSaver>(status);

  std::string err;
  ASSERT_TRUE(saver->post(fwu::Position{1, 1, 5, 100}, &err));
  const std::string helper = "/proc/" + std::to_string(saver->helper());
  ASSERT_TRUE(eventually([&] { return blocked_in(helper) == SYS_openat; }))
      << "the save never began";
  ASSERT_TRUE(saver->post(fwu::Position{1, 1, 9, 200}, &err));  // pending behind it

  // The flush on a thread of its own; what it shares is kept alive by the
  // thread too, should it never return.
  struct Flush {
    std::atomic<pid_t> tid{0};
    std::promise<bool> done;
    std::string err;
  };
  auto flush = std::make_shared<Flush>();
  std::future<bool> flushed = flush->done.get_future();
  std::thread flusher([flush, saver] {
    flush->tid = static_cast<pid_t>(syscall(SYS_gettid));
    flush->done.set_value(saver->flush(&flush->err));
  });
  // Wait until the flush waits for the helper and check it does not return
  // while the save is held.
  if (!eventually([&] {
        return flush->tid != 0 &&
               blocked_in("/proc/self/task/" + std::to_string(flush->tid)) == SYS_wait4;
      })) {
    flusher.detach();
    FAIL() << "the flush never waited";
  }
  EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the flush returned before the save ended";

  // Let the save go on: its open returns, its sync fails.
  int fd = open((status + ".tmp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const bool woken = flushed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (fd >= 0) close(fd);
  if (!woken) {
    // The flush waits for good; its thread is left to the end of the test
    // program.
    flusher.detach();
    FAIL() << "a flush waiting while the save failed was not woken";
  }
  flusher.join();
  EXPECT_FALSE(flushed.get());
  EXPECT_NE(flush->err.find("cannot save status file " + status + " (sync "), std::string::npos)
      << flush->err;

  // Failed for good: later calls say so without repeating the reason, and
  // nothing was saved.
  std::string again;
  EXPECT_FALSE(saver->post(fwu::Position{1, 1, 12, 300}, &again));
  EXPECT_FALSE(saver->flush(&again));
  EXPECT_EQ(again, "");
  EXPECT_EQ(saver->saves(), 0);
  EXPECT_FALSE(std::filesystem::exists(status));
}

// A process killed while its helper is held in a save: the helper ends
// too, instead of finishing the save for nobody or waiting for good.
TEST(StatusSaver, TheHelperEndsWithTheProcessItSavesFor) {
  testsupport::TempDir tmp("/tmp/saver_test.");
  ASSERT_TRUE(tmp.ok());
  const std::string status = tmp.file("status");
  ASSERT_EQ(mkfifo((status + ".tmp").c_str(), 0600), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t loop = fork();
  ASSERT_GE(loop, 0);
  if (loop == 0) {
    close(fds[0]);
    fwu::StatusSaver saver(status);
    std::string err;
    if (!saver.post(fwu::Position{1, 1, 5, 100}, &err)) _exit(1);
    const pid_t helper = saver.helper();
    if (write(fds[1], &helper, sizeof helper) != static_cast<ssize_t>(sizeof helper)) _exit(1);
    pause();  // until killed
    _exit(0);
  }
  testsupport::ProcessGuard guard(loop);
  close(fds[1]);
  pid_t helper = -1;
  const bool told = read(fds[0], &helper, sizeof helper) == static_cast<ssize_t>(sizeof helper);
  close(fds[0]);
  ASSERT_TRUE(told && helper > 0) << "no helper";
  const std::string proc = "/proc/" + std::to_string(helper);
  EXPECT_TRUE(eventually([&] { return blocked_in(proc) == SYS_openat; }));

  kill(loop, SIGKILL);
  EXPECT_EQ(guard.wait(30), 128 + SIGKILL);
  const bool gone = eventually([&] { return ended(helper); });
  if (!gone) kill(helper, SIGKILL);  // not left behind by the test either
  EXPECT_TRUE(gone) << "the helper outlived the process it saves for";
  EXPECT_FALSE(std::filesystem::exists(status));
}

}  // namespace
