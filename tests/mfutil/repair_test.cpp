/*
 * repair_test.cpp - `mfutil check` and `mfutil skip` on real message files
 * damaged byte by byte, run as separate processes; the common-area lock is
 * held by this test process where a case shows that the tool waits for it.
 * Also `mfutil read` consuming only what it wrote out, `info --json`,
 * `--help` and `--version`.
 *
 * Every file is written by `mfutil write` (the library's own framing) and then
 * damaged in place; every wait is bounded.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "optionc.h"
#include "quillon/version.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Child;
using testsupport::Result;
using testsupport::slurp;
using testsupport::spit;

const std::string kMfutil = MFUTIL_PATH;

constexpr int kNrecs = 16, kReadPos = 36, kWritePos = 44;

int32_t get32(const std::string &b, int off) {
  int32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
void put32(std::string *b, int off, int32_t v) {
  std::memcpy(&(*b)[static_cast<size_t>(off)], &v, 4);
}
void put16be(std::string *b, size_t off, int v) {
  (*b)[off] = static_cast<char>(v >> 8);
  (*b)[off + 1] = static_cast<char>(v);
}

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    file_ = tmp_.file("queue.mf");
  }
  Result mf(std::vector<std::string> args, const std::string &input = "") const {
    args.insert(args.begin(), kMfutil);
    return testsupport::run_piped(args, input, 20000);
  }
  // Writes one record per line; offsets_[i] is where record i starts.
  void write_records(const std::vector<std::string> &recs) {
    std::string lines;
    int64_t at = testsupport::kDataStart;
    for (const std::string &r : recs) {
      lines += r + "\n";
      offsets_.push_back(at);
      at += static_cast<int64_t>(r.size()) + testsupport::kFrame;
    }
    Result w = mf({"write", file_}, lines);
    ASSERT_EQ(w.status, 0) << w.err;
  }
  std::string file_;
  std::vector<int64_t> offsets_;
  testsupport::TempDir tmp_{"/tmp/mfutil-repair-"};
};

// A record whose frame is damaged stops every reader; check names it without
// changing the file, skip drops exactly it, and the records after it are read
// in order.
TEST_F(RepairTest, CheckReportsAndSkipDropsEachKindOfDamagedFrame) {
  const std::vector<std::string> recs = {"alpha", "bravo!", "charlie", "delta"};
  struct Case {
    const char *name;
    // Damages record 1 (6 data bytes, 12 framed) in the file's bytes.
    void (*damage)(std::string *bytes, size_t at);
    const char *what;
    bool blocks_reader;  // the library's reader refuses the record
  } cases[] = {
      {"short length", [](std::string *b, size_t at) { put16be(b, at, 3); },
       "leading length 3 is shorter than the framing (6 bytes)", true},
      {"empty record", [](std::string *b, size_t at) { put16be(b, at, 6); },
       "leading length 6 leaves no data (a record holds at least 1 byte)", false},
      {"trailing length", [](std::string *b, size_t at) { put16be(b, at + 10, 0x4142); },
       "trailing length 16706 differs from the leading length 12", false},
      {"user id", [](std::string *b, size_t at) { put16be(b, at + 2, 3); },
       "user id 3 is not a writer's (17 to 1024)", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    offsets_.clear();
    write_records(recs);
    std::string bytes = slurp(file_);
    c.damage(&bytes, static_cast<size_t>(offsets_[1]));
    spit(file_, bytes);

    Result ck = mf({"check", file_});
    EXPECT_EQ(ck.status, 4) << ck.err;
    EXPECT_EQ(ck.out, "damaged frame at offset 4363, 12 bytes to the next frame that checks: " +
                          std::string(c.what) +
                          "\n3 records check, 1 damaged frame, from read position 4352 to write "
                          "position 4399\n");
    EXPECT_EQ(slurp(file_), bytes);

    // Nothing is dropped while a record that checks comes first.
    Result sk = mf({"skip", file_});
    EXPECT_EQ(sk.status, 5) << sk.err;
    EXPECT_EQ(sk.out,
              "nothing skipped: the record at the read position 4352 checks; the first damaged "
              "frame is at offset 4363, after 1 records that check\n");
    EXPECT_EQ(slurp(file_), bytes);

    Result r = mf({"read", "-n", "1", file_});
    EXPECT_EQ(r.out, "alpha\n");
    if (c.blocks_reader) {
      r = mf({"read", "-n", "1", file_});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "mfutil: " + file_ + ": Error reading data.\n");
    }
    sk = mf({"skip", file_});
    EXPECT_EQ(sk.status, 0) << sk.err;
    std::string hex_line = "        4363  ";
    for (int i = 0; i < 12; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(bytes[4363 + i]));
      hex_line += b;
    }
    EXPECT_EQ(sk.out.substr(0, sk.out.find('\n') + 1),
              "skipped damaged frame at offset 4363, 12 bytes: " + std::string(c.what) + "\n");
    EXPECT_NE(sk.out.find(hex_line), std::string::npos) << sk.out;
    EXPECT_NE(sk.out.find("\nread position 4363 -> 4375, records 3 -> 2\n"), std::string::npos)
        << sk.out;
    ck = mf({"check", file_});
    EXPECT_EQ(ck.status, 0) << ck.out;
    r = mf({"read", "-n", "5", file_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "charlie\ndelta\n");
  }
}

// A length that points into the middle of later records: the resync finds
// the next frame that starts a run of frames that check.
TEST_F(RepairTest, SkipResyncsAfterALengthThatRunsIntoLaterRecords) {
  write_records({"one", "two-two", "three", "four", "five"});
  std::string bytes = slurp(file_);
  // 9 is right; 20 ends inside "two-two", whose bytes "wo" are no length.
  put16be(&bytes, static_cast<size_t>(offsets_[0]), 20);
  spit(file_, bytes);
  Result ck = mf({"check", file_});
  EXPECT_EQ(ck.status, 4);
  EXPECT_EQ(ck.out.substr(0, ck.out.find('\n')),
            "damaged frame at offset 4352, 9 bytes to the next frame that checks: trailing length "
            "30575 differs from the leading length 20");
  Result sk = mf({"skip", file_});
  ASSERT_EQ(sk.status, 0) << sk.err;
  EXPECT_NE(sk.out.find("read position 4352 -> 4361, records 5 -> 4\n"), std::string::npos)
      << sk.out;
  EXPECT_EQ(mf({"read", "-n", "9", file_}).out, "two-two\nthree\nfour\nfive\n");
}

// Several damaged frames are each reported; skip takes one at a time; a
// damaged last record leaves the file emptied as a read of the last one does.
TEST_F(RepairTest, SeveralDamagedFramesAndADamagedLastRecord) {
  write_records({"r0", "r1", "r2", "r3"});
  std::string bytes = slurp(file_);
  put16be(&bytes, static_cast<size_t>(offsets_[0]), 2);
  put16be(&bytes, static_cast<size_t>(offsets_[3]), 200);  // runs past the write position
  spit(file_, bytes);
  Result ck = mf({"check", file_});
  EXPECT_EQ(ck.status, 4);
  EXPECT_EQ(ck.out,
            "damaged frame at offset 4352, 8 bytes to the next frame that checks: leading length 2 "
            "is shorter than the framing (6 bytes)\n"
            "damaged frame at offset 4376, 8 bytes to the next frame that checks: leading length "
            "200 runs past the write position by 192 bytes\n"
            "2 records check, 2 damaged frames, from read position 4352 to write position 4384\n");
  ASSERT_EQ(mf({"skip", file_}).status, 0);
  EXPECT_EQ(mf({"read", "-n", "2", file_}).out, "r1\nr2\n");
  Result sk = mf({"skip", file_});
  ASSERT_EQ(sk.status, 0) << sk.err;
  EXPECT_NE(sk.out.find("read position 4376 -> 4352, records 1 -> 0\n"), std::string::npos)
      << sk.out;
  std::string after = slurp(file_);
  EXPECT_EQ(get32(after, kNrecs), 0);
  EXPECT_EQ(get32(after, kReadPos), 4352);
  EXPECT_EQ(get32(after, kWritePos), 4352);
  ASSERT_EQ(mf({"write", file_}, "fresh\n").status, 0);
  EXPECT_EQ(mf({"read", "-n", "1", file_}).out, "fresh\n");
  EXPECT_EQ(mf({"skip", file_}).out,
            "nothing skipped: no damaged frame from the read position "
            "4352 on\n");
}

// A common area whose positions or counts cannot be right is reported by
// check; skip refuses it and leaves the file as it was.
TEST_F(RepairTest, DamagedCommonAreaIsReportedAndNotSkippedOver) {
  write_records({"a", "b"});
  const std::string good = slurp(file_);
  struct Case {
    int off;
    int32_t value;
    const char *fault;
    bool refused;  // by skip
  } cases[] = {
      {kWritePos, 90000, "write_pos 90000 is beyond the end of the file (4368 bytes)", true},
      {kReadPos, 4370, "write_pos 4366 is below read_pos 4370", true},
      {kReadPos, 300, "read_pos 300 is below the data start 4352", true},
      {kNrecs, -1, "nrecs -1 is negative", true},
      {kNrecs, 0, "nrecs is 0, but 14 bytes lie between read_pos and write_pos", true},
      {kNrecs, 5,
       "nrecs is 5, more records than fit in the 14 bytes between read_pos and write_pos (a "
       "record takes at least 7)",
       true},
      {kNrecs, 1, "nrecs is 1, but 2 frames are there", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    std::string bytes = good;
    put32(&bytes, c.off, c.value);
    spit(file_, bytes);
    Result ck = mf({"check", file_});
    EXPECT_EQ(ck.status, 4);
    EXPECT_NE(ck.out.find("common area: " + std::string(c.fault) +
                          (c.refused ? "; an open refuses it: " : "\n")),
              std::string::npos)
        << ck.out;
    Result sk = mf({"skip", file_});
    if (c.refused) {
      EXPECT_EQ(sk.status, 1);
      EXPECT_EQ(sk.err, "mfutil: " + file_ + ": the common area is damaged (" + c.fault +
                            "); nothing skipped: skip moves only past damaged records\n");
    } else {
      EXPECT_EQ(sk.status, 5);
    }
    EXPECT_EQ(slurp(file_), bytes);
  }
  // What an open refuses, check and skip refuse with the library's text.
  spit(file_, "not a message file at all\n");
  for (const char *cmd : {"check", "skip"}) {
    Result r = mf({cmd, file_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mfutil: " + file_ + ": File is not a message file.\n");
  }
  Result r = mf({"check", tmp_.file("missing.mf")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mfutil: " + tmp_.file("missing.mf") +
                       ": Error opening file: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("missing.mf")));
}

// Every value of the common area that an open refuses, check reports too
// (status 4), naming the field; a reader's refusal names it after the
// library's own text.  Neither changes the file.
TEST_F(RepairTest, CheckNamesEveryFieldAnOpenRefuses) {
  write_records({"a", "b"});
  const std::string good = slurp(file_);
  auto put16 = [](std::string *b, int off, int v) {
    int16_t x = static_cast<int16_t>(v);
    std::memcpy(&(*b)[static_cast<size_t>(off)], &x, 2);
  };
  const std::string kIncompat = "Message file created on an incompatible system.";
  struct Case {
    int off, width, value;  // width 2, 4, or 0: a big-endian port pair
    const char *field, *fault;
    std::string refusal;
    int frames = 2;  // records that check: none when the order or framing is unknown
  } cases[] = {
      {0, 2, 0x3412, "byte_order",
       "byte_order is 0x3412, must be 0xfeff (or 0xfffe, written on a machine of the other byte "
       "order)",
       kIncompat, 0},
      {74, 2, 3, "rec_format", "rec_format is 3, must be 2",
       "Records are in an unsupported format.", 0},
      {8, 4, 512, "common_size", "common_size is 512, must be 256", kIncompat},
      {12, 4, 0, "lock_size", "lock_size is 0, must be 4096", kIncompat},
      {52, 4, 260, "lock_start", "lock_start is 260, must be 256", kIncompat},
      {64, 2, 0, "max_readers", "max_readers is 0, must be 16", kIncompat},
      {64, 2, 32767, "max_readers", "max_readers is 32767, must be 16", kIncompat},
      {64, 2, -1, "max_readers", "max_readers is -1, must be 16", kIncompat},
      {66, 2, 1009, "max_writers", "max_writers is 1009, must be 1008", kIncompat},
      {76, 2, 8, "writer_data_size", "writer_data_size is 8, must be 4", kIncompat},
      {68, 2, 1, "nreaders", "nreaders is 1, but reader_map has 0 slots set", kIncompat},
      {70, 2, -1, "nwriters", "nwriters is -1, but writer_map has 0 slots set", kIncompat},
      {72, 2, 2, "flags", "flags 0x0002 mark an exclusive reader, but no reader is registered",
       kIncompat},
      {72, 2, 0xffff, "flags", "flags 0xffff mark an exclusive reader, but no reader is registered",
       kIncompat},
      {92, 0, 1, "signal_ports", "signal_ports of reader slot 0 is 1, outside 53248..55295",
       kIncompat},
      {122, 0, 55296, "signal_ports",
       "signal_ports of reader slot 15 is 55296, outside 53248..55295", kIncompat},
      {60, 4, 90000, "high_water", "high_water 90000 is beyond the end of the file (4368 bytes)",
       "EOF seeking data area."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    std::string bytes = good;
    if (c.width == 4)
      put32(&bytes, c.off, c.value);
    else if (c.width == 2)
      put16(&bytes, c.off, c.value);
    else
      put16be(&bytes, static_cast<size_t>(c.off), c.value);
    spit(file_, bytes);
    Result ck = mf({"check", file_});
    EXPECT_EQ(ck.status, 4);
    EXPECT_EQ(ck.out.substr(0, ck.out.find('\n') + 1),
              "common area: " + std::string(c.fault) + "; an open refuses it: " + c.refusal + "\n");
    EXPECT_NE(ck.out.find("\n" + std::to_string(c.frames) + " records check, 0 damaged frames"),
              std::string::npos)
        << ck.out;
    Result r = mf({"read", "-n", "1", file_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mfutil: " + file_ + ": " + c.refusal + " (field " + c.field + ")\n");
    EXPECT_EQ(slurp(file_), bytes);
  }
}

// A write position a byte off the end of the last record: a writer's open
// refuses it (its append would overwrite that record's trailing length),
// check says so, and a reader still reads the records before it.
TEST_F(RepairTest, AWritePositionOffTheLastRecordIsRefusedToWriters) {
  write_records({"one", "two"});
  std::string bytes = slurp(file_);
  const int32_t wp = get32(bytes, kWritePos);
  put32(&bytes, kWritePos, wp - 1);
  spit(file_, bytes);
  Result w = mf({"write", file_}, "three\n");
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.err, "mfutil: " + file_ + ": Error seeking data area. (field write_pos)\n");
  EXPECT_EQ(slurp(file_), bytes);
  Result ck = mf({"check", file_});
  EXPECT_EQ(ck.status, 4);
  EXPECT_NE(ck.out.find("common area: write_pos " + std::to_string(wp - 1) +
                        " is not where the last record ends, so a writer's open refuses it (Error "
                        "seeking data area.)\n"),
            std::string::npos)
      << ck.out;
  EXPECT_EQ(mf({"read", "-n", "1", file_}).out, "one\n");
}

// A count one short of the records is let through by the open (it fits the
// bytes); the reader returns what is counted and then stops, instead of
// emptying the file over the record the count missed.
TEST_F(RepairTest, ACountOneShortStopsTheReaderBeforeTheUncountedRecord) {
  write_records({"a", "b", "c"});
  std::string bytes = slurp(file_);
  put32(&bytes, kNrecs, 2);
  spit(file_, bytes);
  Result r = mf({"read", "-n", "5", file_});
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mfutil: " + file_ + ": Error reading data. (field nrecs)\n");
  std::string after = slurp(file_);
  EXPECT_EQ(get32(after, kReadPos), offsets_[2]);
  EXPECT_EQ(get32(after, kWritePos), get32(bytes, kWritePos));
  EXPECT_EQ(after.substr(static_cast<size_t>(offsets_[2]), 7), bytes.substr(offsets_[2], 7));
  Result ck = mf({"check", file_});
  EXPECT_EQ(ck.status, 4);
  EXPECT_NE(ck.out.find("common area: nrecs is 0, but 7 bytes lie between read_pos and write_pos"),
            std::string::npos)
      << ck.out;
}

// On a count or read position that disagrees with the records, or a last
// record whose length is short, `read -c` prints what a consuming read
// prints and stops with the same error and status, leaving the file as it
// was; it used to end early with status 0.
TEST_F(RepairTest, CopyReadStopsWhereAConsumingReadStops) {
  const std::vector<std::string> recs = {"one", "two", "three", "four", "five"};
  struct Case {
    const char *name;
    int consumed_first;  // records read before the damage
    int off;             // <0: the last record's leading length, made 3 short
    int32_t value;
    std::string out;
  } cases[] = {
      {"count one low", 0, kNrecs, 4, "one\ntwo\nthree\nfour\n"},
      {"read position moved back", 2, kReadPos, testsupport::kDataStart, "one\ntwo\nthree\n"},
      {"last length 3 short", 0, -1, 0, "one\ntwo\nthree\nfour\nf\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    offsets_.clear();
    write_records(recs);
    if (c.consumed_first > 0) {
      ASSERT_EQ(mf({"read", "-n", std::to_string(c.consumed_first), file_}).status, 0);
    }
    std::string bytes = slurp(file_);
    if (c.off >= 0)
      put32(&bytes, c.off, c.value);
    else
      put16be(&bytes, static_cast<size_t>(offsets_.back()),
              static_cast<int>(recs.back().size()) + testsupport::kFrame - 3);
    spit(file_, bytes);
    const std::string err = "mfutil: " + file_ + ": Error reading data. (field nrecs)\n";
    Result copy = mf({"read", "-c", file_});
    EXPECT_EQ(copy.out, c.out);
    EXPECT_EQ(copy.err, err);
    EXPECT_EQ(copy.status, 1);
    // The first user of a generation stamps the file id (offset 84) with
    // the time of its open; every other byte stays.
    std::string after = slurp(file_);
    ASSERT_EQ(after.size(), bytes.size());
    after.replace(84, 8, bytes, 84, 8);
    EXPECT_EQ(after, bytes);
    Result consume = mf({"read", file_});
    EXPECT_EQ(consume.out, c.out);
    EXPECT_EQ(consume.err, err);
    EXPECT_EQ(consume.status, 1);
  }
}

// check and skip take the common-area lock: while another process holds it
// they wait, and nothing is written; a writer appending in another process
// meanwhile keeps every record it wrote.
TEST_F(RepairTest, CheckAndSkipWaitForTheCommonAreaLock) {
  write_records({"x1", "x2", "x3"});
  std::string bytes = slurp(file_);
  put16be(&bytes, static_cast<size_t>(offsets_[0]), 1);
  spit(file_, bytes);
  // Holds the common-area lock from this process while `cmd` runs: the
  // command must wait for it, having written nothing, and end once it goes.
  auto held_while = [&](const char *cmd) {
    int fd = open(file_.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 256;
    EXPECT_EQ(fcntl(fd, F_SETLK, &fl), 0);
    Child child({kMfutil, cmd, file_});
    EXPECT_FALSE(child.wait_exit(400)) << cmd << " did not wait for the lock";
    EXPECT_EQ(slurp(file_), bytes);  // a second descriptor: this process's lock goes with it
    close(fd);
    return child.wait(10000);
  };
  Result c = held_while("check");
  EXPECT_EQ(c.status, 4) << c.out;
  Result s = held_while("skip");
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_NE(s.out.find("records 3 -> 2"), std::string::npos) << s.out;

  // Lines built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on
  // "literal" + std::string.
  auto line = [](int i) {
    std::string s = "w";
    s += std::to_string(i);
    s += '\n';
    return s;
  };
  Child writer({kMfutil, "write", file_});
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(writer.send(line(i)));
  Result again = mf({"skip", file_});  // between the writer's appends
  EXPECT_EQ(again.status, 5) << again.out;
  writer.close_stdin();
  ASSERT_EQ(writer.wait(10000).status, 0);
  EXPECT_EQ(mf({"check", file_}).status, 0);
  Result r = mf({"read", "-n", "300", file_});
  std::string want = "x2\nx3\n";
  for (int i = 0; i < 200; ++i) want += line(i);
  EXPECT_EQ(r.out, want);
}

// A reader that has the file exclusively (in another process) is not
// overtaken: skip refuses with the library's code.
TEST_F(RepairTest, SkipRefusesWhileAReaderHasTheFileExclusively) {
  write_records({"k1", "k2"});
  std::string bytes = slurp(file_);
  put16be(&bytes, static_cast<size_t>(offsets_[0]), 0);
  spit(file_, bytes);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    close(done[1]);
    tmf *reader = tmf_fopen(file_.c_str(), TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE);
    char c = reader ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    if (read(done[0], &c, 1) < 0) _exit(3);
    tmf_fclose(reader);
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  std::string held = slurp(file_);
  Result sk = mf({"skip", file_});
  EXPECT_EQ(slurp(file_), held);
  close(done[1]);  // the reader closes and ends
  close(ready[0]);
  EXPECT_EQ(testsupport::wait_exit(pid, 10), 0);
  EXPECT_EQ(sk.status, 1);
  EXPECT_EQ(sk.err, "mfutil: " + file_ + ": File already opened exclusively for read access.\n");
  EXPECT_EQ(mf({"skip", file_}).status, 0);
  EXPECT_EQ(mf({"read", "-n", "1", file_}).out, "k2\n");
}

// A read whose output fails consumes nothing: the record is there for the
// next reader.
TEST_F(RepairTest, ReadConsumesOnlyWhatItWroteOut) {
  write_records({"first", "second"});
  testsupport::Redirect io{"/dev/null", "/dev/full", tmp_.file("err")};
  pid_t full = testsupport::spawn({kMfutil, "read", "-n", "1", file_}, tmp_.path(), io);
  EXPECT_EQ(testsupport::wait_exit(full, 20), 1);
  EXPECT_EQ(slurp(io.err),
            "mfutil: " + file_ + ": writing standard output: No space left on device\n");
  // A reader whose standard output is a pipe nobody reads any more: it
  // ends by SIGPIPE at its first record.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(p[1], 1);
    execl(kMfutil.c_str(), kMfutil.c_str(), "read", file_.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(p[1]);
  EXPECT_EQ(testsupport::wait_exit(pid, 20), 128 + SIGPIPE);
  std::string after = slurp(file_);
  EXPECT_EQ(get32(after, kNrecs), 2);
  EXPECT_EQ(get32(after, kReadPos), 4352);
  Result ok = mf({"read", "-n", "2", file_});
  EXPECT_EQ(ok.out, "first\nsecond\n");
  EXPECT_EQ(get32(slurp(file_), kNrecs), 0);
}

TEST_F(RepairTest, InfoJsonGivesTheFactsOfTheFile) {
  write_records({"abc", "defgh"});
  // Polls `info --json` until `ready` holds of it.
  auto info_when = [&](auto ready) {
    nlohmann::json j;
    int64_t deadline = testsupport::now_ms() + 10000;
    while (testsupport::now_ms() < deadline) {
      j = nlohmann::json::parse(mf({"info", "--json", file_}).out, nullptr, false);
      if (!j.is_discarded() && ready(j)) break;
      usleep(20000);
    }
    return j;
  };
  Child writer({kMfutil, "write", file_});
  info_when([](const nlohmann::json &j) { return j["writers"]["registered"] == 1; });
  // The reader takes both records and then waits for the live writer.
  Child reader({kMfutil, "read", "-n", "3", file_});
  nlohmann::json j =
      info_when([](const nlohmann::json &j) { return j["readers"]["waiting"] == 1; });
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["records"], 0);
  EXPECT_EQ(j["backlog_bytes"], 0);
  EXPECT_EQ(j["read_position"], 4352);
  EXPECT_EQ(j["high_water"], 4352 + 9 + 11);
  EXPECT_EQ(j["locked"], true);
  EXPECT_EQ(j["readers"]["registered"], 1);
  EXPECT_EQ(j["readers"]["slots"][0]["pid"], reader.pid());
  EXPECT_EQ(j["readers"]["slots"][0]["alive"], true);
  EXPECT_EQ(j["readers"]["slots"][0]["waiting"], true);
  EXPECT_EQ(j["writers"]["slots"][0]["pid"], writer.pid());
  EXPECT_EQ(j["format"]["record_format"], 2);
  EXPECT_EQ(j["format"]["data_start"], 4352);
  EXPECT_EQ(j["format"]["signal_address"], "127.0.0.1");
  ASSERT_TRUE(writer.send("ghi\njkl\n"));
  EXPECT_EQ(reader.wait(10000).out, "abc\ndefgh\nghi\n");
  // The one record not read is the backlog.
  writer.close_stdin();
  ASSERT_EQ(writer.wait(10000).status, 0);
  j = nlohmann::json::parse(mf({"info", "--json", file_}).out);
  EXPECT_EQ(j["records"], 1);
  EXPECT_EQ(j["backlog_bytes"], 9);
  EXPECT_EQ(j["writers"]["registered"], 0);
}

TEST_F(RepairTest, HelpAndVersionAnswerOnStandardOutput) {
  Result h = mf({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.out.rfind("usage: mfutil info [--json] FILE\n", 0), 0u) << h.out;
  EXPECT_NE(h.out.find("4 check:\ndamage found"), std::string::npos) << h.out;
  Result v = mf({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "mfutil (Quillon) " QUILLON_VERSION "\n");
}

}  // namespace
