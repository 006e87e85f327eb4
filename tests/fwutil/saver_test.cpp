/*
 * saver_test.cpp - the status file saver's thread against a save that fails
 * while a newer position waits: a flush that is already waiting is woken and
 * reports the failure, and the saver stays failed.
 *
 * The save is held where the test wants it by making the saver's temporary
 * file a FIFO: the save's open waits for a reader, and the sync that follows
 * fails (a FIFO cannot be synced).  Single process; the files live in a
 * temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fwutil/fwu_saver.h"
#include "tests/support/test_support.h"

namespace {

// The scheduler state of one of this process's threads ('S': sleeping).
char thread_state(pid_t tid) {
  std::string stat = testsupport::slurp("/proc/self/task/" + std::to_string(tid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(StatusSaver, AFailedSaveWakesAWaitingFlushAlsoWithAPositionPending) {
  testsupport::TempDir tmp("/tmp/saver_test.");
  ASSERT_TRUE(tmp.ok());
  const std::string status = tmp.file("status");
  ASSERT_EQ(mkfifo((status + ".tmp").c_str(), 0600), 0);
  auto saver = std::make_shared<fwu::StatusSaver>(status);

  std::string err;
  ASSERT_TRUE(saver->post(fwu::Position{1, 1, 5, 100}, &err));  // taken up: waits in its open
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
  while (flush->tid == 0 || thread_state(flush->tid) != 'S') {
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
