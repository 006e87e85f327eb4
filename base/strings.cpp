// strings.cpp - the bounded string copy and the case-insensitive comparison.
// Neither keeps state or fails.
#include <cctype>
#include <cstring>

#include "base/base.h"

void strmcpy(char *dst, const char *src, size_t n) {
  if (n == 0) return;
  size_t len = std::strlen(src);
  if (len >= n) len = n - 1;
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

int istrcmp(const char *a, const char *b) {
  for (; *a != '\0'; ++a, ++b) {
    int ca = std::tolower(static_cast<unsigned char>(*a));
    int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca < cb) return -1;
    if (ca > cb) return 1;
  }
  return *b == '\0' ? 0 : -1;
}
