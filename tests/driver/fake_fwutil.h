// fake_fwutil.h - a scripted forward-log library for in-process driver tests.
//
// fake_fwutil.cpp puts a scripted adapter in place of the driver's
// forward-log adapter (fwlib_replace, driver/fwlib.h) before main() runs,
// so a test program that links it talks to the script alone, whatever
// library the process has loaded.  The test sets up `fake` (changes to
// deliver, item lists, positions, results, which extensions exist) and reads
// back what the driver passed in.  One thread, like the real library.
#ifndef QUILLON_TESTS_DRIVER_FAKE_FWUTIL_H_
#define QUILLON_TESTS_DRIVER_FAKE_FWUTIL_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/fwlib.h"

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
  // The optional extensions the library has.  With the stop function, a
  // stop request ends the scripted loop after the change in hand (result 0).
  bool has_stop = true;
  std::optional<int> check_problems;          // Fwu_check's result; none: no Fwu_check
  std::optional<unsigned long> status_saves;  // none: no Fwu_StatusSaves
  std::optional<fwlog_start> start_point;     // none: no Fwu_StartPoint

  // What the driver did.
  std::vector<std::string> calls;  // operation names in call order
  std::optional<std::string> cfg, stat, start;
  std::optional<std::string> status_file;
  int status_verbose = -1;
  std::vector<int> cb_results;
  int stops = 0;  // calls of the stop function

  void reset() { *this = fake_fwutil{}; }
};

extern fake_fwutil fake;

#endif  // QUILLON_TESTS_DRIVER_FAKE_FWUTIL_H_
