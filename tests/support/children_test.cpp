// children_test.cpp - no child outlives a test program that is killed (as
// ctest kills one at its time limit): neither the program a test started
// nor what that program left running in the background.
//
// The test program to be killed is this one, run again by a death test: it
// starts a shell that leaves one sleep in the background and becomes
// another, writes down the shell's pid, and kills itself.  Both sleeps must
// go; each is known by its command line, so a pid used again by another
// process is not mistaken for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using testsupport::slurp;

// The command line of a process, NULs as spaces; empty once it has gone
// (or is a zombie).
std::string cmdline(const std::string &pid) {
  std::string c = slurp("/proc/" + pid + "/cmdline");
  for (char &ch : c)
    if (ch == '\0') ch = ' ';
  return c;
}

TEST(Children, EndWithATestProgramThatIsKilled) {
  // The death test runs this test again from its start in a program of its
  // own; the file for the pids comes along in the environment, and only
  // the first run makes (and removes) a directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<testsupport::TempDir> tmp;
  std::string pids;
  if (const char *given = getenv("QUILLON_CHILDREN_TEST_PIDS")) {
    pids = given;
  } else {
    tmp = std::make_unique<testsupport::TempDir>("/tmp/children_test.");
    ASSERT_TRUE(tmp->ok());
    pids = tmp->file("pids");
    setenv("QUILLON_CHILDREN_TEST_PIDS", pids.c_str(), 1);
  }
  auto start_and_die = [&] {
    testsupport::Child c({"/bin/sh", "-c", "sleep 3917 & echo $! $$; exec sleep 3918"});
    std::string line;
    for (int64_t limit = testsupport::now_ms() + 30000;
         line.find('\n') == std::string::npos && testsupport::now_ms() < limit;)
      line = c.peek_out();
    testsupport::spit(pids, line);
    raise(SIGKILL);
  };
  EXPECT_EXIT(start_and_die(), testing::KilledBySignal(SIGKILL), "");

  const std::string line = slurp(pids);
  const size_t sp = line.find(' ');
  ASSERT_NE(sp, std::string::npos) << "no pids written: " << line;
  const std::string background = line.substr(0, sp);
  const std::string child = line.substr(sp + 1, line.find('\n') - sp - 1);
  const int64_t limit = testsupport::now_ms() + 30000;
  for (;;) {
    const bool bg_left = cmdline(background) == "sleep 3917 ";
    const bool child_left = cmdline(child) == "sleep 3918 ";
    if (!bg_left && !child_left) break;
    if (testsupport::now_ms() > limit) {
      // Not to be left behind by this test either.
      if (bg_left) kill(std::stoi(background), SIGKILL);
      if (child_left) kill(std::stoi(child), SIGKILL);
      FAIL() << (child_left ? "the child" : "the background process") << " outlived the program";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
