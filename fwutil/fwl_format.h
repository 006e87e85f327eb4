/*
 * fwl_format.h - the on-disk format of the stand-in forward log.
 *
 * The forward log is a directory of numbered log files "fwlog.NNNNNN".  Each
 * file is a run of framed records; the first record is a file header.  Every
 * record is written with one write(2), so a reader either sees a whole record
 * or a prefix of one at the end of the newest file ("not yet written").
 * docs/forward-log.md describes the layout with a worked example.
 *
 *   frame  := magic(2 "QR") kind(1) flags(1) length(u32) tag(u32) ~length(u32)
 *             body[length] sum(u32: checksum of everything before it)
 *
 * All integers are little-endian.  Only the fwutil/ directory knows this
 * format; the rest of Quillon sees the log through the C interface of
 * fwutil/include/fwutil.h.
 *
 * Threads: everything here is plain data and pure functions, safe from any
 * thread.  Decoders return false on a malformed body and change nothing the
 * caller can see except the output argument.
 */
#ifndef QUILLON_FWUTIL_FWL_FORMAT_H_
#define QUILLON_FWUTIL_FWL_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace fwl {

constexpr char kMagic0 = 'Q';             // first byte of every frame
constexpr char kMagic1 = 'R';             // second byte of every frame
constexpr size_t kFrameHeader = 16;       // magic, kind, flags, length, tag, ~length
constexpr size_t kFrameTrailer = 4;       // checksum
constexpr uint32_t kMaxBody = 64u << 20;  // larger lengths are corruption
constexpr uint32_t kFormatVersion = 1;    // carried in every file header
constexpr char kFileMagic[8] = {'Q', 'F', 'W', 'L', 'O', 'G', '1', '\n'};

// Record kinds (the third byte of a frame).
enum Kind : uint8_t {
  kHeader = 'H',   // first record of a file: format version, generation, sequence
  kSchema = 'S',   // item list of one dataset
  kSession = 'P',  // the session of the changes that follow
  kChange = 'C',   // one change: insert, update, delete or another code
  kRotate = 'N',   // last record of a file: the log continues in file `next`
  kEnd = 'E',      // end-of-log marker: a following reader stops here
};

// The record checksum: four interleaved CRC-32C lanes (fwl_format.cpp).
uint32_t checksum(const void *data, size_t n);
// The same without CPU instructions; checksum() must always agree with it.
uint32_t checksum_portable(const void *data, size_t n);

// Name of log file `seq` inside `dir`: dir + "/fwlog." + six or more digits.
std::string log_file_name(const std::string &dir, uint32_t seq);
// The sequence number in a directory entry name, or nullopt when the name is
// not a log file.
std::optional<uint32_t> parse_log_file_name(std::string_view name);
// Sorted sequence numbers of the log files in `dir`; false with errno set
// when the directory cannot be read.
bool list_log_files(const std::string &dir, std::vector<uint32_t> *seqs);

// Appends one whole frame (header, body, checksums) to `out`.
void append_frame(std::vector<char> *out, Kind kind, uint32_t tag, std::string_view body);

// What parse_frame found at the start of a byte range.
enum class FrameStatus {
  kComplete,  // a whole, checksummed frame
  kPartial,   // a prefix of a frame: more bytes are needed
  kCorrupt,   // bad magic, header checksum, length or body checksum
};
struct Frame {
  Kind kind = kHeader;
  uint32_t tag = 0;
  std::string_view body;  // points into the parsed range
  size_t size = 0;        // bytes of the whole frame
};
// Looks at p[0..n).  kCorrupt sets *why to a short reason.
inline FrameStatus parse_frame(const char *p, size_t n, Frame *f, const char **why);

// ---- record bodies --------------------------------------------------------

struct HeaderBody {
  uint32_t version = kFormatVersion;
  uint32_t generation = 1;
  uint32_t sequence = 1;
};

struct Item {
  std::string name;
  int type = 0;  // the type letter
  int size = 0;  // bytes of one element
  int count = 0;
};

struct SchemaBody {
  std::string db;
  std::string set;
  std::vector<Item> items;
};

// The session entries in the order of kSessionKeys; absent entries are nullopt.
constexpr const char *kSessionKeys[5] = {"pname", "user", "login", "pid", "info"};
struct SessionBody {
  std::optional<std::string> entry[5];
  std::vector<std::string> data;
  bool operator==(const SessionBody &) const = default;
};

// A change as it lies in the body; the strings are NUL-terminated in place so
// a reader can hand pointers into its buffer to the callback.
struct ChangeView {
  int32_t op = 0;
  int64_t recnum = 0;
  int64_t logtime = 0;
  uint32_t reclen = 0;
  const char *db = nullptr;
  const char *set = nullptr;
  const char *before = nullptr;  // null when the change has no before image
  const char *after = nullptr;   // null when the change has no after image
};
struct ChangeBody {
  int32_t op = 0;
  int64_t recnum = 0;
  int64_t logtime = 0;
  std::string db;
  std::string set;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

std::string encode_header(const HeaderBody &h);
std::string encode_schema(const SchemaBody &s);
std::string encode_session(const SessionBody &s);
std::string encode_change(const ChangeBody &c);  // images must have equal length
std::string encode_rotate(uint32_t next);

bool decode_header(std::string_view b, HeaderBody *h);
bool decode_schema(std::string_view b, SchemaBody *s);
bool decode_session(std::string_view b, SessionBody *s);
inline bool decode_change(std::string_view b, ChangeView *c);
bool decode_rotate(std::string_view b, uint32_t *next);

// ---- inline definitions: the per-record work of a reader ------------------

namespace detail {

// One load; the log is little-endian on every host.
template <typename T>
inline T get_le(const char *p) {
  std::make_unsigned_t<T> u;
  std::memcpy(&u, p, sizeof u);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  if constexpr (sizeof u == 2) u = __builtin_bswap16(u);
  if constexpr (sizeof u == 4) u = __builtin_bswap32(u);
  if constexpr (sizeof u == 8) u = __builtin_bswap64(u);
#endif
  return static_cast<T>(u);
}

// Change body: op(i32) flags(u8: 1 before, 2 after) 3 zero bytes recnum(i64)
// logtime(i64) reclen(u32) dblen(u16) setlen(u16), then db NUL, set NUL,
// before image, after image.
inline constexpr size_t kChangeFixed = 32;

}  // namespace detail

inline FrameStatus parse_frame(const char *p, size_t n, Frame *f, const char **why) {
  // A prefix that already disagrees with the magic is corrupt, not partial.
  if ((n >= 1 && p[0] != kMagic0) || (n >= 2 && p[1] != kMagic1)) {
    *why = "bad record magic";
    return FrameStatus::kCorrupt;
  }
  if (n < kFrameHeader) return FrameStatus::kPartial;
  uint32_t len = detail::get_le<uint32_t>(p + 4);
  if (detail::get_le<uint32_t>(p + 12) != ~len || len > kMaxBody) {
    *why = "bad record length";
    return FrameStatus::kCorrupt;
  }
  size_t total = kFrameHeader + len + kFrameTrailer;
  if (n < total) return FrameStatus::kPartial;
  if (detail::get_le<uint32_t>(p + kFrameHeader + len) != checksum(p, kFrameHeader + len)) {
    *why = "bad record checksum";
    return FrameStatus::kCorrupt;
  }
  f->kind = static_cast<Kind>(static_cast<unsigned char>(p[2]));
  f->tag = detail::get_le<uint32_t>(p + 8);
  f->body = std::string_view(p + kFrameHeader, len);
  f->size = total;
  return FrameStatus::kComplete;
}

inline bool decode_change(std::string_view b, ChangeView *c) {
  if (b.size() < detail::kChangeFixed) return false;
  const char *p = b.data();
  uint8_t flags = static_cast<uint8_t>(p[4]);
  if (flags > 3) return false;
  uint32_t reclen = detail::get_le<uint32_t>(p + 24);
  uint16_t dblen = detail::get_le<uint16_t>(p + 28);
  uint16_t setlen = detail::get_le<uint16_t>(p + 30);
  uint64_t nimg = (flags & 1) + ((flags >> 1) & 1);
  uint64_t want = detail::kChangeFixed + dblen + 1 + setlen + 1 + nimg * reclen;
  if (want != b.size()) return false;
  const char *q = p + detail::kChangeFixed;
  if (q[dblen] != '\0' || q[dblen + 1 + setlen] != '\0') return false;
  c->op = detail::get_le<int32_t>(p);
  c->recnum = detail::get_le<int64_t>(p + 8);
  c->logtime = detail::get_le<int64_t>(p + 16);
  c->reclen = reclen;
  c->db = q;
  c->set = q + dblen + 1;
  const char *img = q + dblen + 1 + setlen + 1;
  c->before = (flags & 1) ? img : nullptr;
  c->after = (flags & 2) ? img + ((flags & 1) ? reclen : 0) : nullptr;
  return true;
}

}  // namespace fwl

#endif  // QUILLON_FWUTIL_FWL_FORMAT_H_
