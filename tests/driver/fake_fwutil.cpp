// fake_fwutil.cpp - definitions of the libfwutil operations for in-process
// driver tests; see fake_fwutil.h.  Fwu_process delivers the scripted changes
// in order and stops at the first one the callback refuses, returning 1, as
// the stand-in library does.
#include "tests/driver/fake_fwutil.h"

#include <cstdio>

#include "fwutil.h"

fake_fwutil fake;

namespace {
const fake_change *current = nullptr;
size_t item_cursor = 0;

std::optional<std::string> opt(const char *s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}
}  // namespace

extern "C" {
int Fwu_version(void) {
  fake.calls.push_back("version");
  std::printf("fake fwutil 0.0\n");
  return 0;
}

int Fwu_status(const char *statfile, int verbose) {
  fake.calls.push_back("status");
  fake.status_file = opt(statfile);
  fake.status_verbose = verbose;
  std::printf("fake status\n");
  return 0;
}

void Fwu_verbose(int on) {
  fake.calls.push_back("verbose(" + std::to_string(on) + ")");
}
void Fwu_synconly(int on) {
  fake.calls.push_back("synconly(" + std::to_string(on) + ")");
}

int Fwu_process(Fwu_callback cb, const char *cfg, const char *stat, const char *start) {
  fake.calls.push_back("process");
  fake.cfg = opt(cfg);
  fake.stat = opt(stat);
  fake.start = opt(start);
  if (fake.on_process) fake.on_process();
  static const char before[8] = "BEFORE_";
  static const char after[8] = "AFTER__";
  for (const fake_change &c : fake.changes) {
    current = &c;
    item_cursor = 0;
    int rc =
        cb(nullptr, c.db.c_str(), c.set.c_str(), 1709622489L, c.op, c.recnum, 7, before, after);
    fake.cb_results.push_back(rc);
    if (fake.after_cb) fake.after_cb(rc);
    if (rc != 0) {
      current = nullptr;
      return 1;
    }
  }
  current = nullptr;
  return fake.process_result;
}

int Fwu_get_item(const char **name, int *type, int *size, int *count, int *unused) {
  *unused = 0;
  if (current == nullptr) return 0;
  const auto &list = fake.items[current->set];
  if (item_cursor >= list.size()) {
    item_cursor = 0;  // the call after the last item starts again
    return 0;
  }
  const fake_item &it = list[item_cursor++];
  *name = it.name.c_str();
  *type = it.type;
  *size = it.size;
  *count = it.count;
  return 1;
}

const char *Fwu_get_session_entry(const char *) {
  return nullptr;
}
int Fwu_get_session_elements(void) {
  return 0;
}
const char *Fwu_get_session_data(int) {
  return nullptr;
}

int Fwu_CurrentLogGeneration(void) {
  fake.calls.push_back("gen");
  return fake.generation;
}
int Fwu_CurrentLogSequence(void) {
  fake.calls.push_back("seq");
  return fake.sequence;
}
int Fwu_CurrentTagSequence(void) {
  fake.calls.push_back("tag");
  return fake.tag;
}
}
