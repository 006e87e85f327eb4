/*
 * mfutil.cpp - entry of the mfutil tool: picks the command and prints the
 * usage on bad arguments.
 *
 * One process, one thread.  Exit statuses are listed in mfutil.h.
 */
#include "msgfile/mfutil/mfutil.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace mfutil {

int usage() {
  std::fputs(
      "usage: mfutil info FILE\n"
      "       mfutil read [-n COUNT] [-k] [-c] [-f] [-t SECONDS] [-x] FILE\n"
      "       mfutil write [-x] [-s] FILE\n"
      "\n"
      "info   show the common area, the registered readers and writers and\n"
      "       whether each is alive; the file is not changed\n"
      "read   consume records and print one per line, waiting for writers\n"
      "         -n COUNT    stop after COUNT records\n"
      "         -k          keep: return the oldest record without consuming it\n"
      "                     (reads one record unless -n is given)\n"
      "         -c          copy mode: read every record without consuming any\n"
      "                     (needs the file to have no other reader)\n"
      "         -f          wait for records even when no writer is registered\n"
      "         -t SECONDS  give up when no record comes within SECONDS (exit 3)\n"
      "         -x          print each record as hexadecimal digits\n"
      "write  append each line of standard input as one record\n"
      "         -x          each line is hexadecimal digits, written as raw bytes\n"
      "         -s          a file created here is shared (mode 0666)\n",
      stderr);
  return kExitUsage;
}

void report(const std::string &file, const std::string &text) {
  std::fprintf(stderr, "mfutil: %s: %s\n", file.c_str(), text.c_str());
}

}  // namespace mfutil

int main(int argc, char **argv) {
  if (argc < 2) return mfutil::usage();
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "info") return mfutil::cmd_info(args);
  if (command == "read") return mfutil::cmd_read(args);
  if (command == "write") return mfutil::cmd_write(args);
  if (command == "-h" || command == "--help" || command == "help") {
    mfutil::usage();
    return mfutil::kExitOk;
  }
  std::fprintf(stderr, "mfutil: unknown command \"%s\"\n", command.c_str());
  return mfutil::usage();
}
