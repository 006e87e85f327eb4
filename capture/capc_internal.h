// capc_internal.h - the inside of the capture files, shared by capture's own
// files and their tests: the capture-file options (capcfg), the state of one
// capture file (capfil), the run's set (capinfo), the statistics lists, and
// the steps of set-up, patterns, header, writing and roll-over, statistics
// and dumps.  The driver sees none of it: it uses capture.h.
//
// One thread at a time, as for capture.h.  Failures are printed once, where
// they arise.
#ifndef QUILLON_CAPTURE_CAPC_INTERNAL_H_
#define QUILLON_CAPTURE_CAPC_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"

// ---------------------------------------------------------------------------
// Statistics: a list of string keys kept in ascending strcmp order, each with
// one owned value; and the insert/update/delete counters.
struct setstats {
  int32_t inserts = 0;
  int32_t updates = 0;
  int32_t deletes = 0;
};

template <class V>
struct slist {
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<V>> values;
  int32_t count() const { return static_cast<int32_t>(keys.size()); }
};

using dbsl = slist<setstats>;  // dataset name -> counters
using stattree = slist<dbsl>;  // database name -> dataset list

// ---------------------------------------------------------------------------
// Record header items, capture files and the set.

// One item of a capture file's header layout.
struct cap_header_item {
  int32_t kind = HDR_NONE;
  int32_t offset = 0;  // from the start of the capture record
  int32_t size = 0;    // width in bytes
};

// The capture file handle over a text stream or a message file
// (capc_writer.cpp), and the body format of a capture file's records
// (capc_sink.h).
struct ebmf;
class cap_body;

// Options gathered for the next capture file.
struct capcfg {
  uint32_t hdropts = 0;
  uint32_t ascii = 0;
  int infoitem = 0;
  std::optional<std::string> progterm;
  std::vector<std::string> dsets;  // as typed, each accepted by dset_valid
  bool append = false;             // --append: a text file is appended to, not emptied
  bool logpos = false;             // --logpos: the forward-log position ends the header
  bool json = false;               // --json: each record is a JSON object (no header)
};

// One capture file.
struct capfil {
  capfil();
  ~capfil();  // closes a handle still open, result dropped
  capfil(capfil &&) noexcept;
  capfil &operator=(capfil &&) noexcept;

  std::string fname;
  std::shared_ptr<ebmf> fh;  // none until the first record; shared by capture files
                             // of the run that name the same file
  std::vector<char> buf;     // the record being built: header, then body
  std::optional<std::string> progterm;
  int bufsize = 0;  // bytes usable in buf (buf.size() may be larger)
  int hdrsize = 0;
  uint32_t hdropts = 0;
  uint32_t ascii = 0;
  int rollover = 0;
  int32_t maxbytes = 0;
  int fnum = 0;
  int infoitem = 0;
  bool logpos = false;                 // --logpos: the position item ends the header
  bool append = false;                 // --append: a text file keeps what it holds
  bool json = false;                   // --json: records are JSON objects
  std::unique_ptr<cap_body> body;      // makes each record (set up by capfile_init)
  std::vector<cap_header_item> items;  // header layout, in header order
  // Which of the two plain layouts items is (0 without -yyyy, 1 with), -1
  // another: set by cap_setup_header, cleared by every other change of items.
  int plain_header = -1;
  int32_t nrecs = 0;
  char opcode[3] = {};
  std::vector<std::string> dsets;        // normal form; none selects every change
  std::vector<std::string> dsets_typed;  // the same patterns as typed
  capfile_counts counts;
  std::unique_ptr<stattree> stats;
};

// The run's capture file set.
struct capinfo {
  capture_options opts;
  std::vector<std::unique_ptr<capfil>> capfiles;  // command-line order
  std::unique_ptr<stattree> skipped;              // -showskip
  uint64_t nskipped = 0;                          // changes no capture file selected
  std::unique_ptr<::dsetinfo> dsetinfo;           // the driver's item list of the current change
};

// ---------------------------------------------------------------------------
// Configuration and capture file set.
std::unique_ptr<dsetinfo> new_dsetinfo();
std::unique_ptr<capfil> new_capfil();
// Sets cf up from name, cfg and the run options; the header fill at set-up
// takes the session entries from session (null: blank).
void capfile_init(capfil &cf, const char *name, const capcfg &cfg, const capture_options &opts,
                  const fwlog_session *session);
int32_t get_cap_maxbytes();
// Releases the set and everything it owns; a handle still open is closed,
// its result dropped (capture_close is the end of a run that reports).
void free_ci(capinfo_ptr ci);
// True when a capture file with these header options and -info item takes
// header items from the session of each change.
bool cap_header_uses_session(uint32_t hdropts, int infoitem);

// Dataset selection patterns.
int dset_valid(const char *pattern);
std::string copy_dset_parm(const char *pattern);
int patmatches(const char *pattern, const char *key);
int find_dset(const capfil &cf, const char *dbname, const char *dsetname);
int dset_qualifies(const capfil &cf, const fwlog_rec &rec);

// Record header.
int cap_header_item_size(int kind);
int cap_add_header_item(capfil &cf, int &count, int offset, int kind);
int cap_setup_header(capfil &cf, uint32_t hdropts);
// Rewrites every header item in cf.buf from the change (null at set-up) and
// the session (null: session items blank); with show_session the session
// data is printed first.
void cap_header_put(capfil &cf, const fwlog_rec *rec, const fwlog_session *session,
                    bool show_session);
// out must hold 17 bytes.
void cap_header_get_date(int32_t time, char *out, int digits);
int str_find(const char *needle, const char *haystack);
int backfind(char ch, const char *s, int pos);
int substr(char *out, int outmax, const char *src, int start, int count);
// out must hold 24 bytes (no terminator written).
int movefga(char *out, const char *name);
// out must hold 27 bytes.
void movefgadots(char *out, const char *name);
const char *hdroptsstr(uint32_t hdropts);
void cap_header_free_items(capfil &cf);

// Writing and roll-over names.
std::optional<std::string> rollover_fname(const std::string &name);
std::string calc_rollfname(const std::string &name);
bool file_exists(const char *name);

// Statistics and record dumps.
// Lowest index whose key compares >= key; count when there is none.
int slist_findstr(const char *key, int count, const std::vector<std::string> &keys);

// The value stored under key, or null.
template <class V>
V *slist_find(slist<V> &list, const char *key) {
  int i = slist_findstr(key, list.count(), list.keys);
  if (i < list.count() && list.keys[i] == key) return list.values[i].get();
  return nullptr;
}

// Stores a copy of key with value at its sorted place; does not look for an
// equal key (callers insert only after slist_find found none).
template <class V>
void slist_insert(slist<V> &list, const char *key, std::unique_ptr<V> value) {
  int i = slist_findstr(key, list.count(), list.keys);
  list.keys.insert(list.keys.begin() + i, key);
  list.values.insert(list.values.begin() + i, std::move(value));
}

std::unique_ptr<setstats> new_setstats();
void add_capstat(stattree &tree, const fwlog_rec &rec, cap_op op);
void hexdump(const char *title, const void *data, int len);
void dumprec(const void *data, int len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#endif  // QUILLON_CAPTURE_CAPC_INTERNAL_H_
