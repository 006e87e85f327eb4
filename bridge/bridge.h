// bridge.h - the two directions of mfbridge.
//
// Each runs on the calling thread (the C client adds threads of its own)
// until its end condition, a fatal error or a stop signal, and returns the
// exit status: 0 for a normal end or a requested stop, 1 after an error
// (already reported on standard error).
#ifndef QUILLON_BRIDGE_BRIDGE_H_
#define QUILLON_BRIDGE_BRIDGE_H_

#include "bridge/cmdline.h"

namespace mfb {

int run_publish(const PublishConfig &cfg);
int run_land(const LandConfig &cfg);

}  // namespace mfb

#endif  // QUILLON_BRIDGE_BRIDGE_H_
