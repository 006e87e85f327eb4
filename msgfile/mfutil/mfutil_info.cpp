/*
 * mfutil_info.cpp - `mfutil info FILE`: the common area and the lock area of a
 * message file in readable form.
 *
 * The file is read directly with its on-disk layout, without registering as a
 * user: it is opened read-only and nothing is written.  For a consistent view
 * the common area is read under a shared lock on its 256 bytes, which waits
 * for the operation in progress in another process to finish (at most about
 * two seconds; after that the area is shown as read, with a note).  Whether a
 * registered user is alive is asked with F_GETLK on its slot: the holder's
 * exclusive slot lock exists exactly as long as its process has the file
 * open.  This process holds no other lock on the file, so the test sees every
 * other process's lock (a test never reports the caller's own locks).
 *
 * Failure: an unreadable file, a file that is not a message file, or one of an
 * unknown byte order is reported with the library's text and exit status 1.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "msgfile/mfutil/mfutil.h"
#include "msgfile/tmf_format.h"

namespace mfutil {
namespace {

// The on-disk layout of a message file is the library's own (tmf_format.h).

// The library's texts for the refusals that this command shares with an open.
constexpr const char *kTextNotMsgFile = "File is not a message file.";
constexpr const char *kTextIncompat = "Message file created on an incompatible system.";
constexpr const char *kTextRecFormat = "Records are in an unsupported format.";

struct Common {
  unsigned char b[TMC_SIZE] = {};

  uint16_t u16(int off) const {
    uint16_t v;
    std::memcpy(&v, b + off, 2);
    return v;
  }
  int16_t s16(int off) const { return static_cast<int16_t>(u16(off)); }
  int32_t s32(int off) const {
    int32_t v;
    std::memcpy(&v, b + off, 4);
    return v;
  }
  bool bit(int map_off, int i) const { return (b[map_off + i / 8] >> (i % 8) & 1) != 0; }
  // Stored big-endian; 0 stands for the default port of the slot.
  int port(int slot) const {
    int v = b[TMC_SIGNAL_PORTS + 2 * slot] << 8 | b[TMC_SIGNAL_PORTS + 2 * slot + 1];
    return v != 0 ? v : TMC_PORT_BASE + slot;
  }
};

// The numeric fields of offsets 0 to 79 as the library converts an area
// written in the other byte order (the reserved word at 20 stays as it is).
void reverse_byte_order(Common *c) {
  for (int off : TMC_FIELDS16) std::swap(c->b[off], c->b[off + 1]);
  for (int off : TMC_FIELDS32) {
    std::swap(c->b[off], c->b[off + 3]);
    std::swap(c->b[off + 1], c->b[off + 2]);
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to len bytes at off; returns the count read (short at end of file).
ssize_t read_at(int fd, void *buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, static_cast<char *>(buf) + done, len - done, off + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The pid of another process holding a lock that conflicts with an exclusive
// lock on [off, off+len), or 0 when there is none, -1 when the test failed.
pid_t lock_holder(int fd, off_t off, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = len;
  if (fcntl(fd, F_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : (fl.l_pid > 0 ? fl.l_pid : 1);
}

// A shared lock on the common area, retried for about two seconds so that a
// process stuck inside an operation cannot hang the command.
bool lock_common_shared(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = TMC_SIZE;
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (fcntl(fd, F_SETLK, &fl) == 0) return true;
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) return false;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

void unlock_common(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = TMC_SIZE;
  fcntl(fd, F_SETLK, &fl);
}

std::string flags_text(uint16_t flags) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", flags);
  std::string s = buf;
  if (flags & 1) s += " changed";
  if (flags & 2) s += " exclusive-reader";
  if (flags & 4) s += " exclusive-writer";
  if (flags & ~7) s += " unknown-bits";
  return s;
}

// One user slot: the pid stored in its data and whether its lock is held.
std::string slot_text(int fd, const std::vector<unsigned char> &lock_area, int lock_area_len,
                      int offset, int len) {
  std::string s;
  char buf[96];
  int rel = offset - TMC_SIZE;
  if (rel >= 0 && len == 4 && rel + 4 <= lock_area_len) {
    int32_t pid;
    std::memcpy(&pid, lock_area.data() + rel, 4);
    std::snprintf(buf, sizeof buf, "pid %-8ld", static_cast<long>(pid));
  } else {
    std::snprintf(buf, sizeof buf, "pid %-8s", "-");
  }
  s += buf;
  pid_t holder = lock_holder(fd, offset, len);
  if (holder > 0) {
    std::snprintf(buf, sizeof buf, "  alive (locked by pid %ld)", static_cast<long>(holder));
  } else if (holder == 0) {
    std::snprintf(buf, sizeof buf, "  gone (slot not locked)");
  } else {
    std::snprintf(buf, sizeof buf, "  unknown (test lock failed: %s)", std::strerror(errno));
  }
  s += buf;
  return s;
}

// What `info` read of a file: its size, the common area (converted to this
// machine's order) and the lock area, and whether the read had the lock.
struct Snapshot {
  long long size = 0;
  Common c;
  ssize_t got = 0;  // bytes of the common area in the file (the rest reads as 0)
  std::vector<unsigned char> lock_area = std::vector<unsigned char>(TMC_LOCK_SIZE);
  int lock_len = 0;  // bytes of the lock area in the file
  bool locked = false;
  pid_t busy_by = 0;  // the lock's holder when it could not be had
  bool reversed = false;
};

// The stored geometry of the slots: positions follow it, while the bitmaps
// hold at most the fixed slot counts.
struct Geometry {
  int max_readers, max_writers, reader_slots, writer_slots, lock_start, stride;
  explicit Geometry(const Common &c)
      : max_readers(c.s16(TMC_MAX_READERS)),
        max_writers(c.s16(TMC_MAX_WRITERS)),
        reader_slots(std::clamp(max_readers, 0, TMC_READER_SLOTS)),
        writer_slots(std::clamp(max_writers, 0, TMC_WRITER_SLOTS)),
        lock_start(c.s32(TMC_LOCK_START)),
        stride(c.s16(TMC_READER_DATA_SIZE)) {}
  int reader_offset(int i) const { return lock_start + i * stride; }
  int writer_offset(int w) const { return lock_start + (max_readers + w) * stride; }
};

bool little_endian() {
  uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

std::string printable_file_id(const Common &c) {
  std::string id(reinterpret_cast<const char *>(c.b + TMC_FILE_ID), TMC_FILE_ID_LEN);
  for (char &ch : id)
    if (ch < 0x21 || ch > 0x7e) ch = '.';
  return id;
}

std::string signal_address(const Common &c) {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%d.%d.%d.%d", c.b[TMC_SIGNAL_ADDR], c.b[TMC_SIGNAL_ADDR + 1],
                c.b[TMC_SIGNAL_ADDR + 2], c.b[TMC_SIGNAL_ADDR + 3]);
  return addr;
}

// Opens the file read-only, without creating it; O_NONBLOCK keeps a FIFO
// from hanging the open, and anything but a regular file is refused.
int open_file(const std::string &file, int *fd, long long *size) {
  *fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (*fd < 0 || fstat(*fd, &st) != 0) {
    report(file, std::string("Error opening file: ") + std::strerror(errno));
    return kExitError;
  }
  if (!S_ISREG(st.st_mode)) {
    report(file, kTextNotMsgFile);
    return kExitError;
  }
  *size = static_cast<long long>(st.st_size);
  return kExitOk;
}

// Reads the common and lock areas under a shared lock on the common area,
// then refuses what is no message file or of an unknown byte order.
int read_snapshot(const std::string &file, int fd, Snapshot *s) {
  s->locked = lock_common_shared(fd);
  s->busy_by = s->locked ? 0 : lock_holder(fd, 0, TMC_SIZE);
  s->got = read_at(fd, s->c.b, TMC_SIZE, 0);
  ssize_t lock_got = s->got < 0 ? -1 : read_at(fd, s->lock_area.data(), TMC_LOCK_SIZE, TMC_SIZE);
  int read_errno = errno;
  if (s->locked) unlock_common(fd);
  if (s->got < 0 || lock_got < 0) {
    report(file, std::string("Error reading common area: ") + std::strerror(read_errno));
    return kExitError;
  }
  s->lock_len = static_cast<int>(lock_got);
  if (std::memcmp(s->c.b + TMC_MAGIC, TMC_MAGIC_TEXT, TMC_MAGIC_LEN) != 0) {
    report(file, kTextNotMsgFile);
    return kExitError;
  }
  uint16_t mark = s->c.u16(TMC_BYTE_ORDER);
  if (mark == TMC_MARK_SWAPPED) {
    reverse_byte_order(&s->c);
    s->reversed = true;
  } else if (mark != TMC_MARK) {
    report(file, kTextIncompat);
    return kExitError;
  }
  return kExitOk;
}

// `info --json`: the facts of the file as one JSON object (see
// docs/mfutil.md), read under the common-area lock like the text form.
int print_json(const std::string &file, int fd, const Snapshot &s) {
  using nlohmann::ordered_json;
  const Common &c = s.c;
  const Geometry g(c);
  auto slot = [&](int index, int off, int len) {
    ordered_json j;
    j["slot"] = index;
    int rel = off - TMC_SIZE;
    if (rel >= 0 && len == 4 && rel + 4 <= s.lock_len) {
      int32_t pid;
      std::memcpy(&pid, s.lock_area.data() + rel, 4);
      j["pid"] = pid;
    } else {
      j["pid"] = nullptr;
    }
    pid_t holder = lock_holder(fd, off, len);
    j["alive"] = holder < 0 ? ordered_json() : ordered_json(holder > 0);
    return j;
  };
  ordered_json readers = ordered_json::array(), writers = ordered_json::array();
  ordered_json waitlist = ordered_json::array();
  int waiting = 0;
  for (int i = 0; i < g.reader_slots; ++i) {
    bool used = c.bit(TMC_READER_MAP, i), wait = c.bit(TMC_WAITLIST, i);
    if (wait) {
      ++waiting;
      waitlist.push_back({{"slot", i}, {"port", c.port(i)}});
    }
    if (!used && !wait) continue;
    ordered_json r = slot(i, g.reader_offset(i), c.s16(TMC_READER_DATA_SIZE));
    r["registered"] = used;
    r["waiting"] = wait;
    r["port"] = c.port(i);
    readers.push_back(r);
  }
  for (int w = 0; w < g.writer_slots; ++w)
    if (c.bit(TMC_WRITER_MAP, w))
      writers.push_back(slot(w, g.writer_offset(w), c.s16(TMC_WRITER_DATA_SIZE)));
  int32_t nrecs = c.s32(TMC_NRECS), rp = c.s32(TMC_READ_POS), wp = c.s32(TMC_WRITE_POS);
  unsigned flags = c.u16(TMC_FLAGS);
  ordered_json j;
  j["file"] = file;
  j["size"] = s.size;
  j["locked"] = s.locked;
  j["records"] = nrecs;
  j["backlog_bytes"] = nrecs > 0 && wp > rp ? static_cast<long long>(wp) - rp : 0;
  j["read_position"] = rp;
  j["write_position"] = wp;
  j["high_water"] = c.s32(TMC_HIGH_WATER);
  j["readers"] = {{"registered", c.s16(TMC_NREADERS)},
                  {"max", g.max_readers},
                  {"waiting", waiting},
                  {"slots", readers}};
  j["writers"] = {{"registered", c.s16(TMC_NWRITERS)}, {"max", g.max_writers}, {"slots", writers}};
  j["waitlist"] = waitlist;
  const bool little = little_endian();
  j["format"] = {{"byte_order", s.reversed ? "reversed" : "native"},
                 {"writer_endian", (s.reversed ? !little : little) ? "little" : "big"},
                 {"common_area_read", static_cast<long long>(s.got)},
                 {"record_format", c.s16(TMC_REC_FORMAT)},
                 {"common_size", c.s32(TMC_COMMON_SIZE)},
                 {"lock_size", c.s32(TMC_LOCK_SIZE_OFF)},
                 {"lock_start", g.lock_start},
                 {"data_start", c.s32(TMC_DATA_START_OFF)},
                 {"reader_slot_size", c.s16(TMC_READER_DATA_SIZE)},
                 {"writer_slot_size", c.s16(TMC_WRITER_DATA_SIZE)},
                 {"flags", flags},
                 {"exclusive_reader", (flags & TMC_FLAG_XREAD) != 0},
                 {"exclusive_writer", (flags & TMC_FLAG_XWRITE) != 0},
                 {"file_id", printable_file_id(c)},
                 {"signal_address", signal_address(c)}};
  std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0
             ? kExitOk
             : kExitError;
}

// The text form, first the file, how it was read, and the fields of the
// common area.
void print_area(const std::string &file, const Snapshot &s) {
  const Common &c = s.c;
  std::printf("file            %s\n", file.c_str());
  std::printf("size            %lld bytes\n", s.size);
  if (s.got < TMC_SIZE)
    std::printf("common area     truncated: %zd of %d bytes, the rest read as zero\n", s.got,
                TMC_SIZE);
  if (!s.locked) {
    if (s.busy_by > 0)
      std::printf("common area     locked by pid %ld; shown as read without the lock\n",
                  static_cast<long>(s.busy_by));
    else
      std::printf("common area     could not be locked; shown as read without the lock\n");
  }
  const bool little = little_endian();
  bool writer_little = s.reversed ? !little : little;
  std::printf("byte order      %s (%s-endian)\n", s.reversed ? "reversed" : "native",
              writer_little ? "little" : "big");
  int rec_format = c.s16(TMC_REC_FORMAT);
  std::printf("record format   %d%s%s\n", rec_format, rec_format == 2 ? "" : "  ",
              rec_format == 2 ? "" : kTextRecFormat);
  std::printf("records         %ld\n", static_cast<long>(c.s32(TMC_NRECS)));
  std::printf("read position   %ld\n", static_cast<long>(c.s32(TMC_READ_POS)));
  std::printf("write position  %ld\n", static_cast<long>(c.s32(TMC_WRITE_POS)));
  std::printf("high water      %ld\n", static_cast<long>(c.s32(TMC_HIGH_WATER)));
  std::printf("data start      %ld\n", static_cast<long>(c.s32(TMC_DATA_START_OFF)));
  std::printf("areas           common %ld, lock %ld at %ld, slot sizes reader %d writer %d\n",
              static_cast<long>(c.s32(TMC_COMMON_SIZE)),
              static_cast<long>(c.s32(TMC_LOCK_SIZE_OFF)), static_cast<long>(c.s32(TMC_LOCK_START)),
              c.s16(TMC_READER_DATA_SIZE), c.s16(TMC_WRITER_DATA_SIZE));
  std::printf("flags           %s\n", flags_text(c.u16(TMC_FLAGS)).c_str());
  std::printf("file id         %s\n", printable_file_id(c).c_str());
  std::printf("signal address  %s\n", signal_address(c).c_str());
}

// Then the registered readers and writers, each with its slot's pid and
// whether its holder is alive; a count that disagrees with its bitmap is
// shown beside it.
void print_users(int fd, const Snapshot &s) {
  const Common &c = s.c;
  const Geometry g(c);
  int reader_bits = 0, writer_bits = 0;
  for (int i = 0; i < TMC_READER_SLOTS; ++i) reader_bits += c.bit(TMC_READER_MAP, i);
  for (int i = 0; i < TMC_WRITER_SLOTS; ++i) writer_bits += c.bit(TMC_WRITER_MAP, i);

  int nreaders = c.s16(TMC_NREADERS);
  std::printf("readers         %d of %d", nreaders, g.max_readers);
  if (reader_bits != nreaders) std::printf("  (bitmap has %d)", reader_bits);
  std::printf("\n");
  for (int i = 0; i < g.reader_slots; ++i) {
    bool used = c.bit(TMC_READER_MAP, i), waiting = c.bit(TMC_WAITLIST, i);
    if (!used && !waiting) continue;
    std::printf(
        "  reader %-4d   %s  port %d%s%s\n", i,
        slot_text(fd, s.lock_area, s.lock_len, g.reader_offset(i), c.s16(TMC_READER_DATA_SIZE))
            .c_str(),
        c.port(i), waiting ? "  waiting" : "", used ? "" : "  (not registered)");
  }
  int nwriters = c.s16(TMC_NWRITERS);
  std::printf("writers         %d of %d", nwriters, g.max_writers);
  if (writer_bits != nwriters) std::printf("  (bitmap has %d)", writer_bits);
  std::printf("\n");
  for (int w = 0; w < g.writer_slots; ++w) {
    if (!c.bit(TMC_WRITER_MAP, w)) continue;
    std::printf(
        "  writer %-4d   %s\n", w,
        slot_text(fd, s.lock_area, s.lock_len, g.writer_offset(w), c.s16(TMC_WRITER_DATA_SIZE))
            .c_str());
  }
}

// Last the waitlist and the wake-up port of every reader slot.
void print_ports(const Common &c) {
  std::printf("waitlist        0x%04x", c.u16(TMC_WAITLIST));
  for (int i = 0; i < TMC_READER_SLOTS; ++i)
    if (c.bit(TMC_WAITLIST, i)) std::printf(" %d:%d", i, c.port(i));
  std::printf("\n");
  std::printf("ports          ");
  for (int i = 0; i < TMC_READER_SLOTS; ++i) std::printf(" %d", c.port(i));
  std::printf("\n");
}

}  // namespace

int cmd_info(const std::vector<std::string> &args) {
  bool json = !args.empty() && args[0] == "--json";
  std::vector<std::string> rest(args.begin() + (json ? 1 : 0), args.end());
  if (rest.size() != 1 || rest[0].empty() || rest[0][0] == '-') return usage();
  const std::string &file = rest[0];
  int raw_fd = -1;
  Snapshot s;
  int status = open_file(file, &raw_fd, &s.size);
  Fd fd(raw_fd);
  if (status == kExitOk) status = read_snapshot(file, fd.get(), &s);
  if (status != kExitOk) return status;
  if (json) return print_json(file, fd.get(), s);
  print_area(file, s);
  print_users(fd.get(), s);
  print_ports(s.c);
  return std::fflush(stdout) == 0 ? kExitOk : kExitError;
}

}  // namespace mfutil
