// base_test.cpp - the base layer: log stamp and level mask, error text
// bounds, strmcpy and istrcmp.  In-process, one thread;
// standard error is captured through gtest's descriptor redirection, which
// also sees the single write() of a log line.
#include "base/base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "tests/support/log_line.h"
#include "tests/support/test_support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testsupport::split_log_line;

// The tests call the base layer directly and compare exact results. Those for logging and errors
// put the call between CaptureStderr and GetCapturedStderr; split_log_line then leaves the message
// part of a log line in rest. The time zone and g_loglevel are shared by the whole process, so a
// test sets the one it depends on and LocalTimeIsUsed and LevelMask restore UTC and 2 at their
// end.
TEST(LogStamp, MonthDayYearTimeAndPid) {
  setenv("TZ", "UTC0", 1);
  tzset();
  struct tm t = {};
  t.tm_year = 2004 - 1900;
  // tm_mon counts from 0, so 2 is March and prints as 03.
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  char stamp[64];
  log_stamp(stamp, sizeof stamp, timegm(&t), 42);
  EXPECT_STREQ(stamp, "03-07-04 14:05:09 42");

  t.tm_year = 2099 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 58;
  log_stamp(stamp, sizeof stamp, timegm(&t), 123456);
  EXPECT_STREQ(stamp, "12-31-99 23:59:58 123456");
}

TEST(LogStamp, LocalTimeIsUsed) {
  // POSIX TZ offsets are what is added to local time to get UTC, hence the minus sign for a zone
  // east of it.
  setenv("TZ", "XXX-2", 1);  // two hours east of UTC
  tzset();
  char stamp[64];
  log_stamp(stamp, sizeof stamp, 1609459200, 1);  // 2021-01-01 00:00:00 UTC
  EXPECT_STREQ(stamp, "01-01-21 02:00:00 1");
  setenv("TZ", "UTC0", 1);
  tzset();
}

// The mask is a set of bits and a level is one of them: 10 is 8 + 2 and lets both levels through,
// while 8 alone holds back level 2.
struct level_case {
  int32_t mask;
  int level;
  bool printed;
};

TEST(LogMsg, LevelMask) {
  const level_case cases[] = {
      {2, 2, true}, {2, 8, false}, {8, 2, false}, {8, 8, true}, {10, 2, true}, {10, 8, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("mask " + std::to_string(c.mask) + " level " + std::to_string(c.level));
    g_loglevel = c.mask;
    CaptureStderr();
    logmsg(c.level, "notice %d", 7);
    std::string err = GetCapturedStderr();
    std::string rest;
    if (c.printed) {
      EXPECT_TRUE(split_log_line(err, rest)) << err;
      EXPECT_EQ(rest, "notice 7\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
  g_loglevel = 2;
}

TEST(LogMsg, MessageCutAt255Characters) {
  g_loglevel = 2;
  std::string longmsg(400, 'm');
  CaptureStderr();
  logmsg(2, "%s", longmsg.c_str());
  std::string err = GetCapturedStderr();
  std::string rest;
  ASSERT_TRUE(split_log_line(err, rest)) << err;
  EXPECT_EQ(rest, std::string(255, 'm') + "\n");
}

TEST(SetError, PrintsLineAndFails) {
  CaptureStderr();
  EXPECT_EQ(set_error("Something broke."), -1);
  // The format ends in a newline and the function adds its own, which is why the expected text
  // closes with two.
  EXPECT_EQ(set_error_f("Unrecognized operation: #%d\n", 9), -1);
  EXPECT_EQ(GetCapturedStderr(), "Something broke.\nUnrecognized operation: #9\n\n");
}

// The cut applies to the text alone; the newline still follows the 1023 characters.
TEST(SetError, FormattedTextCutAt1023Characters) {
  std::string longtext(2000, 'e');
  CaptureStderr();
  set_error_f("%s", longtext.c_str());
  EXPECT_EQ(GetCapturedStderr(), std::string(1023, 'e') + "\n");
}

struct strmcpy_case {
  const char *src;
  size_t n;
  const char *expect;
};

TEST(Strmcpy, BoundedCopy) {
  const strmcpy_case cases[] = {
      {"abcdef", 7, "abcdef"},  // fits with its terminator
      {"abcdef", 6, "abcde"},   // one short: last character dropped
      {"abcdef", 1, ""},       {"", 5, ""}, {"abcdef", 3, "ab"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.src) + " n=" + std::to_string(c.n));
    char dst[16];
    // The filler makes a write past n visible, since bytes from n onwards must still be '#'.
    std::memset(dst, '#', sizeof dst);
    strmcpy(dst, c.src, c.n);
    EXPECT_STREQ(dst, c.expect);
    // Nothing is written beyond the n bytes.
    for (size_t i = c.n; i < sizeof dst; ++i) EXPECT_EQ(dst[i], '#') << i;
  }
}

TEST(Strmcpy, ZeroSizeLeavesTargetUntouched) {
  char dst[4] = {'x', 'y', 'z', 'w'};
  strmcpy(dst, "abc", 0);
  // dst has no terminator, so the string is built with an explicit length of 4.
  EXPECT_EQ(std::string(dst, 4), "xyzw");
}

struct istrcmp_case {
  const char *a;
  const char *b;
  int expect;
};

// Results are compared for equality, so istrcmp must return exactly -1, 0 or 1, not just the right
// sign. The '[' case settles the direction of folding: in ASCII it lies between 'A' and 'a', so -1
// results only if letters are compared in lower case.
TEST(Istrcmp, CaseInsensitiveOrder) {
  const istrcmp_case cases[] = {
      {"-HELP", "-help", 0}, {"-Verbose", "-VERBOSE", 0},
      {"-hel", "-help", -1}, {"-helpx", "-help", 1},
      {"", "", 0},           {"", "a", -1},
      {"a", "", 1},          {"abc", "ABD", -1},
      {"ABD", "abc", 1},     {"-?", "-?", 0},
      {"[", "a", -1},  // '[' sorts below 'a', above 'A'
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(istrcmp(c.a, c.b), c.expect);
  }
}

}  // namespace
