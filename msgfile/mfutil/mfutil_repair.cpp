/*
 * mfutil_repair.cpp - `mfutil check FILE` and `mfutil skip FILE`: finding the
 * damaged records of a message file, and getting its queue past the first.
 *
 * The walking and the change of the read position are the message-file
 * library's own (tmf_repair.h), done under the common-area lock; this file
 * parses the arguments and prints what was found or dropped.  One process,
 * one thread; the file is opened once per command and closed before exit.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "msgfile/mfutil/mfutil.h"
#include "msgfile/tmf_repair.h"

namespace mfutil {
namespace {

constexpr size_t kPreview = 64;  // bytes of a dropped frame shown in hex

std::string open_error_text(int code) {
  char buf[1024];
  // A failed open keeps its code and system error process-wide.
  if (code == TMF_EOPEN) return tmf_geterrmsg(nullptr, buf, sizeof buf);
  return tmf_strerror(code, buf, sizeof buf);
}

bool one_file(const std::vector<std::string> &args) {
  return args.size() == 1 && !args[0].empty() && args[0][0] != '-';
}

// Rows of 16 bytes: offset, hex, printable characters.
void print_hex(long long offset, const std::vector<unsigned char> &bytes) {
  for (size_t row = 0; row < bytes.size(); row += 16) {
    std::string hex, text;
    for (size_t i = row; i < row + 16; ++i) {
      char b[4];
      if (i < bytes.size()) {
        std::snprintf(b, sizeof b, "%02x ", bytes[i]);
        text.push_back(bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.');
      } else {
        std::snprintf(b, sizeof b, "   ");
      }
      hex += b;
    }
    std::printf("  %10lld  %s |%s|\n", offset + static_cast<long long>(row), hex.c_str(),
                text.c_str());
  }
}

}  // namespace

int cmd_check(const std::vector<std::string> &args) {
  if (!one_file(args)) return usage();
  const std::string &file = args[0];
  tmf_walk w;
  int rc = tmf_check_records(file.c_str(), &w);
  if (rc != 0) {
    report(file, open_error_text(rc));
    return kExitError;
  }
  for (const tmf_damage &d : w.damage)
    std::printf("damaged frame at offset %lld, %lld bytes to the next frame that checks: %s\n",
                static_cast<long long>(d.offset), static_cast<long long>(d.length), d.what.c_str());
  for (const tmc_fault &f : w.common) {
    char text[1024] = "";
    if (f.code != 0) tmf_strerror(f.code, text, sizeof text);
    std::printf("common area: %s%s%s\n", f.what.c_str(),
                f.code != 0 ? "; an open refuses it: " : "", text);
  }
  std::printf(
      "%ld records check, %zu damaged frame%s, from read position %ld to write position %ld\n",
      w.frames, w.damage.size(), w.damage.size() == 1 ? "" : "s", static_cast<long>(w.read_pos),
      static_cast<long>(w.write_pos));
  if (std::fflush(stdout) != 0) return kExitError;
  return w.damage.empty() && w.common.empty() ? kExitOk : kExitDamage;
}

int cmd_skip(const std::vector<std::string> &args) {
  if (!one_file(args)) return usage();
  const std::string &file = args[0];
  tmf_skipped s;
  int rc = tmf_skip_damaged(file.c_str(), &s, kPreview);
  if (rc != 0) {
    report(file, open_error_text(rc));
    return kExitError;
  }
  if (!s.refused.empty()) {
    report(file, "the common area is damaged (" + s.refused +
                     "); nothing skipped: skip moves only past damaged records");
    return kExitError;
  }
  if (!s.skipped) {
    if (s.first_damage >= 0)
      std::printf(
          "nothing skipped: the record at the read position %ld checks; the first damaged frame "
          "is at offset %lld, after %ld records that check\n",
          static_cast<long>(s.read_pos_before), static_cast<long long>(s.first_damage),
          s.frames_before_damage);
    else
      std::printf("nothing skipped: no damaged frame from the read position %ld on\n",
                  static_cast<long>(s.read_pos_before));
    return std::fflush(stdout) == 0 ? kExitNothing : kExitError;
  }
  std::printf("skipped damaged frame at offset %lld, %lld bytes: %s\n",
              static_cast<long long>(s.dropped.offset), static_cast<long long>(s.dropped.length),
              s.dropped.what.c_str());
  print_hex(s.dropped.offset, s.bytes);
  if (s.dropped.length > static_cast<long long>(s.bytes.size()))
    std::printf("  ... %lld more bytes\n",
                static_cast<long long>(s.dropped.length) - static_cast<long long>(s.bytes.size()));
  std::printf("read position %ld -> %ld, records %ld -> %ld\n",
              static_cast<long>(s.read_pos_before), static_cast<long>(s.read_pos_after),
              static_cast<long>(s.nrecs_before), static_cast<long>(s.nrecs_after));
  if (s.truncate_failed) report(file, "the emptied file could not be cut back to 65536 bytes");
  return std::fflush(stdout) == 0 ? kExitOk : kExitError;
}

}  // namespace mfutil
