/*
 * open_check_test.cpp - what an open accepts and refuses: a table of
 * damaged common areas, each refused with its code by a reader's and a
 * writer's open in both byte orders with the file left byte for byte as it
 * was; the files correct writers leave behind, all accepted; the mode of a
 * file an open creates.  Single process.
 */
#include <sys/stat.h>

#include <functional>

#include "mf_test_util.h"
#include "msgfile/tmf_internal.h"

namespace {

using mft::bytes;

class OpenCheck : public mft::TempDir {
 protected:
  /* A message file as a correct writer leaves it: five records, one of
   * them consumed, and a writer that died registered in slot 5 (so an open
   * that ran its sweep before the checks would change the file). */
  bytes good_file() {
    std::string p = path("good");
    tmf *w = tmf_fopen(p.c_str(), 0);
    EXPECT_NE(w, nullptr);
    for (const char *rec : {"one", "two", "three", "four", "five"})
      EXPECT_EQ(tmf_fwrite(w, rec, static_cast<int>(std::strlen(rec))), 0);
    tmf_fclose(w);
    tmf *r = tmf_fopen(p.c_str(), TMF_OPEN_READ);
    EXPECT_NE(r, nullptr);
    char buf[8];
    EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), 3);
    tmf_fclose(r);
    bytes b = mft::read_file(p);
    b[TMC_WRITER_MAP] |= 1 << 5;
    mft::put16(b, TMC_NWRITERS, 1);
    return b;
  }
};

/* Converts a common area of this machine's order into the other order. */
bytes swapped(bytes b) {
  tmfc_reverse_common_byte_order(b.data());
  tmfc_set_dirty(b.data(), 0);
  return b;
}

TEST_F(OpenCheck, DamagedCommonAreasAreRefusedAndLeftAsTheyWere) {
  const bytes good = good_file();
  const int32_t wp = mft::get32(good, TMC_WRITE_POS);
  using Edit = std::function<void(bytes &)>;
  auto set32 = [](int off, int32_t v) -> Edit { return [=](bytes &b) { mft::put32(b, off, v); }; };
  auto set16 = [](int off, int v) -> Edit { return [=](bytes &b) { mft::put16(b, off, v); }; };
  auto cut = [](size_t n) -> Edit { return [=](bytes &b) { b.resize(n); }; };
  struct {
    const char *name;
    Edit edit;
    int code;
    const char *field;  // what tmf_geterrfield names
  } cases[] = {
      // The layout fields every file of the format has.
      {"lock_start into the data area", set32(TMC_LOCK_START, 6000), TMF_EINCOMPAT, "lock_start"},
      {"lock_start far past the end", set32(TMC_LOCK_START, 65274112), TMF_EINCOMPAT, "lock_start"},
      {"lock_start negative", set32(TMC_LOCK_START, -8), TMF_EINCOMPAT, "lock_start"},
      {"common_size", set32(TMC_COMMON_SIZE, 512), TMF_EINCOMPAT, "common_size"},
      {"lock_size", set32(TMC_LOCK_SIZE_OFF, 0), TMF_EINCOMPAT, "lock_size"},
      {"data_start", set32(TMC_DATA_START_OFF, 300), TMF_EINCOMPAT, "data_start"},
      {"max_readers 2000", set16(TMC_MAX_READERS, 2000), TMF_EINCOMPAT, "max_readers"},
      {"max_readers -5", set16(TMC_MAX_READERS, -5), TMF_EINCOMPAT, "max_readers"},
      {"max_readers 0", set16(TMC_MAX_READERS, 0), TMF_EINCOMPAT, "max_readers"},
      {"max_readers 32767", set16(TMC_MAX_READERS, 32767), TMF_EINCOMPAT, "max_readers"},
      {"max_readers -1", set16(TMC_MAX_READERS, -1), TMF_EINCOMPAT, "max_readers"},
      {"max_writers", set16(TMC_MAX_WRITERS, 2000), TMF_EINCOMPAT, "max_writers"},
      {"reader slot size 0", set16(TMC_READER_DATA_SIZE, 0), TMF_EINCOMPAT, "reader_data_size"},
      {"writer slot size 8", set16(TMC_WRITER_DATA_SIZE, 8), TMF_EINCOMPAT, "writer_data_size"},
      {"rec_format", set16(TMC_REC_FORMAT, 3), TMF_ERECFORMAT, "rec_format"},
      // Counts and ports.
      {"nreaders negative", set16(TMC_NREADERS, -1), TMF_EINCOMPAT, "nreaders"},
      {"nreaders above the slots", set16(TMC_NREADERS, 17), TMF_EINCOMPAT, "nreaders"},
      {"nwriters -1", set16(TMC_NWRITERS, -1), TMF_EINCOMPAT, "nwriters"},
      {"nwriters above the slots", set16(TMC_NWRITERS, 1009), TMF_EINCOMPAT, "nwriters"},
      {"nwriters without its bit", set16(TMC_NWRITERS, 2), TMF_EINCOMPAT, "nwriters"},
      {"writer bits beyond the count", [](bytes &b) { b[TMC_WRITER_MAP + 40] = 0xFF; },
       TMF_EINCOMPAT, "nwriters"},
      {"reader bit without a count", [](bytes &b) { b[TMC_READER_MAP] = 1; }, TMF_EINCOMPAT,
       "nreaders"},
      {"exclusive reader flag, no reader", set16(TMC_FLAGS, TMC_FLAG_XREAD), TMF_EINCOMPAT,
       "flags"},
      {"all flags, no user", set16(TMC_FLAGS, 0xffff), TMF_EINCOMPAT, "flags"},
      {"port 1", [](bytes &b) { b[TMC_SIGNAL_PORTS + 1] = 1; }, TMF_EINCOMPAT, "signal_ports"},
      {"port 55296, one past the range",
       [](bytes &b) {
         b[TMC_SIGNAL_PORTS + 30] = 0xD8;
         b[TMC_SIGNAL_PORTS + 31] = 0x00;
       },
       TMF_EINCOMPAT, "signal_ports"},
      {"port outside the range",
       [](bytes &b) {
         b[TMC_SIGNAL_PORTS + 6] = 0x00;
         b[TMC_SIGNAL_PORTS + 7] = 0x35;
       },
       TMF_EINCOMPAT, "signal_ports"},
      // Positions against the format and the file's size.
      {"write_pos in the common area", set32(TMC_WRITE_POS, 200), TMF_EDATA_SEEKERR, "write_pos"},
      {"read_pos in the lock area", set32(TMC_READ_POS, 4000), TMF_EDATA_SEEKERR, "read_pos"},
      {"read_pos past write_pos", set32(TMC_READ_POS, wp + 7), TMF_EDATA_SEEKERR, "write_pos"},
      {"write_pos past the end", set32(TMC_WRITE_POS, 1 << 20), TMF_EDATA_SEEKEOF, "write_pos"},
      {"high_water past the end", set32(TMC_HIGH_WATER, 1 << 20), TMF_EDATA_SEEKEOF, "high_water"},
      {"high_water in the lock area", set32(TMC_HIGH_WATER, 100), TMF_EDATA_SEEKERR, "high_water"},
      {"cut to 300 bytes", cut(300), TMF_ELOCKAREA_SEEKEOF, nullptr},
      {"cut inside the lock area", cut(4000), TMF_ELOCKAREA_SEEKEOF, nullptr},
      {"cut inside the records", cut(static_cast<size_t>(wp - 5)), TMF_EDATA_SEEKEOF, "write_pos"},
      {"nrecs -1", set32(TMC_NRECS, -1), TMF_EDATA_READERR, "nrecs"},
      {"nrecs 0 with records", set32(TMC_NRECS, 0), TMF_EDATA_READERR, "nrecs"},
      {"nrecs more than fit", set32(TMC_NRECS, 1000), TMF_EDATA_READERR, "nrecs"},
      // 40 bytes of records hold at most 5 of 7 bytes (6 would fit 6-byte frames).
      {"nrecs one more than fit", set32(TMC_NRECS, 6), TMF_EDATA_READERR, "nrecs"},
  };
  for (auto &c : cases) {
    bytes damaged = good;
    c.edit(damaged);
    for (bool swap : {false, true}) {
      bytes content = swap && damaged.size() >= 256 ? swapped(damaged) : damaged;
      for (int flags : {0, TMF_OPEN_READ}) {
        SCOPED_TRACE(std::string(c.name) + (swap ? ", other byte order" : "") +
                     (flags ? ", reader" : ", writer"));
        std::string p = path("damaged");
        mft::write_file(p, content);
        EXPECT_EQ(tmf_fopen(p.c_str(), flags), nullptr);
        EXPECT_EQ(tmf_geterrno(nullptr), c.code) << mft::errmsg(nullptr);
        // The text stays the code's own; the field comes on its own.
        char fixed[256];
        EXPECT_EQ(mft::errmsg(nullptr), tmf_strerror(c.code, fixed, sizeof fixed));
        const char *field = tmf_geterrfield(nullptr);
        EXPECT_EQ(std::string(field ? field : "(none)"), c.field ? c.field : "(none)");
        EXPECT_EQ(mft::read_file(p), content);
      }
    }
  }
  // The next failed open that is about no field leaves none named.
  EXPECT_EQ(tmf_fopen("", 0), nullptr);
  EXPECT_EQ(tmf_geterrfield(nullptr), nullptr);
}

/* A record count that an open lets through (it fits the bytes) but that
 * disagrees with the records: the reader returns what is counted and then
 * stops with the damaged-file error, naming the count, and never resets the
 * positions over records it has not returned. */
TEST_F(OpenCheck, ACountAtOddsWithTheRecordsStopsTheReaderWithNothingDropped) {
  struct {
    const char *name;
    std::vector<std::string> records;
    int32_t nrecs;
    bool consume_at;  // consumed by tmf_consume_at after keeping reads
    std::vector<std::string> returned;
  } cases[] = {
      {"one short", {"a", "b", "c"}, 2, false, {"a", "b"}},
      {"one short, consumed by position", {"a", "b", "c"}, 2, true, {"a", "b"}},
      {"one too many", {"aaaaaaaa", "b"}, 3, false, {"aaaaaaaa", "b"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path("count");
    std::remove(p.c_str());
    tmf *w = tmf_fopen(p.c_str(), 0);
    ASSERT_NE(w, nullptr);
    for (const std::string &r : c.records)
      ASSERT_EQ(tmf_fwrite(w, r.data(), static_cast<int>(r.size())), 0);
    tmf_fclose(w);
    mft::patch32(p, TMC_NRECS, c.nrecs);
    const int32_t wp = mft::get32(mft::read_file(p), TMC_WRITE_POS);
    tmf *r = tmf_fopen(p.c_str(), TMF_OPEN_READ);
    ASSERT_NE(r, nullptr) << mft::errmsg(nullptr);
    std::vector<std::string> got;
    char buf[16];
    int n;
    for (size_t i = 0; i < c.returned.size(); ++i) {
      int32_t pos = mft::info(r, TMF_INFO_READPOS);
      n = tmf_fread(r, buf, sizeof buf, c.consume_at ? TMF_READ_KEEP : 0);
      ASSERT_GT(n, 0) << mft::errmsg(r);
      got.emplace_back(buf, static_cast<size_t>(n));
      if (c.consume_at) {
        ASSERT_EQ(tmf_consume_at(r, pos, 1, nullptr), 1) << mft::errmsg(r);
      }
    }
    EXPECT_EQ(got, c.returned);
    const bytes before = mft::read_file(p);
    EXPECT_EQ(mft::get32(before, TMC_WRITE_POS), wp);  // nothing reset
    n = tmf_fread(r, buf, sizeof buf, 0);
    EXPECT_EQ(n, TMF_EDATA_READERR);
    EXPECT_EQ(mft::errmsg(r), "Error reading data.");
    EXPECT_STREQ(tmf_geterrfield(r), "nrecs");
    tmf_clearerr(r);
    EXPECT_EQ(tmf_geterrfield(r), nullptr);
    EXPECT_EQ(mft::read_file(p), before);
    tmf_fclose(r);
  }
}

/* A writer appends at the write position; one that does not lie where the
 * last record ends is refused to writers (an append would overwrite that
 * record's trailing length), with the file left as it was.  Readers, which
 * never write there, still read the records before it. */
TEST_F(OpenCheck, AWritePositionOffTheLastRecordsEndIsRefusedToWriters) {
  const bytes good = good_file();
  const int32_t wp = mft::get32(good, TMC_WRITE_POS);
  for (int off : {-1, 1, -2}) {
    SCOPED_TRACE(off);
    bytes damaged = good;
    mft::put32(damaged, TMC_WRITE_POS, wp + off);
    std::string p = path("wp");
    mft::write_file(p, damaged);
    EXPECT_EQ(tmf_fopen(p.c_str(), 0), nullptr);
    EXPECT_EQ(tmf_geterrno(nullptr), TMF_EDATA_SEEKERR);
    EXPECT_STREQ(tmf_geterrfield(nullptr), "write_pos");
    EXPECT_EQ(mft::read_file(p), damaged);
    tmf *r = tmf_fopen(p.c_str(), TMF_OPEN_READ);
    ASSERT_NE(r, nullptr) << mft::errmsg(nullptr);
    char buf[8];
    EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), 3);  // "two"
    tmf_fclose(r);
  }
  // The last record's own leading length damaged ("five", 10 bytes): the
  // end mark still shows where it ends, and appending there harms nothing.
  bytes damaged = good;
  damaged[static_cast<size_t>(wp - 10)] = 0x7F;
  std::string p = path("lead");
  mft::write_file(p, damaged);
  tmf *w = tmf_fopen(p.c_str(), 0);
  ASSERT_NE(w, nullptr) << mft::errmsg(nullptr);
  EXPECT_EQ(tmf_fwrite(w, "six", 3), 0);
  tmf_fclose(w);
}

/* Every file a correct writer of the format leaves is opened, in both byte
 * orders, and reads back its records. */
TEST_F(OpenCheck, FilesCorrectWritersLeaveAreAccepted) {
  const bytes with_records = good_file();
  unsigned char area[256];
  tmfc_init_tmc(area);
  bytes fresh(area, area + 256);
  fresh.resize(4352, 0);
  mft::put32(fresh, TMC_READ_POS, 4352);
  mft::put32(fresh, TMC_WRITE_POS, 4352);
  bytes emptied = fresh;  // after a reset that truncated: high water 4352
  mft::put32(emptied, TMC_HIGH_WATER, 4352);
  emptied.resize(65536, 0);
  bytes tight;  // one-byte records only: as many as the bytes allow
  {
    std::string p = path("tight");
    tmf *w = tmf_fopen(p.c_str(), 0);
    EXPECT_NE(w, nullptr);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(tmf_fwrite(w, "x", 1), 0);
    tmf_fclose(w);
    tight = mft::read_file(p);
  }
  bytes moved = fresh;  // a reader that moved its port, waiting
  moved[TMC_SIGNAL_PORTS] = 0xD7;
  moved[TMC_SIGNAL_PORTS + 1] = 0xF0;
  moved[TMC_WAITLIST] = 1;
  struct {
    const char *name;
    bytes content;
    std::vector<std::string> records;
  } cases[] = {
      {"records, one consumed", with_records, {"two", "three", "four", "five"}},
      {"fresh", fresh, {}},
      {"emptied and cut back", emptied, {}},
      {"one-byte records", tight, {"x", "x", "x", "x", "x", "x"}},
      {"moved port", moved, {}},
  };
  for (auto &c : cases) {
    for (bool swap : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (swap ? ", other byte order" : ""));
      std::string p = path("ok");
      mft::write_file(p, swap ? swapped(c.content) : c.content);
      tmf *w = tmf_fopen(p.c_str(), 0);
      ASSERT_NE(w, nullptr) << mft::errmsg(nullptr);
      tmf *r = tmf_fopen(p.c_str(), TMF_OPEN_READ);
      ASSERT_NE(r, nullptr) << mft::errmsg(nullptr);
      tmf_fclose(w);
      std::vector<std::string> got;
      char buf[16];
      for (int32_t left = mft::info(r, TMF_INFO_NRECS); left > 0; --left) {
        int n = tmf_fread(r, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << mft::errmsg(r);
        got.emplace_back(buf, static_cast<size_t>(n));
      }
      EXPECT_EQ(got, c.records);
      tmf_fclose(r);
    }
  }
}

/* A reader's open of an existing file never grows it. */
TEST_F(OpenCheck, ReaderOpenKeepsTheLength) {
  bytes b = good_file();
  std::string p = path("len");
  mft::write_file(p, b);
  tmf *r = tmf_fopen(p.c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  tmf_fclose(r);
  EXPECT_EQ(mft::read_file(p).size(), b.size());
}

/* The mode of a file the open creates: as given, under the umask unless
 * the open is shared; never changed on a file that exists. */
TEST_F(OpenCheck, CreationMode) {
  mode_t old = umask(022);
  struct {
    const char *name;
    int flags, mode;
    mode_t expect;
  } cases[] = {
      {"writer", 0, 0640, 0640},        {"reader", TMF_OPEN_READ, 0660, 0640},
      {"umask applies", 0, 0666, 0644}, {"shared: exactly the mode", TMF_OPEN_SHARED, 0662, 0662},
      {"owner only", 0, 0600, 0600},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    tmf *mf = tmf_fopen_mode(p.c_str(), c.flags, c.mode);
    ASSERT_NE(mf, nullptr) << mft::errmsg(nullptr);
    tmf_fclose(mf);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expect);
    // Opened again with another mode: the file keeps its own.
    mf = tmf_fopen_mode(p.c_str(), c.flags | TMF_OPEN_SHARED, 0606);
    ASSERT_NE(mf, nullptr);
    tmf_fclose(mf);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expect);
  }
  for (int bad : {-1, 01000, 04755}) {
    SCOPED_TRACE(bad);
    std::string p = path("bad");
    EXPECT_EQ(tmf_fopen_mode(p.c_str(), 0, bad), nullptr);
    EXPECT_EQ(tmf_geterrno(nullptr), TMF_EOPEN);
    EXPECT_EQ(mft::errmsg(nullptr), "Error opening file: Invalid argument");
    EXPECT_NE(access(p.c_str(), F_OK), 0);  // nothing created
  }
  umask(old);
}

/* A null buffer is refused before anything is touched. */
TEST_F(OpenCheck, NullBuffers) {
  std::string p = path("null");
  tmf *w = tmf_fopen(p.c_str(), 0);
  ASSERT_NE(w, nullptr);
  bytes before = mft::read_file(p);
  EXPECT_EQ(tmf_fwrite(w, nullptr, 5), TMF_EBUFSIZE);
  EXPECT_EQ(tmf_geterrno(w), TMF_EBUFSIZE);
  EXPECT_EQ(tmf_fwrite(w, nullptr, 0), TMF_ERECSIZE);
  EXPECT_EQ(mft::read_file(p), before);
  ASSERT_EQ(tmf_fwrite(w, "kept", 4), 0);
  tmf *r = tmf_fopen(p.c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(tmf_fread(r, nullptr, 8, 0), TMF_EBUFSIZE);
  char buf[8];
  EXPECT_EQ(tmf_fread(r, buf, sizeof buf, 0), 4);  // nothing was consumed
  tmf_fclose(r);
  tmf_fclose(w);
}

}  // namespace
