// STUB: dataset selection patterns.
#include "capture/capc.h"

int dset_valid(const char *) { return 0; }
std::string copy_dset_parm(const char *p) { return p; }
int patmatches(const char *, const char *) { return 1; }
int find_dset(const capfil &, const char *, const char *) { return 1; }
int dset_qualifies(const capfil &, const fwlog_rec &) { return 1; }
