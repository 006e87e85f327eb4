// capc.h - the capture files: everything between a change of the forward log
// and the capture files it is copied into.  This is what the driver uses; the
// pieces shared by capture's own files (and their tests) are in
// capc_internal.h.
//
// The run's capture file set (capinfo) holds one capfil per capture file named
// on the command line, in command-line order, and the run options the driver
// handed it (capture_options).  For each change the record callback fills a
// fwlog_rec, with the item list and the session the change needs, and calls
// one of the capture_write_* writers, which selects the capture files by their
// dataset patterns, fills each one's record header, appends the body (raw
// images, or ASCII text) and writes the record, opening the file at its first
// record and rolling a full message file over to the next free name.  Nothing
// here calls the forward-log library: whatever capture needs of a change
// comes in the fwlog_rec.
//
// One thread: everything here runs in the record callback or at the end of
// the run.  Message files may be shared with other processes; their locking is
// the message-file library's.  Text capture files are written without locks.
#ifndef QUILLON_CAPTURE_CAPC_H_
#define QUILLON_CAPTURE_CAPC_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_layout.h"

// ---------------------------------------------------------------------------
// The run options the capture files follow.  The driver fills them from its
// command line and hands them to the capture set (new_capinfo, and again as
// they change while the command line is read: capinfo.opts).  A capture file
// takes the options in force when it is set up; the rest are read at each
// record and at the end of the run.  New capture options are added here, each
// off by default, so a set made without options behaves as before.
struct capture_options {
  bool rollover = false;      // -rollover: a full message file rolls over (read at set-up)
  bool capstats = false;      // -capstats: count records per capture file; no close line
  bool showskip = false;      // -showskip: count the changes no capture file selected
  bool dumprecs = false;      // -dumprecs: hex dumps of log records and capture records
  bool session_dump = false;  // -verbose twice: the session data at every header fill
  bool fsync = false;         // --fsync: every record on stable storage before it counts
  int create_mode = -1;       // --mode: permission bits of files created; -1 the default
};

// ---------------------------------------------------------------------------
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

// The session that made a change, as the forward-log library reports it,
// copied by the driver: the five session entries (absent when the library has
// none) and the session data elements (absent when the library gives null).
struct fwlog_session {
  std::optional<std::string> pname, user, login, pid, info;
  std::vector<std::optional<std::string>> data;
};

// The operation of a change.  The values are the forward log's own numbers,
// as the record callback receives them (fwlog_rec.op).
enum class cap_op : int {
  update = 1,
  insert = 3,
  remove = 5,  // a delete
};

// A change of the forward log, valid during the callback: the callback's
// arguments, then what the driver gathered from the library for capture.
struct fwlog_rec {
  const char *dbname = nullptr;
  const char *dsetname = nullptr;
  long logtime = 0;  // seconds since the epoch
  int op = 0;        // a cap_op: 1 update, 3 insert, 5 delete
  long recnum = 0;
  int reclen = 0;  // bytes in each image
  const char *before = nullptr;
  const char *after = nullptr;
  // The dataset's item list, for ASCII and JSON conversion; null when none
  // was fetched (a text capture file then converts nothing).
  const dsetinfo *items = nullptr;
  // The session entries and data; null when no capture file needs them
  // (session items are then blank).
  const fwlog_session *session = nullptr;
  // The forward-log position of the change (generation, log file, tag), as
  // the library reports it during the callback; set when has_pos.
  bool has_pos = false;
  uint32_t pos_generation = 0, pos_sequence = 0, pos_tag = 0;
};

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
// Record header layout: the item kinds of capture_layout.h by name.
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
  // The forward-log position of the change (--logpos), after every other
  // item: "%010u-%010u.%010u" of generation, log file and tag, 32 bytes.
  HDR_LOGPOS = 13,
};
constexpr int32_t HDR_LOGPOS_WIDTH = capl_item_width(HDR_LOGPOS);

// Header option bits (capfil.hdropts).
constexpr uint32_t HDROPT_EXTHDR = CAPL_OPT_EXTHDR;
constexpr uint32_t HDROPT_YYYY = CAPL_OPT_YYYY;
constexpr uint32_t HDROPT_RECNUM = CAPL_OPT_RECNUM;
constexpr uint32_t HDROPT_FGA = CAPL_OPT_FGA;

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
// Capture file handle over a text stream or a message file, and the body
// format of a capture file's records (capc_writer.cpp, capc_sink.h).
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

// What the run did with one capture file, for the driver's metrics; the
// counts only grow.
struct capfile_counts {
  uint64_t inserts = 0, updates = 0, deletes = 0;  // records written, by operation
  uint64_t errors = 0;                             // failed record conversions and writes
  uint64_t rollovers = 0;                          // roll-overs to the next file name
  uint64_t unfit = 0;  // JSON records written with an image that did not fit its items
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
void init_capcfg(capcfg &cfg);
// Checks the pattern (dset_valid prints the message) and keeps a copy; 0, or
// the nonzero result of the check with nothing added.
int add_capcfg_dset(capcfg &cfg, const char *pattern);
void free_capcfg_data(capcfg &cfg);
std::unique_ptr<capinfo> new_capinfo(const capture_options &opts = {});
// Sets a capture file up from cfg and the options in ci.opts and appends it.
// session: the session entries the library reports before the run, for the
// header fill at set-up; null gives blank session items.
void add_capfile(capinfo &ci, const char *name, const capcfg &cfg,
                 const fwlog_session *session = nullptr);
// True when a capture file with these header options and -info item takes
// header items from the session of each change.
bool cap_header_uses_session(uint32_t hdropts, int infoitem);
// True when some capture file of the set ends its header with the position
// or writes JSON records (which carry it).
bool ci_wants_position(const capinfo &ci);
// True when some capture file of the set needs each change's item list
// (ASCII text or JSON).
bool ci_wants_items(const capinfo &ci);
// True when some capture file of the set takes the session entries of each
// change (header items, or the session of a JSON record).
bool ci_wants_session(const capinfo &ci);
void init_capstats(capinfo &ci);
int ci_get_ncf(const capinfo *ci);

// Writing: the writer of the change's operation; 0, or -1 when any selecting
// capture file failed (each failure printed where it arose).
int capture_write_insert(capinfo &ci, const fwlog_rec &rec);
int capture_write_update(capinfo &ci, const fwlog_rec &rec);
int capture_write_delete(capinfo &ci, const fwlog_rec &rec);
// The backlog of an open message capture file, read from its common area
// under its lock through the file's own handle (no second descriptor).
struct capfile_backlog {
  int32_t records = 0;  // records not yet consumed
  int64_t bytes = 0;    // bytes those records take in the file
  int32_t readers = 0;  // readers registered
  int32_t waiting = 0;  // readers waiting for a record
};
// Fills out for cf; false (out untouched) when cf is not an open message
// file or the library refused (nothing is printed or recorded).
bool capfile_get_backlog(const capfil &cf, capfile_backlog &out);
// Closes every capture file in order and releases the set; the first nonzero
// close result, else 0.  ci is null afterwards.
int capture_close(std::unique_ptr<capinfo> &ci);

// Statistics reports at the end of the run.
void show_capstats(const capinfo &ci);
void show_skipped(const capinfo &ci);

#endif  // QUILLON_CAPTURE_CAPC_H_
