// main.cpp - mfapply: applies the JSON capture records of a message file to
// a database.  See docs/postgresql.md.
#include <libpq-fe.h>
#include <quillon/version.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mfapply/applier.h"
#include "mfapply/cmdline.h"

// Maps each outcome of the parser to an exit status: help and version print to standard output and
// give 0, a usage error goes to standard error with 2, and a Config is handed to run_pg, whose
// status is returned.
int main(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  mfa::Command cmd = mfa::parse_command_line(args);
  if (auto *h = std::get_if<mfa::HelpRequest>(&cmd)) {
    std::fputs(h->text.c_str(), stdout);
    return 0;
  }
  if (std::holds_alternative<mfa::VersionRequest>(cmd)) {
    int v = PQlibVersion();
    // libpq packs its version into one number: 160002 prints as 16.2.
    std::printf("mfapply %s (libpq %d.%d)\n", QUILLON_VERSION, v / 10000, v % 100);
    return 0;
  }
  if (auto *e = std::get_if<mfa::UsageError>(&cmd)) {
    std::fprintf(stderr, "mfapply: %s\n%s", e->message.c_str(), mfa::general_help().c_str());
    return 2;
  }
  // Must come before run_pg, so that threads started there inherit the blocked signals.
  mfa::start_signal_watch();
  return mfa::run_pg(std::get<mfa::Config>(cmd));
}
