// capc_stats.cpp - capture statistics (-capstats, -showskip) and record dumps
// (-dumprecs).
//
// The statistics trees map database name -> dataset name -> setstats, each
// level an slist kept in ascending strcmp order; they only grow during a run
// and are printed once at its end.  The dumps print a title line and the bytes
// in hexadecimal and as characters, 16 bytes a line, on standard output.
//
// One thread at a time (capture.h); nothing here fails or reports (running out of memory while a
// list grows ends the program through std::bad_alloc).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "capture/capc_internal.h"

int slist_findstr(const char *key, int count, const std::vector<std::string> &keys) {
  int lo = 0;
  int hi = count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (std::strcmp(key, keys[static_cast<size_t>(mid)].c_str()) > 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return lo;
}

std::unique_ptr<setstats> new_setstats() {
  return std::make_unique<setstats>();
}

void add_capstat(stattree &tree, const fwlog_rec &rec, cap_op op) {
  const char *db = rec.dbname ? rec.dbname : "";
  const char *ds = rec.dsetname ? rec.dsetname : "";
  dbsl *sets = slist_find(tree, db);
  if (!sets) {
    auto fresh = std::make_unique<dbsl>();
    sets = fresh.get();
    slist_insert(tree, db, std::move(fresh));
  }
  setstats *st = slist_find(*sets, ds);
  if (!st) {
    auto fresh = new_setstats();
    st = fresh.get();
    slist_insert(*sets, ds, std::move(fresh));
  }
  switch (op) {
    case cap_op::insert:
      st->inserts++;
      break;
    case cap_op::update:
      st->updates++;
      break;
    case cap_op::remove:
      st->deletes++;
      break;
  }
}

namespace {

// Sums are kept wider than the counters so that totals over many datasets
// cannot wrap.
struct totals {
  long long inserts = 0;
  long long updates = 0;
  long long deletes = 0;
  void add(const totals &o) {
    inserts += o.inserts;
    updates += o.updates;
    deletes += o.deletes;
  }
  long long sum() const { return inserts + updates + deletes; }
};

void print_counts(const char *fmt, const char *name, const totals &t) {
  std::printf(fmt, name, t.inserts, t.updates, t.deletes, t.sum());
}

// One database block: heading with the name column, a line per dataset and,
// for more than one dataset, the database total.  Returns the database's sums.
totals show_database(const char *namecol, const dbsl &sets) {
  std::printf("\n    Database %-26s %8s %8s %8s %8s\n", namecol, "Inserts", "Updates", "Deletes",
              "Total");
  totals db;
  for (int i = 0; i < sets.count(); i++) {
    const setstats &st = *sets.values[static_cast<size_t>(i)];
    totals t;
    t.inserts = st.inserts;
    t.updates = st.updates;
    t.deletes = st.deletes;
    print_counts("      %-26s        %8lld %8lld %8lld %8lld\n",
                 sets.keys[static_cast<size_t>(i)].c_str(), t);
    db.add(t);
  }
  if (sets.count() > 1)
    print_counts("\n      %-26s        %8lld %8lld %8lld %8lld\n", "*Database total*", db);
  return db;
}

// The database name cut to 24 characters.
std::string cut_name(const std::string &name) {
  return name.substr(0, 24);
}

}  // namespace

void show_capstats(const capinfo &ci) {
  std::printf("\nNumber of records written to capture files:\n");
  totals all;
  for (const auto &cfp : ci.capfiles) {
    const capfil &cf = *cfp;
    std::printf("\n  Capture file: %s\n", cf.fname.c_str());
    if (cf.hdropts != 0) std::printf("    Capture file options: %s\n", hdroptsstr(cf.hdropts));
    for (size_t i = 0; i < cf.dsets.size(); i++) {
      if (i == 0)
        std::printf("    Capture file -dset  : %s\n", cf.dsets[i].c_str());
      else
        std::printf("                          %s\n", cf.dsets[i].c_str());
    }
    totals file;
    int ndb = cf.stats ? cf.stats->count() : 0;
    for (int d = 0; d < ndb; d++) {
      const std::string &dbname = cf.stats->keys[static_cast<size_t>(d)];
      std::string namecol;
      if (cf.hdropts & HDROPT_FGA) {
        char dots[27];
        movefgadots(dots, dbname.c_str());
        namecol = dots;
      } else {
        namecol = cut_name(dbname);
      }
      file.add(show_database(namecol.c_str(), *cf.stats->values[static_cast<size_t>(d)]));
    }
    if (ndb != 1)
      print_counts("\n    %-26s          %8lld %8lld %8lld %8lld\n", "*Capture file total*", file);
    all.add(file);
  }
  if (ci.capfiles.size() > 1)
    print_counts("\n  %-32s      %8lld %8lld %8lld %8lld\n", "*Total for all capture files*", all);
  std::printf("\n");
}

void show_skipped(const capinfo &ci) {
  std::printf("\nLog records not copied to any capture file:\n");
  totals all;
  int ndb = ci.skipped ? ci.skipped->count() : 0;
  for (int d = 0; d < ndb; d++) {
    std::string namecol = cut_name(ci.skipped->keys[static_cast<size_t>(d)]);
    all.add(show_database(namecol.c_str(), *ci.skipped->values[static_cast<size_t>(d)]));
  }
  if (ndb == 0)
    std::printf("\n    * No records skipped.  All records copied to a capture file.\n");
  else if (ndb > 1)
    print_counts("\n    %-26s          %8lld %8lld %8lld %8lld\n", "*Total skipped records*", all);
  std::printf("\n");
}

void hexdump(const char *title, const void *data, int len) {
  static const char hex[] = "0123456789abcdef";
  std::printf("%s\n", title ? title : "");
  if (len <= 0 || !data) return;
  const auto *p = static_cast<const unsigned char *>(data);
  // Longest line: 5 (offset) + 16 * 3 + 4 (hex part) + 4 + 16 (characters) = 77.
  char line[96];
  for (int off = 0; off < len; off += 16) {
    int n = len - off < 16 ? len - off : 16;
    int k = 0;
    unsigned o = static_cast<unsigned>(off) & 0xFFFFu;
    line[k++] = hex[(o >> 12) & 0xF];
    line[k++] = hex[(o >> 8) & 0xF];
    line[k++] = hex[(o >> 4) & 0xF];
    line[k++] = hex[o & 0xF];
    line[k++] = ':';
    for (int i = 0; i < n; i++) {
      if (i % 4 == 0) line[k++] = ' ';
      line[k++] = hex[p[off + i] >> 4];
      line[k++] = hex[p[off + i] & 0xF];
      line[k++] = ' ';
    }
    while (k < 55) line[k++] = ' ';
    for (int i = 0; i < 16; i++) {
      if (i % 4 == 0) line[k++] = ' ';
      if (i < n) {
        unsigned char c = p[off + i];
        line[k++] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
      }
    }
    line[k++] = '\n';
    std::fwrite(line, 1, static_cast<size_t>(k), stdout);
  }
}

void dumprec(const void *data, int len, const char *fmt, ...) {
  char title[264];  // at most 263 characters; a longer title is cut
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(title, sizeof title, fmt, ap);
  va_end(ap);
  hexdump(title, data, len);
}
