// capc_config.cpp - the capture configuration and the run's capture file set.
//
// A capcfg gathers the capture-file options met on the command line before a
// capture file name; add_capfile turns name and capcfg into a capfil (header
// layout, initial header, normalised patterns, size limit, roll-over flag) and
// appends it to the capinfo.  The run options come from the driver
// (new_capinfo, ci_set_options); a capture file takes those in force at its
// set-up.  Nothing is opened here: a capture file is opened by its first
// record (capc_writer.cpp).  What the set needs of each change and what it
// has done are answered here too (ci_needs, ci_capfile).
//
// One thread at a time.  Only add_capcfg_dset can fail (a pattern that does not validate;
// the pattern code has printed the message and nothing is added).  Every
// capfil holds its own copies of the capcfg's strings, so the capcfg can be
// released right after its capture file is set up.
#include <cctype>
#include <climits>
#include <cstdlib>

#include "base/base.h"
#include "capture/capc_internal.h"
#include "capture/capc_sink.h"

void capcfg_deleter::operator()(capcfg *cfg) const {
  delete cfg;
}

capcfg_ptr new_capcfg() {
  return capcfg_ptr(new capcfg());
}

void init_capcfg(capcfg &cfg) {
  cfg = capcfg{};
}

int add_capcfg_dset(capcfg &cfg, const char *pattern) {
  int rc = dset_valid(pattern);
  if (rc != 0) return rc;
  cfg.dsets.emplace_back(pattern);
  return 0;
}

void free_capcfg_data(capcfg &cfg) {
  cfg.dsets.clear();
  cfg.progterm.reset();
}

void capcfg_add_hdropts(capcfg &cfg, uint32_t bits) {
  cfg.hdropts |= bits;
}

void capcfg_add_ascii(capcfg &cfg, uint32_t bits) {
  cfg.ascii |= bits;
}

uint32_t capcfg_ascii(const capcfg &cfg) {
  return cfg.ascii;
}

bool capcfg_set_progterm(capcfg &cfg, const char *term) {
  if (cfg.progterm) return false;
  cfg.progterm = term;
  return true;
}

bool capcfg_set_infoitem(capcfg &cfg, int32_t kind) {
  if (cfg.infoitem != 0) return false;
  cfg.infoitem = kind;
  return true;
}

int32_t capcfg_infoitem(const capcfg &cfg) {
  return cfg.infoitem;
}

void capcfg_set(capcfg &cfg, capcfg_switch which) {
  switch (which) {
    case capcfg_switch::append:
      cfg.append = true;
      break;
    case capcfg_switch::logpos:
      cfg.logpos = true;
      break;
    case capcfg_switch::json:
      cfg.json = true;
      break;
  }
}

capture_needs capcfg_needs(const capcfg &cfg, const capture_options &opts) {
  capture_needs needs;
  needs.session = cap_header_uses_session(cfg.hdropts, cfg.infoitem);
  needs.session_data = opts.session_dump;
  return needs;
}

void capinfo_deleter::operator()(capinfo *ci) const {
  delete ci;
}

capinfo_ptr new_capinfo(const capture_options &opts) {
  capinfo_ptr ci(new capinfo());
  ci->opts = opts;
  ci->dsetinfo = new_dsetinfo();
  return ci;
}

void ci_set_options(capinfo &ci, const capture_options &opts) {
  ci.opts = opts;
}

std::unique_ptr<dsetinfo> new_dsetinfo() {
  return std::make_unique<dsetinfo>();
}

std::unique_ptr<capfil> new_capfil() {
  return std::make_unique<capfil>();
}

void add_capfile(capinfo &ci, const char *name, const capcfg &cfg, const fwlog_session *session) {
  auto cf = new_capfil();
  capfile_init(*cf, name, cfg, ci.opts, session);
  ci.capfiles.push_back(std::move(cf));
}

void capfile_init(capfil &cf, const char *name, const capcfg &cfg, const capture_options &opts,
                  const fwlog_session *session) {
  cf.fname = name ? name : "";
  cf.ascii = cfg.ascii;
  // Only message files roll over, and only when -rollover came before the name.
  cf.rollover = (cf.ascii == 0 && opts.rollover) ? 1 : 0;
  cf.maxbytes = get_cap_maxbytes();
  cf.infoitem = cfg.infoitem;
  cf.progterm = cfg.progterm;
  cf.logpos = cfg.logpos;
  cf.append = cfg.append;
  cf.json = cfg.json;
  cf.body = cap_body_for(cf.ascii, cf.json);
  cf.hdrsize = cap_setup_header(cf, cfg.hdropts);
  cf.nrecs = 0;
  cf.bufsize = cf.hdrsize + 256;
  cf.buf.assign(static_cast<size_t>(cf.bufsize), ' ');
  cap_header_put(cf, nullptr, session, opts.session_dump);
  cf.dsets.clear();
  for (const std::string &pattern : cfg.dsets) cf.dsets.push_back(copy_dset_parm(pattern.c_str()));
  cf.dsets_typed = cfg.dsets;
}

void init_capstats(capinfo &ci) {
  for (auto &cf : ci.capfiles) cf->stats = std::make_unique<stattree>();
}

void init_skipstats(capinfo &ci) {
  ci.skipped = std::make_unique<stattree>();
}

int ci_get_ncf(const capinfo *ci) {
  return ci ? static_cast<int>(ci->capfiles.size()) : 0;
}

// A text or JSON record converts the images by the item list; a JSON record
// also carries the session and the position, and header items may take
// session entries or end with the position.
capture_needs ci_needs(const capinfo &ci) {
  capture_needs needs;
  needs.session_data = ci.opts.session_dump;
  for (const auto &cf : ci.capfiles) {
    needs.items = needs.items || cf->ascii != 0 || cf->json;
    needs.session = needs.session || cf->json || cap_header_uses_session(cf->hdropts, cf->infoitem);
    needs.position = needs.position || cf->logpos || cf->json;
  }
  return needs;
}

dsetinfo &ci_dsetinfo(capinfo &ci) {
  return *ci.dsetinfo;
}

const dsetinfo &ci_dsetinfo(const capinfo &ci) {
  return *ci.dsetinfo;
}

capfile_summary ci_capfile(const capinfo &ci, int i) {
  const capfil &cf = *ci.capfiles.at(static_cast<size_t>(i));
  capfile_summary s;
  s.name = cf.fname;
  s.text = cf.ascii != 0;
  s.json = cf.json;
  s.counts = cf.counts;
  s.patterns = cf.dsets_typed;
  return s;
}

uint64_t ci_skipped(const capinfo &ci) {
  return ci.nskipped;
}

// QUILLON_MAXCAP as a decimal number (leading blanks and a sign allowed, the
// conversion stops at the first non-digit); 0 or less, or absent, gives the
// default of 2 GiB less 64 KiB.  A value beyond the 32-bit range is held at
// the largest 32-bit value.
int32_t get_cap_maxbytes() {
  constexpr int32_t kDefaultMax = 0x7fff0000;
  int32_t limit = kDefaultMax;
  if (const char *env = std::getenv("QUILLON_MAXCAP")) {
    long long v = std::strtoll(env, nullptr, 10);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v > 0) limit = static_cast<int32_t>(v);
  }
  logmsg(LOG_DIAG, "Capture file maximum size is %ld bytes.", static_cast<long>(limit));
  return limit;
}

// Releases one capture file's header items, statistics, strings and patterns.
// A handle still open is closed by its destructor, its result dropped; the
// end of the run closes files through capture_close, which reports.
static void free_capfil(std::unique_ptr<capfil> cf) {
  if (!cf) return;
  cap_header_free_items(*cf);
  cf->stats.reset();
  cf->dsets.clear();
}

void free_ci(capinfo_ptr ci) {
  if (!ci) return;
  for (auto &cf : ci->capfiles) free_capfil(std::move(cf));
  ci->capfiles.clear();
  ci->skipped.reset();
  ci->dsetinfo.reset();
}
