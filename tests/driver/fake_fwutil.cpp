// fake_fwutil.cpp - the scripted forward-log adapter for in-process driver
// tests; see fake_fwutil.h.  process() delivers the scripted changes in
// order and stops at the first one the callback refuses, returning 1, as the
// stand-in library does.
#include "tests/driver/fake_fwutil.h"

#include <atomic>
#include <cstdio>

#include "driver/fwlib.h"

fake_fwutil fake;

namespace {

// Set by the stop function, which may run in a signal handler.
std::atomic<bool> g_stop_asked{false};

void fake_stop() {
  g_stop_asked.store(true);
  fake.stops++;
}

std::optional<std::string> opt(const char *s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

class scripted_library final : public forward_log {
 public:
  int version() override {
    fake.calls.push_back("version");
    std::printf("fake fwutil 0.0\n");
    return 0;
  }
  int status(const char *statfile, int verbose) override {
    fake.calls.push_back("status");
    fake.status_file = opt(statfile);
    fake.status_verbose = verbose;
    std::printf("fake status\n");
    return 0;
  }
  void verbose(int on) override { fake.calls.push_back("verbose(" + std::to_string(on) + ")"); }
  void synconly(int on) override { fake.calls.push_back("synconly(" + std::to_string(on) + ")"); }

  int process(Fwu_callback cb, const char *cfg, const char *stat, const char *start) override {
    fake.calls.push_back("process");
    fake.cfg = opt(cfg);
    fake.stat = opt(stat);
    fake.start = opt(start);
    if (fake.on_process) fake.on_process();
    static const char before[8] = "BEFORE_";
    static const char after[8] = "AFTER__";
    int result = fake.process_result;
    for (const fake_change &c : fake.changes) {
      if (g_stop_asked.load()) {
        result = 0;
        break;
      }
      current_ = &c;
      item_cursor_ = 0;
      int rc =
          cb(nullptr, c.db.c_str(), c.set.c_str(), 1709622489L, c.op, c.recnum, 7, before, after);
      fake.cb_results.push_back(rc);
      if (fake.after_cb) fake.after_cb(rc);
      if (rc != 0) {
        result = 1;
        break;
      }
    }
    current_ = nullptr;
    g_stop_asked.store(false);
    return result;
  }

  int get_item(const char **name, int *type, int *size, int *count) override {
    if (current_ == nullptr) return 0;
    const auto &list = fake.items[current_->set];
    if (item_cursor_ >= list.size()) {
      item_cursor_ = 0;  // the call after the last item starts again
      return 0;
    }
    const fake_item &it = list[item_cursor_++];
    *name = it.name.c_str();
    *type = it.type;
    *size = it.size;
    *count = it.count;
    return 1;
  }
  const char *session_entry(const char *) override { return nullptr; }
  int session_elements() override { return 0; }
  const char *session_data(int) override { return nullptr; }

  fwlog_position position() override {
    fake.calls.push_back("gen");
    fake.calls.push_back("seq");
    fake.calls.push_back("tag");
    return {fake.generation, fake.sequence, fake.tag};
  }

  stop_fn stop_function() override { return fake.has_stop ? fake_stop : nullptr; }
  std::optional<int> check(const char *, const char *, const char *) override {
    return fake.check_problems;
  }
  std::optional<unsigned long> status_saves() override { return fake.status_saves; }
  std::optional<fwlog_start> start_point(const char *, const char *, const char *) override {
    return fake.start_point;
  }

 private:
  const fake_change *current_ = nullptr;
  size_t item_cursor_ = 0;
};

scripted_library g_scripted;

// In place before main(), so every test of the program uses the script.
const bool g_installed = [] {
  fwlib_replace(&g_scripted);
  return true;
}();

}  // namespace
