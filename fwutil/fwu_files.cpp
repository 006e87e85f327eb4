/*
 * fwu_files.cpp - configuration file, status file and -start parsing of the
 * stand-in library (see fwu_files.h for the contract).
 *
 * Configuration file: lines "key = value"; blank lines and lines whose first
 * non-blank character is "#" are ignored; the one key is "logdir".
 * Status file: "fwutil-status 1" and then the lines "generation N",
 * "sequence N", "tag N", "offset N", in this order.
 */
#include "fwutil/fwu_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace fwu {

namespace {

// Strips spaces, tabs and carriage returns from both ends, so files with CRLF line ends parse too;
// a string of nothing else gives an empty result.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Accepts plain decimal digits only: no sign, blank or hex prefix. Twenty characters is the length
// of UINT64_MAX, and leading zeros count towards it. *v is written only on success. max must be at
// least 9, or max - d would wrap.
bool parse_u64(const std::string &s, uint64_t max, uint64_t *v) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t r = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so r never overflows. With max 4294967295 and r 429496729, a next
    // digit 5 passes (limit 429496729) and 6 fails (limit 429496728).
    if (r > (max - d) / 10) return false;
    r = r * 10 + d;
  }
  *v = r;
  return true;
}

std::string errtext(int e) {
  return std::strerror(e);
}

}  // namespace

bool read_config(const std::string &path, Config *cfg, std::string *err) {
  std::ifstream in(path);
  if (!in) {
    *err = "cannot open config file " + path + ": " + errtext(errno);
    return false;
  }
  // Filled in locally and copied out at the end, so a failure leaves *cfg alone; a file that never
  // sets logdir yields the default.
  Config c;
  bool have_logdir = false;
  std::string line;
  for (int lineno = 1; std::getline(in, line); lineno++) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    std::string where = "config file " + path + " line " + std::to_string(lineno) + ": ";
    // Splits at the first "=", so "logdir = a=b" gives the value "a=b". A "#" after the value is
    // part of it.
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      *err = where + "expected \"key = value\"";
      return false;
    }
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (key.empty()) {
      *err = where + "expected \"key = value\"";
      return false;
    }
    if (key != "logdir") {
      *err = where + "unknown key \"" + key + "\"";
      return false;
    }
    if (value.empty()) {
      *err = where + "empty value for logdir";
      return false;
    }
    if (have_logdir) {
      *err = where + "logdir given twice";
      return false;
    }
    c.logdir = value;
    have_logdir = true;
  }
  // getline ends the loop both at end of file and on a read error; only the latter sets badbit.
  if (in.bad()) {
    *err = "cannot read config file " + path + ": " + errtext(errno);
    return false;
  }
  *cfg = c;
  return true;
}

StatusRead read_status(const std::string &path, Position *pos, std::string *err) {
  std::ifstream in(path);
  if (!in) {
    // Only a nonexistent file counts as a first run. Other open errors, such as denied permission,
    // give kBad, so a saved position is not mistaken for none.
    if (errno == ENOENT) return StatusRead::kMissing;
    *err = "cannot open status file " + path + ": " + errtext(errno);
    return StatusRead::kBad;
  }
  static const char *const keys[] = {"generation", "sequence", "tag", "offset"};
  uint64_t vals[4] = {0, 0, 0, 0};
  std::string line;
  int lineno = 1;
  if (!std::getline(in, line) || trim(line) != "fwutil-status 1") {
    *err = "status file " + path + " line 1: not a status file (expected \"fwutil-status 1\")";
    return StatusRead::kBad;
  }
  for (int i = 0; i < 4; i++) {
    lineno++;
    std::string where = "status file " + path + " line " + std::to_string(lineno) + ": ";
    if (!std::getline(in, line)) {
      *err = where + "missing \"" + keys[i] + "\"";
      return StatusRead::kBad;
    }
    std::istringstream ls(trim(line));
    std::string k, v, extra;
    // A missing number leaves v empty, which parse_u64 rejects; a third word lands in extra and is
    // rejected as well.
    ls >> k >> v >> extra;
    // Only offset (i == 3) is 64 bits wide; the 32-bit limit on the others makes the narrowing
    // casts below lossless.
    uint64_t max = i == 3 ? UINT64_MAX : 0xFFFFFFFFu;
    if (k != keys[i] || !extra.empty() || !parse_u64(v, max, &vals[i])) {
      *err = where + "expected \"" + keys[i] + " N\"";
      return StatusRead::kBad;
    }
  }
  // Blank lines may follow the four values, but any other text makes the file bad.
  while (std::getline(in, line)) {
    lineno++;
    if (!trim(line).empty()) {
      *err = "status file " + path + " line " + std::to_string(lineno) + ": unexpected text";
      return StatusRead::kBad;
    }
  }
  if (vals[1] == 0) {
    *err = "status file " + path + " line 3: log file sequence 0 does not exist";
    return StatusRead::kBad;
  }
  pos->generation = static_cast<uint32_t>(vals[0]);
  pos->sequence = static_cast<uint32_t>(vals[1]);
  pos->tag = static_cast<uint32_t>(vals[2]);
  pos->offset = vals[3];
  return StatusRead::kOk;
}

SaveStep save_status_file(const char *path, const char *tmp, const Position &pos, int *error) {
  char text[160];
  int n = std::snprintf(
      text, sizeof text, "fwutil-status 1\ngeneration %u\nsequence %u\ntag %u\noffset %llu\n",
      pos.generation, pos.sequence, pos.tag, static_cast<unsigned long long>(pos.offset));
  auto fail = [&](SaveStep step, int fd) {
    int e = errno ? errno : EIO;
    if (fd >= 0) ::close(fd);
    if (step != SaveStep::kCreate) ::unlink(tmp);
    *error = e;
    return step;
  };
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(SaveStep::kCreate, -1);
  const char *p = text;
  size_t left = static_cast<size_t>(n);
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return fail(SaveStep::kWrite, fd);
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) return fail(SaveStep::kSync, fd);
  if (::close(fd) != 0) return fail(SaveStep::kClose, -1);
  if (::rename(tmp, path) != 0) return fail(SaveStep::kRename, -1);
  return SaveStep::kDone;
}

std::string save_error_text(const std::string &path, SaveStep step, int error) {
  static const char *const kWhat[] = {"", "create", "write", "sync", "close", "rename"};
  const auto i = static_cast<size_t>(step);
  const char *what = i < sizeof kWhat / sizeof kWhat[0] ? kWhat[i] : "save";
  return std::string("cannot save status file ") + path + " (" + what + " " + path +
         ".tmp): " + errtext(error);
}

bool write_status(const std::string &path, const Position &pos, std::string *err) {
  const std::string tmp = path + ".tmp";
  int error = 0;
  SaveStep step = save_status_file(path.c_str(), tmp.c_str(), pos, &error);
  if (step == SaveStep::kDone) return true;
  *err = save_error_text(path, step, error);
  return false;
}

bool parse_start(const char *text, uint32_t *seq) {
  // Checked first because trim builds a std::string from text, which a null pointer must not
  // reach.
  if (!text) return false;
  uint64_t v;
  // The upper limit is 2147483647, lower than the one read_status allows for a sequence. v is
  // compared with 0 only once parse_u64 has set it.
  if (!parse_u64(trim(text), 0x7FFFFFFF, &v) || v == 0) return false;
  *seq = static_cast<uint32_t>(v);
  return true;
}

}  // namespace fwu
