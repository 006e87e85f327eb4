// capture.h - the capture files as the driver sees them: everything between a
// change of the forward log and the capture files it is copied into.
//
// The run's capture file set (capinfo) holds one capture file per name on the
// command line, in command-line order, and the run options the driver hands
// it (capture_options).  The driver gathers the options of the next capture
// file in a capcfg and turns it into a capture file of the set with
// add_capfile.  For each change the record callback fills a fwlog_rec, with
// what ci_needs says the set needs of the change (item list, session,
// position), and calls the writer of the change's operation, which selects
// the capture files by their dataset patterns, makes each one's record (the
// fixed header of capture_layout.h with the raw images or their ASCII text,
// or a JSON object) and writes it, opening the file at its first record and
// rolling a full message file over to the next free name.  Nothing here
// calls the forward-log library: whatever capture needs of a change comes in
// the fwlog_rec.
//
// capinfo and capcfg are opaque: only capture's own files see inside them.
//
// Threads: capture locks nothing, and calls on one set must not overlap; any
// thread may make them (the driver's rule that sees to it: driver/quillon.h).
// Message files may be shared with other processes; their locking is
// the message-file library's.  Text capture files are written without locks.
//
// Failure: every failure is printed once, where it arises (on standard error,
// after a "CAPERR: " line with the library's or the system's text when one
// of them failed); results travel up as nonzero values.
#ifndef QUILLON_CAPTURE_CAPTURE_H_
#define QUILLON_CAPTURE_CAPTURE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_layout.h"

// ---------------------------------------------------------------------------
// The run options the capture files follow.  The driver fills them from its
// command line and hands them to the capture set (new_capinfo, and again as
// they change while the command line is read: ci_set_options).  A capture
// file takes the options in force when it is set up; the rest are read at
// each record and at the end of the run.  New capture options are added
// here, each off by default, so a set made without options behaves as before.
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
// What a change brings.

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

// What the capture files need of each change, beyond the callback's
// arguments: the answer of ci_needs (the whole set) and capcfg_needs (one
// capture file about to be set up).
struct capture_needs {
  bool items = false;         // the dataset's item list (ASCII text, JSON)
  bool session = false;       // the session entries (header items, JSON)
  bool session_data = false;  // the session data elements (-verbose twice)
  bool position = false;      // the forward-log position (--logpos, JSON)
};

// ---------------------------------------------------------------------------
// Option words.

// Header item kinds: the item kinds of capture_layout.h by name.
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

// Header option bits (-exthdr, -yyyy, -recnum, -fga).
constexpr uint32_t HDROPT_EXTHDR = CAPL_OPT_EXTHDR;
constexpr uint32_t HDROPT_YYYY = CAPL_OPT_YYYY;
constexpr uint32_t HDROPT_RECNUM = CAPL_OPT_RECNUM;
constexpr uint32_t HDROPT_FGA = CAPL_OPT_FGA;

// ASCII option bits (-ascii, -asciirev, -dirty, -bwfmt); a capture file with
// any of them is a text file (-dirty and -bwfmt only beside ASC_ASCII).
constexpr uint32_t ASC_ASCII = 1;
constexpr uint32_t ASC_REV = 2;
constexpr uint32_t ASC_DIRTY = 4;
constexpr uint32_t ASC_BWFMT = 8;

// ---------------------------------------------------------------------------
// The options gathered for the next capture file (opaque).
struct capcfg;
struct capcfg_deleter {
  void operator()(capcfg *cfg) const;
};
using capcfg_ptr = std::unique_ptr<capcfg, capcfg_deleter>;

// A new capcfg, cleared.
capcfg_ptr new_capcfg();
// Clears every option.
void init_capcfg(capcfg &cfg);
// Checks the pattern (dset_valid prints the message) and keeps a copy; 0, or
// the nonzero result of the check with nothing added.
int add_capcfg_dset(capcfg &cfg, const char *pattern);
// Releases the patterns and the program-name terminator.
void free_capcfg_data(capcfg &cfg);

// The option words of a capture file, each added to what is gathered.
void capcfg_add_hdropts(capcfg &cfg, uint32_t bits);  // HDROPT_ bits
void capcfg_add_ascii(capcfg &cfg, uint32_t bits);    // ASC_ bits
uint32_t capcfg_ascii(const capcfg &cfg);
// -progterm and -info: false, and nothing changed, when the capture file has
// one already.
bool capcfg_set_progterm(capcfg &cfg, const char *term);
bool capcfg_set_infoitem(capcfg &cfg, int32_t kind);  // HDR_PROGNAME, _DBNAME, _LOGIN, _USER
int32_t capcfg_infoitem(const capcfg &cfg);           // 0 for none
// The GNU-style switches of a capture file.
enum class capcfg_switch {
  append,  // --append: a text file is appended to, not emptied
  logpos,  // --logpos: the forward-log position ends the header
  json,    // --json: each record is a JSON object (no header)
};
void capcfg_set(capcfg &cfg, capcfg_switch which);
// What a capture file made from cfg under opts needs of the session for the
// header fill at its set-up (session, session_data; the rest false).
capture_needs capcfg_needs(const capcfg &cfg, const capture_options &opts);

// ---------------------------------------------------------------------------
// The run's capture file set (opaque).
struct capinfo;
struct capinfo_deleter {
  void operator()(capinfo *ci) const;
};
using capinfo_ptr = std::unique_ptr<capinfo, capinfo_deleter>;

capinfo_ptr new_capinfo(const capture_options &opts = {});
// The run options from here on; capture files set up already keep theirs.
void ci_set_options(capinfo &ci, const capture_options &opts);
// Sets a capture file up from cfg and the set's options and appends it.
// session: the session entries the library reports before the run, for the
// header fill at set-up; null gives blank session items.
void add_capfile(capinfo &ci, const char *name, const capcfg &cfg,
                 const fwlog_session *session = nullptr);
// After the whole command line: the statistics lists of -capstats (one per
// capture file) and of -showskip.
void init_capstats(capinfo &ci);
void init_skipstats(capinfo &ci);
// Number of capture files; 0 for none.
int ci_get_ncf(const capinfo *ci);
// What the set needs of each change (items, session, position).
capture_needs ci_needs(const capinfo &ci);
// The item list the driver refills for each change that needs one; it lives
// as long as the set.
dsetinfo &ci_dsetinfo(capinfo &ci);
const dsetinfo &ci_dsetinfo(const capinfo &ci);

// Writing: the writer of the change's operation; 0, or -1 when any selecting
// capture file failed (each failure printed where it arose).
int capture_write_insert(capinfo &ci, const fwlog_rec &rec);
int capture_write_update(capinfo &ci, const fwlog_rec &rec);
int capture_write_delete(capinfo &ci, const fwlog_rec &rec);

// ---------------------------------------------------------------------------
// What the set has done, for the driver's metrics and checks.

// What the run did with one capture file; the counts only grow.
struct capfile_counts {
  uint64_t inserts = 0, updates = 0, deletes = 0;  // records written, by operation
  uint64_t errors = 0;                             // failed record conversions and writes
  uint64_t rollovers = 0;                          // roll-overs to the next file name
  uint64_t unfit = 0;  // JSON records written with an image that did not fit its items
};

// One capture file of the set.
struct capfile_summary {
  std::string name;   // its name now (a roll-over moves it to the next name)
  bool text = false;  // a text file (-ascii, -asciirev); else a message file
  bool json = false;  // --json records
  capfile_counts counts;
  std::vector<std::string> patterns;  // its -dset patterns as typed
};
// Capture file i of the set (0 <= i < ci_get_ncf).
capfile_summary ci_capfile(const capinfo &ci, int i);

// The backlog of an open message capture file, read from its common area
// under its lock through the file's own handle (no second descriptor).
struct capfile_backlog {
  int32_t records = 0;  // records not yet consumed
  int64_t bytes = 0;    // bytes those records take in the file
  int32_t readers = 0;  // readers registered
  int32_t waiting = 0;  // readers waiting for a record
};
// Fills out for capture file i; false (out untouched) when it is not an
// open message file or the library refused (nothing is printed or recorded).
bool ci_capfile_backlog(const capinfo &ci, int i, capfile_backlog &out);
// Changes that no capture file selected.
uint64_t ci_skipped(const capinfo &ci);

// ---------------------------------------------------------------------------
// The end of the run.

// Statistics reports.
void show_capstats(const capinfo &ci);
void show_skipped(const capinfo &ci);
// Closes every capture file in order and releases the set; the first nonzero
// close result, else 0.  ci is null afterwards.
int capture_close(capinfo_ptr &ci);

#endif  // QUILLON_CAPTURE_CAPTURE_H_
