// writer_test.cpp - capture files in-process: set-up from the
// options, roll-over names, the size limit, the bytes of the records written
// to message and text files, the reports of every failure that can be
// produced on this machine, and the end-of-run count lines.
//
// Each test works in its own temporary directory with a capture set of its
// own, its run options set in capinfo.opts; message files are read back from their data area
// directly, so the bytes checked are the bytes on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base.h"
#include "capture/capc_internal.h"
#include "msgfile/tmf_sys.h"
#include "optionc.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using testsupport::kDataStart;
using testsupport::kFrame;
using testsupport::messages_on_disk;
using testsupport::slurp;
using testsupport::spit;

constexpr int kShortHdr = 62;  // header without options

// A change with images of reclen bytes filled from a seed character.  The
// record is made on each use, so a Change can be copied and moved freely.
struct Change {
  int op;
  std::string before, after;
  const char *db, *set;
  Change(int op_, int reclen, char seed, const char *db_ = "SALES", const char *set_ = "ORDERS")
      : op(op_), db(db_), set(set_) {
    for (int i = 0; i < reclen; i++) {
      before.push_back(static_cast<char>(seed + i % 7));
      after.push_back(static_cast<char>(seed + 1 + i % 5));
    }
  }
  fwlog_rec rec() const {
    fwlog_rec r;
    r.dbname = db;
    r.dsetname = set;
    r.logtime = 1709622489;
    r.op = op;
    r.recnum = 42;
    r.reclen = static_cast<int>(before.size());
    r.before = op == 3 ? nullptr : before.data();
    r.after = op == 5 ? nullptr : after.data();
    return r;
  }
};

// Writes c as the record callback hands it on, with the dataset's item list.
int write_change(capinfo &ci, const Change &c, const dsetinfo *items) {
  fwlog_rec r = c.rec();
  r.items = items;
  switch (c.op) {
    case 1:
      return capture_write_update(ci, r);
    case 3:
      return capture_write_insert(ci, r);
    default:
      return capture_write_delete(ci, r);
  }
}

// Fails reads of message files from a chosen call on, through the library's
// system-call seam; a failed read of the common area fails the operation.
struct PreadFault {
  static inline int calls = 0;
  static inline int fail_from = INT_MAX;
  static inline int fail_count = 0;
  static ssize_t hook(int fd, void *buf, size_t n, off_t off) {
    int i = calls++;
    if (i >= fail_from && i - fail_from < fail_count) {
      errno = EIO;
      return -1;
    }
    return tmf_sys_real.pread(fd, buf, n, off);
  }
  static void install() {
    calls = 0;
    fail_from = INT_MAX;
    fail_count = 0;
    tmf_sys.pread = hook;
  }
  static void fail_at(int from, int count = 1) {
    fail_from = from;
    fail_count = count;
  }
};

class CaptureWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    g_loglevel = LOG_NOTICE;
    unsetenv("QUILLON_MAXCAP");
    ci_ = new_capinfo();
  }
  void TearDown() override {
    tmf_sys_reset();
    if (ci_) {
      CaptureStdout();
      capture_close(ci_);
      GetCapturedStdout();
    }
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  capfil &add(const std::string &name, const capcfg &cfg = capcfg{}) {
    add_capfile(*ci_, name.c_str(), cfg);
    return *ci_->capfiles.back();
  }
  // Writes one change and returns the writer's result with stderr kept in err.
  int write(const Change &c, std::string &err) {
    CaptureStderr();
    int rc = write_change(*ci_, c, &items_);
    err = GetCapturedStderr();
    return rc;
  }
  // The dataset of the changes: one text item covering the whole image.
  void set_items(int reclen) {
    iteminfo it;
    std::strcpy(it.name, "TEXT");
    it.type = 'X';
    it.size = reclen;
    it.count = 1;
    items_.items = {it};
    items_.nitems = 1;
  }
  std::string close_all() {
    CaptureStdout();
    capture_close(ci_);
    return GetCapturedStdout();
  }

  testsupport::TempDir tmp_{"/tmp/capwriter."};  // removed after ci_ is gone
  std::string dir_;
  capinfo_ptr ci_;
  dsetinfo items_;  // the item list handed on with each change
};

// --- roll-over names -------------------------------------------------------

TEST(RolloverName, NextNameTable) {
  struct Case {
    const char *name, *next;
  } cases[] = {
      {"cap", "cap1"},
      {"cap.dat", "cap1.dat"},
      {"cap1.dat", "cap2.dat"},
      {"cap9.dat", "cap10.dat"},
      {"cap19.dat", "cap20.dat"},
      {"cap99.dat", "cap100.dat"},
      {"cap199", "cap200"},
      {"/var/cap_01.log", "/var/cap_02.log"},
      {"x-9.dat", "x-10.dat"},
      {"a9b.dat", "a9b1.dat"},
      {"a.b.c", "a.b1.c"},
      {"file.tar_gz", "file1.tar_gz"},
      {"cap.", "cap1."},
      {".dat", "1.dat"},
      {"9", "10"},
      {"/data.d/cap", "/data.d/cap1"},
      {"", "1"},
      {"cap.d-t", "cap.d-t1"},  // '-' after the dot: no extension
      {"c09.x", "c10.x"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(calc_rollfname(c.name), c.next) << "name '" << c.name << "'";
}

TEST_F(CaptureWriter, RolloverNameSkipsEveryKindOfExistingFile) {
  spit(path("cap1.dat"), "x");
  fs::create_directory(path("cap2.dat"));
  EXPECT_TRUE(file_exists(path("cap2.dat").c_str()));
  EXPECT_FALSE(file_exists(path("cap3.dat").c_str()));
  EXPECT_EQ(rollover_fname(path("cap.dat")), path("cap3.dat"));
  // The name itself is never a candidate.
  EXPECT_EQ(rollover_fname(path("cap9.dat")), path("cap10.dat"));
}

TEST_F(CaptureWriter, RolloverNameGivesUpAfter1024Candidates) {
  for (int i = 1; i <= 1024; i++) spit(path(std::string("c").append(std::to_string(i))), "");
  EXPECT_EQ(rollover_fname(path("c")), std::nullopt);
  fs::remove(path("c1024"));
  EXPECT_EQ(rollover_fname(path("c")), path("c1024"));
}

// --- configuration ---------------------------------------------------------

TEST_F(CaptureWriter, MaximumSizeFromEnvironment) {
  struct Case {
    const char *value;  // null: unset
    int32_t limit;
  } cases[] = {
      {nullptr, 2147418112}, {"0", 2147418112}, {"-5", 2147418112},
      {"abc", 2147418112},   {"1000abc", 1000}, {"  +4096", 4096},
      {"100000", 100000},    {"", 2147418112},  {"99999999999", INT32_MAX},
  };
  for (const auto &c : cases) {
    if (c.value)
      setenv("QUILLON_MAXCAP", c.value, 1);
    else
      unsetenv("QUILLON_MAXCAP");
    EXPECT_EQ(get_cap_maxbytes(), c.limit) << (c.value ? c.value : "(unset)");
  }
  setenv("QUILLON_MAXCAP", "5000", 1);
  EXPECT_EQ(add(path("m")).maxbytes, 5000);  // read anew at each set-up
  unsetenv("QUILLON_MAXCAP");
  EXPECT_EQ(add(path("n")).maxbytes, 2147418112);
}

TEST_F(CaptureWriter, SetupBuildsBlankBufferAndKeepsOwnCopies) {
  capcfg cfg;
  init_capcfg(cfg);
  cfg.progterm = "%";
  ASSERT_EQ(add_capcfg_dset(cfg, "sales:ord@"), 0);
  ASSERT_EQ(add_capcfg_dset(cfg, "cust@"), 0);
  EXPECT_EQ(cfg.dsets.size(), 2u);
  capfil &cf = add(path("cap"), cfg);
  free_capcfg_data(cfg);
  init_capcfg(cfg);
  EXPECT_TRUE(cfg.dsets.empty());

  EXPECT_EQ(cf.fname, path("cap"));
  EXPECT_EQ(cf.hdrsize, kShortHdr);
  EXPECT_EQ(cf.bufsize, 318);
  ASSERT_EQ(cf.buf.size(), 318u);
  EXPECT_EQ(std::string(cf.buf.data(), 6), "000000");  // sequence number needs no change
  EXPECT_EQ(std::string(cf.buf.data() + 6, 54), std::string(54, ' '));
  EXPECT_EQ(std::string(cf.buf.data() + kShortHdr, 256), std::string(256, ' '));
  ASSERT_TRUE(cf.progterm.has_value());
  EXPECT_EQ(*cf.progterm, "%");
  EXPECT_EQ(cf.dsets, (std::vector<std::string>{"SALES:ORD@", "@:CUST@"}));
  EXPECT_EQ(cf.nrecs, 0);
  EXPECT_EQ(cf.fh, nullptr);
  EXPECT_EQ(cf.stats, nullptr);
  EXPECT_FALSE(file_exists(cf.fname.c_str()));  // opened by its first record only

  // A pattern that does not validate is not added.
  CaptureStderr();
  EXPECT_NE(add_capcfg_dset(cfg, "1db:x"), 0);
  GetCapturedStderr();
  EXPECT_TRUE(cfg.dsets.empty());
  EXPECT_TRUE(cfg.dsets.empty());
}

TEST_F(CaptureWriter, RolloverOnlyForMessageFilesNamedAfterTheOption) {
  capcfg text;
  text.ascii = ASC_ASCII;
  EXPECT_EQ(add(path("before")).rollover, 0);
  ci_->opts.rollover = true;
  EXPECT_EQ(add(path("after")).rollover, 1);
  EXPECT_EQ(add(path("text"), text).rollover, 0);
  EXPECT_EQ(ci_->capfiles.size(), 3u);
  EXPECT_EQ(ci_get_ncf(ci_.get()), 3);
  EXPECT_EQ(ci_get_ncf(nullptr), 0);
  EXPECT_EQ(ci_->capfiles[0]->rollover, 0);  // the earlier file is left as it was

  init_capstats(*ci_);
  for (auto &cf : ci_->capfiles) EXPECT_NE(cf->stats, nullptr);
}

// What the set asks of each change is what some capture file of it needs;
// the -verbose-twice dump asks for the session data whatever the files.
TEST_F(CaptureWriter, NeedsOfTheSetFollowItsCaptureFiles) {
  struct file {
    uint32_t hdropts, ascii;
    int infoitem;
    bool logpos, json;
  };
  const file plain{0, 0, 0, false, false};
  const file exthdr{HDROPT_EXTHDR, 0, 0, false, false};
  const file info{0, 0, HDR_LOGIN, false, false};
  const file text{0, ASC_ASCII, 0, false, false};
  const file logpos{0, 0, 0, true, false};
  const file json{0, 0, 0, false, true};
  struct needs_case {
    const char *what;
    std::vector<file> files;
    bool session_dump;
    capture_needs want;
  };
  const needs_case cases[] = {
      {"none", {}, false, {false, false, false, false}},
      {"plain", {plain}, false, {false, false, false, false}},
      {"exthdr", {plain, exthdr}, false, {false, true, false, false}},
      {"info", {info}, false, {false, true, false, false}},
      {"text", {text, plain}, false, {true, false, false, false}},
      {"logpos", {plain, logpos}, false, {false, false, false, true}},
      {"json", {plain, json}, false, {true, true, false, true}},
      {"dump", {plain}, true, {false, false, true, false}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    capture_options opts;
    opts.session_dump = c.session_dump;
    capinfo_ptr ci = new_capinfo(opts);
    for (size_t i = 0; i < c.files.size(); i++) {
      const file &f = c.files[i];
      capcfg_ptr cfg = new_capcfg();
      capcfg_add_hdropts(*cfg, f.hdropts);
      capcfg_add_ascii(*cfg, f.ascii);
      if (f.infoitem != 0) capcfg_set_infoitem(*cfg, f.infoitem);
      if (f.logpos) capcfg_set(*cfg, capcfg_switch::logpos);
      if (f.json) capcfg_set(*cfg, capcfg_switch::json);
      // The set-up's header fill needs the session when the header takes it.
      const capture_needs one = capcfg_needs(*cfg, opts);
      EXPECT_EQ(one.session, (f.hdropts & HDROPT_EXTHDR) != 0 || f.infoitem != 0);
      EXPECT_EQ(one.session_data, c.session_dump);
      std::string name = "f";
      name += std::to_string(i);  // (not "f" + ...: g++ 12 -O3 takes that for an overlapping copy)
      add_capfile(*ci, path(name).c_str(), *cfg);
    }
    const capture_needs got = ci_needs(*ci);
    EXPECT_EQ(got.items, c.want.items);
    EXPECT_EQ(got.session, c.want.session);
    EXPECT_EQ(got.session_data, c.want.session_data);
    EXPECT_EQ(got.position, c.want.position);
  }
}

// --- records ----------------------------------------------------------------

TEST_F(CaptureWriter, MessageRecordsHoldHeaderAndImages) {
  capfil &a = add(path("a.msg"));
  capfil &b = add(path("b.msg"));
  struct Case {
    int op, reclen;
    const char *opcode;
  } cases[] = {{3, 100, "IP"}, {1, 40, "IU"}, {5, 1, "ID"}, {3, 400, "IP"}, {1, 300, "IU"}};
  std::vector<Change> changes;
  for (const auto &c : cases) changes.emplace_back(c.op, c.reclen, 'a');
  std::string err;
  for (const auto &c : changes) ASSERT_EQ(write(c, err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(a.nrecs, 5);
  EXPECT_EQ(b.nrecs, 5);
  EXPECT_GE(a.bufsize, kShortHdr + 600);  // grown for the largest record

  for (const capfil *cf : {&a, &b}) {
    auto msgs = messages_on_disk(cf->fname);
    ASSERT_EQ(msgs.size(), 5u) << cf->fname;
    for (size_t i = 0; i < msgs.size(); i++) {
      const Change &c = changes[i];
      std::string body = c.op == 3 ? c.after : c.op == 5 ? c.before : c.before + c.after;
      ASSERT_EQ(msgs[i].size(), kShortHdr + body.size()) << i;
      char seq[24];
      std::snprintf(seq, sizeof seq, "%06zu", i);
      EXPECT_EQ(msgs[i].substr(0, 6), seq);
      EXPECT_EQ(msgs[i].substr(6, 5), "SALES");
      EXPECT_EQ(msgs[i].substr(30, 6), "ORDERS");
      EXPECT_EQ(msgs[i].substr(60, 2), cases[i].opcode);
      EXPECT_EQ(msgs[i].substr(kShortHdr), body) << i;
    }
  }
  EXPECT_EQ(close_all(), "5 records written to capture file " + path("a.msg") +
                             "\n5 records written to capture file " + path("b.msg") + "\n");
}

TEST_F(CaptureWriter, PatternsChooseTheFilesAndSkipsAreCounted) {
  capcfg cfg;
  ASSERT_EQ(add_capcfg_dset(cfg, "sales:orders"), 0);
  capfil &orders = add(path("orders"), cfg);
  capcfg other;
  ASSERT_EQ(add_capcfg_dset(other, "@:cust@"), 0);
  capfil &cust = add(path("cust"), other);
  ci_->opts.showskip = ci_->opts.capstats = true;
  ci_->skipped = std::make_unique<stattree>();
  init_capstats(*ci_);

  std::string err;
  EXPECT_EQ(write(Change(3, 10, 'a', "SALES", "ORDERS"), err), 0);
  EXPECT_EQ(write(Change(3, 10, 'b', "SALES", "CUSTOMERS"), err), 0);
  EXPECT_EQ(write(Change(5, 10, 'c', "SALES", "ITEMS"), err), 0);
  EXPECT_EQ(messages_on_disk(orders.fname).size(), 1u);
  EXPECT_EQ(messages_on_disk(cust.fname).size(), 1u);
  EXPECT_EQ(orders.stats->count(), 1);
  EXPECT_EQ(cust.stats->count(), 1);
  EXPECT_EQ(ci_->skipped->count(), 1);
  EXPECT_EQ(close_all(), "");  // -capstats: no count lines
}

// The titles of the dumps, in the order printed (the hexadecimal lines left out).
std::vector<std::string> dump_titles(const std::string &out) {
  std::vector<std::string> titles;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (line.size() < 5 || line[4] != ':') titles.push_back(line);
    at = end + 1;
  }
  return titles;
}

// Each selecting capture file dumps the change's images itself, before its
// record is built; the record dump follows only once the file is open.  A
// change counts in a file's statistics only after its write succeeded, and as
// skipped only when no file selected it: a failed write counts nowhere.
TEST_F(CaptureWriter, DumpsAndCountsFollowEachSelectingFile) {
  capcfg sales;
  ASSERT_EQ(add_capcfg_dset(sales, "sales:@"), 0);
  capfil &broken = add(path("missing/a.msg"), sales);  // never opens
  capfil &good = add(path("b.msg"), sales);
  capcfg none;
  ASSERT_EQ(add_capcfg_dset(none, "none:@"), 0);
  add(path("c.msg"), none);
  ci_->opts.dumprecs = ci_->opts.capstats = ci_->opts.showskip = true;
  ci_->skipped = std::make_unique<stattree>();
  init_capstats(*ci_);

  struct Case {
    Change change;
    int rc;
    std::vector<std::string> titles;  // %a, %b: the two selecting file names
  } cases[] = {
      {Change(1, 4, 'a'),
       -1,
       {"Update log record length 4 (0x0004) (Before) for SALES.ORDERS",
        "Update log record length 4 (0x0004) (After) for SALES.ORDERS",
        "Update log record length 4 (0x0004) (Before) for SALES.ORDERS",
        "Update log record length 4 (0x0004) (After) for SALES.ORDERS",
        "Writing capture record length 70 (0x0046) to %b"}},
      // Too large for a message: refused by the open file too.
      {Change(3, 32761, 'b'),
       -1,
       {"Insert log record length 32761 (0x7ff9) for SALES.ORDERS",
        "Insert log record length 32761 (0x7ff9) for SALES.ORDERS",
        "Writing capture record length 32823 (0x8037) to %b"}},
      {Change(5, 4, 'c', "OTHER", "X"), 0, {}},
  };
  for (const auto &c : cases) {
    CaptureStdout();
    std::string err;
    int rc = write(c.change, err);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(rc, c.rc) << err;
    std::vector<std::string> want = c.titles;
    for (auto &t : want)
      if (size_t at = t.find("%b"); at != std::string::npos) t.replace(at, 2, good.fname);
    EXPECT_EQ(dump_titles(out), want);
  }
  EXPECT_EQ(broken.nrecs, 0);
  EXPECT_EQ(good.nrecs, 2);  // the refused record takes a sequence number too
  EXPECT_EQ(broken.stats->count(), 0);
  ASSERT_EQ(good.stats->count(), 1);
  const setstats *st = slist_find(*slist_find(*good.stats, "SALES"), "ORDERS");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->updates, 1);
  EXPECT_EQ(st->inserts, 0);
  // Only the change no file selected is skipped, not the ones whose writes failed.
  ASSERT_EQ(ci_->skipped->count(), 1);
  EXPECT_EQ(ci_->skipped->keys[0], "OTHER");
  const setstats *sk = slist_find(*slist_find(*ci_->skipped, "OTHER"), "X");
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(sk->deletes, 1);
}

TEST_F(CaptureWriter, TextRecordReachesTheFileBeforeTheWriterReturns) {
  capcfg cfg;
  cfg.ascii = ASC_ASCII;
  ASSERT_EQ(add_capcfg_dset(cfg, "sales:@"), 0);
  capfil &cf = add(path("cap.txt"), cfg);
  capcfg other = cfg;
  other.dsets = {"none:@"};
  capfil &unused = add(path("old.txt"), other);
  spit(cf.fname, "old contents\n");
  set_items(8);
  spit(unused.fname, "kept\n");

  std::string err;
  ASSERT_EQ(write(Change(3, 8, 'a'), err), 0) << err;
  // Still open: the line is in the file all the same, and the old contents
  // went at the first record.
  std::string text = slurp(cf.fname);
  ASSERT_GE(text.size(), static_cast<size_t>(kShortHdr + 1));
  EXPECT_EQ(text.substr(0, 6), "000000");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  ASSERT_EQ(write(Change(5, 8, 'b'), err), 0) << err;
  text = slurp(cf.fname);
  size_t first = text.find('\n') + 1;
  EXPECT_EQ(text.substr(first, 6), "000001");
  EXPECT_EQ(text.substr(first + 60, 2), "ID");
  EXPECT_EQ(text.back(), '\n');

  EXPECT_EQ(close_all(), "2 records written to capture file " + path("cap.txt") +
                             "\n0 records written to capture file " + path("old.txt") + "\n");
  EXPECT_EQ(slurp(path("old.txt")), "kept\n");
}

// --- failures --------------------------------------------------------------

TEST_F(CaptureWriter, OpenFailuresAreReportedAndRetried) {
  spit(path("plain"), "x");
  struct Case {
    const char *name;
    uint32_t ascii;
    std::string caperr;
    const char *what;
  } cases[] = {
      {"missing/t.txt", ASC_ASCII, "No such file or directory", "ASCII"},
      {"plain/t.txt", ASC_ASCII, "Not a directory", "ASCII"},
      {"missing/m.msg", 0, "Error opening file: No such file or directory", "message"},
      {"plain/m.msg", 0, "Error opening file: Not a directory", "message"},
  };
  for (const auto &c : cases) {
    capcfg cfg;
    cfg.ascii = c.ascii;
    add(path(c.name), cfg);
  }
  set_items(20);
  std::string expect;
  for (const auto &c : cases)
    expect += "CAPERR: " + c.caperr + "\nError opening " + c.what +
              " capture file: " + path(c.name) + "\n";
  std::string err;
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(write(Change(3, 20, 'a'), err), -1);
    EXPECT_EQ(err, expect) << "round " << round;
  }
  for (auto &cf : ci_->capfiles) {
    EXPECT_EQ(cf->fh, nullptr);
    EXPECT_EQ(cf->nrecs, 0);
  }
  // Once the directory exists the next record opens the files.
  fs::create_directory(path("missing"));
  EXPECT_EQ(write(Change(3, 20, 'a'), err), -1);
  EXPECT_EQ(ci_->capfiles[0]->nrecs, 1);
  EXPECT_EQ(ci_->capfiles[2]->nrecs, 1);
  EXPECT_EQ(messages_on_disk(path("missing/m.msg")).size(), 1u);
  std::string lines = close_all();
  EXPECT_NE(lines.find("0 records written to capture file " + path("plain/t.txt") + "\n"),
            std::string::npos);
  EXPECT_NE(lines.find("1 records written to capture file " + path("missing/m.msg") + "\n"),
            std::string::npos);
}

TEST_F(CaptureWriter, ExistingNonMessageFileIsRefused) {
  spit(path("notes"), std::string(6000, 'z'));
  tmf *probe = tmf_fopen(path("notes").c_str(), 0);
  ASSERT_EQ(probe, nullptr) << "the library took a text file for a message file";
  char text[1024];
  tmf_geterrmsg(nullptr, text, sizeof text);

  add(path("notes"));
  std::string err;
  EXPECT_EQ(write(Change(3, 20, 'a'), err), -1);
  EXPECT_EQ(err, "CAPERR: " + std::string(text) +
                     "\nError opening message capture file: " + path("notes") + "\n");
  EXPECT_EQ(slurp(path("notes")), std::string(6000, 'z'));
}

TEST_F(CaptureWriter, FullAtOpenWithoutRolloverRefusesOneRecordThenWritesOn) {
  // Two records fit; a file holding them is full for the next run.
  setenv("QUILLON_MAXCAP", std::to_string(kDataStart + 2 * (kShortHdr + 20 + kFrame)).c_str(), 1);
  capfil &cf = add(path("cap.msg"));
  std::string err;
  for (int i = 0; i < 3; i++) write(Change(3, 20, 'a'), err);
  EXPECT_EQ(err, "End of file on capture file " + path("cap.msg") + "\n");
  close_all();
  ASSERT_EQ(messages_on_disk(path("cap.msg")).size(), 3u);

  ci_ = new_capinfo();
  capfil &again = add(path("cap.msg"));
  EXPECT_EQ(write(Change(3, 20, 'b'), err), -1);
  EXPECT_EQ(err, "Capture file " + path("cap.msg") + " is full.\n");
  EXPECT_NE(again.fh, nullptr);  // the handle stays open
  EXPECT_EQ(again.nrecs, 0);
  EXPECT_EQ(write(Change(3, 20, 'c'), err), -1);
  EXPECT_EQ(err, "End of file on capture file " + path("cap.msg") + "\n");
  EXPECT_EQ(again.nrecs, 1);
  auto msgs = messages_on_disk(path("cap.msg"));
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3].substr(kShortHdr), Change(3, 20, 'c').after);
  (void)cf;
}

TEST_F(CaptureWriter, LimitEqualToWritePositionIsNotFull) {
  setenv("QUILLON_MAXCAP", std::to_string(kDataStart + kShortHdr + 30 + kFrame).c_str(), 1);
  add(path("cap.msg"));
  std::string err;
  EXPECT_EQ(write(Change(3, 30, 'a'), err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(write(Change(3, 30, 'a'), err), -1);
  EXPECT_EQ(err, "End of file on capture file " + path("cap.msg") + "\n");
  EXPECT_EQ(messages_on_disk(path("cap.msg")).size(), 2u);
}

TEST_F(CaptureWriter, RollsOverAfterTheRecordThatCrossesTheLimit) {
  const int framed = kShortHdr + 100 + kFrame;
  setenv("QUILLON_MAXCAP", std::to_string(kDataStart + 2 * framed).c_str(), 1);
  ci_->opts.rollover = true;
  capfil &cf = add(path("cap.dat"));
  std::string err, all;
  std::vector<Change> changes;
  for (int i = 0; i < 7; i++) changes.emplace_back(3, 100, static_cast<char>('a' + i));
  for (const auto &c : changes) {
    EXPECT_EQ(write(c, err), 0) << err;
    all += err;
  }
  EXPECT_NE(all.find(" Rolled over to capture file " + path("cap1.dat") + "\n"), std::string::npos);
  EXPECT_NE(all.find(" Rolled over to capture file " + path("cap2.dat") + "\n"), std::string::npos);
  EXPECT_EQ(all.find("is full"), std::string::npos);
  EXPECT_EQ(cf.fname, path("cap2.dat"));
  EXPECT_EQ(cf.nrecs, 7);

  std::vector<std::string> got;
  size_t per_file[3];
  const char *names[] = {"cap.dat", "cap1.dat", "cap2.dat"};
  for (int f = 0; f < 3; f++) {
    auto m = messages_on_disk(path(names[f]));
    per_file[f] = m.size();
    got.insert(got.end(), m.begin(), m.end());
  }
  EXPECT_EQ(per_file[0], 3u);
  EXPECT_EQ(per_file[1], 3u);
  EXPECT_EQ(per_file[2], 1u);
  ASSERT_EQ(got.size(), changes.size());
  for (size_t i = 0; i < got.size(); i++) {
    char seq[24];
    std::snprintf(seq, sizeof seq, "%06zu", i);
    EXPECT_EQ(got[i].substr(0, 6), seq);
    EXPECT_EQ(got[i].substr(kShortHdr), changes[i].after);
  }
  EXPECT_EQ(close_all(), "7 records written to capture file " + path("cap2.dat") + "\n");
}

TEST_F(CaptureWriter, LimitBelowEmptyFileGivesEveryRecordItsOwnFile) {
  setenv("QUILLON_MAXCAP", "1000", 1);
  ci_->opts.rollover = true;
  capfil &cf = add(path("cap"));
  std::string err;
  EXPECT_EQ(write(Change(3, 10, 'a'), err), 0);
  EXPECT_NE(err.find(" Capture file " + path("cap") + " is full.\n"), std::string::npos);
  EXPECT_EQ(write(Change(3, 10, 'b'), err), 0);
  EXPECT_TRUE(messages_on_disk(path("cap")).empty());
  EXPECT_EQ(messages_on_disk(path("cap1")).size(), 1u);
  EXPECT_EQ(messages_on_disk(path("cap2")).size(), 1u);
  EXPECT_EQ(cf.fname, path("cap3"));
  EXPECT_EQ(close_all(), "2 records written to capture file " + path("cap3") + "\n");
}

TEST_F(CaptureWriter, RestartOnFullFileTakesFirstFreeName) {
  add(path("cap.dat"));
  std::string err;
  write(Change(3, 10, 'a'), err);
  write(Change(3, 10, 'a'), err);
  close_all();
  // One record fits under the limit; cap.dat holds two and is full.
  setenv("QUILLON_MAXCAP", std::to_string(kDataStart + kShortHdr + 10 + kFrame).c_str(), 1);
  spit(path("cap1.dat"), "");
  spit(path("cap2.dat"), "not even a message file");

  ci_ = new_capinfo();
  ci_->opts.rollover = true;
  capfil &cf = add(path("cap.dat"));
  EXPECT_EQ(write(Change(3, 10, 'b'), err), 0);
  EXPECT_EQ(cf.fname, path("cap3.dat"));
  EXPECT_EQ(messages_on_disk(path("cap.dat")).size(), 2u);
  ASSERT_EQ(messages_on_disk(path("cap3.dat")).size(), 1u);
  EXPECT_EQ(messages_on_disk(path("cap3.dat"))[0].substr(kShortHdr), Change(3, 10, 'b').after);
}

TEST_F(CaptureWriter, NoFreeRolloverName) {
  setenv("QUILLON_MAXCAP", "1000", 1);
  ci_->opts.rollover = true;
  for (int i = 1; i <= 1024; i++) spit(path(std::string("r").append(std::to_string(i))), "");
  capfil &cf = add(path("r"));
  std::string err;
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(write(Change(3, 10, 'a'), err), -1);
    EXPECT_NE(err.find(" Capture file " + path("r") + " is full.\n"), std::string::npos);
    EXPECT_NE(err.find("\nUnable to find available rollover file for " + path("r") + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(cf.fname, path("r"));
    EXPECT_EQ(cf.fh, nullptr);
    EXPECT_EQ(cf.nrecs, 0);
  }
  EXPECT_TRUE(messages_on_disk(path("r")).empty());
}

TEST_F(CaptureWriter, RolloverFileThatCannotBeOpened) {
  setenv("QUILLON_MAXCAP", "1000", 1);
  ci_->opts.rollover = true;
  // A dangling link is no file, but opening through it fails.
  ASSERT_EQ(symlink(path("gone/target").c_str(), path("cap1").c_str()), 0);
  capfil &cf = add(path("cap"));
  std::string err;
  EXPECT_EQ(write(Change(3, 10, 'a'), err), -1);
  EXPECT_NE(err.find("CAPERR: Error opening file: No such file or directory\nError opening capture "
                     "file " +
                     path("cap1") + " for rollover.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(cf.fname, path("cap1"));
  EXPECT_EQ(cf.fh, nullptr);
  EXPECT_EQ(write(Change(3, 10, 'b'), err), -1);
  EXPECT_EQ(err,
            "CAPERR: Error opening file: No such file or directory\nError opening message "
            "capture file: " +
                path("cap1") + "\n");
  EXPECT_EQ(cf.nrecs, 0);
}

// Two capture files share a message file; the first rolls on twice, and a
// text capture file of the set has since opened the name the second would
// follow it to.  The second does not follow into a text file (nor reports a
// failed open that did not happen): it rolls over to the next free name.
TEST_F(CaptureWriter, RolloverDoesNotFollowIntoATextFile) {
  const int rec = kShortHdr + 10 + kFrame;
  setenv("QUILLON_MAXCAP", std::to_string(kDataStart + 2 * rec).c_str(), 1);
  ci_->opts.rollover = true;
  auto only = [](const char *set) {
    capcfg cfg;
    add_capcfg_dset(cfg, (std::string("SALES:") + set).c_str());
    return cfg;
  };
  capfil &first = add(path("cap.msg"), only("A"));
  capfil &second = add(path("cap.msg"), only("B"));
  capcfg text = only("C");
  text.ascii = ASC_ASCII;
  capfil &t = add(path("cap1.msg"), text);
  set_items(10);
  std::string err;
  auto change = [](char seed, const char *set) { return Change(3, 10, seed, "SALES", set); };
  ASSERT_EQ(write(change('a', "A"), err), 0) << err;
  ASSERT_EQ(write(change('b', "B"), err), 0) << err;  // shares cap.msg
  for (int i = 0; i < 4; i++) ASSERT_EQ(write(change('c', "A"), err), 0) << err;
  ASSERT_EQ(first.fname, path("cap2.msg"));  // by way of cap1.msg
  ASSERT_EQ(write(change('d', "C"), err), 0) << err;
  ASSERT_EQ(t.fname, path("cap1.msg"));
  // cap.msg is full now: the second rolls over.
  EXPECT_EQ(write(change('e', "B"), err), 0) << err;
  EXPECT_EQ(err.find("CAPERR"), std::string::npos) << err;
  EXPECT_EQ(second.fname, path("cap3.msg"));
  EXPECT_EQ(testsupport::lines_of(slurp(path("cap1.msg"))).size(), 1u);
}

TEST_F(CaptureWriter, RecordLargerThanLargestMessage) {
  capfil &cf = add(path("big.msg"));
  add(path("other.msg"));
  std::string err;
  EXPECT_EQ(write(Change(1, 16400, 'a'), err), -1);
  EXPECT_EQ(err, "CAPERR: Invalid record size.\nError writing to capture file: " + path("big.msg") +
                     "\nCAPERR: Invalid record size.\nError writing to capture file: " +
                     path("other.msg") + "\n");
  EXPECT_EQ(cf.nrecs, 1);
  EXPECT_EQ(cf.bufsize, kShortHdr + 2 * 16400);
  // 32761 data bytes are the most a message holds.
  EXPECT_EQ(write(Change(3, 32761 - kShortHdr, 'b'), err), 0) << err;
  auto msgs = messages_on_disk(path("big.msg"));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].size(), 32761u);
  EXPECT_EQ(msgs[0].substr(0, 6), "000001");  // the refused record took 000000
  EXPECT_EQ(close_all(), "2 records written to capture file " + path("big.msg") +
                             "\n2 records written to capture file " + path("other.msg") + "\n");
}

TEST_F(CaptureWriter, FailedTextWriteIsReportedAtOnce) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  capcfg cfg;
  cfg.ascii = ASC_ASCII;
  capfil &full = add("/dev/full", cfg);
  capfil &good = add(path("good.txt"), cfg);
  set_items(10);
  std::string err;
  EXPECT_EQ(write(Change(3, 10, 'a'), err), -1);
  EXPECT_EQ(err, "CAPERR: No space left on device\nError writing to capture file: /dev/full\n");
  EXPECT_EQ(write(Change(3, 10, 'a'), err), -1);
  EXPECT_EQ(err, "CAPERR: No space left on device\nError writing to capture file: /dev/full\n");
  EXPECT_EQ(full.nrecs, 2);
  EXPECT_EQ(good.nrecs, 2);  // the other file is untouched by the failure
  std::string text = slurp(good.fname);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(CaptureWriter, FileThatNeverOpenedReportsZeroAtClose) {
  add(path("never"));
  add(path("never"));  // the same name twice: two independent capture files
  EXPECT_EQ(ci_->capfiles.size(), 2u);
  EXPECT_EQ(close_all(), "0 records written to capture file " + path("never") +
                             "\n0 records written to capture file " + path("never") + "\n");
  EXPECT_EQ(ci_, nullptr);
  EXPECT_FALSE(file_exists(path("never").c_str()));
}

// Reads the library makes for each step of a capture file's life, counted on
// a file of its own, so a fault can be aimed at one step.
struct ReadCounts {
  int open, info, write;
};

ReadCounts count_reads(const std::string &path) {
  PreadFault::install();
  tmf *mf = tmf_fopen(path.c_str(), 0);
  EXPECT_NE(mf, nullptr);
  ReadCounts rc{};
  rc.open = PreadFault::calls;
  int32_t v = 0;
  tmf_getinfo(mf, 4, &v, 0, static_cast<int32_t *>(nullptr));
  rc.info = PreadFault::calls - rc.open;
  int before = PreadFault::calls;
  tmf_fwrite(mf, "x", 1);
  rc.write = PreadFault::calls - before;
  tmf_fclose(mf);
  PreadFault::install();
  return rc;
}

TEST_F(CaptureWriter, FailedQueriesAtOpen) {
  ReadCounts n = count_reads(path("probe"));
  ASSERT_GT(n.info, 0);
  struct Case {
    const char *what;
    int fail_at;
    std::string err;  // %s: the file name
  } cases[] = {
      {"file number", n.open,
       "CAPERR: Error reading common area.\nError reading the file number of capture file %s\n"},
      {"size query", n.open + n.info, "Error -5220 checking capture file EOF on file %s\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = path(std::string("q") + std::to_string(c.fail_at));
    ci_ = new_capinfo();
    capfil &cf = add(name);
    PreadFault::install();
    PreadFault::fail_at(c.fail_at);
    std::string err;
    EXPECT_EQ(write(Change(3, 10, 'a'), err), -1);
    std::string expect = c.err;
    if (size_t at = expect.find("%s"); at != std::string::npos) expect.replace(at, 2, name);
    EXPECT_EQ(err, expect);
    EXPECT_NE(cf.fh, nullptr);  // the handle stays open
    EXPECT_EQ(cf.nrecs, 0);
    EXPECT_TRUE(messages_on_disk(name).empty());
    // The next record goes straight to the open file.
    EXPECT_EQ(write(Change(3, 10, 'b'), err), 0) << err;
    auto msgs = messages_on_disk(name);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].substr(0, 6), "000000");
    EXPECT_EQ(close_all(), "1 records written to capture file " + name + "\n");
  }
}

TEST_F(CaptureWriter, FailedCloseForRollover) {
  ReadCounts n = count_reads(path("probe"));
  setenv("QUILLON_MAXCAP", std::to_string(kDataStart).c_str(), 1);
  ci_->opts.rollover = true;
  capfil &cf = add(path("cap"));
  PreadFault::install();
  // Open, file number, size check and the write itself pass; the close fails.
  PreadFault::fail_at(n.open + 2 * n.info + n.write);
  std::string err;
  EXPECT_EQ(write(Change(3, 10, 'a'), err), -1);
  EXPECT_EQ(err, "CAPERR: Error reading common area.\nError closing capture file " + path("cap") +
                     " for rollover.\n");
  EXPECT_EQ(cf.fh, nullptr);
  EXPECT_EQ(cf.fname, path("cap"));
  EXPECT_EQ(cf.nrecs, 1);
  EXPECT_EQ(messages_on_disk(path("cap")).size(), 1u);  // written to the old file
  // The next record reopens the old name, finds it full and rolls over.
  EXPECT_EQ(write(Change(3, 10, 'b'), err), 0) << err;
  EXPECT_NE(err.find(" Capture file " + path("cap") + " is full.\n"), std::string::npos) << err;
  ASSERT_EQ(messages_on_disk(path("cap1")).size(), 1u);
  EXPECT_EQ(messages_on_disk(path("cap1"))[0].substr(0, 6), "000001");
}

TEST_F(CaptureWriter, FailedCloseAtEndOfRun) {
  add(path("a"));
  add(path("b"));
  std::string err;
  ASSERT_EQ(write(Change(3, 10, 'a'), err), 0) << err;
  PreadFault::install();
  PreadFault::fail_at(0);  // the first close fails, the second does not
  CaptureStderr();
  CaptureStdout();
  int rc = capture_close(ci_);
  std::string out = GetCapturedStdout();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(rc, -5220);
  EXPECT_EQ(out, "1 records written to capture file " + path("b") + "\n");
  EXPECT_EQ(ci_, nullptr);
}

TEST_F(CaptureWriter, DiagnosticsUnderVerbose) {
  g_loglevel = LOG_DIAG;
  ci_->opts.rollover = true;
  setenv("QUILLON_MAXCAP", std::to_string(kDataStart).c_str(), 1);
  CaptureStderr();
  capfil &cf = add(path("cap"));
  std::string setup = GetCapturedStderr();
  EXPECT_NE(setup.find(" Capture file maximum size is 4352 bytes.\n"), std::string::npos) << setup;
  std::string err;
  EXPECT_EQ(write(Change(3, 10, 'a'), err), 0);
  int first = cf.fnum;
  const std::string lines[] = {
      " Opened capture file " + path("cap") + ", #",
      " Closed capture file " + path("cap") + " for rollover.\n",
  };
  for (const auto &l : lines) EXPECT_NE(err.find(l), std::string::npos) << l << "\n" << err;
  // Level 2 notices are not shown once the mask is 8.
  EXPECT_EQ(err.find("Rolled over"), std::string::npos) << err;
  EXPECT_GT(first, 2);
  CaptureStderr();
  CaptureStdout();
  capture_close(ci_);
  GetCapturedStdout();
  err = GetCapturedStderr();
  EXPECT_NE(err.find(" Closed capture file " + path("cap1") + ", #" + std::to_string(first) + "\n"),
            std::string::npos)
      << err;
}

TEST_F(CaptureWriter, TextRecordWithNulEndsWithOneNewline) {
  capcfg cfg;
  cfg.ascii = ASC_ASCII | ASC_DIRTY;
  capfil &cf = add(path("dirty.txt"), cfg);
  set_items(8);
  Change c(3, 8, 'a');
  c.after[3] = '\0';
  std::string err;
  ASSERT_EQ(write(c, err), 0) << err;
  std::string text = slurp(cf.fname);
  ASSERT_EQ(text.size(), static_cast<size_t>(kShortHdr + 8 + 1));
  EXPECT_EQ(text.substr(kShortHdr, 8), c.after);  // the NUL is written as it is
  EXPECT_EQ(text.back(), '\n');
}

// --append cuts a torn last line back to the newline before it, however long
// the line: the scan goes back over as many blocks as it takes, and a file
// that is one torn line is emptied.
TEST_F(CaptureWriter, AppendCutsATornLastLineOfAnyLength) {
  const std::string kept = "first\nsecond\n";
  struct Case {
    const char *what;
    std::string before;  // the file before the run
    std::string after;   // what is left of it before the new record
  } cases[] = {
      {"whole file", kept, kept},
      {"short torn line", kept + "torn", kept},
      {"torn line of a block less one", kept + std::string(4095, 't'), kept},
      {"torn line of one block", kept + std::string(4096, 't'), kept},
      {"torn line of a block and one", kept + std::string(4097, 't'), kept},
      {"torn line over three blocks", kept + std::string(10000, 't'), kept},
      {"newline ending a block", std::string(4095, 'k') + "\n" + std::string(4096, 't'),
       std::string(4095, 'k') + "\n"},
      {"one torn line only", std::string(9000, 't'), ""},
  };
  set_items(8);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ci_ = new_capinfo();
    capcfg cfg;
    cfg.ascii = ASC_ASCII;
    cfg.append = true;
    const std::string name = path("append.txt");
    spit(name, c.before);
    add(name, cfg);
    std::string err;
    Change change(3, 8, 'a');
    ASSERT_EQ(write(change, err), 0);
    close_all();
    std::string text = slurp(name);
    ASSERT_EQ(text.size(), c.after.size() + kShortHdr + 8 + 1);
    EXPECT_EQ(text.substr(0, c.after.size()), c.after);
    EXPECT_EQ(text.substr(c.after.size() + kShortHdr), change.after + "\n");
  }
}

}  // namespace
