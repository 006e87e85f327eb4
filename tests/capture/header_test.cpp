// header_test.cpp - the capture record header: layout for every option
// combination, the value of every item, the placing rule (cut, blank fill, no
// NUL, every byte rewritten), -info redirection, the session dump, and the
// small text helpers and displays.
//
// The session of each change is a table the test controls, handed to the
// header code as the driver hands it on.  Dates are checked in fixed time
// zones set through TZ.
// Single-threaded; it captures only its own standard output and error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "capture/capc_internal.h"

namespace {

// Session of the current change: the entries the library would report, and
// its data elements; the options of the run (the session dump).
std::map<std::string, std::string> g_session;
// The session tables and the options are shared by every test below, so a test must fill them
// before it calls make or put; the fixture empties them before each test.
std::vector<std::string> g_session_data;
capture_options g_opts;

// An entry that is missing and one that is present but empty stay apart here: a missing pid leaves
// its item blank, while an empty pid gives " 00000".
std::optional<std::string> entry(const char *name) {
  auto it = g_session.find(name);
  if (it == g_session.end()) return std::nullopt;
  return it->second;
}

// Fills the header of cf from rec (null: the fill at set-up) and the session
// above, as the writers and the set-up do.
void put(capfil &cf, const fwlog_rec *rec) {
  // The session is built anew from the tables on each call, so a test that changes g_session
  // between two fills sees the new values in the second one.
  fwlog_session s;
  s.pname = entry("pname");
  s.user = entry("user");
  s.login = entry("login");
  s.pid = entry("pid");
  s.info = entry("info");
  for (const std::string &d : g_session_data) s.data.emplace_back(d);
  cap_header_put(cf, rec, &s, g_opts.session_dump);
}

// Clears the shared tables and fixes the time zone before each test. The helpers split the work:
// make builds a file and does its first fill, fill and put refill it, and header and item cut the
// text out of the buffer.
class Header : public testing::Test {
 protected:
  void SetUp() override {
    g_session.clear();
    g_session_data.clear();
    g_opts = capture_options{};
    // The expected dates are UTC unless a case names another zone. Setting TZ is not enough by
    // itself: tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { g_opts = capture_options{}; }

  // A capture file set up as at its name on the command line: layout, a
  // buffer of blanks behind the header, and the fill without a change.
  static std::unique_ptr<capfil> make(uint32_t hdropts, int infoitem = 0,
                                      std::optional<std::string> progterm = std::nullopt) {
    // The order matters. The info item and the terminator must be in place before the first fill,
    // which already uses them, and the header size must be known before the buffer is sized. The
    // session is read here too, so a test that wants it in the first fill must set g_session
    // before calling make.
    auto cf = std::make_unique<capfil>();
    cf->fname = "cap.dat";
    cf->infoitem = infoitem;
    cf->progterm = std::move(progterm);
    cf->hdrsize = cap_setup_header(*cf, hdropts);
    cf->bufsize = cf->hdrsize + 256;
    cf->buf.assign(static_cast<size_t>(cf->bufsize), ' ');
    put(*cf, nullptr);
    return cf;
  }
  static std::string header(const capfil &cf) {
    // The length is given explicitly, so a NUL byte in the header stays in the string and a test
    // can search for it.
    return std::string(cf.buf.data(), static_cast<size_t>(cf.hdrsize));
  }
  // The text of the first item of that kind.
  static std::string item(const capfil &cf, int kind) {
    for (const cap_header_item &it : cf.items) {
      if (it.kind == kind) {
        return std::string(cf.buf.data() + it.offset, static_cast<size_t>(it.size));
      }
    }
    // This text matches no expected value, so an item missing from the layout fails the comparison
    // instead of passing as a blank one.
    return "<no item>";
  }
  static std::string fill(capfil &cf, const fwlog_rec *rec) {
    put(cf, rec);
    return header(cf);
  }
};

// The placing rule for expected values: cut at the width, then blanks up to it. pad("MGR", 8) is
// MGR and five blanks; a 30-letter name padded to 24 loses its last six letters.
std::string pad(const std::string &s, size_t width) {
  std::string out = s.substr(0, width);
  out.resize(width, ' ');
  return out;
}

constexpr long kMarch5 = 1709622489;  // 2024-03-05 07:08:09 UTC

// ---------------------------------------------------------------------------
// Layout.

struct Item {
  int kind, offset, size;
};

// One expected layout. Items follow each other without gaps, so length is the offset of the last
// item plus its size, for example 60 + 2 = 62 for the plain header.
struct LayoutCase {
  uint32_t opts;
  int length;
  std::vector<Item> items;
};

// The eight combinations of the three options that change widths. The four-digit year adds 2 bytes
// and moves everything after the date, the extended items add 24 + 8 + 24 + 6 = 62, and the record
// number adds 15 at the end: 62 + 2 + 62 + 15 = 141 with all three. HDROPT_FGA is left out because
// it moves nothing; the layout test adds it itself.
const std::vector<LayoutCase> kLayouts = {
    {0,
     62,
     {{HDR_SEQNO, 0, 6},
      {HDR_DBNAME, 6, 24},
      {HDR_DSETNAME, 30, 16},
      {HDR_DATE_YY, 46, 14},
      {HDR_OPCODE, 60, 2}}},
    {HDROPT_YYYY,
     64,
     {{HDR_SEQNO, 0, 6},
      {HDR_DBNAME, 6, 24},
      {HDR_DSETNAME, 30, 16},
      {HDR_DATE_YYYY, 46, 16},
      {HDR_OPCODE, 62, 2}}},
    {HDROPT_EXTHDR,
     124,
     {{HDR_SEQNO, 0, 6},
      {HDR_DBNAME, 6, 24},
      {HDR_DSETNAME, 30, 16},
      {HDR_DATE_YY, 46, 14},
      {HDR_OPCODE, 60, 2},
      {HDR_PROGNAME, 62, 24},
      {HDR_USER, 86, 8},
      {HDR_LOGIN, 94, 24},
      {HDR_PID, 118, 6}}},
    {HDROPT_EXTHDR | HDROPT_YYYY,
     126,
     {{HDR_SEQNO, 0, 6},
      {HDR_DBNAME, 6, 24},
      {HDR_DSETNAME, 30, 16},
      {HDR_DATE_YYYY, 46, 16},
      {HDR_OPCODE, 62, 2},
      {HDR_PROGNAME, 64, 24},
      {HDR_USER, 88, 8},
      {HDR_LOGIN, 96, 24},
      {HDR_PID, 120, 6}}},
    {HDROPT_RECNUM,
     77,
     {{HDR_SEQNO, 0, 6},
      {HDR_DBNAME, 6, 24},
      {HDR_DSETNAME, 30, 16},
      {HDR_DATE_YY, 46, 14},
      {HDR_OPCODE, 60, 2},
      {HDR_RECNUM, 62, 15}}},
    {HDROPT_YYYY | HDROPT_RECNUM,
     79,
     {{HDR_SEQNO, 0, 6},
      {HDR_DBNAME, 6, 24},
      {HDR_DSETNAME, 30, 16},
      {HDR_DATE_YYYY, 46, 16},
      {HDR_OPCODE, 62, 2},
      {HDR_RECNUM, 64, 15}}},
    {HDROPT_EXTHDR | HDROPT_RECNUM,
     139,
     {{HDR_SEQNO, 0, 6},
      {HDR_DBNAME, 6, 24},
      {HDR_DSETNAME, 30, 16},
      {HDR_DATE_YY, 46, 14},
      {HDR_OPCODE, 60, 2},
      {HDR_PROGNAME, 62, 24},
      {HDR_USER, 86, 8},
      {HDR_LOGIN, 94, 24},
      {HDR_PID, 118, 6},
      {HDR_RECNUM, 124, 15}}},
    {HDROPT_EXTHDR | HDROPT_YYYY | HDROPT_RECNUM,
     141,
     {{HDR_SEQNO, 0, 6},
      {HDR_DBNAME, 6, 24},
      {HDR_DSETNAME, 30, 16},
      {HDR_DATE_YYYY, 46, 16},
      {HDR_OPCODE, 62, 2},
      {HDR_PROGNAME, 64, 24},
      {HDR_USER, 88, 8},
      {HDR_LOGIN, 96, 24},
      {HDR_PID, 120, 6},
      {HDR_RECNUM, 126, 15}}},
};

TEST_F(Header, LayoutForEveryOptionCombination) {
  for (const LayoutCase &c : kLayouts) {
    // Each layout is set up with and without the three-field database form, which makes sixteen
    // combinations out of the eight entries.
    for (uint32_t fga : {0u, HDROPT_FGA}) {
      capfil cf;
      int length = cap_setup_header(cf, c.opts | fga);
      SCOPED_TRACE("options " + std::to_string(c.opts | fga));
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(cf.hdropts, c.opts | fga);
      // This stops the test on a mismatch, because the loop below indexes both lists by the same
      // counter.
      ASSERT_EQ(cf.items.size(), c.items.size());
      for (size_t i = 0; i < c.items.size(); i++) {
        int kind = c.items[i].kind;
        if (kind == HDR_DBNAME && fga) kind = HDR_DBNAME_FGA;  // only the kind changes
        EXPECT_EQ(cf.items[i].kind, kind) << "item " << i;
        EXPECT_EQ(cf.items[i].offset, c.items[i].offset) << "item " << i;
        EXPECT_EQ(cf.items[i].size, c.items[i].size) << "item " << i;
      }
    }
  }
}

TEST_F(Header, SetupRebuildsTheListAndLogsItsSize) {
  capfil cf;
  cf.fname = "orders.cap";
  // This first setup leaves ten items: five basic ones, four extended ones and the record number.
  // Finding five after the second setup shows that the list is rebuilt and not appended to.
  cap_setup_header(cf, HDROPT_EXTHDR | HDROPT_RECNUM);
  // The log level is global to the process, so it is saved here and put back once the message has
  // been captured; otherwise later tests would run at the diagnostic level.
  int32_t saved = g_loglevel;
  g_loglevel = LOG_DIAG;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cap_setup_header(cf, 0), 62);
  std::string err = testing::internal::GetCapturedStderr();
  g_loglevel = saved;
  EXPECT_EQ(cf.items.size(), 5u);
  EXPECT_NE(err.find("Setup capture file orders.cap header, size=62\n"), std::string::npos) << err;
  cap_header_free_items(cf);
  EXPECT_TRUE(cf.items.empty());
}

TEST_F(Header, ItemWidthsAndUnknownKinds) {
  // Indexed by item kind. Kind 0 has no width, and neither have the values just outside the range,
  // -1 and 13.
  const int widths[] = {0, 6, 24, 24, 16, 16, 14, 2, 24, 8, 24, 6, 15};
  for (int kind = 0; kind <= 12; kind++) EXPECT_EQ(cap_header_item_size(kind), widths[kind]);
  EXPECT_EQ(cap_header_item_size(-1), 0);
  EXPECT_EQ(cap_header_item_size(13), 0);

  capfil cf;
  // The counter belongs to the caller and is not derived from the list: it goes from 2 to 3
  // although the list was empty. The return value is the width of the new item, and the offset is
  // stored as given.
  int count = 2;
  EXPECT_EQ(cap_add_header_item(cf, count, 40, HDR_USER), 8);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(cf.items.size(), 1u);
  EXPECT_EQ(cf.items[0].offset, 40);
  EXPECT_EQ(cf.items[0].size, 8);
}

TEST_F(Header, PositionItemEndsEveryLayout) {
  // --logpos adds 32 bytes after every other item and moves none of them.
  fwlog_rec rec;
  rec.logtime = kMarch5;
  rec.has_pos = true;
  rec.pos_generation = 1;
  rec.pos_sequence = 3;
  rec.pos_tag = 4294967295u;  // the whole unsigned range fits the item
  for (const LayoutCase &c : kLayouts) {
    SCOPED_TRACE("options " + std::to_string(c.opts));
    capfil cf;
    // The position item is asked for by a flag of the file and not by an option bit, so the flag
    // must be set before the layout is built.
    cf.logpos = true;
    EXPECT_EQ(cap_setup_header(cf, c.opts), c.length + HDR_LOGPOS_WIDTH);
    ASSERT_EQ(cf.items.size(), c.items.size() + 1);
    EXPECT_EQ(cf.items.back().kind, HDR_LOGPOS);
    EXPECT_EQ(cf.items.back().offset, c.length);
    EXPECT_EQ(cf.items.back().size, HDR_LOGPOS_WIDTH);
    for (size_t i = 0; i < c.items.size(); i++) EXPECT_EQ(cf.items[i].offset, c.items[i].offset);

    // make lays the file out without the flag, so the layout is built a second time with it. The
    // header is then 32 bytes longer, and the buffer is assigned again to hold it.
    auto filled = make(c.opts);
    filled->logpos = true;
    filled->hdrsize = cap_setup_header(*filled, c.opts);
    filled->buf.assign(static_cast<size_t>(filled->hdrsize) + 256, ' ');
    EXPECT_EQ(item(*filled, HDR_LOGPOS), std::string(32, ' '));  // no change yet
    fill(*filled, &rec);
    // Three numbers of ten digits and two separators: 10 + 1 + 10 + 1 + 10 = 32 bytes. The largest
    // 32-bit tag, 4294967295, has exactly ten digits and so just fits.
    EXPECT_EQ(item(*filled, HDR_LOGPOS), "0000000001-0000000003.4294967295");
    rec.has_pos = false;  // a change without a position: blanks, not the last one
    fill(*filled, &rec);
    EXPECT_EQ(item(*filled, HDR_LOGPOS), std::string(32, ' '));
    // The record is shared by all layouts, so the position is switched on again for the next
    // round.
    rec.has_pos = true;
  }
}

// ---------------------------------------------------------------------------
// Whole headers.

TEST_F(Header, FullHeaderForEveryOptionCombination) {
  g_session = {{"pname", "/usr/local/bin/payroll -x"},
               {"user", "MGR"},
               {"login", "MGR.ACCT"},
               {"pid", "4711"}};
  fwlog_rec rec;
  rec.dbname = "PAYROLL.PUB.SYS";
  rec.dsetname = "EMPLOYEES";
  rec.logtime = kMarch5;
  rec.recnum = 42;
  // The four option bits together make the values 0 to 15, so the loop meets every combination,
  // including those with the three-field database form.
  for (uint32_t opts = 0; opts < 16; opts++) {
    auto cf = make(opts);
    cf->nrecs = 7;
    // Three bytes are copied: the two letters and the terminating NUL.
    std::memcpy(cf->opcode, "IU", 3);
    std::string want = "000007";
    // The three-field form puts each part of the dotted name into eight bytes and drops the dots.
    // The plain form keeps the name as it is, and both fill 24 bytes.
    want += (opts & HDROPT_FGA) ? "PAYROLL PUB     SYS     " : pad("PAYROLL.PUB.SYS", 24);
    want += pad("EMPLOYEES", 16);
    want += (opts & HDROPT_YYYY) ? "2024030507:08:09" : "24030507:08:09";
    want += "IU";
    if (opts & HDROPT_EXTHDR) {
      // The program name has lost its directory and its argument. The process id is a blank and
      // five digits, so 4711 becomes " 04711".
      want += pad("payroll", 24) + pad("MGR", 8) + pad("MGR.ACCT", 24) + " 04711";
    }
    if (opts & HDROPT_RECNUM) want += "000000000000042";
    EXPECT_EQ(fill(*cf, &rec), want) << "options " << opts;
    // The body area behind the header is left alone.
    EXPECT_EQ(cf->buf[static_cast<size_t>(cf->hdrsize)], ' ');
  }
}

TEST_F(Header, FillAtSetupHasOnlyWhatNoChangeSupplies) {
  auto plain = make(0);
  // Without a change only the sequence number has a value. The other 56 bytes are the database
  // (24), the dataset (16), the date (14) and the operation code (2).
  EXPECT_EQ(header(*plain), "000000" + std::string(56, ' '));
  EXPECT_EQ(plain->buf.size(), 318u);
  EXPECT_EQ(std::string(plain->buf.begin() + 62, plain->buf.end()), std::string(256, ' '));

  g_session = {{"user", "OPERATOR"}, {"pid", "99"}};
  auto ext = make(HDROPT_EXTHDR | HDROPT_YYYY | HDROPT_RECNUM);
  // The session items are filled even without a change, while the items a change supplies stay
  // blank. The 58 blanks are 24 + 16 + 16 + 2 bytes, then come 24 for the missing program name and
  // 24 for the missing login, and 15 for the record number.
  EXPECT_EQ(header(*ext), "000000" + std::string(58, ' ') + std::string(24, ' ') + "OPERATOR" +
                              std::string(24, ' ') + " 00099" + std::string(15, ' '));
}

TEST_F(Header, NoNulAndEveryByteRewrittenOnEachFill) {
  // A record with every value long, then one with every value absent: the
  // second header must equal a fresh one for the same inputs, whatever the
  // buffer held before (here NULs and junk).
  std::string long_name(300, 'N');
  fwlog_rec full;
  full.dbname = long_name.c_str();
  full.dsetname = long_name.c_str();
  full.logtime = kMarch5;
  full.recnum = 123456789012345678;
  fwlog_rec empty;  // no names
  for (uint32_t opts = 0; opts < 16; opts++) {
    SCOPED_TRACE("options " + std::to_string(opts));
    auto reused = make(opts);
    // Neither NUL nor X occurs in any value of this test, so a byte that the fill skips shows up
    // in the searches below.
    for (size_t i = 0; i < reused->buf.size(); i++) reused->buf[i] = (i % 2) ? '\0' : 'X';
    g_session = {
        {"pname", long_name}, {"user", long_name}, {"login", long_name}, {"pid", long_name}};
    std::memcpy(reused->opcode, "IP", 3);
    std::string first = fill(*reused, &full);
    EXPECT_EQ(first.find('\0'), std::string::npos);
    EXPECT_EQ(first.find('X'), std::string::npos);

    // The entries are present but empty, so the long values of the first fill must give way. An N
    // left in the second header could come only from the long name.
    g_session = {{"pname", ""}, {"user", ""}, {"login", ""}, {"pid", ""}};
    std::string second = fill(*reused, &empty);
    auto fresh = make(opts);
    std::memcpy(fresh->opcode, "IP", 3);
    // The fresh file had blanks behind its first fill and the reused one had long values, yet both
    // must give the same bytes.
    EXPECT_EQ(second, fill(*fresh, &empty));
    EXPECT_EQ(second.find('\0'), std::string::npos);
    EXPECT_EQ(second.find('N'), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Item values.

TEST_F(Header, SequenceAndRecordNumbers) {
  // Numbers too long for their item lose their last digits, not their first: 1000000 shows as
  // 100000, the same text as record 100000. In the zero-filled negative number the sign counts
  // towards the width, so -42 is the sign and fourteen digits.
  const struct {
    int32_t nrecs;
    long recnum;
    const char *seq;
    const char *rec;
  } cases[] = {
      {0, 0, "000000", "000000000000000"},
      {42, 42, "000042", "000000000000042"},
      {999999, 999999999999999, "999999", "999999999999999"},
      {1000000, 1234567890123456, "100000", "123456789012345"},  // leading digits kept
      {7, -42, "000007", "-00000000000042"},                     // printf's zero fill
  };
  auto cf = make(HDROPT_RECNUM);
  for (const auto &c : cases) {
    cf->nrecs = c.nrecs;
    fwlog_rec rec;
    rec.recnum = c.recnum;
    put(*cf, &rec);
    EXPECT_EQ(item(*cf, HDR_SEQNO), c.seq);
    EXPECT_EQ(item(*cf, HDR_RECNUM), c.rec);
  }
}

TEST_F(Header, NamesAreCutAndBlankFilled) {
  // Names are tried short, exactly as wide as the item, and longer. A name of exactly 24 or 16
  // letters fills the item with no blank after it, and a null name gives the same blanks as an
  // empty one.
  const struct {
    const char *db;
    const char *set;
    std::string db_item;
    std::string set_item;
  } cases[] = {
      {"DB", "SET", pad("DB", 24), pad("SET", 16)},
      {"ABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQRSTUVWX",
       "ABCDEFGHIJKLMNOP"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPQRSTUVWX",
       "ABCDEFGHIJKLMNOP"},
      {"", "", std::string(24, ' '), std::string(16, ' ')},
      {nullptr, nullptr, std::string(24, ' '), std::string(16, ' ')},
  };
  // One file serves all cases, so the empty and null names come after names that filled their
  // items and must clear them.
  auto cf = make(0);
  for (const auto &c : cases) {
    fwlog_rec rec;
    rec.dbname = c.db;
    rec.dsetname = c.set;
    put(*cf, &rec);
    EXPECT_EQ(item(*cf, HDR_DBNAME), c.db_item);
    EXPECT_EQ(item(*cf, HDR_DSETNAME), c.set_item);
  }
}

// The headers of most capture files are written in straight code, and in
// the general way where that cannot (here: a sequence number of seven
// digits): both give the same bytes for names of every length up to past
// the item, over junk.
TEST_F(Header, PlainHeadersEqualTheGeneralPathForNamesOfEveryLength) {
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";
  const char *const ops[] = {"IP", "IU", "ID", ""};
  // The operation code and the sequence number are picked by the length modulo 4 and modulo 3. As
  // 4 and 3 share no factor, any twelve lengths in a row meet every pair of the two.
  const int32_t seqnos[] = {0, 7, 999999};
  for (uint32_t opts : {0u, HDROPT_YYYY}) {
    const std::string date = opts ? "2024030507:08:09" : "24030507:08:09";
    for (size_t len = 0; len <= 30; len++) {
      SCOPED_TRACE("options " + std::to_string(opts) + ", names of " + std::to_string(len));
      const std::string name = letters.substr(0, len);
      fwlog_rec rec;
      rec.dbname = name.c_str();
      rec.dsetname = name.c_str();
      rec.logtime = kMarch5;
      const char *op = ops[len % 4];
      // The same names are tried with a number that fits six digits and with one of seven, which
      // forces the general way. A length of 2 gives 999999 and 1999999.
      for (int32_t seq : {seqnos[len % 3], 1000000 + seqnos[len % 3]}) {
        auto cf = make(opts);
        // The mark replaces the blanks left by make, so a header byte that is not written differs
        // from the expected text.
        for (char &c : cf->buf) c = '#';
        cf->nrecs = seq;
        std::memcpy(cf->opcode, op, std::strlen(op) + 1);
        // Adding 1000000 and dropping the first digit keeps the leading zeros: 7 becomes 1000007
        // and then 000007. A seven-digit number takes the other branch and is cut to its first six
        // digits, so 1999999 gives 199999.
        const std::string digits = std::to_string(seq + 1000000).substr(1, 6);
        const std::string want = (seq < 1000000 ? digits : std::to_string(seq).substr(0, 6)) +
                                 pad(name, 24) + pad(name, 16) + date + pad(op, 2);
        EXPECT_EQ(fill(*cf, &rec), want) << "sequence number " << seq;
      }
    }
  }
}

TEST_F(Header, OperationCodeBlankUntilTheFirstRecord) {
  auto cf = make(0);
  // The blanks come from a file whose operation code has not been set since it was built.
  EXPECT_EQ(item(*cf, HDR_OPCODE), "  ");
  fwlog_rec rec;
  for (const char *op : {"IP", "IU", "ID"}) {
    std::memcpy(cf->opcode, op, 3);
    put(*cf, &rec);
    EXPECT_EQ(item(*cf, HDR_OPCODE), op);
  }
}

TEST_F(Header, DatesInTheLocalTimeZone) {
  // The two-digit form is the four-digit one without its first two characters. In a TZ value a
  // positive offset lies west of UTC, so EST5 turns 07:08:09 into 02:08:09. The time 2147483647 is
  // the largest that the 32-bit argument of cap_header_get_date can carry.
  const struct {
    const char *tz;
    long time;
    const char *four;
    const char *two;
  } cases[] = {
      {"UTC", kMarch5, "2024030507:08:09", "24030507:08:09"},
      {"UTC", 1259625598, "2009113023:59:58", "09113023:59:58"},
      {"UTC", 2147483647, "2038011903:14:07", "38011903:14:07"},
      {"EST5", kMarch5, "2024030502:08:09", "24030502:08:09"},
      {"UTC", 0, "1970010100:00:00", "70010100:00:00"},  // outside 2000-2099: year mod 100
      {"UTC", 946684799, "1999123123:59:59", "99123123:59:59"},
  };
  for (const auto &c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    // Sixteen characters for the longer form and the terminating NUL.
    char out[17];
    cap_header_get_date(static_cast<int32_t>(c.time), out, 4);
    EXPECT_STREQ(out, c.four) << c.tz << " " << c.time;
    cap_header_get_date(static_cast<int32_t>(c.time), out, 2);
    EXPECT_STREQ(out, c.two) << c.tz << " " << c.time;
    cap_header_get_date(static_cast<int32_t>(c.time), out, 3);  // anything but 2: four digits
    EXPECT_STREQ(out, c.four);

    // The same times are then sent through a whole fill, which must place the text that the direct
    // calls gave.
    auto yy = make(0);
    auto yyyy = make(HDROPT_YYYY);
    fwlog_rec rec;
    rec.logtime = c.time;
    put(*yy, &rec);
    put(*yyyy, &rec);
    EXPECT_EQ(item(*yy, HDR_DATE_YY), c.two);
    EXPECT_EQ(item(*yyyy, HDR_DATE_YYYY), c.four);
  }
}

TEST_F(Header, ProcessIdForm) {
  // Up to five characters are zero-filled to five digits behind a blank. Six characters take the
  // place of the blank as well, and a seventh is cut, so 1234567 gives 123456.
  const struct {
    const char *pid;  // null: no such entry
    const char *item;
  } cases[] = {
      {"123", " 00123"},    {"12345", " 12345"},   {"", " 00000"},      {"1", " 00001"},
      {"123456", "123456"}, {"1234567", "123456"}, {nullptr, "      "},
  };
  for (const auto &c : cases) {
    g_session.clear();
    if (c.pid) g_session["pid"] = c.pid;
    // The fill inside make already reads the session, so no put with a change is needed to see the
    // item.
    auto cf = make(HDROPT_EXTHDR);
    EXPECT_EQ(item(*cf, HDR_PID), c.item) << (c.pid ? c.pid : "(absent)");
  }
}

TEST_F(Header, UserAndLoginCutToTheirWidths) {
  g_session = {{"user", "ADMINISTRATOR"}, {"login", std::string(30, 'L')}};
  auto cf = make(HDROPT_EXTHDR);
  EXPECT_EQ(item(*cf, HDR_USER), "ADMINIST");
  EXPECT_EQ(item(*cf, HDR_LOGIN), std::string(24, 'L'));
  // The second fill runs with no entries at all, so the cut texts of the first one must turn into
  // blanks.
  g_session.clear();
  put(*cf, nullptr);
  EXPECT_EQ(item(*cf, HDR_USER), std::string(8, ' '));
  EXPECT_EQ(item(*cf, HDR_LOGIN), std::string(24, ' '));
}

TEST_F(Header, ProgramNameWithAndWithoutTerminator) {
  // Without a terminator the name ends at the first blank or tab and loses its directory. With
  // one, the text before the terminator is kept from the last blank on, directory included: in the
  // java line the text before App starts after the blank, which leaves com.x. and nothing else. A
  // terminator that is not found falls back to the first rule, except that a tab no longer ends
  // the name. An empty terminator matches at the very start and leaves nothing.
  const struct {
    std::optional<std::string> progterm;
    const char *pname;  // null: no such entry
    std::string item;   // 24 bytes
  } cases[] = {
      {std::nullopt, "/usr/local/bin/payroll -x", pad("payroll", 24)},
      {std::nullopt, "payroll", pad("payroll", 24)},
      {std::nullopt, "/bin/sh\t-c x", pad("sh", 24)},
      {std::nullopt, "/a/b/", std::string(24, ' ')},
      {std::nullopt, "/x/ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTUVWX"},
      {std::nullopt, nullptr, std::string(24, ' ')},
      {".exe", "/usr/local/bin/myprog.exe -x", pad("/usr/local/bin/myprog", 24)},
      {"App", "java -cp /a/b.jar com.x.App arg", pad("com.x.", 24)},
      {".exe", "/opt/bin/prog arg", pad("prog", 24)},
      {".exe", "/opt/bin/prog\targ", pad("prog\targ", 24)},  // only a blank ends it here
      {".exe", ".exe/x", std::string(24, ' ')},
      {"", "/opt/bin/prog", std::string(24, ' ')},
      {".exe", "/very/long/directory/path/prog.exe", "/very/long/directory/pat"},
      {".exe", nullptr, std::string(24, ' ')},
  };
  for (const auto &c : cases) {
    g_session.clear();
    if (c.pname) g_session["pname"] = c.pname;
    auto cf = make(HDROPT_EXTHDR, 0, c.progterm);
    EXPECT_EQ(item(*cf, HDR_PROGNAME), c.item)
        << (c.pname ? c.pname : "(absent)") << " / " << c.progterm.value_or("(none)");
  }
}

TEST_F(Header, InfoRedirection) {
  // The info text takes the place of the item's own value and is cut to that item's width. When
  // the entry is missing the item turns blank; it does not fall back to its usual value, as the
  // second case shows with /bin/prog in the session.
  const struct {
    uint32_t opts;
    int infoitem;
    const char *info;  // null: no such entry
    int kind;          // item to look at
    std::string want;
  } cases[] = {
      {HDROPT_EXTHDR, HDR_PROGNAME, "SESSION INFO TEXT THAT IS LONG", HDR_PROGNAME,
       "SESSION INFO TEXT THAT I"},
      {HDROPT_EXTHDR, HDR_PROGNAME, nullptr, HDR_PROGNAME, std::string(24, ' ')},
      {HDROPT_EXTHDR, HDR_USER, "SESSION42", HDR_USER, "SESSION4"},
      {HDROPT_EXTHDR, HDR_LOGIN, "dbuser", HDR_LOGIN, pad("dbuser", 24)},
      {0, HDR_DBNAME, "FROMINFO", HDR_DBNAME, pad("FROMINFO", 24)},
      // With -fga the database item is the three-field one: -info dbname finds nothing.
      {HDROPT_FGA, HDR_DBNAME, "FROMINFO", HDR_DBNAME_FGA, "REAL    DB              "},
  };
  for (const auto &c : cases) {
    g_session = {{"pname", "/bin/prog"}, {"user", "U"}, {"login", "L"}};
    // A null in the table leaves the entry out of the session, which is not the same as storing an
    // empty text.
    if (c.info) g_session["info"] = c.info;
    auto cf = make(c.opts, c.infoitem);
    fwlog_rec rec;
    rec.dbname = "REAL.DB";
    rec.dsetname = "SET";
    put(*cf, &rec);
    EXPECT_EQ(item(*cf, c.kind), c.want) << "infoitem " << c.infoitem;
  }

  // Without -exthdr there is no program-name item: -info prog changes nothing.
  g_session = {{"info", "INFO"}};
  auto with_info = make(0, HDR_PROGNAME);
  auto without = make(0);
  fwlog_rec rec;
  rec.dbname = "DB";
  rec.dsetname = "SET";
  // The info text has no item to go to, so the whole header must equal that of a file without
  // redirection.
  EXPECT_EQ(fill(*with_info, &rec), fill(*without, &rec));
}

TEST_F(Header, SessionDumpOnEveryFillUnderSecondVerbose) {
  g_session_data = {"first", "second=2"};
  auto cf = make(0);
  fwlog_rec rec;

  testing::internal::CaptureStdout();
  put(*cf, &rec);
  // The data elements are already there, so the empty output shows that the option alone decides
  // about the dump.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  g_opts.session_dump = true;
  testing::internal::CaptureStdout();
  put(*cf, &rec);
  put(*cf, &rec);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "session_data[0]=first\nsession_data[1]=second=2\n"
            "session_data[0]=first\nsession_data[1]=second=2\n");

  // With the option still on, a session without data elements prints nothing, not even a heading.
  g_session_data.clear();
  testing::internal::CaptureStdout();
  put(*cf, &rec);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Header, WithoutASessionTheSessionItemsAreBlank) {
  // A change handed on without a session (no capture file asked for one):
  // every session item blank, and nothing to dump.
  g_opts.session_dump = true;
  // The user item is redirected to the info text here, so a null session must leave a redirected
  // item blank as well as the ordinary ones.
  auto cf = make(HDROPT_EXTHDR, HDR_USER);
  fwlog_rec rec;
  rec.dbname = "DB";
  rec.dsetname = "SET";
  std::memcpy(cf->opcode, "IP", 3);
  testing::internal::CaptureStdout();
  // Called directly, because put hands on a session even when all its entries are missing.
  cap_header_put(*cf, &rec, nullptr, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (int kind : {HDR_PROGNAME, HDR_USER, HDR_LOGIN, HDR_PID})
    EXPECT_EQ(item(*cf, kind), std::string(static_cast<size_t>(cap_header_item_size(kind)), ' '))
        << "kind " << kind;

  // A data element the library gave as null is shown as such.
  fwlog_session s;
  // Built by hand, since g_session_data holds plain strings and cannot express an element without
  // a value.
  s.data = {std::string("x=1"), std::nullopt};
  testing::internal::CaptureStdout();
  cap_header_put(*cf, &rec, &s, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "session_data[0]=x=1\nsession_data[1]=(null)\n");
}

// ---------------------------------------------------------------------------
// Text helpers.

TEST(HeaderText, StrFindBackfindSubstr) {
  // The result is the offset of the first match, or -1. An empty needle matches at offset 0, even
  // in an empty text.
  const struct {
    const char *needle, *haystack;
    int want;
  } finds[] = {
      {"", "abc", 0},   {"", "", 0},         {"b", "abc", 1}, {"bc", "abcbc", 1},
      {"x", "abc", -1}, {"abcd", "abc", -1}, {"c", "", -1},
  };
  for (const auto &f : finds) EXPECT_EQ(str_find(f.needle, f.haystack), f.want) << f.needle;

  // The search runs backwards and includes the starting position: from 3 the blank at 3 is found,
  // from 2 the one at 1. A negative position comes back unchanged, so -7 gives -7 and not -1.
  const struct {
    char ch;
    const char *s;
    int pos, want;
  } backs[] = {
      {' ', "a b c", 4, 3}, {' ', "a b c", 3, 3}, {' ', "a b c", 2, 1},
      {' ', "abc", 2, -1},  {' ', "a b", -1, -1}, {'x', "abc", -7, -7},
  };
  for (const auto &b : backs) EXPECT_EQ(backfind(b.ch, b.s, b.pos), b.want) << b.s << " " << b.pos;

  // The number of bytes copied is the smallest of the room, the count and what is left of the
  // source. From "abc" at 1 with a count of 9, two bytes remain. A start at the end of the text or
  // a negative count copies nothing.
  const struct {
    int outmax;
    const char *src;
    int start, count, want;
    const char *copied;
  } subs[] = {
      {10, "abcdef", 1, 3, 3, "bcd"}, {2, "abcdef", 1, 3, 2, "bc"}, {10, "abc", 1, 9, 2, "bc"},
      {0, "abc", 0, 2, 0, ""},        {5, "abc", 0, 0, 0, ""},      {5, "abc", 3, 2, 0, ""},
      {5, "abc", 0, -1, 0, ""},
  };
  for (const auto &s : subs) {
    char out[16];
    // The marks show how far the copy went: the byte after the last one copied must still be a
    // mark, so a caller has to rely on the returned length.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(substr(out, s.outmax, s.src, s.start, s.count), s.want) << s.src;
    EXPECT_EQ(std::string(out, static_cast<size_t>(s.want)), s.copied);
    EXPECT_EQ(out[s.want], '#') << "no terminator is written";
  }
}

TEST(HeaderText, ThreeFieldForms) {
  // A name splits when it has at most three fields of at most eight characters; the result is then
  // 0. Otherwise it is 1 and the name is copied unsplit, cut to 24 bytes. A third dot is enough to
  // fail, even with nothing after it, so a.b. splits but a.b.c. does not.
  const struct {
    const char *name;
    int result;
    const char *fga;   // 24 bytes
    const char *dots;  // 26 characters
  } cases[] = {
      {"PAYROLL.PUB.SYS", 0, "PAYROLL PUB     SYS     ", "PAYROLL .PUB     .SYS     "},
      {"a.b", 0, "a       b               ", "a       .b       .        "},
      {"a.b.", 0, "a       b               ", "a       .b       .        "},
      {".b.c", 0, "        b       c       ", "        .b       .c       "},
      {"a..c", 0, "a               c       ", "a       .        .c       "},
      {"ABCDEFGH.X", 0, "ABCDEFGHX               ", "ABCDEFGH.X       .        "},
      {"my-db", 0, "my-db                   ", "my-db   .        .        "},
      {"a.", 0, "a                       ", "a       .        .        "},
      {"", 0, "                        ", "        .        .        "},
      {"a.b.c.", 1, "a.b.c.                  ", "\"a.b.c.                  \""},
      {"a.b.c.d", 1, "a.b.c.d                 ", "\"a.b.c.d                 \""},
      {"ABCDEFGHI.X", 1, "ABCDEFGHI.X             ", "\"ABCDEFGHI.X             \""},
      {"A.B.ABCDEFGHI", 1, "A.B.ABCDEFGHI           ", "\"A.B.ABCDEFGHI           \""},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1, "ABCDEFGHIJKLMNOPQRSTUVWX", "\"ABCDEFGHIJKLMNOPQRSTUVWX\""},
  };
  for (const auto &c : cases) {
    char out[25];
    out[24] = '#';
    EXPECT_EQ(movefga(out, c.name), c.result) << c.name;
    EXPECT_EQ(std::string(out, 24), c.fga) << c.name;
    EXPECT_EQ(out[24], '#') << "movefga writes 24 bytes";
    // Both dotted forms are 26 characters long: three fields of eight with two dots, or 24 bytes
    // between two quotes. With the terminating NUL that makes 27, and the last byte is the guard.
    char dots[28];
    dots[27] = '#';
    movefgadots(dots, c.name);
    EXPECT_STREQ(dots, c.dots) << c.name;
    EXPECT_EQ(dots[27], '#');
  }
}

TEST(HeaderText, OptionWords) {
  // The words come in a fixed order, four-digit year first and three-field form last, with a comma
  // and a blank between two words and none at the end.
  const struct {
    uint32_t opts;
    const char *words;
  } cases[] = {
      {0, ""},
      {HDROPT_EXTHDR, "EXTHDR"},
      {HDROPT_YYYY, "YYYY"},
      {HDROPT_EXTHDR | HDROPT_YYYY, "YYYY, EXTHDR"},
      {HDROPT_EXTHDR | HDROPT_FGA, "EXTHDR, FGA"},
      {HDROPT_RECNUM | HDROPT_FGA, "RECNUM, FGA"},
      {15, "YYYY, EXTHDR, RECNUM, FGA"},
      {0, ""},  // the buffer is emptied on each call
  };
  // Each result is compared before the next call, which reuses the buffer. The empty case after
  // the one with all four words shows that nothing is carried over.
  for (const auto &c : cases) EXPECT_STREQ(hdroptsstr(c.opts), c.words) << c.opts;
}

}  // namespace
