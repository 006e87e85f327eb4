// STUB: command line and run control.
#include "driver/quillon.h"

std::unique_ptr<capinfo> g_ci;
void init() {}
int process(int, char **) { return 0; }
int quillon_main(int, char **) { return 0; }
