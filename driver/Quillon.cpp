// Quillon.cpp - the program's spine: reads the command line into run flags,
// four run-wide file settings and one capture configuration per capture file,
// chooses the run mode, hands the forward-log loop to libfwutil with the record
// callback quillon_cb, and at the end prints the totals and statistics, closes
// the capture files and sets the result.  This is the one module that calls
// libfwutil: what the capture files need of the library (the dataset's item
// list, the session entries and data) is fetched here and handed down with the
// change, and the run flags they follow go down as capture_options.  Also
// the small displays of a run: usage, help, version, dataset item layouts
// (-showsets), log position.  The GNU-style long options (extensions.h) are
// read here too; their work is in checks, service and stop.
//
// Threads: libfwutil calls quillon_cb on the thread that called Fwu_process,
// and everything here runs on it.  Only with --metrics, a service manager, or
// a stop fallback (stop.h) does another thread look at the capture files; the
// callback then holds callback_lock() while it works.  With -bg the process
// forks once, just before the pid file is written; the parent ends at once
// with status 0 and touches no file.  SIGTERM and SIGINT stop a run cleanly
// (stop.h); SIGHUP never ends one (service.h).
//
// Failure: every message is printed once where it arises (set_error); the
// nonzero result travels back to quillon_main, which prints "ERROR encountered
// during processing." on standard output and returns exit status 1.  A
// command-line error stops the reading at the failing word; a display mode
// that was asked for still runs, and the end sequence always runs.
#include "driver/quillon.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "driver/checks.h"
#include "driver/diag.h"
#include "driver/extensions.h"
#include "driver/fwutil.h"
#include "driver/service.h"
#include "driver/stop.h"
#include "quillon/version.h"

std::unique_ptr<capinfo> g_ci;
run_extensions g_ext;

namespace {

constexpr const char *kProgram = "Quillon";
constexpr const char *kVersion = QUILLON_VERSION;
constexpr const char *kPlatform = "Linux x86";

void print_version_line() {
  std::printf("%s - %s (%s)\n", kProgram, kVersion, kPlatform);
}

// The run-wide strings of one command line; each a private copy or none.
struct run_settings {
  std::optional<std::string> pidfile;
  std::optional<std::string> cfgfile;
  std::optional<std::string> start;
  std::optional<std::string> statfile;
};

const char *opt_cstr(const std::optional<std::string> &s) {
  return s ? s->c_str() : nullptr;
}

// The capture options of the run flags set so far.
capture_options capture_options_of(uint32_t flags) {
  capture_options opts;
  opts.rollover = (flags & FLAG_ROLLOVER) != 0;
  opts.capstats = (flags & FLAG_CAPSTATS) != 0;
  opts.showskip = (flags & FLAG_SHOWSKIP) != 0;
  opts.dumprecs = (flags & FLAG_DUMPRECS) != 0;
  opts.session_dump = (flags & FLAG_VERBOSE2) != 0;
  opts.fsync = g_ext.fsync;
  if (g_ext.mode) opts.create_mode = static_cast<int>(*g_ext.mode);
  return opts;
}

// What the record callback fetches of each change's session for the capture
// files: the entries when a header takes items from them, the data for the
// dump of a second -verbose.  Set once the command line has been read.
struct session_wants {
  bool entries = false;
  bool data = false;
};
session_wants g_session_wants;

// Whether the record callback asks the library for each change's position
// (a capture file with --logpos).  Set once the command line has been read.
bool g_position_wanted = false;

// The session of the current change, refilled for each change; its strings
// keep their storage from change to change.
fwlog_session g_session;

void copy_entry(std::optional<std::string> &to, const char *name) {
  const char *text = Fwu_get_session_entry(name);
  if (text == nullptr)
    to.reset();
  else if (to)
    to->assign(text);
  else
    to.emplace(text);
}

// Copies the session of the current change from the library, as asked.
void get_session(fwlog_session &s, session_wants want) {
  if (want.entries) {
    copy_entry(s.pname, "pname");
    copy_entry(s.user, "user");
    copy_entry(s.login, "login");
    copy_entry(s.pid, "pid");
    copy_entry(s.info, "info");
  }
  if (want.data) {
    int n = Fwu_get_session_elements();
    s.data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    for (size_t i = 0; i < s.data.size(); i++) {
      const char *text = Fwu_get_session_data(static_cast<int>(i));
      if (text == nullptr)
        s.data[i].reset();
      else
        s.data[i] = text;
    }
  }
}

// Reads the command line, word by word, from left to right.  Returns the
// parse result: 0, or nonzero at the first word that failed (the message has
// been printed and the words after it are not looked at).
class cmdline_reader {
 public:
  cmdline_reader(int argc, char **argv, run_settings &rs) : argc_(argc), argv_(argv), rs_(rs) {
    init_capcfg(cfg_);
  }
  ~cmdline_reader() { free_capcfg_data(cfg_); }
  cmdline_reader(const cmdline_reader &) = delete;
  cmdline_reader &operator=(const cmdline_reader &) = delete;

  int read_all() {
    int result = 0;
    for (i_ = 1; i_ < argc_ && result == 0; ++i_) {
      const char *word = argv_[i_];
      if (word[0] == '-' && word[1] == '-' && word[2] != '\0')
        result = long_option(word);
      else
        result = word[0] == '-' ? option(word) : capture_file(word);
      // --help and --version answer at once; the words after them are not read.
      if (g_ext.help || g_ext.version) break;
    }
    return result;
  }

 private:
  // The word after an option that takes a value, whatever it looks like, or
  // null after printing `missing` when no word follows.
  const char *value(const char *missing) {
    if (i_ + 1 >= argc_) {
      set_error(missing);
      return nullptr;
    }
    return argv_[i_ + 1];
  }

  // A run-wide string setting: a word must follow, and the setting must not
  // be set yet.
  int string_setting(std::optional<std::string> &setting, const char *missing, const char *twice) {
    const char *v = value(missing);
    if (v == nullptr) return -1;
    if (setting) return set_error(twice);
    setting = v;
    ++i_;
    return 0;
  }

  int option(const char *w) {
    // "-pause" alone is compared exactly; every other option ignores case.
    if (std::strcmp(w, "-pause") == 0) {
      g_flags |= FLAG_PAUSE;
    } else if (istrcmp(w, "-version") == 0) {
      g_flags |= FLAG_VERSION;
    } else if (istrcmp(w, "-versnum") == 0) {
      g_flags |= FLAG_VERSNUM;
    } else if (istrcmp(w, "-verbose") == 0) {
      g_flags |= (g_flags & FLAG_VERBOSE) ? FLAG_VERBOSE2 : FLAG_VERBOSE;
      g_loglevel = LOG_DIAG;  // replaces the mask: notices are no longer logged
    } else if (istrcmp(w, "-showsets") == 0) {
      g_flags |= FLAG_SHOWSETS;
      g_needsetinfo = 1;
    } else if (istrcmp(w, "-showstat") == 0) {
      g_flags |= FLAG_SHOWSTAT;
    } else if (istrcmp(w, "-synconly") == 0) {
      g_flags |= FLAG_SYNCONLY;
    } else if (istrcmp(w, "-bg") == 0) {
      g_flags |= FLAG_BG;
    } else if (istrcmp(w, "-rollover") == 0) {
      g_flags |= FLAG_ROLLOVER;
    } else if (istrcmp(w, "-help") == 0 || istrcmp(w, "-?") == 0) {
      g_flags |= FLAG_HELP;
    } else if (istrcmp(w, "-capstats") == 0) {
      g_flags |= FLAG_CAPSTATS;
    } else if (istrcmp(w, "-dumprecs") == 0) {
      g_flags |= FLAG_DUMPRECS;
    } else if (istrcmp(w, "-showskip") == 0) {
      g_flags |= FLAG_SHOWSKIP;
    } else if (istrcmp(w, "-pidfile") == 0) {
      return string_setting(rs_.pidfile, "Expecting PID file name.",
                            "PID file name specified more than once.");
    } else if (istrcmp(w, "-start") == 0) {
      return string_setting(rs_.start, "Expecting start specification.",
                            "-start specified more than once.");
    } else if (istrcmp(w, "-cfg") == 0) {
      return string_setting(rs_.cfgfile, "Expecting Eloquence config file name.",
                            "Eloquence config specified more than once.");
    } else if (istrcmp(w, "-stat") == 0) {
      return string_setting(rs_.statfile, "Expecting Eloquence status file name.",
                            "Status file specified more than once.");
    } else if (istrcmp(w, "-dset") == 0) {
      const char *v = value("Expecting Eloquence dataset name.");
      if (v == nullptr) return -1;
      ++i_;
      return add_capcfg_dset(cfg_, v);
    } else if (istrcmp(w, "-progterm") == 0) {
      const char *v = value("Expecting programe name terminator.");
      if (v == nullptr) return -1;
      if (cfg_.progterm) return set_error("Only one programe name terminator may be specified.");
      cfg_.progterm = v;
      ++i_;
    } else if (istrcmp(w, "-exthdr") == 0) {
      cfg_.hdropts |= HDROPT_EXTHDR;
    } else if (istrcmp(w, "-yyyy") == 0) {
      cfg_.hdropts |= HDROPT_YYYY;
    } else if (istrcmp(w, "-recnum") == 0) {
      cfg_.hdropts |= HDROPT_RECNUM;
    } else if (istrcmp(w, "-fga") == 0) {
      cfg_.hdropts |= HDROPT_FGA;
    } else if (istrcmp(w, "-ascii") == 0) {
      cfg_.ascii |= ASC_ASCII;
      g_needsetinfo = 1;
    } else if (istrcmp(w, "-asciirev") == 0) {
      cfg_.ascii |= ASC_ASCII | ASC_REV;
      g_needsetinfo = 1;
    } else if (istrcmp(w, "-dirty") == 0) {
      cfg_.ascii |= ASC_DIRTY;
    } else if (istrcmp(w, "-bwfmt") == 0) {
      cfg_.ascii |= ASC_BWFMT;
    } else if (istrcmp(w, "-info") == 0) {
      return info_option();
    } else {
      return set_error_f("Unrecognized option %s", w);
    }
    return 0;
  }

  // A GNU-style long option: "--name" or "--name=value"; an option that takes
  // a value also takes the next word ("--name value").  Names are compared
  // exactly.  An unknown name is an unrecognised option, as for one dash.
  int long_option(const char *w) {
    std::string name = w + 2;
    std::optional<std::string> inline_value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    struct flag_option {
      const char *name;
      bool *flag;
    };
    const flag_option flags[] = {
        {"help", &g_ext.help},           {"version", &g_ext.version}, {"check", &g_ext.check},
        {"preflight", &g_ext.preflight}, {"fsync", &g_ext.fsync},     {"append", &cfg_.append},
        {"logpos", &cfg_.logpos},        {"json", &cfg_.json},
    };
    for (const auto &f : flags) {
      if (name != f.name) continue;
      if (inline_value) return set_error_f("Option --%s takes no value.", f.name);
      *f.flag = true;
      return 0;
    }
    std::optional<std::string> *setting = nullptr;
    if (name == "metrics") setting = &g_ext.metrics;
    if (name == "log") setting = &g_ext.log;
    if (setting == nullptr && name != "mode") return set_error_f("Unrecognized option %s", w);

    std::string v;
    if (inline_value) {
      v = *inline_value;
    } else if (i_ + 1 < argc_) {
      v = argv_[++i_];
    } else {
      return set_error_f("Option --%s needs a value.", name.c_str());
    }
    if (v.empty()) return set_error_f("Option --%s needs a value.", name.c_str());
    if (setting != nullptr) {
      if (*setting) return set_error_f("Option --%s specified more than once.", name.c_str());
      *setting = v;
      return 0;
    }
    // --mode: octal permission bits, as for chmod(1).
    if (g_ext.mode) return set_error("Option --mode specified more than once.");
    char *end = nullptr;
    errno = 0;
    unsigned long m = std::strtoul(v.c_str(), &end, 8);
    if (errno != 0 || *end != '\0' || v[0] == '-' || m > 0777)
      return set_error_f("Option --mode needs octal permission bits (such as 0640), not %s.",
                         v.c_str());
    g_ext.mode = static_cast<unsigned>(m);
    return 0;
  }

  int info_option() {
    const char *v = value("Expecting info item.");
    if (v == nullptr) return -1;
    if (cfg_.infoitem != 0)
      return set_error("Only one -info option may be specified for a capture file.");
    int kind = 0;
    if (istrcmp(v, "prog") == 0) {
      kind = HDR_PROGNAME;
    } else if (istrcmp(v, "dbname") == 0) {
      kind = HDR_DBNAME;
    } else if (istrcmp(v, "dbuser") == 0) {
      kind = HDR_LOGIN;
    } else if (istrcmp(v, "session") == 0) {
      kind = HDR_USER;
    } else {
      return set_error("Expecting info item: DBNAME, DBUSER, PROG or SESSION.");
    }
    cfg_.infoitem = kind;
    ++i_;
    return 0;
  }

  // A capture file name: the gathered options become its capture file, set up
  // at once (not opened), and the options start afresh for the next name.
  int capture_file(const char *name) {
    int result = 0;
    // Both checks run, so a misuse of both options prints the message twice.
    if ((cfg_.ascii & ASC_DIRTY) && !(cfg_.ascii & ASC_ASCII))
      result = set_error("DIRTY must only be specified with ASCII.");
    if ((cfg_.ascii & ASC_BWFMT) && !(cfg_.ascii & ASC_ASCII))
      result = set_error("DIRTY must only be specified with ASCII.");
    if (result != 0) return result;
    // The capture file is set up with the options given so far and, for its
    // first header fill, the session the library reports before the run.
    g_ci->opts = capture_options_of(g_flags);
    session_wants want;
    want.entries = cap_header_uses_session(cfg_.hdropts, cfg_.infoitem);
    want.data = g_ci->opts.session_dump;
    fwlog_session session;
    get_session(session, want);
    add_capfile(*g_ci, name, cfg_, &session);
    free_capcfg_data(cfg_);
    init_capcfg(cfg_);
    return 0;
  }

  int argc_;
  char **argv_;
  run_settings &rs_;
  capcfg cfg_;
  int i_ = 1;
};

// How long a stop waits for a library without Fwu_stop to end its loop.
constexpr int kStopGraceMs = 2000;

void pause_prompt() {
  std::fputs("Press ENTER to continue...", stdout);
  std::fflush(stdout);
  // The answer is discarded; characters beyond the buffer are consumed and
  // dropped up to the end of the line or of the input.
  char line[256];
  size_t n = 0;
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
    if (n + 1 < sizeof line) line[n++] = static_cast<char>(c);
  }
  line[n] = '\0';
}

}  // namespace

void init() {
  g_flags = 0;
  g_loglevel = LOG_NOTICE;
  g_nlogrecs = 0;
  g_needsetinfo = 0;
  g_session_wants = session_wants{};
  g_position_wanted = false;
  g_ext = run_extensions{};
  g_ci = new_capinfo(capture_options_of(g_flags));
}

void printusage(const char *progname) {
  print_version_line();
  std::printf("\n");
  std::printf("Usage: %s [options] [captopts] capture-file\n", progname);
  std::printf("\n");
  std::printf("  To see more help: %s -help\n", progname);
}

void show_help(const char *progname) {
  std::fputs("Quillon - " QUILLON_VERSION
             " (Linux x86)\n"
             "\n",
             stdout);
  std::printf("Usage: %s [options] [captopts] capture-file\n", progname);
  std::fputs(
      "                    [ [capture-options] capture-file] [..]\n"
      "\n"
      "General Options:\n"
      "  -bg                   Run in background.\n"
      "  -capstats             Show statistics for each capture file.\n"
      "  -help                 Show this help.\n"
      "  -pidfile <file>       Write PID to <file>\n"
      "  -rollover             Rollover to next message file after 2GB.\n"
      "  -showskip             Show statistics for records NOT captured.\n"
      "  -synconly             Stop after processing current records.\n"
      "  -verbose              Display diagnostic messages.\n"
      "  -version              Display program version.\n"
      "\n"
      "Eloquence Options:\n"
      "  -cfg <eloq cfg file>  Specify Eloquence cfg file.\n"
      "  -showstat             Show contents of status file.\n"
      "  -start <log spec>     Specify fwd log file number.\n"
      "  -stat <status file>   Specify status file.\n"
      "\n"
      "Capture file Options:\n"
      "  -dset <dset pattern>  Data bases and sets to capture.\n"
      "  -exthdr               Write capture records with extended header.\n"
      "  -info <infopt>        Eloq info to DBNAME, DBUSER, PROG or SESSION.\n"
      "  -progterm <str>       Program name is terminated with <str>\n"
      "  -recnum               Write capture records with record number.\n"
      "  -yyyy                 Write capture records with YYYY dates.\n"
      "\n"
      "Notes:\n"
      "  . Options are case-insensitive.\n"
      "\n"
      "  . Unless -synconly is specified, program runs continuously\n"
      "    copying log records to the capture file while the database\n"
      "    is updated.  Using -synconly stops after processing current\n"
      "    log data.\n"
      "\n"
      "  . If no -cfg is specified, default Eloquence configuration is used.\n"
      "\n"
      "  . If no -stat is specified, default is fwutil.status.\n"
      "\n"
      "  . -start should be specified first time (e.g. -start 25), to\n"
      "    indicate which log file, but status file contains log\n"
      "    position for subsequent runs.\n"
      "\n"
      "  . One or more capture files may be specified with different\n"
      "    capture file options.\n"
      "\n"
      "  . -dset may be specified many times for a capture file.\n"
      "    The format is DB.DATASET with \"@\" used as a wildcard.\n"
      "    Example:  @.CUST@ selects all databases and all datasets\n"
      "    beginning with \"CUST\".\n",
      stdout);
}

void show_extensions_help() {
  std::fputs(
      "\n"
      "Extensions (long options; the options above are unchanged):\n"
      "  --check               Check the command line, capture files, status file,\n"
      "                        configuration and patterns; read nothing, exit 0 or 1.\n"
      "  --preflight           Run those checks first; stop with status 1 on a problem.\n"
      "  --metrics=FILE        Rewrite FILE every second with metrics (Prometheus text).\n"
      "  --log=FILE            Append diagnostics and errors to FILE; SIGHUP reopens it.\n"
      "  --mode=MODE           Permission bits (octal) of the capture files created.\n"
      "  --fsync               Each capture record reaches stable storage before the\n"
      "                        change counts as captured.\n"
      "  --help                Show this help.\n"
      "  --version             Display program version.\n"
      "\n"
      "Capture file extensions (for the next capture file, like -exthdr):\n"
      "  --append              Append to a text capture file instead of emptying it.\n"
      "  --logpos              Add the forward-log position to each record header.\n"
      "  --json                Write each record as a JSON object: JSON Lines with\n"
      "                        -ascii or -asciirev, else message-file records.  The\n"
      "                        header options do not change a JSON object.\n"
      "\n"
      "  . The -dset pattern form is DB:DATASET (\":\" between database and dataset).\n"
      "  . SIGTERM and SIGINT end a run cleanly: the position is saved, the capture\n"
      "    files are closed and the summary is printed.  SIGHUP never ends a run.\n",
      stdout);
}

const char *get_fwlog_gst() {
  static char text[64];
  // Three separate calls, so the library is asked in this order.
  int generation = Fwu_CurrentLogGeneration();
  int sequence = Fwu_CurrentLogSequence();
  int tag = Fwu_CurrentTagSequence();
  std::snprintf(text, sizeof text, "%d-%d.%d", generation, sequence, tag);
  return text;
}

void get_dsetinfo(dsetinfo &di) {
  di.nitems = 0;
  for (;;) {
    // The list grows by one zeroed record at a time; records stay from change
    // to change, so no memory is taken once the largest dataset has been seen.
    if (static_cast<size_t>(di.nitems) == di.items.size()) di.items.emplace_back();
    iteminfo &item = di.items[static_cast<size_t>(di.nitems)];
    const char *name = nullptr;
    int unused = 0;
    if (Fwu_get_item(&name, &item.type, &item.size, &item.count, &unused) == 0) break;
    di.nitems++;
    strmcpy(item.name, name != nullptr ? name : "", sizeof item.name);
  }
}

void show_sets(const capinfo &ci, const fwlog_rec &rec) {
  const dsetinfo &di = *ci.dsetinfo;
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
    get_dsetinfo(*g_ci->dsetinfo);
    rec.items = g_ci->dsetinfo.get();
  }
  if (g_flags & FLAG_SHOWSETS) show_sets(*g_ci, rec);
  if (g_session_wants.entries || g_session_wants.data) {
    get_session(g_session, g_session_wants);
    rec.session = &g_session;
  }
  if (g_position_wanted) {
    // The position of the change in hand: a library that follows the
    // interface reports it during the callback as well as at the end.
    rec.has_pos = true;
    rec.pos_generation = static_cast<uint32_t>(Fwu_CurrentLogGeneration());
    rec.pos_sequence = static_cast<uint32_t>(Fwu_CurrentLogSequence());
    rec.pos_tag = static_cast<uint32_t>(Fwu_CurrentTagSequence());
  }

  int result;
  switch (rec.op) {
    case 1:
      result = capture_write_update(*g_ci, rec);
      break;
    case 3:
      result = capture_write_insert(*g_ci, rec);
      break;
    case 5:
      result = capture_write_delete(*g_ci, rec);
      break;
    default:
      result = set_error_f("Unrecognized operation: #%d\n", rec.op);
      break;
  }
  if (result != 0) return -1;  // not counted; the library keeps the change
  g_nlogrecs++;
  return 0;
}

int processfile(std::unique_ptr<capinfo> &ci, const char *pidfile, const char *cfgfile,
                const char *statfile, const char *start) {
  if (g_ext.preflight && preflight(*ci, {cfgfile, statfile, pidfile, opt_cstr(g_ext.metrics),
                                         opt_cstr(g_ext.log), start}) != 0)
    return -1;
  if (service_open_log((g_flags & FLAG_BG) != 0) != 0) return -1;
  if (g_flags & FLAG_BG) {
    // Nothing buffered may be written twice, by parent and child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return set_error_f("Cannot start background process: %s", std::strerror(errno));
    if (pid > 0) _exit(0);  // the parent ends at once: no summary, no prompt
  }
  if (pidfile != nullptr && write_pidfile(pidfile) != 0) return -1;
  if (&ci != &g_ci) g_ci = std::move(ci);

  if (g_flags & FLAG_VERBOSE) Fwu_verbose(1);
  if (g_flags & FLAG_SYNCONLY) Fwu_synconly(1);
  std::fflush(stdout);
  if (!stop_by_library()) {
    // A library without Fwu_stop may not end its loop on a stop: after a
    // grace period the run is ended from the fallback thread.
    stop_start_fallback(kStopGraceMs, [] { return end_sequence(0, true); });
  }
  service_run_begin();
  int rc = Fwu_process(quillon_cb, cfgfile, statfile, start);
  stop_loop_returned();
  // A loop ended by refusing a change after a stop request is a clean stop.
  if (rc != 0 && !(stop_requested() && !stop_by_library()))
    return set_error("Fwu_process() failed.");
  return 0;
}

int process(int argc, char **argv) {
  run_settings rs;
  int result;
  {
    cmdline_reader reader(argc, argv, rs);
    result = reader.read_all();
  }

  // The capture set follows the run flags of the whole command line; the
  // callback fetches what its capture files need of each session.
  g_ci->opts = capture_options_of(g_flags);
  g_session_wants.data = g_ci->opts.session_dump;
  for (const auto &cf : g_ci->capfiles)
    g_session_wants.entries |= cap_header_uses_session(cf->hdropts, cf->infoitem);
  g_position_wanted = ci_wants_position(*g_ci);
  // JSON capture files take the item list and the session of every change.
  g_session_wants.entries |= ci_wants_session(*g_ci);
  if (ci_wants_items(*g_ci)) g_needsetinfo = 1;

  // The statistics lists are made whatever the parse result.
  if (g_flags & FLAG_CAPSTATS) init_capstats(*g_ci);
  if (g_flags & FLAG_SHOWSKIP) g_ci->skipped = std::make_unique<stattree>();

  const bool has_work = ci_get_ncf(g_ci.get()) > 0 || (g_flags & FLAG_SHOWSKIP);
  const char *progname = argv[0];
  if (result == 0 && (g_ext.help || g_ext.version)) {
    // The GNU-style answers: nothing else runs, no capture file is closed with
    // a line, and the status is 0.
    if (g_ext.help) {
      show_help(progname);
      show_extensions_help();
    } else {
      print_version_line();
    }
    g_ci.reset();
    return 0;
  }
  if (g_ext.check) {
    // --check: the checks alone; nothing runs, nothing is closed with a line.
    if (result == 0)
      result = check_mode(*g_ci,
                          {opt_cstr(rs.cfgfile), opt_cstr(rs.statfile), opt_cstr(rs.pidfile),
                           opt_cstr(g_ext.metrics), opt_cstr(g_ext.log), opt_cstr(rs.start)},
                          has_work);
    g_ci.reset();
    return result;
  }
  if (g_flags & FLAG_VERSION) {
    print_version_line();
    std::fflush(stdout);
    Fwu_version();
  } else if (g_flags & FLAG_VERSNUM) {
    std::printf("%s\n", kVersion);
  } else if (g_flags & FLAG_HELP) {
    show_help(progname);
  } else if (g_flags & FLAG_SHOWSTAT) {
    std::fflush(stdout);
    Fwu_status(opt_cstr(rs.statfile), (g_flags & FLAG_VERBOSE) ? 1 : 0);
  } else if (result != 0) {
    // a command-line error: the normal run does not start
  } else if (has_work) {
    result = processfile(g_ci, opt_cstr(rs.pidfile), opt_cstr(rs.cfgfile), opt_cstr(rs.statfile),
                         opt_cstr(rs.start));
  } else {
    result = set_error("No capture file specified.");
  }

  result = end_sequence(result, has_work);
  stop_uninstall();
  return result;
}

int end_sequence(int result, bool has_work) {
  service_run_end();
  if (result == 0 && has_work) {
    std::printf("%ld Eloquence forward log file records processed.\n",
                static_cast<long>(g_nlogrecs));
    if (g_flags & FLAG_VERBOSE) std::printf("Current position=%s\n", get_fwlog_gst());
  }
  if (g_ci) {
    if (g_flags & FLAG_CAPSTATS) show_capstats(*g_ci);
    if (g_flags & FLAG_SHOWSKIP) show_skipped(*g_ci);
  }
  int closed = capture_close(g_ci);
  if (result == 0) result = closed;
  remove_pidfile();
  return result;
}

int quillon_main(int argc, char **argv) {
  const char *progname = (argc > 0 && argv[0] != nullptr) ? argv[0] : "quillon";
  if (argc < 2) {
    printusage(progname);
    return 0;
  }
  init();
  // From here a stop signal is a request, never a kill: one that comes
  // while the command line is read ends the loop before its first change.
  stop_install();
  int result = process(argc, argv);
  if (result != 0) std::printf("ERROR encountered during processing.\n");
  if (g_flags & FLAG_PAUSE) pause_prompt();
  std::fflush(stdout);
  return result != 0 ? 1 : 0;
}
