// capc.h - the capture files: everything between a change of the forward log
// and the capture files it is copied into.
//
// The run's capture file set (capinfo) holds one capfil per capture file named
// on the command line, in command-line order.  For each change the record
// callback calls one of the capture_write_* writers, which selects the capture
// files by their dataset patterns, fills each one's record header, appends the
// body (raw images, or ASCII text) and writes the record, opening the file at
// its first record and rolling a full message file over to the next free name.
//
// One thread: everything here runs in the record callback or at the end of
// the run.  Message files may be shared with other processes; their locking is
// the message-file library's.  Text capture files are written without locks.
#ifndef QUILLON_CAPTURE_CAPC_H_
#define QUILLON_CAPTURE_CAPC_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "msgfile/optionc.h"

// ---------------------------------------------------------------------------
// The change handed over by the forward-log library, valid during the callback.
struct fwlog_rec {
  const char *dbname = nullptr;
  const char *dsetname = nullptr;
  long logtime = 0;  // seconds since the epoch
  int op = 0;        // 1 update, 3 insert, 5 delete
  long recnum = 0;
  int reclen = 0;  // bytes in each image
  const char *before = nullptr;
  const char *after = nullptr;
};

// One item of the current change's dataset.
struct iteminfo {
  char name[17] = {};  // up to 16 characters and the terminator
  int type = 0;        // the type letter
  int size = 0;        // bytes of one element
  int count = 0;       // elements
};

// Item list of the current change's dataset.  Records are kept from change to
// change and reused; items.size() is the number allocated (never below nitems).
struct dsetinfo {
  int nitems = 0;
  std::vector<iteminfo> items;
};

// ---------------------------------------------------------------------------
// Statistics: a list of string keys kept in ascending strcmp order, each with
// one owned value; and the insert/update/delete counters.
struct setstats {
  int32_t inserts = 0;
  int32_t updates = 0;
  int32_t deletes = 0;
};

// Lowest index whose key compares >= key; count when there is none.
int slist_findstr(const char *key, int count, const std::vector<std::string> &keys);

template <class V>
struct slist {
  int32_t count = 0;
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<V>> values;
};

// The value stored under key, or null.
template <class V>
V *slist_find(slist<V> &list, const char *key) {
  int i = slist_findstr(key, list.count, list.keys);
  if (i < list.count && list.keys[i] == key) return list.values[i].get();
  return nullptr;
}

// Stores a copy of key with value at its sorted place; does not look for an
// equal key (callers insert only after slist_find found none).
template <class V>
void slist_insert(slist<V> &list, const char *key, std::unique_ptr<V> value) {
  int i = slist_findstr(key, list.count, list.keys);
  list.keys.insert(list.keys.begin() + i, key);
  list.values.insert(list.values.begin() + i, std::move(value));
  list.count++;
}

using dbsl = slist<setstats>;  // dataset name -> counters
using stattree = slist<dbsl>;  // database name -> dataset list

// ---------------------------------------------------------------------------
// Record header layout.
enum : int32_t {
  HDR_NONE = 0,
  HDR_SEQNO = 1,
  HDR_DBNAME = 2,
  HDR_DBNAME_FGA = 3,
  HDR_DSETNAME = 4,
  HDR_DATE_YYYY = 5,
  HDR_DATE_YY = 6,
  HDR_OPCODE = 7,
  HDR_PROGNAME = 8,
  HDR_USER = 9,
  HDR_LOGIN = 10,
  HDR_PID = 11,
  HDR_RECNUM = 12,
};

// Header option bits (capfil.hdropts).
constexpr uint32_t HDROPT_EXTHDR = 1;
constexpr uint32_t HDROPT_YYYY = 2;
constexpr uint32_t HDROPT_RECNUM = 4;
constexpr uint32_t HDROPT_FGA = 8;

// ASCII option bits (capfil.ascii).
constexpr uint32_t ASC_ASCII = 1;
constexpr uint32_t ASC_REV = 2;
constexpr uint32_t ASC_DIRTY = 4;
constexpr uint32_t ASC_BWFMT = 8;

struct cap_header_item {
  int32_t kind = HDR_NONE;
  int32_t offset = 0;  // from the start of the capture record
  int32_t size = 0;    // width in bytes
};

// ---------------------------------------------------------------------------
// Capture file handle over a text stream or a message file.
struct ebmf {
  uint32_t ascii = 0;  // nonzero: ASCII text file
  tmf *mf = nullptr;   // message file
  FILE *fp = nullptr;  // text file
  int os_errno = 0;    // errno of the last failed text write
  ~ebmf();             // closes whatever is still open, result dropped
};

// OS error number of the last failed text-file open; 0 when none.
extern int fil_open_os_errno;

// ---------------------------------------------------------------------------
// Options gathered for the next capture file.
struct capcfg {
  uint32_t hdropts = 0;
  uint32_t ascii = 0;
  int infoitem = 0;
  int ndsets = 0;
  std::optional<std::string> progterm;
  std::vector<std::string> dsets;  // as typed, each accepted by dset_valid
};

// One capture file.
struct capfil {
  std::string fname;
  std::unique_ptr<ebmf> fh;  // none until the first record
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
  std::vector<cap_header_item> items;  // header layout, in header order
  int32_t nrecs = 0;
  char opcode[3] = {};
  int ndsets = 0;
  std::vector<std::string> dsets;  // normal form
  std::unique_ptr<stattree> stats;
};

// The run's capture file set.
struct capinfo {
  int ncf = 0;
  std::vector<std::unique_ptr<capfil>> capfiles;  // command-line order
  std::unique_ptr<stattree> skipped;              // -showskip
  std::unique_ptr<::dsetinfo> dsetinfo;
};

// ---------------------------------------------------------------------------
// Configuration and capture file set.
void init_capcfg(capcfg &cfg);
int add_capcfg_dset(capcfg &cfg, const char *pattern);
void free_capcfg_data(capcfg &cfg);
std::unique_ptr<capinfo> new_capinfo();
std::unique_ptr<dsetinfo> new_dsetinfo();
std::unique_ptr<capfil> new_capfil();
void add_capfile(capinfo &ci, const char *name, const capcfg &cfg);
void capfile_init(capfil &cf, const char *name, const capcfg &cfg);
void init_capstats(capinfo &ci);
int ci_get_ncf(const capinfo *ci);
int32_t get_cap_maxbytes();
void free_ci(std::unique_ptr<capinfo> ci);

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
void cap_header_put(capfil &cf, const fwlog_rec *rec);
void cap_header_put_item(capfil &cf, const cap_header_item &item, const fwlog_rec *rec);
void cap_header_put_info(capfil &cf, const cap_header_item &item);
void cap_header_put_value(capfil &cf, const char *text, const cap_header_item &item);
// out must hold 17 bytes.
void cap_header_get_date(int32_t time, char *out, int digits);
void moveprogname(char *out, const char *pname, int width);
void mov_progterm(const char *pname, const char *progterm, char *out, int width);
int str_find(const char *needle, const char *haystack);
int backfind(char ch, const char *s, int pos);
int substr(char *out, int outmax, const char *src, int start, int count);
// out must hold 24 bytes (no terminator written).
int movefga(char *out, const char *name);
// out must hold 27 bytes.
void movefgadots(char *out, const char *name);
const char *hdroptsstr(uint32_t hdropts);
void show_session_data();
void cap_header_free_items(capfil &cf);

// Writing, handles and roll-over.
int capture_write_insert(capinfo &ci, const fwlog_rec &rec);
int capture_write_update(capinfo &ci, const fwlog_rec &rec);
int capture_write_delete(capinfo &ci, const fwlog_rec &rec);
int cap_write_buf(capfil &cf, int len);
int cap_open_capture_file(capfil &cf);
int check_msg_full(capfil &cf);
int cap_check_eof(capfil &cf);
int cap_rollover(capfil &cf);
std::optional<std::string> rollover_fname(const std::string &name);
std::string calc_rollfname(const std::string &name);
bool file_exists(const char *name);
int cap_close_capture_file(capfil &cf);
// Closes every capture file in order and releases the set; the first nonzero
// close result, else 0.  ci is null afterwards.
int capture_close(std::unique_ptr<capinfo> &ci);
std::unique_ptr<ebmf> ebmf_fopen(const char *path, int mfflags, uint32_t ascii);
int ebmf_fwrite(ebmf &h, const char *buf, int len);
int ebmf_getfnum(ebmf &h, int *out);
int ebmf_fclose(std::unique_ptr<ebmf> h);
int set_error_mf(tmf *mf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int set_error_emf(ebmf *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Statistics and record dumps.
std::unique_ptr<setstats> new_setstats();
// op: 1 insert, 2 update, 3 delete.
void add_capstat(stattree &tree, const fwlog_rec &rec, int op);
void show_capstats(const capinfo &ci);
void show_skipped(const capinfo &ci);
void hexdump(const char *title, const void *data, int len);
void dumprec(const void *data, int len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#endif  // QUILLON_CAPTURE_CAPC_H_
