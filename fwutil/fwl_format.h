/*
 * fwl_format.h - the on-disk format of the stand-in forward log.
 *
 * The forward log is a directory of numbered log files "fwlog.NNNNNN".  Each
 * file is a run of framed records; the first record is a file header.  Every
 * record is written with one write(2), so a reader either sees a whole record
 * or a prefix of one at the end of the newest file ("not yet written").
 * docs/forward-log.md describes the layout with a worked example.
 *
 *   frame  := magic(2 "QR") kind(1) flags(1) length(u32) tag(u32)
 *             hcrc(u32: CRC-32C of the 12 bytes before it)
 *             body[length] bcrc(u32: CRC-32C of body)
 *
 * All integers are little-endian.  Only the fwutil/ directory knows this
 * format; the rest of Quillon sees the log through driver/fwutil.h.
 *
 * Threads: everything here is plain data and pure functions, safe from any
 * thread.  Decoders return false on a malformed body and change nothing the
 * caller can see except the output argument.
 */
#ifndef QUILLON_FWUTIL_FWL_FORMAT_H_
#define QUILLON_FWUTIL_FWL_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fwl {

constexpr char kMagic0 = 'Q';             // first byte of every frame
constexpr char kMagic1 = 'R';             // second byte of every frame
constexpr size_t kFrameHeader = 16;       // magic, kind, flags, length, tag, hcrc
constexpr size_t kFrameTrailer = 4;       // bcrc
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

// CRC-32C (Castagnoli), hardware-assisted where the CPU has SSE4.2.
uint32_t crc32c(const void *data, size_t n, uint32_t crc = 0);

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
FrameStatus parse_frame(const char *p, size_t n, Frame *f, const char **why);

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
bool decode_change(std::string_view b, ChangeView *c);
bool decode_rotate(std::string_view b, uint32_t *next);

}  // namespace fwl

#endif  // QUILLON_FWUTIL_FWL_FORMAT_H_
