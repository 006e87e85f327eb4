// msgfile_handle.h - what the helper programs use around a handle of the
// message-file library: the owning handle, the library's text of a handle's
// last error, and a close whose failure is reported.
//
// No state; usable from any thread for handles that thread owns.
#ifndef QUILLON_PROGS_MSGFILE_HANDLE_H_
#define QUILLON_PROGS_MSGFILE_HANDLE_H_

#include <memory>
#include <string>

#include "optionc.h"

namespace progs {

// Closes the handle when it goes; the result is dropped (a caller that must
// know it closes with close_checked first).
struct TmfCloser {
  void operator()(tmf *mf) const { (void)tmf_fclose(mf); }
};
using TmfPtr = std::unique_ptr<tmf, TmfCloser>;

// The library's message for the last error of mf (null: of the last open).
std::string tmf_text(tmf *mf);

// Closes h (which is null afterwards).  The close writes the common area
// back, so its result is not dropped: false, with *why set to
// "FILE: closing the message file failed: ...", when it failed.
bool close_checked(TmfPtr &h, const std::string &file, std::string *why);

}  // namespace progs

#endif  // QUILLON_PROGS_MSGFILE_HANDLE_H_
