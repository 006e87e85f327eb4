/*
 * mfutil_io.cpp - `mfutil read` and `mfutil write`: records between a message
 * file and the standard streams, through the message-file library as any
 * other reader or writer.
 *
 * One process, one thread.  The file is opened once, registered as a reader
 * or writer for the life of the command, and closed before exit on every
 * path, so the slot is freed and a writer's close wakes waiting readers.
 *
 * Failure: the library's text (tmf_geterrmsg) is printed as
 * "mfutil: FILE: TEXT" and the command exits 1.  A read first looks at the
 * oldest record without consuming it, writes it out, and consumes it only
 * when the write succeeded and the record is still the oldest one: a failing
 * standard output leaves the record in the file for the next reader.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "msgfile/mfutil/mfutil.h"
#include "msgfile/tmf_repair.h"
#include "optionc.h"

namespace mfutil {
namespace {

constexpr int kOpenCopy = TMF_OPEN_READ | TMF_OPEN_EXCLUSIVE | TMF_OPEN_COPY;
constexpr int kMaxRecord = 32767;  // largest framed length; data is less

volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int sig) {
  g_stop_signal = sig;
}

// SIGINT, SIGTERM and SIGHUP end a waiting read (read flag 8) instead of
// killing the process, so the reader closes its slot properly.
void catch_stop_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait must see EINTR
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

// The library's text, then the field of the common area it is about, if any:
// "Message file created on an incompatible system. (field lock_start)".
std::string error_text(tmf *mf) {
  char buf[1024];
  std::string text = tmf_geterrmsg(mf, buf, sizeof buf);
  if (const char *field = tmf_geterrfield(mf)) text += std::string(" (field ") + field + ")";
  return text;
}

// The handle is gone with the close, so the text is that of the code alone.
std::string close_error_text(int code) {
  char buf[1024];
  return tmf_strerror(code, buf, sizeof buf);
}

bool parse_int(const std::string &s, long min, long max, long *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits to bytes; blanks and tabs between digit pairs are allowed.
bool decode_hex(const std::string &line, std::string *out) {
  out->clear();
  int high = -1;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (high >= 0) return false;
      continue;
    }
    int v = hex_value(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return high < 0;
}

// Whether the file is there, before anything else is done; a missing file is
// reported as an open the library refused ("Error opening file: ...").
bool file_exists(const std::string &file) {
  struct stat st;
  if (stat(file.c_str(), &st) == 0) return true;
  report(file, std::string("Error opening file: ") + std::strerror(errno));
  return false;
}

// How `read` prints a record: its bytes, hexadecimal digits, or a line of
// JSON (--json).
enum class Output { kBytes, kHex, kJson };

// A JSON record: the record's bytes are one JSON object as UTF-8 (the
// parser refuses ill-formed UTF-8), starting with its "{" and holding no
// newline, so that it is one line of JSON as it is.
bool is_json_record(const char *data, int len) {
  if (len < 2 || data[0] != '{' || std::memchr(data, '\n', static_cast<size_t>(len)) != nullptr)
    return false;
  return nlohmann::json::accept(data, data + len);
}

// Any other record as a JSON string of its bytes, each byte one character
// (U+0000 to U+00FF, as ISO-8859-1 reads it): printable ASCII as it is,
// quote and backslash escaped, every other byte as \n, \r, \t or \u00XX.
// The line is ASCII, and the bytes come back exactly from the string.
void append_escaped(const char *data, int len, std::string *line) {
  static const char kDigits[] = "0123456789abcdef";
  line->push_back('"');
  for (int i = 0; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    if (b == '"' || b == '\\') {
      line->push_back('\\');
      line->push_back(static_cast<char>(b));
    } else if (b >= 0x20 && b < 0x7f) {
      line->push_back(static_cast<char>(b));
    } else if (b == '\n') {
      line->append("\\n");
    } else if (b == '\r') {
      line->append("\\r");
    } else if (b == '\t') {
      line->append("\\t");
    } else {
      line->append("\\u00");
      line->push_back(kDigits[b >> 4]);
      line->push_back(kDigits[b & 15]);
    }
  }
  line->push_back('"');
}

bool write_record(const char *data, int len, Output how) {
  static const char kDigits[] = "0123456789abcdef";
  std::string line;
  if (how == Output::kHex) {
    line.reserve(static_cast<size_t>(len) * 2 + 1);
    for (int i = 0; i < len; ++i) {
      unsigned char b = static_cast<unsigned char>(data[i]);
      line.push_back(kDigits[b >> 4]);
      line.push_back(kDigits[b & 15]);
    }
  } else if (how == Output::kJson && !is_json_record(data, len)) {
    append_escaped(data, len, &line);
  } else {
    line.assign(data, static_cast<size_t>(len));
  }
  line.push_back('\n');
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
         std::fflush(stdout) == 0;
}

// One option of a command: a flag, or one that takes a value from min to
// max (-n COUNT); a value option given sets its flag too, when it has one.
struct Option {
  const char *name;
  bool *flag = nullptr;
  long *value = nullptr;
  long min = 0, max = 0;
};

// The option loop of `read` and `write`: options in any order, each on its
// own, and the file as the last argument.  An unknown option or a bad value
// is named on standard error before the usage; any other misplaced argument
// gets the usage alone.  Returns kExitOk, or the usage's status.
int parse_options(const std::vector<std::string> &args, const std::vector<Option> &options,
                  std::string *file) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    const Option *opt = nullptr;
    for (const Option &o : options)
      if (a == o.name) opt = &o;
    if (opt != nullptr && opt->value != nullptr) {
      if (i + 1 >= args.size()) return usage();
      if (!parse_int(args[++i], opt->min, opt->max, opt->value)) {
        std::fprintf(stderr, "mfutil: bad value \"%s\" for %s\n", args[i].c_str(), a.c_str());
        return usage();
      }
      if (opt->flag != nullptr) *opt->flag = true;
    } else if (opt != nullptr) {
      *opt->flag = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "mfutil: unknown option \"%s\"\n", a.c_str());
      return usage();
    } else if (file->empty() && i + 1 == args.size()) {
      *file = a;
    } else {
      return usage();
    }
  }
  return kExitOk;
}

// What `read` was asked to do.
struct ReadOptions {
  long count = -1;  // records to read; -1: until the end
  long seconds = 0;
  bool timed = false, keep = false, copy = false, follow = false, create = false;
  Output how = Output::kBytes;
  std::string file;
};

int parse_read_options(const std::vector<std::string> &args, ReadOptions *o) {
  bool hex = false, json = false;
  int status = parse_options(args,
                             {{"-n", nullptr, &o->count, 1, 0x7fffffffL},
                              {"-t", &o->timed, &o->seconds, 0, 86400L * 366},
                              {"-k", &o->keep},
                              {"-c", &o->copy},
                              {"-f", &o->follow},
                              {"-x", &hex},
                              {"--create", &o->create},
                              {"--json", &json}},
                             &o->file);
  if (status != kExitOk) return status;
  if (o->file.empty() || (hex && json)) return usage();
  o->how = hex ? Output::kHex : json ? Output::kJson : Output::kBytes;
  // A kept record is returned again and again: one unless a count is given.
  if (o->keep && o->count < 0) o->count = 1;
  return kExitOk;
}

// Opens the file with the library's open flags; reports a refusal.
tmf *open_file(const std::string &file, int flags) {
  tmf *mf = tmf_fopen(file.c_str(), flags);
  if (mf == nullptr) report(file, error_text(nullptr));
  return mf;
}

// Closes the file and returns the command's status: a failing close fails a
// command that had succeeded.
int close_file(tmf *mf, const std::string &file, int status) {
  int rc = tmf_fclose(mf);
  if (rc != 0 && status == kExitOk) {
    report(file, close_error_text(rc));
    return kExitError;
  }
  return status;
}

// The status of a read that returned no record (n, 0 or a code): a signal,
// the time limit (both reported by tmf_freadx as 0 with the code left in the
// handle), a failure, or the end of the file.
int end_of_reading(tmf *mf, const std::string &file, int n) {
  int code = n < 0 ? n : tmf_geterrno(mf);
  if (code == TMF_ESIGNAL) return kExitInterrupted;
  if (n < 0 || code == TMF_ETIMEOUT) {
    report(file, error_text(mf));
    return n < 0 ? kExitError : kExitTimeout;
  }
  return kExitOk;
}

// Consumes the record just written out, only if it is still the oldest one:
// another reader of the file may have taken it meanwhile (it was then
// delivered to both).
bool consume_written(tmf *mf, const char *data, int n) {
  int32_t pos = 0;
  tmf_finfo(mf, TMF_FINFO_LASTPOS, &pos, sizeof pos);
  return tmf_consume_if_same(mf, pos, data, n) >= 0;
}

// Reads, writes out and (unless keeping or copying) consumes records until
// the count, the end of the file, the time limit, a signal or a failure.
int read_records(tmf *mf, const ReadOptions &o) {
  // Every read keeps its record; a consuming read consumes it afterwards.
  const int flags = TMF_READ_SIGNAL | TMF_READ_KEEP | (o.follow ? TMF_READ_WAIT : 0);
  std::vector<char> buf(kMaxRecord);
  const int size = static_cast<int>(buf.size());
  for (long done = 0; o.count < 0 || done < o.count; ++done) {
    if (g_stop_signal != 0) return kExitInterrupted;
    tmf_clearerr(mf);
    int n = o.timed ? tmf_freadx(mf, buf.data(), size, flags, static_cast<int>(o.seconds))
                    : tmf_fread(mf, buf.data(), size, flags);
    if (n <= 0) return end_of_reading(mf, o.file, n);
    if (!write_record(buf.data(), n, o.how)) {
      report(o.file, std::string("writing standard output: ") + std::strerror(errno));
      return kExitError;  // the record was not consumed
    }
    if (!o.keep && !o.copy && !consume_written(mf, buf.data(), n)) {
      report(o.file, error_text(mf));
      return kExitError;
    }
  }
  return kExitOk;
}

// Appends each line of standard input as one record, decoded from hex
// digits with `hex`, until the input ends or a line is refused.
int write_lines(tmf *mf, const std::string &file, bool hex) {
  std::string line, bytes;
  long lineno = 0;
  while (std::getline(std::cin, line)) {
    ++lineno;
    const std::string *rec = &line;
    if (hex) {
      if (!decode_hex(line, &bytes)) {
        report(file, "line " + std::to_string(lineno) + ": not hexadecimal digit pairs");
        return kExitError;
      }
      rec = &bytes;
    }
    // A line longer than any record is passed on at an oversized length, so
    // the library refuses it with its own code.
    int len =
        rec->size() > static_cast<size_t>(kMaxRecord) ? kMaxRecord : static_cast<int>(rec->size());
    if (tmf_fwrite(mf, rec->data(), len) != 0) {
      report(file, "line " + std::to_string(lineno) + ": " + error_text(mf));
      return kExitError;
    }
  }
  if (std::cin.bad()) {
    report(file, "reading standard input failed");
    return kExitError;
  }
  return kExitOk;
}

}  // namespace

int cmd_read(const std::vector<std::string> &args) {
  ReadOptions o;
  int status = parse_read_options(args, &o);
  if (status != kExitOk) return status;
  // A reader never makes a file: a mistyped name would otherwise leave an
  // empty message file behind and wait on it.  --create is for a reader that
  // starts before its writer.
  if (!o.create && !file_exists(o.file)) return kExitError;
  catch_stop_signals();
  tmf *mf = open_file(o.file, o.copy ? kOpenCopy : TMF_OPEN_READ);
  if (mf == nullptr) return kExitError;
  return close_file(mf, o.file, read_records(mf, o));
}

int cmd_write(const std::vector<std::string> &args) {
  bool hex = false, shared = false;
  std::string file;
  int status = parse_options(args, {{"-x", &hex}, {"-s", &shared}}, &file);
  if (status != kExitOk) return status;
  if (file.empty()) return usage();
  tmf *mf = open_file(file, shared ? TMF_OPEN_SHARED : 0);
  if (mf == nullptr) return kExitError;
  return close_file(mf, file, write_lines(mf, file, hex));
}

}  // namespace mfutil
