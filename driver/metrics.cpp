// metrics.cpp - the --metrics file (metrics.h).
//
// No state; any thread may format and write, one file at a time per path.
#include "driver/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <map>

namespace {

// A label value with backslash, double quote and newline escaped.
std::string label(const std::string &v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Builds the Prometheus text format in one string. The format wants the samples of a metric
// together under its header, so call family() once per name and then sample() for each of its
// lines; the class does not check this order.
class exposition {
 public:
  void family(const char *name, const char *type, const char *help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // Counts go through this overload to keep all 64 bits exact. A plain int argument would be
  // ambiguous between the two overloads, hence the casts at the calls.
  void sample(const char *name, const std::string &labels, uint64_t v) {
    char num[32];
    std::snprintf(num, sizeof num, "%" PRIu64, v);
    line(name, labels, num);
  }
  void sample(const char *name, const std::string &labels, double v) {
    char num[64];
    // 17 significant digits let a reader get the same double back, at the price of longer text:
    // 0.1 prints as 0.10000000000000001, while whole seconds still print without a fraction.
    std::snprintf(num, sizeof num, "%.17g", v);
    line(name, labels, num);
  }
  const std::string &text() const { return text_; }

 private:
  void line(const char *name, const std::string &labels, const char *num) {
    text_ += name;
    // The labels arrive already escaped and joined by commas; only the braces are added here. An
    // empty string leaves the braces out.
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += ' ';
    text_ += num;
    text_ += '\n';
  }
  std::string text_;
};

std::string file_label(const metrics_file_row &r) {
  return "file=\"" + label(r.file) + "\"";
}

// The changes handled: processed, captured by file and operation, skipped.
void add_changes(exposition &e, const metrics_snapshot &s) {
  e.family("quillon_changes_processed_total", "counter",
           "Forward-log changes handled with success (captured or selected by no capture file).");
  e.sample("quillon_changes_processed_total", "", s.processed);

  e.family("quillon_changes_captured_total", "counter",
           "Capture records written, by capture file and operation.");
  // Counts of zero are written too, so each row shows its three operations from the first snapshot
  // on.
  for (const auto &r : s.files) {
    const std::string f = file_label(r);
    e.sample("quillon_changes_captured_total", f + ",op=\"insert\"", r.counts.inserts);
    e.sample("quillon_changes_captured_total", f + ",op=\"update\"", r.counts.updates);
    e.sample("quillon_changes_captured_total", f + ",op=\"delete\"", r.counts.deletes);
  }

  e.family("quillon_changes_skipped_total", "counter",
           "Forward-log changes that no capture file selected.");
  e.sample("quillon_changes_skipped_total", "", s.skipped);
}

// What else happened to each capture file: failed records, JSON records that
// did not fit (only in runs with JSON capture files, so the others' metrics
// stay as they were), roll-overs.
void add_file_events(exposition &e, const metrics_snapshot &s) {
  e.family("quillon_capture_errors_total", "counter",
           "Capture records that failed (conversion or write), by capture file.");
  for (const auto &r : s.files)
    e.sample("quillon_capture_errors_total", file_label(r), r.counts.errors);

  // The header comes before the samples, so a first pass has to find out whether any row will
  // supply one.
  bool any_json = false;
  for (const auto &r : s.files) any_json = any_json || r.json;
  if (any_json) {
    e.family("quillon_capture_unfit_records_total", "counter",
             "JSON records written with an image that does not fit its item list, by capture "
             "file.");
    for (const auto &r : s.files)
      if (r.json) e.sample("quillon_capture_unfit_records_total", file_label(r), r.counts.unfit);
  }

  e.family("quillon_rollovers_total", "counter",
           "Roll-overs of a full message file to the next name, by capture file.");
  for (const auto &r : s.files)
    e.sample("quillon_rollovers_total", file_label(r), r.counts.rollovers);
}

// The status file: saves (when the library counts them) and a full file
// system.
void add_status_file(exposition &e, const metrics_snapshot &s) {
  // Tests whether there is a count, not its value: a library that counts but has saved nothing yet
  // still gives a sample of 0.
  if (s.status_saves) {
    e.family("quillon_status_saves_total", "counter",
             "Saves of the forward-log position to the status file.");
    e.sample("quillon_status_saves_total", "", static_cast<uint64_t>(*s.status_saves));
  }

  e.family("quillon_status_file_full", "gauge",
           "1 once the status file's file system was found full in this run: the position "
           "cannot be saved, so a restart delivers the run's changes again.");
  e.sample("quillon_status_file_full", "", static_cast<uint64_t>(s.status_file_full ? 1 : 0));
}

// The last change handled: its log time, the lag behind it, its position.
void add_progress(exposition &e, const metrics_snapshot &s) {
  // Before the first change there is no log time, and the family is left out rather than shown
  // with a made-up time. The lag below is written in either case, as the snapshot holds it.
  if (s.progress.has_change) {
    e.family("quillon_last_change_time_seconds", "gauge",
             "Log time of the last change handled, seconds since the epoch.");
    e.sample("quillon_last_change_time_seconds", "", static_cast<double>(s.progress.last_logtime));
  }
  e.family("quillon_lag_seconds", "gauge",
           "Now less the log time of the last change handled; 0 when caught up and idle.");
  e.sample("quillon_lag_seconds", "", s.lag);

  if (s.progress.has_pos) {
    e.family("quillon_log_generation", "gauge",
             "Forward-log generation of the last change handled.");
    e.sample("quillon_log_generation", "", static_cast<uint64_t>(s.progress.generation));
    e.family("quillon_log_file", "gauge", "Forward-log file number of the last change handled.");
    e.sample("quillon_log_file", "", static_cast<uint64_t>(s.progress.sequence));
    e.family("quillon_log_tag", "gauge", "Forward-log tag of the last change handled.");
    e.sample("quillon_log_tag", "", static_cast<uint64_t>(s.progress.tag));
  }
}

// The backlog of the open message capture files, when there is one.
void add_backlog(exposition &e, const metrics_snapshot &s) {
  struct gauge {
    const char *name, *help;
    double (*value)(const capfile_backlog &);
  };
  // One row per gauge. The lambdas capture nothing, so they convert to the plain function pointers
  // of the struct.
  static const gauge kBacklog[] = {
      {"quillon_msgfile_records", "Records of a message capture file not yet consumed.",
       [](const capfile_backlog &b) { return static_cast<double>(b.records); }},
      {"quillon_msgfile_backlog_bytes", "Bytes those records take in the message capture file.",
       [](const capfile_backlog &b) { return static_cast<double>(b.bytes); }},
      {"quillon_msgfile_readers_registered", "Readers that have the message capture file open.",
       [](const capfile_backlog &b) { return static_cast<double>(b.readers); }},
      {"quillon_msgfile_readers_waiting", "Readers waiting for a record of the message file.",
       [](const capfile_backlog &b) { return static_cast<double>(b.waiting); }},
  };
  bool any = false;
  for (const auto &r : s.files) any = any || r.backlog.has_value();
  if (!any) return;
  // Gauges outside, files inside: the other nesting would scatter the samples of one metric. A row
  // without a backlog gets no sample, which keeps "not known" apart from 0.
  for (const gauge &g : kBacklog) {
    e.family(g.name, "gauge", g.help);
    for (const auto &r : s.files)
      if (r.backlog) e.sample(g.name, file_label(r), g.value(*r.backlog));
  }
}

}  // namespace

// Adds the capture files to the snapshot, one row per label, because two samples with the same
// name and labels would clash in the output. With labels a, b, a and inserts 2, 5, 3 the rows are
// a with 5 and b with 5. Rows are matched only within one call, so fill a snapshot with a single
// call.
void metrics_add_files(metrics_snapshot &s, const capinfo &ci,
                       const std::vector<std::string> &labels) {
  std::map<std::string, size_t> row_of;
  for (int i = 0; i < ci_get_ncf(&ci); i++) {
    const capfile_summary cf = ci_capfile(ci, i);
    // Labels go by capture file index; a list that is too short falls back to the file's own name.
    const std::string &name = static_cast<size_t>(i) < labels.size() ? labels[i] : cf.name;
    // emplace keeps the existing index when the name is already there, and otherwise stores the
    // index the new row is about to get. Indexes are kept, not pointers, since push_back may move
    // the rows.
    auto [it, fresh] = row_of.emplace(name, s.files.size());
    if (fresh) s.files.push_back(metrics_file_row{name, {}, std::nullopt});
    metrics_file_row &row = s.files[it->second];
    row.counts.inserts += cf.counts.inserts;
    row.counts.updates += cf.counts.updates;
    row.counts.deletes += cf.counts.deletes;
    row.counts.errors += cf.counts.errors;
    row.counts.rollovers += cf.counts.rollovers;
    row.counts.unfit += cf.counts.unfit;
    row.json = row.json || cf.json;
    // Capture files on one file share its handle: one answer serves them all.
    capfile_backlog b;
    // The backlog is taken once, not summed like the counts, or shared records would be counted
    // twice. When no answer comes, the row stays empty and the next capture file with this label
    // is asked.
    if (!row.backlog && ci_capfile_backlog(ci, i, b)) row.backlog = b;
  }
}

std::string metrics_text(const metrics_snapshot &s) {
  exposition e;
  e.family("quillon_start_time_seconds", "gauge",
           "Start time of the quillon process, seconds since the epoch.");
  e.sample("quillon_start_time_seconds", "", s.start_time);
  add_changes(e, s);
  add_file_events(e, s);
  add_status_file(e, s);
  add_progress(e, s);
  add_backlog(e, s);
  return e.text();
}

// Writes a temporary file beside the target and renames it over the path, so a reader sees the old
// text or the new one, never half of it. The same directory keeps the rename within one file
// system. Returns 0 or an errno value and prints nothing.
int metrics_write_file(const std::string &path, const std::string &text) {
  const std::string tmp = path + "." + std::to_string(static_cast<long>(getpid())) + ".tmp";
  int fd = -1;
  // At most two tries. O_EXCL makes the open fail on a leftover name, which is removed once before
  // the second try. After two failures errno comes from the last open, not from the unlink.
  for (int attempt = 0; attempt < 2 && fd < 0; attempt++) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A file left by an earlier process of the same id: ours to replace.
    if (fd < 0 && errno == EEXIST && attempt == 0) ::unlink(tmp.c_str());
  }
  if (fd < 0) return errno;
  size_t done = 0;
  int err = 0;
  // A write may take only part of the text: with 1000 bytes and a first write of 600, the next one
  // starts at 600 and asks for 400. An interrupted call is repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that was delayed until now, so it counts as a failure, but it
  // does not replace an earlier error.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // After a failure the path keeps its previous contents and the temporary file is removed. The
  // error is already held in err, so a failing unlink cannot change the result.
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}
