// quillon.h - the program's entry and run control: command line, run modes,
// the record callback handed to the forward-log library, end summary.
#ifndef QUILLON_DRIVER_QUILLON_H_
#define QUILLON_DRIVER_QUILLON_H_

#include <memory>

#include "capture/capc.h"

extern std::unique_ptr<capinfo> g_ci;  // the run's capture file set

void init();
int process(int argc, char **argv);
int quillon_main(int argc, char **argv);  // main() without the exit

#endif  // QUILLON_DRIVER_QUILLON_H_
