// main.cpp - the quillon program: the entry point only; everything else lives
// in quillon_core so tests can drive it in-process (threads: see quillon.h;
// with -bg the process forks once); the exit status is 0, or 1 after any
// error.
#include "driver/quillon.h"

int main(int argc, char **argv) {
  return quillon_main(argc, argv);
}
