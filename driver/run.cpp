// run.cpp - the run modes, the forward-log loop, the record callback and the
// end sequence (run.h).
//
// The normal run (processfile): the --preflight checks, the --log file, the
// fork of -bg, the pid file, the library's options, and the loop, which
// holds the main thread until it returns.  The library calls quillon_cb once
// per change; the callback makes the fwlog_rec, fetches what the capture
// files need of the change (item list, session, position) through the
// forward-log adapter (fwlib.h) and hands the change to the writer for its
// operation.
//
// Threads: quillon.h; the callback is where the callback lock is taken.
//
// Failure: every message is printed once where it arises; the nonzero result
// travels back to the caller.
#include "driver/run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "driver/checks.h"
#include "driver/config.h"
#include "driver/fwlib.h"
#include "driver/help.h"
#include "driver/instance.h"
#include "driver/pidfile.h"
#include "driver/run_state.h"
#include "driver/service.h"
#include "driver/stop.h"

namespace {

const char *opt_cstr(const std::optional<std::string> &s) {
  return s ? s->c_str() : nullptr;
}

// What the record callback fetches of each change; set once the command
// line has been read, before the loop starts.
session_wants g_session_wants;
// Whether the callback asks the library for each change's position (a
// capture file with --logpos).
bool g_position_wanted = false;

// The session of the current change, refilled for each change; its strings
// keep their storage from change to change.  With a library that numbers
// its sessions (Fwu_SessionSerial) it is fetched only when the number
// moves on.
fwlog_session g_session;
std::optional<unsigned long> g_session_serial;

// The entry's text, kept as it is when the session has not changed (the
// usual case from one change to the next): compared, not copied again.
void copy_entry(forward_log &lib, std::optional<std::string> &to, const char *name) {
  const char *text = lib.session_entry(name);
  if (text == nullptr) {
    to.reset();
    return;
  }
  const size_t n = std::strlen(text);
  if (!to)
    to.emplace(text, n);
  else if (to->size() != n || std::memcmp(to->data(), text, n) != 0)
    to->assign(text, n);
}

// How long a stop waits for a library without Fwu_stop to end its loop.
constexpr int kStopGraceMs = 2000;

}  // namespace

void get_session(fwlog_session &s, session_wants want) {
  forward_log &lib = fwlib();
  if (want.entries) {
    copy_entry(lib, s.pname, "pname");
    copy_entry(lib, s.user, "user");
    copy_entry(lib, s.login, "login");
    copy_entry(lib, s.pid, "pid");
    copy_entry(lib, s.info, "info");
  }
  if (want.data) {
    int n = lib.session_elements();
    s.data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    for (size_t i = 0; i < s.data.size(); i++) {
      const char *text = lib.session_data(static_cast<int>(i));
      if (text == nullptr)
        s.data[i].reset();
      else
        s.data[i] = text;
    }
  }
}

void prepare_callback(const capinfo &ci) {
  const capture_needs needs = ci_needs(ci);
  g_session_wants = session_wants{needs.session, needs.session_data};
  g_position_wanted = needs.position;
  // -showsets has asked for the item lists already.
  if (needs.items) g_needsetinfo = 1;
}

const char *get_fwlog_gst() {
  static char text[64];
  const fwlog_position p = fwlib().position();
  std::snprintf(text, sizeof text, "%d-%d.%d", p.generation, p.sequence, p.tag);
  return text;
}

void get_dsetinfo(dsetinfo &di) {
  forward_log &lib = fwlib();
  di.nitems = 0;
  for (;;) {
    // The list grows by one zeroed record at a time; records stay from change
    // to change, so no memory is taken once the largest dataset has been seen.
    if (static_cast<size_t>(di.nitems) == di.items.size()) di.items.emplace_back();
    iteminfo &item = di.items[static_cast<size_t>(di.nitems)];
    const char *name = nullptr;
    if (lib.get_item(&name, &item.type, &item.size, &item.count) == 0) break;
    di.nitems++;
    // strmcpy's copy, inline: item names are a few characters, for every
    // change.
    size_t n = 0;
    if (name != nullptr) {
      for (; n < sizeof item.name - 1 && name[n] != '\0'; n++) item.name[n] = name[n];
    }
    item.name[n] = '\0';
  }
}

void show_sets(const capinfo &ci, const fwlog_rec &rec) {
  const dsetinfo &di = ci_dsetinfo(ci);
  std::printf("***** Dataset %s.%s has %d items\n", rec.dbname, rec.dsetname, di.nitems);
  for (int i = 0; i < di.nitems; ++i) {
    const iteminfo &item = di.items[static_cast<size_t>(i)];
    std::printf("    %-16s %c%3d%3d\n", item.name, item.type, item.size, item.count);
  }
}

extern "C" int quillon_cb(void * /*ctx*/, const char *dbname, const char *dsetname, long logtime,
                          int op, long recnum, int reclen, const char *before, const char *after) {
  std::unique_lock<std::mutex> guard;
  if (callback_lock_enabled()) guard = std::unique_lock<std::mutex>(callback_lock());
  const callback_progress progress(logtime);
  // Asked to stop, with a library that cannot end its loop itself: refuse
  // the change, so the library keeps it for the next run.
  if (stop_requested() && !stop_by_library()) return -1;
  fwlog_rec rec;
  rec.dbname = dbname;
  rec.dsetname = dsetname;
  rec.logtime = logtime;
  rec.op = op;
  rec.recnum = recnum;
  rec.reclen = reclen;
  rec.before = before;
  rec.after = after;

  if (g_needsetinfo == 1) {
    get_dsetinfo(ci_dsetinfo(*g_ci));
    rec.items = &ci_dsetinfo(*g_ci);
  }
  if (g_flags & FLAG_SHOWSETS) show_sets(*g_ci, rec);
  if (g_session_wants.entries || g_session_wants.data) {
    const std::optional<unsigned long> serial = fwlib().session_serial();
    if (!serial || serial != g_session_serial) {
      get_session(g_session, g_session_wants);
      g_session_serial = serial;
    }
    rec.session = &g_session;
  }
  if (g_position_wanted) {
    // The position of the change in hand: a library that follows the
    // interface reports it during the callback as well as at the end.
    const fwlog_position p = fwlib().position();
    rec.has_pos = true;
    rec.pos_generation = static_cast<uint32_t>(p.generation);
    rec.pos_sequence = static_cast<uint32_t>(p.sequence);
    rec.pos_tag = static_cast<uint32_t>(p.tag);
  }

  int result;
  switch (static_cast<cap_op>(rec.op)) {
    case cap_op::update:
      result = capture_write_update(*g_ci, rec);
      break;
    case cap_op::insert:
      result = capture_write_insert(*g_ci, rec);
      break;
    case cap_op::remove:
      result = capture_write_delete(*g_ci, rec);
      break;
    default:
      result = set_error_f("Unrecognized operation: #%d\n", rec.op);
      break;
  }
  if (result != 0) return -1;  // not counted; the library keeps the change
  // The callback is the one writer; the ticking thread reads the count.
  g_nlogrecs.store(g_nlogrecs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return 0;
}

int processfile(capinfo_ptr &ci, const char *pidfile, const char *cfgfile, const char *statfile,
                const char *start) {
  const run_config &cfg = g_config;
  if (cfg.preflight && preflight(*ci, {cfgfile, statfile, pidfile, opt_cstr(cfg.metrics),
                                       opt_cstr(cfg.log), start}) != 0)
    return -1;
  // One run per status file, refused before anything is read or written.
  if (instance_lock(statfile != nullptr ? statfile : status_file_name(cfg)) != 0) return -1;
  if (service_open_log((g_flags & FLAG_BG) != 0) != 0) return -1;
  if (g_flags & FLAG_BG) {
    // Nothing buffered may be written twice, by parent and child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return set_error_f("Cannot start background process: %s", std::strerror(errno));
    if (pid > 0) _exit(0);  // the parent ends at once: no summary, no prompt
    instance_lock_forked();
  }
  if (pidfile != nullptr && write_pidfile(pidfile) != 0) return -1;
  if (&ci != &g_ci) g_ci = std::move(ci);
  // A status file that cannot be saved makes every restart deliver the same
  // changes again: said once a run, in the log and in the metrics.
  const std::string status = statfile != nullptr ? statfile : status_file_name(cfg);
  bool full_said = false;
  auto say_if_full = [&] {
    if (full_said) return;
    if (std::optional<std::string> line = instance_status_full(status)) {
      set_error(line->c_str());
      service_note_status_full();
      full_said = true;
    }
  };
  say_if_full();

  forward_log &lib = fwlib();
  if (g_flags & FLAG_VERBOSE) lib.verbose(1);
  if (g_flags & FLAG_SYNCONLY) lib.synconly(1);
  std::fflush(stdout);
  if (!stop_by_library()) {
    // A library without Fwu_stop may not end its loop on a stop: after a
    // grace period the run is ended from the fallback thread.
    stop_start_fallback(kStopGraceMs, [] { return end_sequence(0, true); });
  }
  service_log_start(cfgfile, statfile, start);
  service_run_begin();
  int rc = lib.process(quillon_cb, cfgfile, statfile, start);
  stop_loop_returned();
  if (rc != 0) say_if_full();  // the space may have run out during the run
  // A loop ended by refusing a change after a stop request is a clean stop.
  if (rc != 0 && !(stop_requested() && !stop_by_library()))
    return set_error("Fwu_process() failed.");
  return 0;
}

int end_sequence(int result, bool has_work) {
  service_release_diagnostics();  // a run that ended before its log was open
  service_run_end();
  if (result == 0 && has_work) {
    std::printf("%ld Eloquence forward log file records processed.\n",
                static_cast<long>(g_nlogrecs.load()));
    if (g_flags & FLAG_VERBOSE) std::printf("Current position=%s\n", get_fwlog_gst());
  }
  if (g_ci) {
    if (g_flags & FLAG_CAPSTATS) show_capstats(*g_ci);
    if (g_flags & FLAG_SHOWSKIP) show_skipped(*g_ci);
  }
  int closed = capture_close(g_ci);
  if (result == 0) result = closed;
  remove_pidfile();
  instance_unlock();
  return result;
}

int run_mode(int result, bool has_work, const char *progname, bool *ended) {
  const run_config &cfg = g_config;
  *ended = false;
  if (result == 0 && (cfg.help || cfg.version)) {
    // The GNU-style answers: nothing else runs, no capture file is closed with
    // a line, and the status is 0.
    if (cfg.help) {
      show_help(progname);
      show_extensions_help();
    } else {
      print_version_line();
    }
    *ended = true;
    return 0;
  }
  if (cfg.check) {
    // --check: the checks alone; nothing runs, nothing is closed with a line.
    if (result == 0)
      result = check_mode(*g_ci,
                          {opt_cstr(cfg.cfgfile), opt_cstr(cfg.statfile), opt_cstr(cfg.pidfile),
                           opt_cstr(cfg.metrics), opt_cstr(cfg.log), opt_cstr(cfg.start)},
                          has_work);
    *ended = true;
    return result;
  }
  forward_log &lib = fwlib();
  if (g_flags & FLAG_VERSION) {
    print_version_line();
    std::fflush(stdout);
    lib.version();
  } else if (g_flags & FLAG_VERSNUM) {
    std::printf("%s\n", kQuillonVersion);
  } else if (g_flags & FLAG_HELP) {
    show_help(progname);
  } else if (g_flags & FLAG_SHOWSTAT) {
    std::fflush(stdout);
    lib.status(opt_cstr(cfg.statfile), (g_flags & FLAG_VERBOSE) ? 1 : 0);
  } else if (result != 0) {
    // a command-line error: the normal run does not start
  } else if (has_work) {
    result = processfile(g_ci, opt_cstr(cfg.pidfile), opt_cstr(cfg.cfgfile), opt_cstr(cfg.statfile),
                         opt_cstr(cfg.start));
  } else {
    result = set_error("No capture file specified.");
  }
  return result;
}
