/*
 * readv_test.cpp - tmf_freadv, the copy-mode read of several records under
 * one hold of the common area: what a batch holds (whole records up to the
 * buffer and the count, across chunks of the file), its place among the
 * handle's other copy reads and tmf_consume_at, end of file, a wait woken
 * by a writer in another process, damaged files, and bad arguments.  Records
 * are written before the reader opens, or by a child process (a writer
 * opened in this process beside a reader would sweep the reader's slot).
 */
#include <signal.h>
#include <sys/wait.h>

#include "mf_test_util.h"

namespace {

constexpr int kCopy = TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE | TMF_OPEN_COPY;

/* Records of varying length 1..n, each filled with a letter of its own. */
std::vector<std::string> varied(int count, int longest) {
  std::vector<std::string> v;
  for (int i = 0; i < count; ++i)
    v.emplace_back(static_cast<size_t>(1 + (i * 37) % longest), static_cast<char>('a' + i % 26));
  return v;
}

class ReadvTest : public mft::TempDir {
 protected:
  void fill(const std::vector<std::string> &recs) {
    tmf *w = tmf_fopen(path().c_str(), 0);
    ASSERT_NE(w, nullptr) << mft::errmsg(nullptr);
    for (auto &r : recs) ASSERT_EQ(tmf_fwrite(w, r.data(), static_cast<int>(r.size())), 0);
    ASSERT_EQ(tmf_fclose(w), 0);
    mft::spread_ports(path());
  }
  /* One tmf_freadv; the records it returned, or its code in *rc. */
  static std::vector<std::string> readv(tmf *c, int size, int max, int *rc, int32_t *len0 = nullptr,
                                        int flags = 0, int seconds = 0) {
    std::vector<char> buf(static_cast<size_t>(size) + 16, '#');
    std::vector<int32_t> lens(static_cast<size_t>(max) + 1, -7);
    *rc = tmf_freadv(c, buf.data(), size, lens.data(), max, flags, seconds);
    if (len0) *len0 = lens[0];
    std::vector<std::string> out;
    size_t off = 0;
    for (int i = 0; i < *rc; ++i) {
      out.emplace_back(buf.data() + off, static_cast<size_t>(lens[i]));
      off += static_cast<size_t>(lens[i]);
    }
    EXPECT_LE(off, static_cast<size_t>(size));
    EXPECT_EQ(buf[static_cast<size_t>(size)], '#');  // nothing written past size
    EXPECT_EQ(lens[static_cast<size_t>(max)], -7);   // nor past max lengths
    return out;
  }
};

/* One call of a case: tmf_freadv with size and max, or with max 0 one copy
 * read by tmf_freadx; the records expected, or the code. */
struct Call {
  int size;
  int max;
  std::vector<int> want;  // indices of the records expected
  int code = 0;           // expected result when negative
  int len0 = -1;          // lens[0] expected with the code
};

struct Case {
  const char *name;
  std::vector<std::string> recs;
  std::vector<Call> calls;
};

TEST_F(ReadvTest, BatchesHoldWholeRecordsInOrder) {
  const std::vector<std::string> three = {"a", "bb", "ccc"};
  const std::vector<std::string> fours = {"aaaa", "bbbb", "cccc"};
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  // 3,000 records of up to 250 bytes span several chunks of the file, and
  // some run across the end of one.
  const std::vector<std::string> many = varied(3000, 250);
  std::vector<int> all(many.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  // Records of 66 framed bytes: the 993rd ends 2 bytes past the first 64 KiB
  // read, with its trailing length outside it.
  const std::vector<std::string> sixties(1100, std::string(60, 's'));
  std::vector<int> all_sixties(sixties.size());
  for (size_t i = 0; i < all_sixties.size(); ++i) all_sixties[i] = static_cast<int>(i);
  const std::vector<Case> cases = {
      {"several fit", three, {{64, 10, {0, 1, 2}}, {64, 10, {}}}},
      {"exact fit", three, {{6, 3, {0, 1, 2}}, {6, 3, {}}}},
      {"buffer full mid-way", fours, {{11, 10, {0, 1}}, {11, 10, {2}}, {11, 10, {}}}},
      {"max reached", five, {{64, 2, {0, 1}}, {64, 2, {2, 3}}, {64, 2, {4}}, {64, 2, {}}}},
      {"among single copy reads",
       five,
       {{64, 0, {0}}, {64, 3, {1, 2, 3}}, {64, 0, {4}}, {64, 4, {}}}},
      {"first record too large",
       fours,
       {{3, 10, {}, TMF_EBUFSIZE, 4}, {4, 10, {0}}, {0, 1, {}, TMF_EBUFSIZE, 4}, {8, 10, {1, 2}}}},
      {"empty file", {}, {{64, 10, {}}, {0, 1, {}}}},
      {"many records, several chunks", many, {{1 << 20, 100000, all}, {1 << 20, 10, {}}}},
      {"trailing length past a chunk", sixties, {{1 << 20, 5000, all_sixties}, {64, 1, {}}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(path());
    fill(k.recs);
    tmf *c = tmf_fopen(path().c_str(), kCopy);
    ASSERT_NE(c, nullptr) << mft::errmsg(nullptr);
    int returned = 0;
    for (size_t j = 0; j < k.calls.size(); ++j) {
      const Call &call = k.calls[j];
      SCOPED_TRACE("call " + std::to_string(j));
      std::vector<std::string> want;
      for (int i : call.want) want.push_back(k.recs[static_cast<size_t>(i)]);
      if (call.max == 0) {
        std::vector<char> buf(static_cast<size_t>(call.size));
        int n = tmf_freadx(c, buf.data(), call.size, 0, 1);
        ASSERT_EQ(n, static_cast<int>(want[0].size())) << mft::errmsg(c);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), want[0]);
      } else {
        int rc = 0;
        int32_t len0 = 0;
        auto got = readv(c, call.size, call.max, &rc, &len0);
        if (call.code != 0) {
          EXPECT_EQ(rc, call.code);
          EXPECT_EQ(tmf_geterrno(c), call.code);
          EXPECT_EQ(len0, call.len0);
        } else {
          EXPECT_EQ(rc, static_cast<int>(want.size())) << mft::errmsg(c);
          EXPECT_EQ(got, want);
          if (rc == 0) {
            EXPECT_EQ(tmf_geterrno(c), 0);  // end of file, no wait
          }
        }
      }
      returned += static_cast<int>(want.size());
    }
    // Nothing consumed; what was returned is taken off as copy reads are.
    EXPECT_EQ(mft::info(c, TMF_INFO_NRECS), static_cast<int>(k.recs.size()));
    int32_t next = 0;
    EXPECT_EQ(tmf_consume_at(c, TMC_DATA_START, returned, &next), returned) << mft::errmsg(c);
    EXPECT_EQ(mft::info(c, TMF_INFO_NRECS), 0);
    EXPECT_EQ(tmf_fclose(c), 0);
  }
}

TEST_F(ReadvTest, ReadsOnAfterConsumedRecords) {
  fill({"a", "b", "c", "d"});
  tmf *c = tmf_fopen(path().c_str(), kCopy);
  ASSERT_NE(c, nullptr);
  int rc = 0;
  EXPECT_EQ(readv(c, 64, 3, &rc), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tmf_consume_at(c, TMC_DATA_START, 2, nullptr), 2);
  EXPECT_EQ(readv(c, 64, 3, &rc), (std::vector<std::string>{"d"}));
  EXPECT_EQ(readv(c, 64, 3, &rc), (std::vector<std::string>{}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(tmf_fclose(c), 0);
}

/* A writer in a child process, killed and reaped when it goes out of scope. */
struct ChildWriter {
  pid_t pid = -1;
  ChildWriter(const std::string &file, const std::string &rec) {
    pid = fork();
    if (pid == 0) {
      // Appends once the reader (slot 0) has listed itself as waiting.
      bool listed = mft::wait_until([&] { return mft::listed(mft::read_file(file), 0); }, 30);
      tmf *w = listed ? tmf_fopen(file.c_str(), 0) : nullptr;
      bool ok = w && tmf_fwrite(w, rec.data(), static_cast<int>(rec.size())) == 0;
      ok = w && tmf_fclose(w) == 0 && ok;
      _exit(ok ? 0 : 1);
    }
  }
  int status() {
    int st = 0;
    if (waitpid(pid, &st, 0) == pid) pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~ChildWriter() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(ReadvTest, WaitsOnlyWhenAskedAndIsWokenByAWriter) {
  fill({"first"});
  tmf *c = tmf_fopen(path().c_str(), kCopy);
  ASSERT_NE(c, nullptr);
  int rc = 0;
  EXPECT_EQ(readv(c, 64, 8, &rc), (std::vector<std::string>{"first"}));
  // Without TMF_READ_WAIT: end of file at once, nothing waited for.
  EXPECT_TRUE(readv(c, 64, 8, &rc).empty());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(tmf_geterrno(c), 0);
  EXPECT_FALSE(mft::listed(mft::read_file(path()), 0));
  // With it, and nothing written: the time runs out.
  EXPECT_TRUE(readv(c, 64, 8, &rc, nullptr, TMF_READ_WAIT, 1).empty());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(tmf_geterrno(c), TMF_ETIMEOUT);
  // A writer that appends while the handle waits wakes it with the record;
  // the bound is far beyond any wake-up, and the child ends either way.
  tmf_clearerr(c);
  ChildWriter w(path(), "late");
  EXPECT_EQ(readv(c, 64, 8, &rc, nullptr, TMF_READ_WAIT, 60), (std::vector<std::string>{"late"}));
  EXPECT_EQ(rc, 1) << mft::errmsg(c);
  EXPECT_EQ(w.status(), 0);
  EXPECT_EQ(mft::info(c, TMF_INFO_NRECS), 2);
  EXPECT_EQ(tmf_fclose(c), 0);
}

TEST_F(ReadvTest, DamageEndsTheBatchBeforeTheRecord) {
  // Two records of 20 bytes (26 framed) at 4352 and 4378.
  const std::string a(20, 'a'), b(20, 'b');
  const long second = TMC_DATA_START + 26;
  struct Row {
    const char *name;
    long off;                          // where the bytes go
    std::vector<unsigned char> patch;  // what
    int good;                          // records read before the fault
    int code;                          // the fault
    const char *field;                 // tmf_geterrfield of the fault
  };
  auto le32 = [](int32_t v) {
    std::vector<unsigned char> p(4);
    std::memcpy(p.data(), &v, 4);
    return p;
  };
  const std::vector<Row> rows = {
      {"count 0 with records", TMC_NRECS, le32(0), 0, TMF_EDATA_READERR, "nrecs"},
      {"count above the records", TMC_NRECS, le32(3), 2, TMF_EDATA_READERR, "nrecs"},
      {"second record past the write position", second, {0, 27}, 1, TMF_EDATA_READEOF, nullptr},
      {"second length shorter than its framing", second, {0, 5}, 1, TMF_EDATA_READERR, nullptr},
      {"first record past the write position",
       TMC_DATA_START,
       {0x7f, 0},
       0,
       TMF_EDATA_READEOF,
       nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(path());
    fill({a, b});
    tmf *c = tmf_fopen(path().c_str(), kCopy);
    ASSERT_NE(c, nullptr) << mft::errmsg(nullptr);
    mft::patch_file(path(), r.off, r.patch.data(), r.patch.size());
    int rc = 0;
    auto got = readv(c, 1000, 10, &rc);
    if (r.good > 0) {
      EXPECT_EQ(rc, r.good) << mft::errmsg(c);
      const std::vector<std::string> both = {a, b};
      EXPECT_EQ(got, std::vector<std::string>(both.begin(), both.begin() + r.good));
      got = readv(c, 1000, 10, &rc);
    }
    // The fault is the result of the call that reaches it, and of the next:
    // the copy position stays before the record.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(rc, r.code);
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(tmf_geterrno(c), r.code);
      const char *f = tmf_geterrfield(c);
      EXPECT_EQ(std::string(f ? f : "-"), std::string(r.field ? r.field : "-"));
      got = readv(c, 1000, 10, &rc);
    }
    tmf_fclose(c);
  }
}

TEST_F(ReadvTest, RefusesOtherHandlesAndBadArguments) {
  fill({"a"});
  tmf *w = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(w, nullptr);
  char buf[8];
  int32_t lens[2];
  EXPECT_EQ(tmf_freadv(w, buf, sizeof buf, lens, 2, 0, 0), TMF_ENOTREADER);
  ASSERT_EQ(tmf_fclose(w), 0);
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(tmf_freadv(r, buf, sizeof buf, lens, 2, 0, 0), TMF_ECOPYMODE);
  EXPECT_EQ(mft::info(r, TMF_INFO_NRECS), 1);
  ASSERT_EQ(tmf_fclose(r), 0);
  EXPECT_EQ(tmf_freadv(nullptr, buf, sizeof buf, lens, 2, 0, 0), TMF_EBADHANDLE);
  tmf *c = tmf_fopen(path().c_str(), kCopy);
  ASSERT_NE(c, nullptr);
  struct Bad {
    void *buf;
    int size;
    int32_t *lens;
    int max;
  };
  for (const Bad &b : {Bad{buf, -1, lens, 2}, Bad{nullptr, 8, lens, 2}, Bad{buf, 8, lens, 0},
                       Bad{buf, 8, nullptr, 2}}) {
    EXPECT_EQ(tmf_freadv(c, b.buf, b.size, b.lens, b.max, 0, 0), TMF_EBUFSIZE);
    EXPECT_EQ(tmf_geterrno(c), TMF_EBUFSIZE);
  }
  int rc = 0;
  EXPECT_EQ(readv(c, 8, 2, &rc), std::vector<std::string>{"a"});  // nothing moved
  EXPECT_EQ(tmf_fclose(c), 0);
}

}  // namespace
