/*
 * fwu_files.h - the stand-in library's own small files: the configuration
 * file (-cfg) and the status file (-stat) that keeps the log position between
 * runs.
 *
 * Both are short text files (docs/forward-log.md).  Every function reports a
 * failure as one line of text in *err (without "fwutil: " and without a
 * newline) and leaves its output untouched; nothing is printed here.  The
 * status file is replaced atomically: a temporary file beside it is written,
 * synced and renamed over it, so a crash leaves the old or the new position,
 * never a mix.  Threads: plain functions, one caller at a time per file.
 */
#ifndef QUILLON_FWUTIL_FWU_FILES_H_
#define QUILLON_FWUTIL_FWU_FILES_H_

#include <cstdint>
#include <string>

namespace fwu {

struct Config {
  std::string logdir = "fwlog";  // default: "fwlog" in the working directory
};

// Reads `path` into *cfg.  Unknown keys and malformed lines name the line.
bool read_config(const std::string &path, Config *cfg, std::string *err);

// A position in the log: log file `sequence` of generation `generation`,
// every record up to and including tag `tag` processed; `offset` is the byte
// offset just behind that record (0 when tag is 0).
struct Position {
  uint32_t generation = 0;
  uint32_t sequence = 0;
  uint32_t tag = 0;
  uint64_t offset = 0;
  bool operator==(const Position &) const = default;
};

enum class StatusRead { kOk, kMissing, kBad };
// Reads the status file; kMissing when it does not exist (first run).
StatusRead read_status(const std::string &path, Position *pos, std::string *err);
// Saves `pos` atomically.
bool write_status(const std::string &path, const Position &pos, std::string *err);

// write_status in two halves, for a process that may not allocate (the
// saver's helper process): the save itself through the temporary file
// `tmp` (path + ".tmp"), which says at which step it failed and with which
// errno, and the text of such a failure.
enum class SaveStep { kDone, kCreate, kWrite, kSync, kClose, kRename };
SaveStep save_status_file(const char *path, const char *tmp, const Position &pos, int *error);
std::string save_error_text(const std::string &path, SaveStep step, int error);

// Parses a -start value: a log file number of 1 or more.
bool parse_start(const char *text, uint32_t *seq);

}  // namespace fwu

#endif  // QUILLON_FWUTIL_FWU_FILES_H_
