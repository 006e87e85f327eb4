// run_state.cpp - the run-wide globals (run_state.h).
#include "driver/run_state.h"

uint32_t g_flags = 0;
std::atomic<int32_t> g_nlogrecs{0};
int g_needsetinfo = 0;
capinfo_ptr g_ci;
