// capc_header.cpp - the capture record header.
//
// Every capture record starts with a header of fixed-width text items laid end
// to end, each blank-filled on the right, with no separator and no terminator:
// sequence number, database, dataset, date and time, operation code, and with
// -exthdr program, user, login and process id, with -recnum the record number.
// cap_setup_header decides the layout once per capture file from its header
// options; cap_header_put rewrites every item of it at the start of the capture
// file's buffer before each record, from the change, the capture file's own
// state and the session entries of the change (which the driver fetched from
// the forward-log library and handed in with it).  Also the two
// small displays of the statistics report (movefgadots, hdroptsstr).
//
// One thread at a time (capture.h).  hdroptsstr returns a static buffer that the next call
// overwrites.  Nothing here fails: an absent value gives a blank item, a value
// wider than its item keeps its leading characters.  No NUL is ever written
// into a header.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/base.h"
#include "capture/capc_internal.h"
#include "capture/digit_pairs.h"

namespace {

// The item widths this file formats into fixed places.
constexpr int kWidthPid = capl_item_width(HDR_PID);

// The layout as the header option table of capture_layout.h gives it.
static_assert(capl_header_length(0) == 62 && capl_header_length(CAPL_OPT_YYYY) == 64 &&
              capl_header_length(CAPL_OPT_EXTHDR) == 124 &&
              capl_header_length(CAPL_OPT_EXTHDR | CAPL_OPT_YYYY) == 126 &&
              capl_header_length(CAPL_OPT_RECNUM) == 77 &&
              capl_header_length(CAPL_OPT_RECNUM | CAPL_OPT_YYYY) == 79 &&
              capl_header_length(CAPL_OPT_RECNUM | CAPL_OPT_EXTHDR) == 139 &&
              capl_header_length(CAPL_OPT_RECNUM | CAPL_OPT_EXTHDR | CAPL_OPT_YYYY) == 141);

// Width of the three-field database form and of one of its fields.
constexpr int kFgaWidth = 24;
constexpr int kFgaField = 8;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text of a session entry, or null when there is no session or the
// library had no such entry.
const char *entry_text(const std::optional<std::string> &entry) {
  return entry ? entry->c_str() : nullptr;
}

void cap_header_put_item(capfil &cf, const cap_header_item &item, const fwlog_rec *rec,
                         const fwlog_session *session);
void cap_header_put_value(capfil &cf, const char *text, const cap_header_item &item);
void moveprogname(char *out, const char *pname, int width);
void mov_progterm(const char *pname, const char *progterm, char *out, int width);
void show_session_data(const fwlog_session *session);
int plain_form(const capfil &cf);

// Process-id item into out (7 bytes): one blank and zeros in front of a short
// id, the first six characters of a long one.
void pid_text(char *out, const char *pid) {
  size_t n = std::strlen(pid);
  size_t at = 0;
  if (n < static_cast<size_t>(kWidthPid)) {
    out[at++] = ' ';
    while (at + n < static_cast<size_t>(kWidthPid)) out[at++] = '0';
  }
  for (size_t i = 0; at < static_cast<size_t>(kWidthPid) && i < n; i++) out[at++] = pid[i];
  out[at] = '\0';
}

// Decimal text of v with at least `width` digits, zeros in front: printf's
// "%0*ld", written digit by digit.  text must hold 24 bytes.
void zero_padded(char *text, long v, int width) {
  if (v < 0) {
    std::snprintf(text, 24, "%0*ld", width, v);
    return;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  int len = 0;
  for (int pad = width - n; pad > 0; pad--) text[len++] = '0';
  while (n > 0) text[len++] = digits[--n];
  text[len] = '\0';
}

// Local time of the process.  Years outside 2000 to 2099 keep the 14
// characters of the 2-digit form by printing the year modulo 100.
void format_date(int32_t time, char *out, int digits) {
  std::time_t t = time;
  std::tm tm{};
  out[0] = '\0';
  if (localtime_r(&t, &tm) == nullptr) return;
  int year = tm.tm_year + 1900;
  // Two digits a field: every field of the broken-down time has two but a
  // four-digit year, which has four when it lies in 0 to 9999.
  auto pair = [&](int v) {
    std::memcpy(out, capdigits::kDigitPairs.v + 2 * v, 2);
    out += 2;
  };
  if (digits == 2) {
    int yy = year - 2000;
    if (yy < 0 || yy > 99) yy = ((year % 100) + 100) % 100;
    pair(yy);
  } else if (year >= 0 && year <= 9999) {
    pair(year / 100);
    pair(year % 100);
  } else {
    // Room for any int; the result is cut to the item's 16 characters.
    char text[80];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    size_t n = 0;
    for (; n < 16 && text[n] != '\0'; n++) out[n] = text[n];
    out[n] = '\0';
    return;
  }
  pair(tm.tm_mon + 1);
  pair(tm.tm_mday);
  pair(tm.tm_hour);
  *out++ = ':';
  pair(tm.tm_min);
  *out++ = ':';
  pair(tm.tm_sec);
  *out = '\0';
}

// The text of a date item for time, kept from the last call with the same
// time and digits (cap_header_get_date); *len is its length.  Changes come
// in time order, many in the same second: the local-time breakdown runs
// once per second of log rather than once per record, and the check for
// that is inline.
struct date_cache {
  bool valid = false;
  int32_t time = 0;
  int digits = 0;
  size_t len = 0;
  char text[17] = "";
};
date_cache g_date;

__attribute__((noinline)) void date_cache_fill(int32_t time, int digits) {
  format_date(time, g_date.text, digits);
  g_date.valid = true;
  g_date.time = time;
  g_date.digits = digits;
  g_date.len = std::strlen(g_date.text);
}

inline const char *date_text(int32_t time, int digits, size_t *len = nullptr) {
  if (!g_date.valid || g_date.time != time || g_date.digits != digits)
    date_cache_fill(time, digits);
  if (len != nullptr) *len = g_date.len;
  return g_date.text;
}

// n blanks at out: up to 32 by two overlapping stores of a size that fits
// (items are a few dozen bytes: a call of memset costs more than that).
inline void put_blanks(char *out, size_t n) {
  static constexpr char kBlanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  if (n >= 16) {
    // Longer runs by 16 at a time (stores of a fixed size: g++ 12 warns of
    // a memset whose length it cannot bound).
    for (size_t i = 16; i + 16 < n; i += 16) std::memcpy(out + i, kBlanks, 16);
    std::memcpy(out, kBlanks, 16);
    std::memcpy(out + n - 16, kBlanks, 16);
  } else if (n >= 8) {
    std::memcpy(out, kBlanks, 8);
    std::memcpy(out + n - 8, kBlanks, 8);
  } else if (n >= 4) {
    std::memcpy(out, kBlanks, 4);
    std::memcpy(out + n - 4, kBlanks, 4);
  } else if (n > 0) {
    out[0] = ' ';
    out[n / 2] = ' ';
    out[n - 1] = ' ';
  }
}

// The placing rule written straight into the item: text up to its end or the
// item's width, blanks after it.  The names of databases and datasets are
// short: copied byte by byte as they are measured, without calls.
inline void put_text(char *out, size_t width, const char *text) {
  size_t n = 0;
  if (text != nullptr)
    for (; n < width && text[n] != '\0'; n++) out[n] = text[n];
  put_blanks(out + n, n < width ? width - n : 0);  // (n never passes width)
}

// A date item of `width` bytes for the change rec (none: blanks).  The text
// of a date is 14 or 16 characters, the width of its item: copied whole.
inline void put_date(char *out, size_t width, const fwlog_rec *rec, int digits) {
  size_t len = 0;
  const char *date = rec ? date_text(static_cast<int32_t>(rec->logtime), digits, &len) : nullptr;
  if (date != nullptr && len == 14 && width == 14)
    std::memcpy(out, date, 14);
  else if (date != nullptr && len == 16 && width == 16)
    std::memcpy(out, date, 16);
  else
    put_text(out, width, date);
}

using capdigits::kDigitPairs;

// The n decimal digits of v, zeros in front, at out (v below 10^n).
void put_fixed_digits(char *out, uint64_t v, size_t n) {
  while (n >= 2) {
    std::memcpy(out + n - 2, kDigitPairs.v + 2 * (v % 100), 2);
    v /= 100;
    n -= 2;
  }
  if (n == 1) out[0] = static_cast<char>('0' + v);
}

// A number item of `digits` digits at the least (zeros in front) in an item
// of that width: the digits when the value has no more of them, else false
// (the general path cuts a longer text).
bool put_number(char *out, size_t width, long v, size_t digits, uint64_t limit) {
  if (width != digits || v < 0 || static_cast<uint64_t>(v) >= limit) return false;
  put_fixed_digits(out, static_cast<uint64_t>(v), digits);
  return true;
}

// The items whose text goes straight into the buffer, for each change: true
// when written, false for the general path (cap_header_put_item).
bool put_item_fast(capfil &cf, int kind, char *out, size_t width, const fwlog_rec *rec,
                   const fwlog_session *session) {
  switch (kind) {
    case HDR_SEQNO:
      return put_number(out, width, cf.nrecs, 6, 1000000);
    case HDR_DBNAME:
      put_text(out, width, rec ? rec->dbname : nullptr);
      return true;
    case HDR_DSETNAME:
      put_text(out, width, rec ? rec->dsetname : nullptr);
      return true;
    case HDR_DATE_YYYY:
    case HDR_DATE_YY:
      put_date(out, width, rec, kind == HDR_DATE_YYYY ? 4 : 2);
      return true;
    case HDR_OPCODE:
      if (width != 2) return false;
      out[0] = cf.opcode[0] != '\0' ? cf.opcode[0] : ' ';
      out[1] = cf.opcode[0] != '\0' && cf.opcode[1] != '\0' ? cf.opcode[1] : ' ';
      return true;
    case HDR_PROGNAME: {
      // The program name is made in the item itself (both forms write the
      // whole width); the general path holds at most 63 bytes of it.
      if (width > 63) return false;
      const char *pname = session ? entry_text(session->pname) : nullptr;
      const int w = static_cast<int>(width);
      if (pname == nullptr)
        put_text(out, width, nullptr);
      else if (cf.progterm)
        mov_progterm(pname, cf.progterm->c_str(), out, w);
      else
        moveprogname(out, pname, w);
      return true;
    }
    case HDR_USER:
      put_text(out, width, session ? entry_text(session->user) : nullptr);
      return true;
    case HDR_LOGIN:
      put_text(out, width, session ? entry_text(session->login) : nullptr);
      return true;
    case HDR_PID: {
      char text[kWidthPid + 1] = "";
      if (const char *pid = session ? entry_text(session->pid) : nullptr) pid_text(text, pid);
      put_text(out, width, text);
      return true;
    }
    case HDR_RECNUM:
      if (rec == nullptr) {
        put_text(out, width, nullptr);
        return true;
      }
      return put_number(out, width, rec->recnum, 15, 1000000000000000ULL);
    case HDR_LOGPOS:
      // "%010u-%010u.%010u": each 32-bit value has ten digits at the most.
      if (width != static_cast<size_t>(HDR_LOGPOS_WIDTH)) return false;
      if (rec == nullptr || !rec->has_pos) {
        put_text(out, width, nullptr);
        return true;
      }
      put_fixed_digits(out, rec->pos_generation, 10);
      out[10] = '-';
      put_fixed_digits(out + 11, rec->pos_sequence, 10);
      out[21] = '.';
      put_fixed_digits(out + 22, rec->pos_tag, 10);
      return true;
    default:
      return false;
  }
}

}  // namespace

int cap_header_item_size(int kind) {
  // The position item is an extension with a width of its own: the kinds
  // of the fixed header end at HDR_RECNUM.
  return kind >= HDR_SEQNO && kind <= HDR_RECNUM ? capl_item_width(kind) : 0;
}

int cap_add_header_item(capfil &cf, int &count, int offset, int kind) {
  cap_header_item item;
  item.kind = kind;
  item.offset = offset;
  item.size = cap_header_item_size(kind);
  cf.items.push_back(item);
  cf.plain_header = -1;
  count++;
  return item.size;
}

int cap_setup_header(capfil &cf, uint32_t hdropts) {
  cf.items.clear();
  const unsigned layout = (hdropts & (HDROPT_EXTHDR | HDROPT_YYYY | HDROPT_RECNUM | HDROPT_FGA)) |
                          (cf.logpos ? CAPL_OPT_LOGPOS : 0u);
  int count = 0;
  int total = 0;
  for (const capl_item &row : capl_items) {
    if (!capl_item_present(&row, layout)) continue;
    total += cap_add_header_item(cf, count, total, row.kind);
    if (row.kind == HDR_LOGPOS) {
      cf.items.back().size = row.width;
      total += row.width;
    }
  }
  cf.plain_header = plain_form(cf);
  logmsg(LOG_DIAG, "Setup capture file %s header, size=%d", cf.fname.c_str(), total);
  cf.hdropts = hdropts;
  return total;
}

namespace {

// The two headers of most capture files (no -exthdr, -recnum, -fga or
// --logpos; with -yyyy or without): five items at fixed places.
constexpr cap_header_item kPlainItems[2][5] = {{{HDR_SEQNO, 0, 6},
                                                {HDR_DBNAME, 6, 24},
                                                {HDR_DSETNAME, 30, 16},
                                                {HDR_DATE_YY, 46, 14},
                                                {HDR_OPCODE, 60, 2}},
                                               {{HDR_SEQNO, 0, 6},
                                                {HDR_DBNAME, 6, 24},
                                                {HDR_DSETNAME, 30, 16},
                                                {HDR_DATE_YYYY, 46, 16},
                                                {HDR_OPCODE, 62, 2}}};
static_assert(capl_item_width(HDR_SEQNO) == 6 && capl_item_width(HDR_DBNAME) == 24 &&
              capl_item_width(HDR_DSETNAME) == 16 && capl_item_width(HDR_DATE_YY) == 14 &&
              capl_item_width(HDR_DATE_YYYY) == 16 && capl_item_width(HDR_OPCODE) == 2);

// Which of the two cf's header is (0 or 1), or -1.
int plain_form(const capfil &cf) {
  if (cf.items.size() != 5) return -1;
  const cap_header_item *have = cf.items.data();
  // The date item tells the two apart; every item must match.
  const int form = have[3].kind == HDR_DATE_YYYY ? 1 : 0;
  for (int i = 0; i < 5; i++) {
    const cap_header_item &want = kPlainItems[form][i];
    if (have[i].kind != want.kind || have[i].offset != want.offset || have[i].size != want.size)
      return -1;
  }
  return form;
}

// A name in an item of W bytes: blanks, then its bytes up to its end or W.
template <size_t W>
inline void put_name(char *out, const char *text) {
  std::memset(out, ' ', W);  // a constant size: a few stores
  if (text == nullptr) return;
  for (size_t n = 0; n < W && text[n] != '\0'; n++) out[n] = text[n];
}

// The header of the plain forms in straight code, as the general path
// writes it; false when the general path is needed (another layout, an
// item that takes the info entry, a sequence number of seven digits, a
// buffer still to grow).
bool put_plain_header(capfil &cf, const fwlog_rec *rec) {
  const int form = cf.plain_header;
  if (form < 0 || cf.nrecs < 0 || cf.nrecs >= 1000000) return false;
  const int date_kind = form == 1 ? HDR_DATE_YYYY : HDR_DATE_YY;
  if (cf.infoitem == HDR_SEQNO || cf.infoitem == HDR_DBNAME || cf.infoitem == HDR_DSETNAME ||
      cf.infoitem == date_kind || cf.infoitem == HDR_OPCODE)
    return false;
  const size_t date_width = form == 1 ? 16 : 14;
  if (cf.buf.size() < 48 + date_width) return false;
  char *out = cf.buf.data();
  put_fixed_digits(out, static_cast<uint64_t>(cf.nrecs), 6);
  put_name<24>(out + 6, rec ? rec->dbname : nullptr);
  put_name<16>(out + 30, rec ? rec->dsetname : nullptr);
  put_date(out + 46, date_width, rec, form == 1 ? 4 : 2);
  char *op = out + 46 + date_width;
  op[0] = cf.opcode[0] != '\0' ? cf.opcode[0] : ' ';
  op[1] = cf.opcode[0] != '\0' && cf.opcode[1] != '\0' ? cf.opcode[1] : ' ';
  return true;
}

}  // namespace

void cap_header_put(capfil &cf, const fwlog_rec *rec, const fwlog_session *session,
                    bool show_session) {
  if (show_session) show_session_data(session);
  if (put_plain_header(cf, rec)) return;
  for (const cap_header_item &item : cf.items) {
    if (item.offset < 0 || item.size <= 0) continue;
    const size_t begin = static_cast<size_t>(item.offset);
    const size_t width = static_cast<size_t>(item.size);
    // A buffer shorter than the header is first grown with blanks (the
    // header always fits).
    if (cf.buf.size() < begin + width) cf.buf.resize(begin + width, ' ');
    char *out = cf.buf.data() + begin;
    if (item.kind == cf.infoitem) {
      put_text(out, width, session ? entry_text(session->info) : nullptr);
    } else if (!put_item_fast(cf, item.kind, out, width, rec, session)) {
      cap_header_put_item(cf, item, rec, session);
    }
  }
}

bool cap_header_uses_session(uint32_t hdropts, int infoitem) {
  return (hdropts & HDROPT_EXTHDR) != 0 || infoitem != 0;
}

namespace {

void cap_header_put_item(capfil &cf, const cap_header_item &item, const fwlog_rec *rec,
                         const fwlog_session *session) {
  // Large enough for every formatted value and every item; the placing rule
  // cuts to the width.  No allocation per record.
  char text[64] = "";
  const char *value = text;

  switch (item.kind) {
    case HDR_SEQNO:
      zero_padded(text, cf.nrecs, 6);
      break;
    case HDR_DBNAME:
      if (rec && rec->dbname) value = rec->dbname;
      break;
    case HDR_DBNAME_FGA:
      if (rec && rec->dbname) {
        movefga(text, rec->dbname);
        text[kFgaWidth] = '\0';
      }
      break;
    case HDR_DSETNAME:
      if (rec && rec->dsetname) value = rec->dsetname;
      break;
    case HDR_DATE_YYYY:
    case HDR_DATE_YY:
      if (rec) {
        cap_header_get_date(static_cast<int32_t>(rec->logtime), text,
                            item.kind == HDR_DATE_YYYY ? 4 : 2);
      }
      break;
    case HDR_OPCODE:
      text[0] = cf.opcode[0];
      text[1] = text[0] ? cf.opcode[1] : '\0';
      text[2] = '\0';
      break;
    case HDR_PROGNAME:
      if (const char *pname = session ? entry_text(session->pname) : nullptr) {
        int width = std::min(item.size, static_cast<int32_t>(sizeof text - 1));
        if (width > 0) {
          if (cf.progterm) {
            mov_progterm(pname, cf.progterm->c_str(), text, width);
          } else {
            moveprogname(text, pname, width);
          }
          text[width] = '\0';
        }
      }
      break;
    case HDR_USER:
      if (const char *user = session ? entry_text(session->user) : nullptr) value = user;
      break;
    case HDR_LOGIN:
      if (const char *login = session ? entry_text(session->login) : nullptr) value = login;
      break;
    case HDR_PID:
      if (const char *pid = session ? entry_text(session->pid) : nullptr) pid_text(text, pid);
      break;
    case HDR_RECNUM:
      if (rec) zero_padded(text, rec->recnum, 15);
      break;
    case HDR_LOGPOS:
      if (rec && rec->has_pos)
        std::snprintf(text, sizeof text, CAPL_LOGPOS_FORMAT, rec->pos_generation, rec->pos_sequence,
                      rec->pos_tag);
      break;
    default:
      break;
  }
  cap_header_put_value(cf, value, item);
}

// Copies text into the item up to its end or the item's width and blanks the
// rest, so every byte of the item is rewritten.  A buffer shorter than the
// header is first grown with blanks (the header always fits).
void cap_header_put_value(capfil &cf, const char *text, const cap_header_item &item) {
  if (item.offset < 0 || item.size <= 0) return;
  size_t begin = static_cast<size_t>(item.offset);
  size_t width = static_cast<size_t>(item.size);
  if (cf.buf.size() < begin + width) cf.buf.resize(begin + width, ' ');
  char *out = cf.buf.data() + begin;
  size_t n = 0;
  if (text) {
    for (; n < width && text[n] != '\0'; n++) out[n] = text[n];
  }
  for (; n < width; n++) out[n] = ' ';
}

}  // namespace

void cap_header_get_date(int32_t time, char *out, int digits) {
  std::memcpy(out, date_text(time, digits), 17);
}

namespace {

// The program's own name: the first word of pname without its directory.
// Writes exactly width bytes, blank-filled, no terminator.
void moveprogname(char *out, const char *pname, int width) {
  if (width <= 0) return;
  std::memset(out, ' ', static_cast<size_t>(width));
  if (pname == nullptr) return;
  int end = 0;
  while (pname[end] != '\0' && !is_space(pname[end])) end++;
  int start = end;
  while (start > 0 && pname[start - 1] != '/') start--;
  for (int i = 0; i < width && start + i < end; i++) out[i] = pname[start + i];
}

// The program name ends before the terminator text; it begins after the last
// blank before it (a path is kept).  Without the terminator in pname, as
// moveprogname but ending at the first blank only.  Writes exactly width
// bytes, blank-filled, no terminator.
void mov_progterm(const char *pname, const char *progterm, char *out, int width) {
  if (width <= 0) return;
  std::memset(out, ' ', static_cast<size_t>(width));
  if (pname == nullptr) return;
  int start;
  int end = str_find(progterm, pname);
  if (end >= 0) {
    start = backfind(' ', pname, end - 1) + 1;
  } else {
    const char *blank = std::strchr(pname, ' ');
    end = blank ? static_cast<int>(blank - pname) : static_cast<int>(std::strlen(pname));
    start = end;
    while (start > 0 && pname[start - 1] != '/') start--;
  }
  if (end > start) substr(out, width, pname, start, end - start);
}

}  // namespace

int str_find(const char *needle, const char *haystack) {
  if (needle == nullptr || *needle == '\0') return 0;
  if (haystack == nullptr) return -1;
  const char *hit = std::strstr(haystack, needle);
  return hit ? static_cast<int>(hit - haystack) : -1;
}

int backfind(char ch, const char *s, int pos) {
  if (pos < 0) return pos;
  if (s == nullptr) return -1;
  int len = static_cast<int>(std::strlen(s));
  if (pos > len) pos = len;  // never look past the terminator
  for (int i = pos; i >= 0; i--) {
    if (s[i] == ch) return i;
  }
  return -1;
}

int substr(char *out, int outmax, const char *src, int start, int count) {
  if (outmax <= 0 || count <= 0 || src == nullptr || start < 0) return 0;
  if (static_cast<size_t>(start) > std::strlen(src)) return 0;
  int n = 0;
  while (n < outmax && n < count && src[start + n] != '\0') {
    out[n] = src[start + n];
    n++;
  }
  return n;
}

// Three-field form: up to three '.'-separated parts of at most 8 characters,
// each in its own 8-byte field; anything else falls back to the plain name.
int movefga(char *out, const char *name) {
  std::memset(out, ' ', kFgaWidth);
  const char *s = name ? name : "";
  const char *c = s;
  bool fits = true;
  for (int part = 0; part < 3; part++) {
    const char *begin = c;
    while (*c != '\0' && *c != '.') c++;
    if (c - begin > kFgaField) {
      fits = false;
      break;
    }
    std::memcpy(out + part * kFgaField, begin, static_cast<size_t>(c - begin));
    if (*c == '\0') break;
    c++;  // the '.'
    if (part == 2 || *c == '\0') {
      // A '.' closing part 1 or 2 ends the name; after part 3 nothing may follow.
      if (part == 2) fits = false;
      break;
    }
  }
  if (fits) return 0;
  std::memset(out, ' ', kFgaWidth);
  for (int i = 0; i < kFgaWidth && s[i] != '\0'; i++) out[i] = s[i];
  return 1;
}

void movefgadots(char *out, const char *name) {
  char work[kFgaWidth];
  if (movefga(work, name) == 0) {
    std::memcpy(out, work, kFgaField);
    out[8] = '.';
    std::memcpy(out + 9, work + kFgaField, kFgaField);
    out[17] = '.';
    std::memcpy(out + 18, work + 2 * kFgaField, kFgaField);
  } else {
    out[0] = '"';
    std::memcpy(out + 1, work, kFgaWidth);
    out[25] = '"';
  }
  out[26] = '\0';
}

const char *hdroptsstr(uint32_t hdropts) {
  static char words[100];
  words[0] = '\0';
  static const struct {
    uint32_t bit;
    const char *word;
  } kWords[] = {{HDROPT_YYYY, "YYYY"},
                {HDROPT_EXTHDR, "EXTHDR"},
                {HDROPT_RECNUM, "RECNUM"},
                {HDROPT_FGA, "FGA"}};
  for (const auto &w : kWords) {
    if ((hdropts & w.bit) == 0) continue;
    if (words[0] != '\0') std::strncat(words, ", ", sizeof words - std::strlen(words) - 1);
    std::strncat(words, w.word, sizeof words - std::strlen(words) - 1);
  }
  return words;
}

namespace {

// The session data elements, one line each; a null element prints "(null)".
void show_session_data(const fwlog_session *session) {
  if (session == nullptr) return;
  for (size_t i = 0; i < session->data.size(); i++) {
    const std::optional<std::string> &data = session->data[i];
    std::printf("session_data[%d]=%s\n", static_cast<int>(i), data ? data->c_str() : "(null)");
  }
}

}  // namespace

void cap_header_free_items(capfil &cf) {
  cf.plain_header = -1;
  cf.items.clear();
  cf.items.shrink_to_fit();
}
