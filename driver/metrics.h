// metrics.h - the --metrics file: what a run has done, in the Prometheus text
// exposition format (the convention of node_exporter's textfile collector),
// rewritten whole and atomically.
//
// A snapshot is taken from the capture file set and the run's progress while
// the record callback cannot run (the caller holds the callback lock, or no
// loop runs); formatting and writing need no lock.  Metric names:
//
//   quillon_start_time_seconds                    gauge, process start (epoch)
//   quillon_changes_processed_total               changes the callback accepted
//   quillon_changes_captured_total{file,op}       records written, op insert/update/delete
//   quillon_changes_skipped_total                 changes no capture file selected
//   quillon_capture_errors_total{file}            failed record conversions and writes
//   quillon_capture_unfit_records_total{file}     JSON records with an image that did not
//                                                 fit its item list (JSON capture files only)
//   quillon_rollovers_total{file}                 roll-overs to the next file name
//   quillon_status_saves_total                    status file saves (when the library counts them)
//   quillon_status_file_full                      1 once the status file's file system was found
//                                                 full in this run (positions cannot be saved)
//   quillon_last_change_time_seconds              log time of the last accepted change
//   quillon_lag_seconds                           now less that time; 0 when caught up and idle
//   quillon_log_generation, quillon_log_file, quillon_log_tag
//                                                 forward-log position of that change
//   quillon_msgfile_records{file}                 records not yet consumed
//   quillon_msgfile_backlog_bytes{file}           bytes those records take
//   quillon_msgfile_readers_registered{file}      readers that have the file open
//   quillon_msgfile_readers_waiting{file}         readers waiting for a record
//
// `file` is the capture file's name as given on the command line (a file that
// rolled over keeps its label); capture files that name the same file are one
// series.  The msgfile gauges are there for message capture files that are
// open (from their first record on).  Counters only grow within a run.
#ifndef QUILLON_DRIVER_METRICS_H_
#define QUILLON_DRIVER_METRICS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"

// The progress of the forward-log loop, kept by the record callback.
struct run_progress {
  bool has_change = false;  // a change was accepted
  long last_logtime = 0;    // its log time, seconds since the epoch
  bool has_pos = false;     // its position, as the library reported it
  uint32_t generation = 0, sequence = 0, tag = 0;
};

struct metrics_file_row {
  std::string file;
  capfile_counts counts;
  std::optional<capfile_backlog> backlog;  // open message files only
  bool json = false;                       // a JSON capture file
};

struct metrics_snapshot {
  double start_time = 0;  // seconds since the epoch
  uint64_t processed = 0;
  uint64_t skipped = 0;
  std::optional<unsigned long> status_saves;
  bool status_file_full = false;
  run_progress progress;
  double lag = 0;  // seconds
  std::vector<metrics_file_row> files;
};

// Adds the capture files of ci to s, one row per distinct label; labels[i] is
// the label of ci.capfiles[i] (its name when the run began).  Reads the
// backlog of each open message file through its own handle.  Call with the
// callback lock held.
void metrics_add_files(metrics_snapshot &s, const capinfo &ci,
                       const std::vector<std::string> &labels);

// The exposition text of a snapshot.
std::string metrics_text(const metrics_snapshot &s);

// Writes text to path whole: a new file beside it (path.PID.tmp, created
// exclusively, never through a symbolic link), then renamed over path.
// 0, or the errno of the failing step; path is then untouched and the
// temporary file removed.
int metrics_write_file(const std::string &path, const std::string &text);

#endif  // QUILLON_DRIVER_METRICS_H_
