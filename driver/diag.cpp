// STUB: diagnostics.
#include "driver/diag.h"

#include <cstdio>

uint32_t g_flags = 0;
int32_t g_loglevel = 2;
int32_t g_nlogrecs = 0;
int g_needsetinfo = 0;

int set_error(const char *msg) {
  std::fprintf(stderr, "%s\n", msg);
  return -1;
}
int set_error_f(const char *fmt, ...) { return set_error(fmt); }
void logmsg(int, const char *, ...) {}
int write_pidfile(const char *) { return 0; }
void strmcpy(char *, const char *, size_t) {}
int istrcmp(const char *, const char *) { return 0; }
