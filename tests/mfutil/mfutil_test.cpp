/*
 * mfutil_test.cpp - end-to-end tests of the mfutil tool: each test runs the
 * built program as separate processes on message files in its own temporary
 * directory, with real locks and real wake-up datagrams on 127.0.0.1.
 *
 * Every wait is bounded; a child still running at its deadline is killed and
 * the test fails.  Tests may run in parallel with each other: the files are
 * private, and the wake-up ports are those of the file format, which moves a
 * reader on to a free port when another socket holds its own.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testsupport::Child;
using testsupport::Result;
using testsupport::slurp;

const std::string kMfutil = MFUTIL_PATH;

// UDP ports (IPv4) on which process `pid` has a bound socket.
std::set<int> udp_ports_of(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto &e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);  // column titles
  while (std::getline(udp, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    size_t colon = local.find(':');
    if (colon != std::string::npos && inodes.count(inode))
      ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
  }
  return ports;
}

// The port of the first waiting reader slot in `mfutil info` output, or -1.
int waiting_port(const std::string &info) {
  std::smatch m;
  if (!std::regex_search(info, m, std::regex("\nwaitlist +0x[0-9a-f]+ [0-9]+:([0-9]+)"))) return -1;
  return std::stoi(m[1].str());
}

class MfutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    file_ = tmp_.file("queue.mf");
  }

  std::vector<std::string> cmd(std::vector<std::string> args) const {
    args.insert(args.begin(), kMfutil);
    return args;
  }
  Result mf(std::vector<std::string> args, const std::string &input = "",
            int timeout_ms = 20000) const {
    return testsupport::run_piped(cmd(std::move(args)), input, timeout_ms);
  }
  std::string info() const { return mf({"info", file_}).out; }
  // Polls `mfutil info` until its output contains `what`.
  bool wait_for_info(const std::string &what, int timeout_ms = 10000) const {
    int64_t deadline = testsupport::now_ms() + timeout_ms;
    while (testsupport::now_ms() < deadline) {
      if (info().find(what) != std::string::npos) return true;
      usleep(30000);
    }
    return false;
  }

  // Waits until the reader process is on the waitlist with a port that it
  // has bound.  A reader whose port is held by another program (a reader of
  // another file, say) moves to the next port and records it in the file
  // only at its next pass; until then a writer's datagram cannot reach it.
  bool wait_until_listening(pid_t reader, int timeout_ms = 15000) const {
    int64_t deadline = testsupport::now_ms() + timeout_ms;
    while (testsupport::now_ms() < deadline) {
      int port = waiting_port(info());
      if (port > 0 && udp_ports_of(reader).count(port)) return true;
      usleep(30000);
    }
    return false;
  }

  testsupport::TempDir tmp_{"/tmp/mfutil-test-"};
  std::string dir_, file_;
};

TEST_F(MfutilTest, ExchangesRecordsBetweenProcesses) {
  const std::string lines = "alpha\nbeta gamma\n\tdelta  \n";
  Result w = mf({"write", file_}, lines);
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.err, "");
  Result r = mf({"read", "-n", "3", file_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, lines);

  // Hex in and out carries any bytes, newline and NUL included.
  w = mf({"write", "-x", file_}, "00ff0a41\n7f 80\n");
  ASSERT_EQ(w.status, 0) << w.err;
  r = mf({"read", "-x", "-n", "2", file_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "00ff0a41\n7f80\n");
  EXPECT_NE(info().find("records         0\n"), std::string::npos);
}

TEST_F(MfutilTest, WaitingReaderWakesWhenWriterAppends) {
  ASSERT_EQ(mf({"write", file_}).status, 0);  // create the file
  Child reader(cmd({"read", "-n", "1", file_}));
  ASSERT_TRUE(wait_until_listening(reader.pid())) << info();
  int64_t written = testsupport::now_ms();
  ASSERT_EQ(mf({"write", file_}, "wake\n").status, 0);
  Result r = reader.wait(10000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wake\n");
  // A wait lasts 4 seconds or more; returning well before that shows the
  // writer's datagram woke it.
  EXPECT_LT(testsupport::now_ms() - written, 3000);
}

TEST_F(MfutilTest, ReaderSeesEndWhenLastWriterCloses) {
  Child writer(cmd({"write", file_}));
  ASSERT_TRUE(writer.send("one\n"));
  ASSERT_TRUE(wait_for_info("records         1\n")) << info();
  Child reader(cmd({"read", file_}));
  // After its record the reader waits, because a writer is registered.
  ASSERT_TRUE(wait_until_listening(reader.pid())) << info();
  int64_t closed = testsupport::now_ms();
  Result w = writer.wait(10000);
  ASSERT_EQ(w.status, 0) << w.err;
  Result r = reader.wait(10000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "one\n");
  EXPECT_LT(testsupport::now_ms() - closed, 3000);  // woken by the closing writer
}

TEST_F(MfutilTest, InfoOnFreshFileShowsTheCommonAreaAndChangesNothing) {
  ASSERT_EQ(mf({"write", file_}).status, 0);
  std::string before = slurp(file_);
  ASSERT_EQ(before.size(), 4352u);
  auto mtime = std::filesystem::last_write_time(file_);
  Result r = mf({"info", file_});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *line :
       {"size            4352 bytes\n", "byte order      native (little-endian)\n",
        "record format   2\n", "records         0\n", "read position   4352\n",
        "write position  4352\n", "high water      0\n", "data start      4352\n",
        "signal address  127.0.0.1\n", "readers         0 of 16\n", "writers         0 of 1008\n",
        "waitlist        0x0000\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nfile id         [0-9a-f]{8}\n"))) << r.out;
  EXPECT_EQ(slurp(file_), before);
  EXPECT_EQ(std::filesystem::last_write_time(file_), mtime);
}

TEST_F(MfutilTest, InfoReadsACommonAreaOfTheOtherByteOrder) {
  ASSERT_EQ(mf({"write", file_}, "one\ntwo\n").status, 0);
  const std::string native = info();
  // Rewrite the numeric fields as a machine of the other byte order would
  // have left them; the address, file id, ports and bitmaps stay as they are.
  std::string bytes = slurp(file_);
  for (int off : {0, 2, 64, 66, 68, 70, 72, 74, 76, 78}) std::swap(bytes[off], bytes[off + 1]);
  for (int off : {8, 12, 16, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60}) {
    std::swap(bytes[off], bytes[off + 3]);
    std::swap(bytes[off + 1], bytes[off + 2]);
  }
  { std::ofstream(file_, std::ios::binary | std::ios::trunc) << bytes; }
  Result r = mf({"info", file_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("byte order      reversed (big-endian)\n"), std::string::npos) << r.out;
  // Apart from the byte-order line the view is the same.
  auto without_order = [](std::string s) {
    return std::regex_replace(s, std::regex("byte order[^\n]*\n"), "");
  };
  EXPECT_EQ(without_order(r.out), without_order(native));
  EXPECT_NE(r.out.find("write position  4370\n"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(file_), bytes);

  // A mark of neither order is refused.
  bytes[0] = 0x12;
  { std::ofstream(file_, std::ios::binary | std::ios::trunc) << bytes; }
  r = mf({"info", file_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mfutil: " + file_ + ": Message file created on an incompatible system.\n");
}

TEST_F(MfutilTest, InfoTellsLiveUsersFromDeadOnes) {
  Child writer(cmd({"write", file_}));
  ASSERT_TRUE(wait_for_info("writers         1 of 1008\n")) << info();
  std::string pid = std::to_string(writer.pid());
  std::string out = info();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("writer 0 +pid " + pid + " +alive \\(locked by pid " + pid + "\\)")))
      << out;

  // Killed without closing: the slot stays registered but its lock is gone.
  kill(writer.pid(), SIGKILL);
  EXPECT_EQ(writer.wait(10000).status, 128 + SIGKILL);
  out = info();
  EXPECT_NE(out.find("writers         1 of 1008\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("writer 0 +pid " + pid + " +gone"))) << out;

  // The next opener sweeps the dead writer away.
  ASSERT_EQ(mf({"write", file_}).status, 0);
  EXPECT_NE(info().find("writers         0 of 1008\n"), std::string::npos) << info();
}

TEST_F(MfutilTest, StopSignalClosesWaitingReader) {
  ASSERT_EQ(mf({"write", file_}).status, 0);
  Child reader(cmd({"read", file_}));
  ASSERT_TRUE(wait_for_info("readers         1 of 16\n")) << info();
  ASSERT_TRUE(wait_for_info("  waiting")) << info();
  kill(reader.pid(), SIGTERM);
  Result r = reader.wait(10000);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(info().find("readers         0 of 16\n"), std::string::npos) << info();
}

TEST_F(MfutilTest, KeepAndCopyModeLeaveRecordsInPlace) {
  ASSERT_EQ(mf({"write", file_}, "r1\nr2\nr3\n").status, 0);
  for (int i = 0; i < 2; ++i) {
    Result r = mf({"read", "-k", file_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "r1\n");
  }
  Result r = mf({"read", "-c", file_});  // copy mode ends at the last record
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "r1\nr2\nr3\n");
  EXPECT_NE(info().find("records         3\n"), std::string::npos);
  r = mf({"read", "-n", "3", file_});
  EXPECT_EQ(r.out, "r1\nr2\nr3\n");
  EXPECT_NE(info().find("records         0\n"), std::string::npos);
}

TEST_F(MfutilTest, TimeLimitEndsAnEmptyRead) {
  ASSERT_EQ(mf({"write", file_}).status, 0);
  Result r = mf({"read", "-t", "1", file_});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "mfutil: " + file_ + ": Timeout on read of message file.\n");
}

TEST_F(MfutilTest, RefusesFilesThatAreNotMessageFiles) {
  const std::string text = "just some text, not a message file\n";
  { std::ofstream(file_, std::ios::binary) << text; }
  const std::vector<std::vector<std::string>> commands = {
      {"info", file_}, {"read", "-t", "1", file_}, {"write", file_}};
  for (const auto &c : commands) {
    Result r = mf(c, "a record\n");
    EXPECT_EQ(r.status, 1) << c[0];
    EXPECT_EQ(r.err, "mfutil: " + file_ + ": File is not a message file.\n") << c[0];
    EXPECT_EQ(r.out, "") << c[0];
    EXPECT_EQ(slurp(file_), text) << c[0];
  }
  // info reads what it is given without waiting: a FIFO must not hang it.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &other : {fifo, dir_}) {
    Result r = mf({"info", other}, "", 5000);
    EXPECT_FALSE(r.timed_out) << other;
    EXPECT_EQ(r.status, 1) << other;
    EXPECT_EQ(r.err, "mfutil: " + other + ": File is not a message file.\n");
  }
  const std::string missing = dir_ + "/no/such/dir/f.mf";
  for (const auto &c :
       std::vector<std::vector<std::string>>{{"info", missing}, {"write", missing}}) {
    Result r = mf(c);
    EXPECT_EQ(r.status, 1) << c[0];
    EXPECT_EQ(r.err, "mfutil: " + missing + ": Error opening file: No such file or directory\n")
        << c[0];
  }
}

// read --json: a record that is one JSON object (UTF-8, no newline) is
// printed as it is; any other record becomes a JSON string of its bytes, one
// character per byte, from which the bytes come back exactly.
TEST_F(MfutilTest, ReadJsonPrintsJsonRecordsAsTheyAreAndEscapesTheRest) {
  struct {
    const char *name;
    std::string bytes, line;
  } cases[] = {
      {"object", R"({"op":"insert","seq":1})", R"({"op":"insert","seq":1})"},
      {"object with UTF-8 text", "{\"t\":\"\xc3\xa9\"}", "{\"t\":\"\xc3\xa9\"}"},
      {"text", "plain text", R"("plain text")"},
      {"object with a newline", "{\"a\":\n1}", R"("{\"a\":\n1}")"},
      {"array", "[1,2]", R"("[1,2]")"},
      {"object with a byte that is not UTF-8", "{\"a\":\"\xff\"}", R"("{\"a\":\"\u00ff\"}")"},
      {"object cut short", R"({"a":1)", R"("{\"a\":1")"},
      {"object and more", R"({"a":1} x)", R"("{\"a\":1} x")"},
      {"control bytes", std::string("\x00\x01\t\\\"\x7f", 6), R"("\u0000\u0001\t\\\"\u007f")"},
  };
  std::string hex, want;
  for (const auto &c : cases) {
    for (unsigned char b : c.bytes) {
      char d[3];
      std::snprintf(d, sizeof d, "%02x", b);
      hex += d;
    }
    hex += "\n";
    want += c.line + "\n";
  }
  ASSERT_EQ(mf({"write", "-x", file_}, hex).status, 0);
  Result r = mf({"read", "--json", "-n", std::to_string(std::size(cases)), file_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  std::istringstream lines(r.out);
  std::string line;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(std::getline(lines, line));
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j.is_string()) {  // the bytes back: characters up to U+00FF, in UTF-8
      const std::string u = j.get<std::string>();
      std::string back;
      for (size_t i = 0; i < u.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(u[i]);
        if (b >= 0x80 && i + 1 < u.size())
          b = static_cast<unsigned char>((b & 0x1F) << 6 | (u[++i] & 0x3F));
        back.push_back(static_cast<char>(b));
      }
      EXPECT_EQ(back, c.bytes);
    }
  }
  EXPECT_EQ(mf({"read", "--json", "-x", file_}).status, 2);
}

// A command that only reads never makes the file it is given: a missing
// file is an error naming it, before anything else is done.  Only --create
// lets a reader start before the file exists, and then waits for its writer.
TEST_F(MfutilTest, ReadersNeverCreateAMissingFile) {
  const std::vector<std::vector<std::string>> readers = {
      {"read", "-t", "1"}, {"read", "-c"}, {"read", "-k", "-f"}, {"info"}, {"info", "--json"},
      {"check"},           {"skip"},
  };
  for (std::vector<std::string> c : readers) {
    SCOPED_TRACE(c[0] + " " + (c.size() > 1 ? c[1] : ""));
    c.push_back(file_);
    Result r = mf(c, "", 10000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mfutil: " + file_ + ": Error opening file: No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(file_));
  }
  Child reader(cmd({"read", "--create", "-n", "1", file_}));
  ASSERT_TRUE(wait_until_listening(reader.pid())) << info();
  ASSERT_EQ(mf({"write", file_}, "first\n").status, 0);
  Result r = reader.wait(10000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "first\n");
}

TEST_F(MfutilTest, BadInputLineStopsTheWriteAfterEarlierRecords) {
  struct Case {
    std::vector<std::string> args;
    std::string input, error, kept;
  } cases[] = {
      {{"write"}, "a\n\nb\n", "line 2: Invalid record size.", "a\n"},
      {{"write"}, "ok\n" + std::string(32762, 'x') + "\n", "line 2: Invalid record size.", "ok\n"},
      {{"write", "-x"}, "41\n4g\n", "line 2: not hexadecimal digit pairs", "A\n"},
      {{"write", "-x"}, "41\n414\n", "line 2: not hexadecimal digit pairs", "A\n"},
  };
  for (const Case &c : cases) {
    std::filesystem::remove(file_);
    std::vector<std::string> args = c.args;
    args.push_back(file_);
    Result w = mf(args, c.input);
    EXPECT_EQ(w.status, 1) << c.error;
    EXPECT_EQ(w.err, "mfutil: " + file_ + ": " + c.error + "\n");
    Result r = mf({"read", "-n", "5", file_});  // ends at the end of the file
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.kept) << c.error;
  }
  // The largest record passes whole.
  std::filesystem::remove(file_);
  const std::string big(32761, 'y');
  ASSERT_EQ(mf({"write", file_}, big + "\n").status, 0);
  EXPECT_EQ(mf({"read", "-n", "1", file_}).out, big + "\n");
}

// A close that fails is reported with the library's text like every other
// failure: here the common area is cut short under an open writer, so the
// close cannot read it back.
TEST_F(MfutilTest, FailedCloseShowsTheLibraryText) {
  Child w(cmd({"write", file_}));
  ASSERT_TRUE(w.send("a\n"));
  ASSERT_TRUE(wait_for_info("records         1\n"));
  ASSERT_EQ(truncate(file_.c_str(), 100), 0);
  Result r = w.wait(10000);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mfutil: " + file_ + ": EOF reading common area.\n");
}

TEST_F(MfutilTest, UsageOnBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frob", file_},
      {"info"},
      {"info", file_, file_},
      {"read"},
      {"read", "-n", "0", file_},
      {"read", "-n", "many", file_},
      {"read", "-t", file_},
      {"read", "-z", file_},
      {"read", file_, "extra"},
      {"write", "-k", file_},
      {"write", file_, file_},
  };
  for (const auto &c : cases) {
    Result r = mf(c);
    std::string shown = c.empty() ? "(none)" : c[0] + (c.size() > 1 ? " " + c[1] : "");
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_NE(r.err.find("usage: mfutil info [--json] FILE\n"), std::string::npos) << shown;
  }
  EXPECT_FALSE(std::filesystem::exists(file_));  // nothing was created
}

}  // namespace
