// fake_fwutil.h - a scripted forward-log library for in-process driver tests.
//
// fake_fwutil.cpp defines every libfwutil operation, so a test program that
// links it uses these definitions instead of the shared library's.  The test
// sets up `fake` (changes to deliver, item lists, positions, results) and
// reads back what the driver passed in.  One thread, like the real library.
#ifndef QUILLON_TESTS_DRIVER_FAKE_FWUTIL_H_
#define QUILLON_TESTS_DRIVER_FAKE_FWUTIL_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct fake_item {
  std::string name;
  int type;
  int size;
  int count;
};

struct fake_change {
  std::string db;
  std::string set;
  int op;
  long recnum = 0;
};

struct fake_fwutil {
  // Script.
  std::vector<fake_change> changes;
  std::map<std::string, std::vector<fake_item>> items;  // by dataset name
  int process_result = 0;
  int generation = 0, sequence = 0, tag = 0;
  // Called inside Fwu_process after each callback, while the run is live.
  std::function<void(int cb_result)> after_cb;
  // Called once at the start of Fwu_process.
  std::function<void()> on_process;

  // What the driver did.
  std::vector<std::string> calls;  // operation names in call order
  std::optional<std::string> cfg, stat, start;
  std::optional<std::string> status_file;
  int status_verbose = -1;
  std::vector<int> cb_results;

  void reset() { *this = fake_fwutil{}; }
};

extern fake_fwutil fake;

#endif  // QUILLON_TESTS_DRIVER_FAKE_FWUTIL_H_
