/*
 * saver_test.cpp - the status file saver's thread: it lives only while a
 * position waits to be saved; and against a save that fails while a newer
 * position waits, a flush that is already waiting is woken and reports the
 * failure, and the saver stays failed.
 *
 * The save is held where the test wants it by making the saver's temporary
 * file a FIFO: the save's open waits for a reader, and the sync that follows
 * fails (a FIFO cannot be synced).  Where the saver's and the flush's
 * threads wait is read from /proc (the system call each is blocked in).
 * Single process; the files live in a temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The system call a thread of this process is blocked in, -1 when it is
// running (or cannot be seen).
long blocked_in(const std::string &tid) {
  std::string text = testsupport::slurp("/proc/self/task/" + tid + "/syscall");
  return text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ? -1 : std::stol(text);
}

// Waits until a thread other than the main one is blocked in system call nr;
// false after 30 s.
bool some_thread_blocked_in(long nr) {
  const std::string main = std::to_string(getpid());
  const int64_t limit = testsupport::now_ms() + 30000;
  do {
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
      const std::string tid = e.path().filename().string();
      if (tid != main && blocked_in(tid) == nr) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (testsupport::now_ms() < limit);
  return false;
}

size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Between saves the process keeps only the threads it had: the saver's
// thread ends once nothing waits (by itself, and at the latest in flush),
// and the next position starts one again.
TEST(StatusSaver, ItsThreadLivesOnlyWhileAPositionWaits) {
  testsupport::TempDir tmp("/tmp/saver_test.");
  ASSERT_TRUE(tmp.ok());
  const std::string status = tmp.file("status");
  const size_t before = threads();
  fwu::StatusSaver saver(status);
  EXPECT_EQ(threads(), before) << "a thread before anything was posted";

  std::string err;
  ASSERT_TRUE(saver.post(fwu::Position{1, 1, 5, 100}, &err)) << err;
  const int64_t limit = testsupport::now_ms() + 30000;
  while ((saver.saves() < 1 || threads() != before) && testsupport::now_ms() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(saver.saves(), 1);
  EXPECT_EQ(threads(), before) << "the saver's thread outlived its save";

  for (uint32_t tag : {9u, 12u}) ASSERT_TRUE(saver.post(fwu::Position{1, 1, tag, 200}, &err));
  ASSERT_TRUE(saver.flush(&err)) << err;
  EXPECT_EQ(threads(), before) << "a thread left after flush";
  EXPECT_GE(saver.saves(), 2);
  fwu::Position saved;
  ASSERT_EQ(fwu::read_status(status, &saved, &err), fwu::StatusRead::kOk) << err;
  EXPECT_EQ(saved.tag, 12u);
}

TEST(StatusSaver, AFailedSaveWakesAWaitingFlushAlsoWithAPositionPending) {
  testsupport::TempDir tmp("/tmp/saver_test.");
  ASSERT_TRUE(tmp.ok());
  const std::string status = tmp.file("status");
  ASSERT_EQ(mkfifo((status + ".tmp").c_str(), 0600), 0);
  auto saver = std::make_shared<fwu::StatusSaver>(status);

  std::string err;
  ASSERT_TRUE(saver->post(fwu::Position{1, 1, 5, 100}, &err));
  ASSERT_TRUE(some_thread_blocked_in(SYS_openat)) << "the save never began";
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
  // Wait until the flush sleeps (it has nothing else to wait for than the
  // saver) and check it does not return while the save is held.
  const int64_t limit = testsupport::now_ms() + 30000;
  while (flush->tid == 0 || blocked_in(std::to_string(flush->tid)) != SYS_futex) {
    if (testsupport::now_ms() > limit) {
      flusher.detach();
      FAIL() << "the flush never waited";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  EXPECT_NE(flush->err.find("cannot save status file " + status), std::string::npos) << flush->err;

  // Failed for good: later calls say so without repeating the reason, and
  // nothing was saved.
  std::string again;
  EXPECT_FALSE(saver->post(fwu::Position{1, 1, 12, 300}, &again));
  EXPECT_FALSE(saver->flush(&again));
  EXPECT_EQ(again, "");
  EXPECT_EQ(saver->saves(), 0);
  EXPECT_FALSE(std::filesystem::exists(status));
}

}  // namespace
