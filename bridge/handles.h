// handles.h - what both directions of mfbridge use around the message-file
// library: an owning handle, the library's text of a handle's last error,
// and the monotonic clock the waits and time-outs are measured on.
//
// No state; usable from any thread for handles that thread owns.
#ifndef QUILLON_BRIDGE_HANDLES_H_
#define QUILLON_BRIDGE_HANDLES_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "optionc.h"

namespace mfb {

// Closes the handle when it goes; the result is dropped (a caller that must
// know it closes explicitly first).
struct TmfCloser {
  void operator()(tmf *mf) const { (void)tmf_fclose(mf); }
};
using TmfPtr = std::unique_ptr<tmf, TmfCloser>;

// The library's message for the last error of mf (null: of the last open).
inline std::string tmf_text(tmf *mf) {
  char buf[512];
  tmf_geterrmsg(mf, buf, sizeof buf);
  return buf;
}

inline int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace mfb

#endif  // QUILLON_BRIDGE_HANDLES_H_
