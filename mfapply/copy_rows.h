// copy_rows.h - an after image as a row of COPY's text format, in the
// columns of its item list.
//
// Pure functions; safe from any thread.
#ifndef QUILLON_MFAPPLY_COPY_ROWS_H_
#define QUILLON_MFAPPLY_COPY_ROWS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mfapply/columns.h"
#include "mfapply/record_parser.h"

namespace mfa {

// Appends the row "recnum, columns..." of an image to a COPY text
// stream (tab-separated, ending with a newline).  Fails, naming the item,
// for an item missing from the image or not in the item list, and for a
// value its column cannot hold (wrong JSON type, out of range, more digits
// than the column keeps, a NUL in a text).  null gives NULL everywhere.  A
// numeric column of scale N takes the item's whole number divided by 10^N,
// exactly (12345 with 2 gives 123.45).  On failure *out is as it was.
bool append_copy_row(const std::vector<Column> &cols, int64_t recnum,
                     const std::vector<std::pair<std::string, Value>> &image, std::string *out,
                     std::string *why);

}  // namespace mfa

#endif  // QUILLON_MFAPPLY_COPY_ROWS_H_
