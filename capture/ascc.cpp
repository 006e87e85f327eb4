// STUB: ASCII conversion of records.
#include "capture/ascc.h"

int put_ascii(uint32_t, std::vector<char> &, int &, int &, const char *, int, const dsetinfo &) {
  return 0;
}
