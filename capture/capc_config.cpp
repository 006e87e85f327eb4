// STUB: capture configuration and capture file set.
#include "capture/capc.h"

void init_capcfg(capcfg &cfg) { cfg = capcfg{}; }
int add_capcfg_dset(capcfg &, const char *) { return 0; }
void free_capcfg_data(capcfg &) {}
std::unique_ptr<capinfo> new_capinfo() {
  auto ci = std::make_unique<capinfo>();
  ci->dsetinfo = new_dsetinfo();
  return ci;
}
std::unique_ptr<dsetinfo> new_dsetinfo() { return std::make_unique<dsetinfo>(); }
std::unique_ptr<capfil> new_capfil() { return std::make_unique<capfil>(); }
void add_capfile(capinfo &ci, const char *name, const capcfg &cfg) {
  auto cf = new_capfil();
  capfile_init(*cf, name, cfg);
  ci.capfiles.push_back(std::move(cf));
  ci.ncf++;
}
void capfile_init(capfil &cf, const char *name, const capcfg &) { cf.fname = name; }
void init_capstats(capinfo &) {}
int ci_get_ncf(const capinfo *ci) { return ci ? ci->ncf : 0; }
int32_t get_cap_maxbytes() { return 0x7fff0000; }
void free_ci(std::unique_ptr<capinfo>) {}
