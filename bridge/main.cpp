// main.cpp - mfbridge: carries the records of message files through NATS
// JetStream.  See docs/scale-out.md.
#include <quillon/version.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/cmdline.h"
#include "bridge/nats_link.h"

int main(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  mfb::Command cmd = mfb::parse_command_line(args);
  if (auto *h = std::get_if<mfb::HelpRequest>(&cmd)) {
    std::fputs(h->text.c_str(), stdout);
    return 0;
  }
  if (std::holds_alternative<mfb::VersionRequest>(cmd)) {
    std::printf("mfbridge %s (NATS C client %s)\n", QUILLON_VERSION, nats_GetVersion());
    return 0;
  }
  if (auto *e = std::get_if<mfb::UsageError>(&cmd)) {
    std::fprintf(stderr, "mfbridge: %s\n%s", e->message.c_str(), mfb::general_help().c_str());
    return 2;
  }
  // Stop signals are taken synchronously from here on, in every thread the
  // C client starts (they inherit the mask).
  mfb::start_signal_watch();
  if (nats_Open(-1) != NATS_OK) {
    mfb::status_line("cannot start the NATS client library");
    return 1;
  }
  int rc;
  if (auto *p = std::get_if<mfb::PublishConfig>(&cmd))
    rc = mfb::run_publish(*p);
  else
    rc = mfb::run_land(std::get<mfb::LandConfig>(cmd));
  nats_CloseAndWait(2000);
  return rc;
}
