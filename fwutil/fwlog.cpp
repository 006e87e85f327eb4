/*
 * fwlog.cpp - the database side of the stand-in forward log, for tests,
 * demos and benchmarks.
 *
 *   fwlog append DIR   reads JSON Lines on standard input and appends to the
 *                      forward log in DIR, creating it; then says on standard
 *                      error how many changes it appended
 *   fwlog dump DIR     prints every record of the log in readable form
 *   fwlog --help       the usage, on standard output
 *   fwlog --version    the version, on standard output
 *
 * Processes: any number of `fwlog append` runs and readers may work on one
 * log at once.  Writers take an exclusive flock(2) on DIR/fwlog.lock around
 * each input line and first read what others appended meanwhile, so the item
 * lists and the session in force are always the log's own.  Each line goes
 * to the log with one write(2) on an O_APPEND descriptor, so a reader never
 * mistakes part of a line's records for whole records.  A new log file is
 * built beside the log and renamed into place whole.
 *
 * Failure: a malformed line prints "fwlog: line N: reason" on standard error
 * (a line that is not JSON: "fwlog: line N, column C: not a JSON line: ...")
 * and ends the run with status 1; nothing of that line is written and the
 * lines before it stay.  A write that fails part-way is cut back off the file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fwutil/fwl_encode.h"
#include "fwutil/fwl_format.h"
#include "fwutil/fwl_reader.h"
#include "quillon/version.h"

using nlohmann::json;

namespace {

constexpr const char *kUsage =
    "usage: fwlog append DIR   (JSON Lines on standard input)\n"
    "       fwlog dump DIR\n";

constexpr const char *kHelp =
    "usage: fwlog append DIR   (JSON Lines on standard input)\n"
    "       fwlog dump DIR\n"
    "       fwlog --help | --version\n"
    "\n"
    "Writes and reads forward logs of the libfwutil stand-in: the database side\n"
    "for trying Quillon out, for tests and for demonstrations.\n"
    "\n"
    "  append DIR   appends the changes given as JSON Lines on standard input to\n"
    "               the log in DIR (creating DIR and fwlog.000001 when needed),\n"
    "               then says on standard error how many changes it appended:\n"
    "               \"fwlog: appended N changes to DIR\"\n"
    "  dump DIR     prints every record of the log in DIR readably\n"
    "  --help       prints this text\n"
    "  --version    prints the version\n"
    "\n"
    "Input lines, one JSON object each (blank lines are skipped):\n"
    "  {\"schema\": {\"db\": D, \"set\": S, \"items\": [{\"name\": N, \"type\": T, \"size\": B, "
    "\"count\": C}, ...]}}\n"
    "  {\"session\": {\"pname\": P, \"user\": U, \"login\": L, \"pid\": I, \"info\": F, \"data\": "
    "[...]}}\n"
    "  {\"op\": \"insert\"|\"update\"|\"delete\"|N, \"db\": D, \"set\": S, \"time\": T, "
    "\"recnum\": R,\n"
    "   \"before\": {...}, \"after\": {...}}   (or \"before_hex\", \"after_hex\": raw bytes)\n"
    "  {\"rotate\": true}   ends the log file; the log goes on in the next\n"
    "  {\"end\": true}      the end-of-log marker\n"
    "\n"
    "A malformed line is named on standard error (\"fwlog: line N: ...\") and ends\n"
    "the run with status 1; the lines before it stay in the log.\n"
    "Exit status: 0 done, 1 a malformed line or a system error, 2 a usage error.\n";

// A failure that ends the run, with its message.
struct Failure {
  std::string msg;
};

std::string sys_err(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The appending side: keeps a reader on the newest log file so that it sees
// what any writer (itself included) has appended.
class Writer {
 public:
  explicit Writer(std::string dir) : dir_(std::move(dir)) {}

  void open();
  // Handles one parsed input line; throws Failure for a bad line (nothing
  // written) and for system errors.
  void line(const json &j);
  // Changes appended so far.
  long changes() const { return changes_; }

 private:
  class Lock {
   public:
    explicit Lock(int fd) : fd_(fd) {
      while (flock(fd_, LOCK_EX) != 0)
        if (errno != EINTR) throw Failure{sys_err("cannot lock log directory")};
    }
    ~Lock() { flock(fd_, LOCK_UN); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

   private:
    int fd_;
  };

  void sync();
  void open_file(uint32_t seq);
  void create_file(uint32_t seq);
  std::vector<char> replay_frames(uint32_t first_tag) const;
  void append(const std::vector<char> &bytes);
  void add(std::vector<char> *out, fwl::Kind kind, const std::string &body);

  std::string dir_;
  Fd lock_fd_;
  Fd append_fd_;
  fwl::LogFileReader reader_{1 << 16};
  uint32_t seq_ = 0;         // newest log file
  uint32_t generation_ = 1;  // of the newest log file
  uint32_t next_tag_ = 0;    // tag of the next record in it
  uint32_t rotated_to_ = 0;  // its last record is a rotate record to this file
  fwl::LogState state_;
  std::optional<fwl::SessionBody> my_session_;  // the session this run set
  long changes_ = 0;
};

void Writer::open() {
  if (mkdir(dir_.c_str(), 0777) != 0 && errno != EEXIST)
    throw Failure{sys_err("cannot create log directory " + dir_)};
  lock_fd_.reset(::open((dir_ + "/fwlog.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (lock_fd_.get() < 0) throw Failure{sys_err("cannot open " + dir_ + "/fwlog.lock")};
  Lock lock(lock_fd_.get());
  std::vector<uint32_t> seqs;
  if (!fwl::list_log_files(dir_, &seqs)) throw Failure{sys_err("cannot read " + dir_)};
  if (seqs.empty()) create_file(1);
  open_file(seqs.empty() ? 1 : seqs.back());
  sync();
}

void Writer::open_file(uint32_t seq) {
  std::string path = fwl::log_file_name(dir_, seq);
  if (!reader_.open(path)) throw Failure{sys_err("cannot open " + path)};
  append_fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (append_fd_.get() < 0) throw Failure{sys_err("cannot open " + path)};
  seq_ = seq;
  next_tag_ = 0;
  rotated_to_ = 0;
  state_ = fwl::LogState();
}

// Reads what was appended to the newest file since the last call, follows
// rotations, and mends a tail that a crashed writer left half-written.
// Called with the lock held.
void Writer::sync() {
  for (;;) {
    fwl::Frame f;
    const char *why = "";
    switch (reader_.next(&f, &why)) {
      case fwl::LogFileReader::kRecord:
        if (f.kind == fwl::kHeader) {
          fwl::HeaderBody h;
          if (next_tag_ != 0 || !fwl::decode_header(f.body, &h) || h.sequence != seq_)
            throw Failure{"bad log file header in " + reader_.path()};
          generation_ = h.generation;
        } else if (next_tag_ == 0) {
          throw Failure{"log file " + reader_.path() + " does not start with a header"};
        } else if (!state_.apply(f)) {
          throw Failure{"corrupt record in " + reader_.path() + " at offset " +
                        std::to_string(reader_.next_offset() - f.size)};
        }
        if (f.kind == fwl::kRotate && !fwl::decode_rotate(f.body, &rotated_to_))
          throw Failure{"corrupt rotate record in " + reader_.path()};
        next_tag_ = f.tag + 1;
        continue;
      case fwl::LogFileReader::kCorrupt:
        throw Failure{"corrupt record in " + reader_.path() + " at offset " +
                      std::to_string(reader_.next_offset()) + ": " + why};
      case fwl::LogFileReader::kIoError:
        throw Failure{sys_err("cannot read " + reader_.path())};
      case fwl::LogFileReader::kNeedMore:
        break;
    }
    break;
  }
  if (reader_.pending() > 0) {
    // Under the lock no writer is mid-write: this is the remains of a write
    // that failed or of a writer that died.  Nobody can have read it whole.
    uint64_t at = reader_.next_offset();
    std::fprintf(stderr, "fwlog: removing %zu bytes of an unfinished record at offset %llu of %s\n",
                 reader_.pending(), static_cast<unsigned long long>(at), reader_.path().c_str());
    if (ftruncate(append_fd_.get(), static_cast<off_t>(at)) != 0)
      throw Failure{sys_err("cannot truncate " + reader_.path())};
    uint32_t seq = seq_;
    // Re-read the file up to the cut so the reader's buffer matches the file.
    open_file(seq);
    sync();
    return;
  }
  if (rotated_to_ != 0) {
    // Another writer rotated (or a writer died between writing the rotate
    // record and renaming the next file into place).
    uint32_t next = rotated_to_;
    struct stat sb;
    if (stat(fwl::log_file_name(dir_, next).c_str(), &sb) != 0) {
      if (errno != ENOENT) throw Failure{sys_err("cannot stat " + fwl::log_file_name(dir_, next))};
      generation_ = generation_ ? generation_ : 1;
      create_file(next);
    }
    open_file(next);
    sync();
  }
}

// Schema and session records that restate the log state at the start of a
// new file, so a reader starting there knows every dataset and the session.
std::vector<char> Writer::replay_frames(uint32_t first_tag) const {
  std::vector<char> out;
  std::map<std::string, const fwl::SchemaBody *> sorted;
  for (const auto &kv : state_.schemas) sorted[kv.first] = &kv.second;
  uint32_t tag = first_tag;
  for (const auto &kv : sorted)
    fwl::append_frame(&out, fwl::kSchema, tag++, fwl::encode_schema(*kv.second));
  if (state_.have_session)
    fwl::append_frame(&out, fwl::kSession, tag++, fwl::encode_session(state_.session));
  return out;
}

// Builds log file `seq` beside the log and renames it into place.
void Writer::create_file(uint32_t seq) {
  std::vector<char> bytes;
  fwl::HeaderBody h;
  h.generation = generation_;
  h.sequence = seq;
  fwl::append_frame(&bytes, fwl::kHeader, 0, fwl::encode_header(h));
  std::vector<char> replay = replay_frames(1);
  bytes.insert(bytes.end(), replay.begin(), replay.end());
  std::string path = fwl::log_file_name(dir_, seq);
  std::string tmp = dir_ + "/.fwlog.new";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw Failure{sys_err("cannot create " + tmp)};
  if (!write_all(fd.get(), bytes.data(), bytes.size()) || fsync(fd.get()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    throw Failure{sys_err("cannot write " + tmp)};
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    throw Failure{sys_err("cannot create " + path)};
  }
}

void Writer::append(const std::vector<char> &bytes) {
  if (bytes.empty()) return;
  struct stat sb;
  if (fstat(append_fd_.get(), &sb) != 0) throw Failure{sys_err("cannot stat " + reader_.path())};
  if (!write_all(append_fd_.get(), bytes.data(), bytes.size())) {
    int e = errno;
    // Cut off what got out, so no half record stays behind.
    if (ftruncate(append_fd_.get(), sb.st_size) != 0) {
    }
    errno = e;
    throw Failure{sys_err("cannot write " + reader_.path())};
  }
}

// ---- one input line -------------------------------------------------------

struct BadLine {
  std::string msg;
};

// Readers take a body above the frame limit for corruption, so such a record
// is refused before anything of its line is written.
void Writer::add(std::vector<char> *out, fwl::Kind kind, const std::string &body) {
  if (body.size() > fwl::kMaxBody)
    throw BadLine{"record too long (" + std::to_string(body.size()) + " bytes, at most " +
                  std::to_string(fwl::kMaxBody) + ")"};
  fwl::append_frame(out, kind, next_tag_++, body);
}

int64_t int_or(const json &j, const char *key, int64_t dflt) {
  auto it = j.find(key);
  if (it == j.end()) return dflt;
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
    throw BadLine{std::string("\"") + key + "\" must be an integer"};
  return it->get<int64_t>();
}

std::string name_of(const json &j, const char *key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty())
    throw BadLine{std::string("\"") + key + "\" must be a non-empty text"};
  std::string v = it->get<std::string>();
  if (v.find('\0') != std::string::npos || v.size() > 0xFFFF)
    throw BadLine{std::string("\"") + key + "\" is not a valid name"};
  return v;
}

bool only_key(const json &j, const char *key) {
  return j.size() == 1 && j.contains(key);
}

void Writer::line(const json &j) {
  if (!j.is_object()) throw BadLine{"expected a JSON object"};
  Lock lock(lock_fd_.get());
  sync();
  std::vector<char> out;
  if (j.contains("schema")) {
    if (!only_key(j, "schema")) throw BadLine{"a schema line has only the key \"schema\""};
    fwl::SchemaBody s;
    std::string err;
    if (!fwl::parse_schema_json(j["schema"], &s, &err)) throw BadLine{err};
    add(&out, fwl::kSchema, fwl::encode_schema(s));
  } else if (j.contains("session")) {
    if (!only_key(j, "session")) throw BadLine{"a session line has only the key \"session\""};
    fwl::SessionBody s;
    std::string err;
    if (!fwl::parse_session_json(j["session"], &s, &err)) throw BadLine{err};
    add(&out, fwl::kSession, fwl::encode_session(s));
    my_session_ = s;
  } else if (j.contains("op")) {
    static const char *const keys[] = {"op",     "db",    "set",        "time",     "recnum",
                                       "before", "after", "before_hex", "after_hex"};
    for (auto kv = j.begin(); kv != j.end(); ++kv)
      if (std::none_of(std::begin(keys), std::end(keys),
                       [&](const char *k) { return kv.key() == k; }))
        throw BadLine{"unknown key \"" + kv.key() + "\" in a change"};
    fwl::ChangeBody c;
    const json &op = j["op"];
    if (op.is_string()) {
      std::string o = op.get<std::string>();
      if (o == "insert")
        c.op = 3;
      else if (o == "update")
        c.op = 1;
      else if (o == "delete")
        c.op = 5;
      else
        throw BadLine{"\"op\" must be insert, update, delete or an integer"};
    } else if (op.is_number_integer() &&
               !(op.is_number_unsigned() && op.get<uint64_t>() > INT32_MAX) &&
               op.get<int64_t>() >= INT32_MIN && op.get<int64_t>() <= INT32_MAX) {
      c.op = op.get<int32_t>();
    } else {
      throw BadLine{"\"op\" must be insert, update, delete or an integer"};
    }
    c.db = name_of(j, "db");
    c.set = name_of(j, "set");
    c.logtime = int_or(j, "time", static_cast<int64_t>(std::time(nullptr)));
    c.recnum = int_or(j, "recnum", 0);
    auto image = [&](const char *typed, const char *hex) -> std::optional<std::string> {
      bool t = j.contains(typed), h = j.contains(hex);
      if (t && h) throw BadLine{std::string("give \"") + typed + "\" or \"" + hex + "\", not both"};
      std::string img, err;
      if (h) {
        if (!j[hex].is_string()) throw BadLine{std::string("\"") + hex + "\" must be a text"};
        if (!fwl::decode_hex(j[hex].get<std::string>(), &img, &err))
          throw BadLine{std::string("\"") + hex + "\": " + err};
        return img;
      }
      if (!t) return std::nullopt;
      auto s = state_.schemas.find(fwl::LogState::key(c.db, c.set));
      if (s == state_.schemas.end())
        throw BadLine{"no schema for " + c.db + "." + c.set + " (a typed image needs one)"};
      if (!fwl::encode_image(s->second, j[typed], &img, &err))
        throw BadLine{std::string("\"") + typed + "\": " + err};
      return img;
    };
    c.before = image("before", "before_hex");
    c.after = image("after", "after_hex");
    if (c.op == 3 && (!c.after || c.before)) throw BadLine{"an insert has an after image only"};
    if (c.op == 5 && (!c.before || c.after)) throw BadLine{"a delete has a before image only"};
    if (c.op == 1 && (!c.before || !c.after))
      throw BadLine{"an update has a before and an after image"};
    if (c.before && c.after && c.before->size() != c.after->size())
      throw BadLine{"before and after images differ in length (" +
                    std::to_string(c.before->size()) + " and " + std::to_string(c.after->size()) +
                    " bytes)"};
    size_t len = c.before ? c.before->size() : c.after ? c.after->size() : 0;
    if (len > fwl::kMaxImage) throw BadLine{"image too long"};
    // The change belongs to this run's session; restate it when another
    // writer's session came in between.
    if (my_session_ && !(state_.have_session && state_.session == *my_session_))
      add(&out, fwl::kSession, fwl::encode_session(*my_session_));
    add(&out, fwl::kChange, fwl::encode_change(c));
    append(out);
    changes_++;
    sync();
    return;
  } else if (j.contains("rotate")) {
    if (!only_key(j, "rotate") || j["rotate"] != true)
      throw BadLine{"a rotate line is {\"rotate\": true}"};
    // Order matters for a crash: the rotate record first, then the next file;
    // sync() finishes a rotation that was cut short.
    uint32_t next = seq_ + 1;
    add(&out, fwl::kRotate, fwl::encode_rotate(next));
    append(out);
    sync();  // reads the rotate record, creates and opens the next file
    return;
  } else if (j.contains("end")) {
    if (!only_key(j, "end") || j["end"] != true) throw BadLine{"an end line is {\"end\": true}"};
    add(&out, fwl::kEnd, "");
  } else {
    throw BadLine{"expected one of \"schema\", \"session\", \"op\", \"rotate\", \"end\""};
  }
  append(out);
  // Read our own records back so the state is the log's.
  sync();
}

// Why a line is not JSON, in fwlog's words: the column (bytes from 1) where
// the JSON reader gave up, as it reports it (`byte`), and what it found there.
std::string not_json(const std::string &text, size_t byte) {
  if (byte == 0 || byte > text.size())
    return "column " + std::to_string(text.size() + 1) +
           ": not a JSON line: it ends inside a value";
  const unsigned char c = static_cast<unsigned char>(text[byte - 1]);
  char what[32];
  if (c >= 0x21 && c <= 0x7E)
    std::snprintf(what, sizeof what, "'%c'", c);
  else
    std::snprintf(what, sizeof what, "byte 0x%02x", c);
  return "column " + std::to_string(byte) + ": not a JSON line: unexpected " + what;
}

// A JSON library error other than a parse error: a value of a kind its key
// cannot take that the checks of the line did not catch first.  Said in
// fwlog's words; the library's own text names its internals.
std::string json_problem() {
  return "a value is of a kind its key cannot take";
}

int cmd_append(const std::string &dir) {
  Writer w(dir);
  try {
    w.open();
  } catch (const Failure &f) {
    std::fprintf(stderr, "fwlog: %s\n", f.msg.c_str());
    return 1;
  }
  std::string text;
  for (long lineno = 1; std::getline(std::cin, text); lineno++) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      json j = json::parse(text);
      w.line(j);
    } catch (const json::parse_error &e) {
      std::fprintf(stderr, "fwlog: line %ld, %s\n", lineno, not_json(text, e.byte).c_str());
      return 1;
    } catch (const json::exception &) {
      std::fprintf(stderr, "fwlog: line %ld: %s\n", lineno, json_problem().c_str());
      return 1;
    } catch (const BadLine &b) {
      std::fprintf(stderr, "fwlog: line %ld: %s\n", lineno, b.msg.c_str());
      return 1;
    } catch (const Failure &f) {
      std::fprintf(stderr, "fwlog: line %ld: %s\n", lineno, f.msg.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "fwlog: appended %ld change%s to %s\n", w.changes(),
               w.changes() == 1 ? "" : "s", dir.c_str());
  return 0;
}

// ---- dump -----------------------------------------------------------------

std::string text_literal(const std::string &s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      r += b;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

void dump_image(const char *label, const char *p, uint32_t n) {
  for (uint32_t off = 0; off < n || off == 0; off += 16) {
    std::printf("    %-6s %04x ", off == 0 ? label : "", off);
    std::string txt;
    for (uint32_t i = 0; i < 16; i++) {
      if (off + i < n) {
        unsigned char c = static_cast<unsigned char>(p[off + i]);
        std::printf(" %02x", c);
        txt += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
      } else {
        std::printf("   ");
      }
    }
    std::printf("  |%s|\n", txt.c_str());
    if (n == 0) break;
  }
}

const char *op_name(int op) {
  switch (op) {
    case 1:
      return "update";
    case 3:
      return "insert";
    case 5:
      return "delete";
    default:
      return "op";
  }
}

int cmd_dump(const std::string &dir) {
  std::vector<uint32_t> seqs;
  if (!fwl::list_log_files(dir, &seqs)) {
    std::fprintf(stderr, "fwlog: cannot read log directory %s: %s\n", dir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  fwl::LogFileReader r;
  for (uint32_t seq : seqs) {
    std::string path = fwl::log_file_name(dir, seq);
    if (!r.open(path)) {
      std::fprintf(stderr, "fwlog: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    std::printf("== %s\n", path.c_str());
    for (;;) {
      fwl::Frame f;
      const char *why = "";
      auto res = r.next(&f, &why);
      if (res == fwl::LogFileReader::kNeedMore) {
        if (r.pending() > 0)
          std::printf("@%llu partial record, %zu bytes (not yet written)\n",
                      static_cast<unsigned long long>(r.next_offset()), r.pending());
        break;
      }
      if (res == fwl::LogFileReader::kCorrupt) {
        std::fflush(stdout);
        std::fprintf(stderr, "fwlog: corrupt record in %s at offset %llu: %s\n", path.c_str(),
                     static_cast<unsigned long long>(r.next_offset()), why);
        return 1;
      }
      if (res == fwl::LogFileReader::kIoError) {
        std::fprintf(stderr, "fwlog: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
      }
      unsigned long long at = r.next_offset() - f.size;
      std::printf("@%llu tag %u ", at, f.tag);
      bool ok = true;
      switch (f.kind) {
        case fwl::kHeader: {
          fwl::HeaderBody h;
          ok = fwl::decode_header(f.body, &h);
          if (ok)
            std::printf("header version %u generation %u sequence %u\n", h.version, h.generation,
                        h.sequence);
          break;
        }
        case fwl::kSchema: {
          fwl::SchemaBody s;
          ok = fwl::decode_schema(f.body, &s);
          if (!ok) break;
          std::printf("schema %s.%s, %zu items\n", s.db.c_str(), s.set.c_str(), s.items.size());
          for (const fwl::Item &it : s.items)
            std::printf("    %-16s %c %d %d\n", it.name.c_str(), static_cast<char>(it.type),
                        it.size, it.count);
          break;
        }
        case fwl::kSession: {
          fwl::SessionBody s;
          ok = fwl::decode_session(f.body, &s);
          if (!ok) break;
          std::printf("session");
          for (int i = 0; i < 5; i++)
            if (s.entry[i])
              std::printf(" %s=%s", fwl::kSessionKeys[i], text_literal(*s.entry[i]).c_str());
          for (size_t i = 0; i < s.data.size(); i++)
            std::printf(" data[%zu]=%s", i, text_literal(s.data[i]).c_str());
          std::printf("\n");
          break;
        }
        case fwl::kChange: {
          fwl::ChangeView c;
          ok = fwl::decode_change(f.body, &c);
          if (!ok) break;
          std::printf("%s %d %s.%s time %lld recnum %lld reclen %u\n", op_name(c.op), c.op, c.db,
                      c.set, static_cast<long long>(c.logtime), static_cast<long long>(c.recnum),
                      c.reclen);
          if (c.before) dump_image("before", c.before, c.reclen);
          if (c.after) dump_image("after", c.after, c.reclen);
          break;
        }
        case fwl::kRotate: {
          uint32_t next;
          ok = fwl::decode_rotate(f.body, &next);
          if (ok) std::printf("rotate to %s\n", fwl::log_file_name(dir, next).c_str());
          break;
        }
        case fwl::kEnd:
          std::printf("end of log\n");
          break;
        default:
          ok = false;
      }
      if (!ok) {
        std::fflush(stdout);
        std::fprintf(stderr, "fwlog: corrupt record in %s at offset %llu: malformed body\n",
                     path.c_str(), at);
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("fwlog (Quillon) %s\n", QUILLON_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string cmd = argv[1], dir = argv[2];
  if (cmd == "append") return cmd_append(dir);
  if (cmd == "dump") return cmd_dump(dir);
  std::fputs(kUsage, stderr);
  return 2;
}
