// capc_internal.h - what the capture files share among themselves beyond
// capc.h: the set-up steps, patterns, header,
// writing and roll-over, statistics and dumps.  Only capture/ and its tests
// include this header; the driver uses capc.h.
//
// One thread, as for capc.h.  Failures are printed once, where they arise.
#ifndef QUILLON_CAPTURE_CAPC_INTERNAL_H_
#define QUILLON_CAPTURE_CAPC_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capc.h"

// ---------------------------------------------------------------------------
// Configuration and capture file set.
std::unique_ptr<dsetinfo> new_dsetinfo();
std::unique_ptr<capfil> new_capfil();
// Sets cf up from name, cfg and the run options; the header fill at set-up
// takes the session entries from session (null: blank).
void capfile_init(capfil &cf, const char *name, const capcfg &cfg, const capture_options &opts,
                  const fwlog_session *session);
int32_t get_cap_maxbytes();
void free_ci(std::unique_ptr<capinfo> ci);

// Dataset selection patterns.
int dset_valid(const char *pattern);
std::string copy_dset_parm(const char *pattern);
int patmatches(const char *pattern, const char *key);
int find_dset(const capfil &cf, const char *dbname, const char *dsetname);
int dset_qualifies(const capfil &cf, const fwlog_rec &rec);

// Record header.
int cap_header_item_size(int kind);
int cap_add_header_item(capfil &cf, int &count, int offset, int kind);
int cap_setup_header(capfil &cf, uint32_t hdropts);
// Rewrites every header item in cf.buf from the change (null at set-up) and
// the session (null: session items blank); with show_session the session
// data is printed first.
void cap_header_put(capfil &cf, const fwlog_rec *rec, const fwlog_session *session,
                    bool show_session);
// out must hold 17 bytes.
void cap_header_get_date(int32_t time, char *out, int digits);
int str_find(const char *needle, const char *haystack);
int backfind(char ch, const char *s, int pos);
int substr(char *out, int outmax, const char *src, int start, int count);
// out must hold 24 bytes (no terminator written).
int movefga(char *out, const char *name);
// out must hold 27 bytes.
void movefgadots(char *out, const char *name);
const char *hdroptsstr(uint32_t hdropts);
void cap_header_free_items(capfil &cf);

// Writing and roll-over names.
std::optional<std::string> rollover_fname(const std::string &name);
std::string calc_rollfname(const std::string &name);
bool file_exists(const char *name);

// Statistics and record dumps.
// Lowest index whose key compares >= key; count when there is none.
int slist_findstr(const char *key, int count, const std::vector<std::string> &keys);

// The value stored under key, or null.
template <class V>
V *slist_find(slist<V> &list, const char *key) {
  int i = slist_findstr(key, list.count(), list.keys);
  if (i < list.count() && list.keys[i] == key) return list.values[i].get();
  return nullptr;
}

// Stores a copy of key with value at its sorted place; does not look for an
// equal key (callers insert only after slist_find found none).
template <class V>
void slist_insert(slist<V> &list, const char *key, std::unique_ptr<V> value) {
  int i = slist_findstr(key, list.count(), list.keys);
  list.keys.insert(list.keys.begin() + i, key);
  list.values.insert(list.values.begin() + i, std::move(value));
}

std::unique_ptr<setstats> new_setstats();
void add_capstat(stattree &tree, const fwlog_rec &rec, cap_op op);
void hexdump(const char *title, const void *data, int len);
void dumprec(const void *data, int len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#endif  // QUILLON_CAPTURE_CAPC_INTERNAL_H_
