// ascc.h - ASCII conversion of record images for text capture files.
//
// put_ascii turns one record image into fixed-width text fields, one per
// element of each item of the dataset, and appends them to a record buffer.
#ifndef QUILLON_CAPTURE_ASCC_H_
#define QUILLON_CAPTURE_ASCC_H_

#include <cstdint>
#include <vector>

#include "capture/capc.h"

// Appends the text of `image` (reclen bytes, laid out by `di`) at offset *len
// of buf, growing buf and bufsize as needed, and advances len.  Returns 0, or
// -1 after printing a message (the text made so far stays in the buffer).
int put_ascii(uint32_t flags, std::vector<char> &buf, int &len, int &bufsize, const char *image,
              int reclen, const dsetinfo &di);

#endif  // QUILLON_CAPTURE_ASCC_H_
