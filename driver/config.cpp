// config.cpp - reading the command line (config.h).
//
// The words are read from left to right with one index; an option that
// takes a value takes the next word, whatever it looks like.  Single-dash
// options are compared with istrcmp (except "-pause", compared exactly);
// long options exactly.  Each capture file name turns the capture-file
// options gathered so far into a capture file of g_ci, set up at once (not
// opened), with the session the library reports before the run.
#include "driver/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/base.h"
#include "driver/run.h"
#include "driver/run_state.h"

run_config g_config;

const char *status_file_name(const run_config &cfg) {
  return cfg.statfile ? cfg.statfile->c_str() : "fwutil.status";
}

capture_options capture_options_of(uint32_t flags, const run_config &cfg) {
  capture_options opts;
  opts.rollover = (flags & FLAG_ROLLOVER) != 0;
  opts.capstats = (flags & FLAG_CAPSTATS) != 0;
  opts.showskip = (flags & FLAG_SHOWSKIP) != 0;
  opts.dumprecs = (flags & FLAG_DUMPRECS) != 0;
  opts.session_dump = (flags & FLAG_VERBOSE2) != 0;
  opts.fsync = cfg.fsync;
  if (cfg.mode) opts.create_mode = static_cast<int>(*cfg.mode);
  return opts;
}

namespace {

// Reads the command line, word by word, from left to right.  Returns the
// parse result: 0, or nonzero at the first word that failed (the message has
// been printed and the words after it are not looked at).
class cmdline_reader {
 public:
  cmdline_reader(int argc, char **argv, run_config &cfg)
      : argc_(argc), argv_(argv), run_(cfg), cfg_(new_capcfg()) {}
  ~cmdline_reader() { free_capcfg_data(*cfg_); }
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
      if (run_.help || run_.version) break;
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
      g_needsetinfo = 1;  // the capture files' own needs are added after the words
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
      return string_setting(run_.pidfile, "Expecting PID file name.",
                            "PID file name specified more than once.");
    } else if (istrcmp(w, "-start") == 0) {
      return string_setting(run_.start, "Expecting start specification.",
                            "-start specified more than once.");
    } else if (istrcmp(w, "-cfg") == 0) {
      return string_setting(run_.cfgfile, "Expecting Eloquence config file name.",
                            "Eloquence config specified more than once.");
    } else if (istrcmp(w, "-stat") == 0) {
      return string_setting(run_.statfile, "Expecting Eloquence status file name.",
                            "Status file specified more than once.");
    } else if (istrcmp(w, "-dset") == 0) {
      const char *v = value("Expecting Eloquence dataset name.");
      if (v == nullptr) return -1;
      ++i_;
      return add_capcfg_dset(*cfg_, v);
    } else if (istrcmp(w, "-progterm") == 0) {
      const char *v = value("Expecting programe name terminator.");
      if (v == nullptr) return -1;
      if (!capcfg_set_progterm(*cfg_, v))
        return set_error("Only one programe name terminator may be specified.");
      ++i_;
    } else if (istrcmp(w, "-exthdr") == 0) {
      capcfg_add_hdropts(*cfg_, HDROPT_EXTHDR);
    } else if (istrcmp(w, "-yyyy") == 0) {
      capcfg_add_hdropts(*cfg_, HDROPT_YYYY);
    } else if (istrcmp(w, "-recnum") == 0) {
      capcfg_add_hdropts(*cfg_, HDROPT_RECNUM);
    } else if (istrcmp(w, "-fga") == 0) {
      capcfg_add_hdropts(*cfg_, HDROPT_FGA);
    } else if (istrcmp(w, "-ascii") == 0) {
      capcfg_add_ascii(*cfg_, ASC_ASCII);
    } else if (istrcmp(w, "-asciirev") == 0) {
      capcfg_add_ascii(*cfg_, ASC_ASCII | ASC_REV);
    } else if (istrcmp(w, "-dirty") == 0) {
      capcfg_add_ascii(*cfg_, ASC_DIRTY);
    } else if (istrcmp(w, "-bwfmt") == 0) {
      capcfg_add_ascii(*cfg_, ASC_BWFMT);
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
        {"help", &run_.help},           {"version", &run_.version}, {"check", &run_.check},
        {"preflight", &run_.preflight}, {"fsync", &run_.fsync},
    };
    for (const auto &f : flags) {
      if (name != f.name) continue;
      if (inline_value) return set_error_f("Option --%s takes no value.", f.name);
      *f.flag = true;
      return 0;
    }
    struct switch_option {
      const char *name;
      capcfg_switch which;
    };
    const switch_option switches[] = {
        {"append", capcfg_switch::append},
        {"logpos", capcfg_switch::logpos},
        {"json", capcfg_switch::json},
    };
    for (const auto &s : switches) {
      if (name != s.name) continue;
      if (inline_value) return set_error_f("Option --%s takes no value.", s.name);
      capcfg_set(*cfg_, s.which);
      return 0;
    }
    std::optional<std::string> *setting = nullptr;
    if (name == "metrics") setting = &run_.metrics;
    if (name == "log") setting = &run_.log;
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
    if (run_.mode) return set_error("Option --mode specified more than once.");
    char *end = nullptr;
    errno = 0;
    unsigned long m = std::strtoul(v.c_str(), &end, 8);
    if (errno != 0 || *end != '\0' || v[0] == '-' || m > 0777)
      return set_error_f("Option --mode needs octal permission bits (such as 0640), not %s.",
                         v.c_str());
    run_.mode = static_cast<unsigned>(m);
    // Accepted, as asked, but not silently.
    if (m & 0002)
      (void)set_error_f("Warning: --mode %s lets every user write to the capture files.",
                        v.c_str());
    return 0;
  }

  int info_option() {
    const char *v = value("Expecting info item.");
    if (v == nullptr) return -1;
    if (capcfg_infoitem(*cfg_) != 0)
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
    capcfg_set_infoitem(*cfg_, kind);
    ++i_;
    return 0;
  }

  // A capture file name: the gathered options become its capture file, set up
  // at once (not opened), and the options start afresh for the next name.
  int capture_file(const char *name) {
    int result = 0;
    // Both checks run, so a misuse of both options prints the message twice.
    const uint32_t ascii = capcfg_ascii(*cfg_);
    if ((ascii & ASC_DIRTY) && !(ascii & ASC_ASCII))
      result = set_error("DIRTY must only be specified with ASCII.");
    if ((ascii & ASC_BWFMT) && !(ascii & ASC_ASCII))
      result = set_error("DIRTY must only be specified with ASCII.");
    if (result != 0) return result;
    // The capture file is set up with the options given so far and, for its
    // first header fill, the session the library reports before the run.
    const capture_options opts = capture_options_of(g_flags, run_);
    ci_set_options(*g_ci, opts);
    const capture_needs needs = capcfg_needs(*cfg_, opts);
    fwlog_session session;
    get_session(session, session_wants{needs.session, needs.session_data});
    add_capfile(*g_ci, name, *cfg_, &session);
    free_capcfg_data(*cfg_);
    init_capcfg(*cfg_);
    return 0;
  }

  int argc_;
  char **argv_;
  run_config &run_;
  capcfg_ptr cfg_;
  int i_ = 1;
};

}  // namespace

int read_command_line(int argc, char **argv, run_config &cfg) {
  cmdline_reader reader(argc, argv, cfg);
  return reader.read_all();
}
