// ascc.h - ASCII conversion of record images for text capture files.
//
// put_ascii turns one record image into fixed-width text fields, one per
// element of each item of the dataset, and appends them to a record buffer.
// No separators are written: for one dataset every converted image has the
// same length.  The field width depends only on the type letter and the
// element size (field_width below).
//
// One thread at a time (capture.h); the functions keep no state between
// calls.  On failure a message is printed with set_error and -1 returned; the
// text made up to that point stays in the buffer and the length covers it.
#ifndef QUILLON_CAPTURE_ASCC_H_
#define QUILLON_CAPTURE_ASCC_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "capture.h"

// Reads a binary number of type T from elem: in host byte order, or in the
// opposite order with ASC_REV.  Shared by every conversion of binary items.
template <class T>
T ascii_load(uint32_t flags, const char *elem) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, elem, sizeof(T));
  if (flags & ASC_REV) {
    for (size_t i = 0; i < sizeof(T) / 2; i++) {
      unsigned char t = b[i];
      b[i] = b[sizeof(T) - 1 - i];
      b[sizeof(T) - 1 - i] = t;
    }
  }
  T v;
  std::memcpy(&v, b, sizeof(T));
  return v;
}

// Appends the text of `image` (reclen bytes, laid out by `di`) at offset *len
// of buf, growing buf and bufsize as needed, and advances len.  Returns 0, or
// -1 after printing a message (the text made so far stays in the buffer).
int put_ascii(uint32_t flags, std::vector<char> &buf, int &len, int &bufsize, const char *image,
              int reclen, const dsetinfo &di);

// Makes room for `need` more bytes behind len: when len + need exceeds
// bufsize, bufsize becomes len + need and buf holds at least bufsize + 2 bytes.
// Returns 0, or -1 when the size cannot be had (nothing changed then).
int check_buf(std::vector<char> &buf, int len, int &bufsize, int need);

// Unless ASC_DIRTY is set, replaces every byte outside 0x20..0x7E by '~'.
void clean_tgt(uint32_t flags, char *field, int len);

// Width of the text field of one element, or -1 when the type letter has no
// field of that element size (E/R other than 4 or 8 bytes, I/J/K other than
// 2, 4 or 8, P/Z of less than one byte, anything of a negative size).
int64_t ascii_field_width(int type, int size);

// Converters: each writes exactly `width` bytes at `field` from the element at
// `elem` (ASC_REV reverses a binary number's bytes first).  The digit in the
// name is the element size in 16-bit words.
void put_ascii_e2(uint32_t flags, char *field, int width, const char *elem);  // 4-byte float
void put_ascii_e4(uint32_t flags, char *field, int width, const char *elem);  // 8-byte float
void put_ascii_i1(uint32_t flags, char *field, int width, const char *elem);  // int16
void put_ascii_i2(uint32_t flags, char *field, int width, const char *elem);  // int32
void put_ascii_i4(uint32_t flags, char *field, int width, const char *elem);  // int64
void put_ascii_k1(uint32_t flags, char *field, int width, const char *elem);  // uint16
void put_ascii_k2(uint32_t flags, char *field, int width, const char *elem);  // uint32
void put_ascii_k4(uint32_t flags, char *field, int width, const char *elem);  // uint64
// Packed decimal of `size` bytes into a field of 2 * size.
void put_ascii_p(uint32_t flags, char *field, int width, const char *elem, int size);
// Zoned decimal of `size` bytes into a field of size + 1.
void put_ascii_z(uint32_t flags, char *field, int width, const char *elem, int size);
// Blanks the leading zeros of a P or Z field (sign at position 0).
void strip_leading_zeros_pz(char *field, int width);

#endif  // QUILLON_CAPTURE_ASCC_H_
