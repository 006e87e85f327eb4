// STUB: capture statistics and record dumps.
#include "capture/capc.h"

int slist_findstr(const char *, int count, const std::vector<std::string> &) { return count; }
std::unique_ptr<setstats> new_setstats() { return std::make_unique<setstats>(); }
void add_capstat(stattree &, const fwlog_rec &, int) {}
void show_capstats(const capinfo &) {}
void show_skipped(const capinfo &) {}
void hexdump(const char *, const void *, int) {}
void dumprec(const void *, int, const char *, ...) {}
