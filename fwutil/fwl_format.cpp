/*
 * fwl_format.cpp - frames, checksums, file names and record bodies of the
 * stand-in forward log (layout in fwl_format.h and docs/forward-log.md).
 *
 * Pure functions; safe from any thread.  Decoders check every length against
 * the body they are given and return false on any mismatch.
 */
#include "fwutil/fwl_format.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fwutil/fwl_checksum.h"

namespace fwl {

// ---- checksum ---------------------------------------------------------------
//
// Four CRC-32C lanes over the 8-byte words of the data (word i feeds lane
// i mod 4), the bytes after the last whole word into lane 0, each lane
// starting from 0xFFFFFFFF; the result is lane0 ^ rotl(lane1, 8) ^
// rotl(lane2, 16) ^ rotl(lane3, 24) ^ the length.  Each lane is a CRC, so
// errors are caught as a CRC catches them; the four lanes run side by side
// in the CPU, which makes a record of a few hundred bytes four times cheaper
// to check than one serial CRC.

namespace {

// Lookup tables for the software CRC. t[0][i] is the effect of one byte, and t[s][i] is the effect
// of that byte followed by s zero bytes, which lets soft_word handle eight bytes in one step.
struct Crc32cTables {
  uint32_t t[8][256];
  Crc32cTables() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      // One step per bit, lowest first, with the CRC-32C polynomial in reflected form. It has to
      // match the SSE 4.2 crc32 instruction, or the portable and hardware checksums would differ.
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
      for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

// Built on first use; the language makes the initialisation of a local static happen once even
// when several threads arrive together.
const Crc32cTables &tables() {
  static const Crc32cTables tb;
  return tb;
}

// r must be between 1 and 31, because a shift by 32 is undefined; finish passes 8, 16 and 24.
inline uint32_t rotl32(uint32_t x, int r) {
  return (x << r) | (x >> (32 - r));
}

// The different rotations make the result depend on which lane holds which value; a plain XOR
// would not notice two lanes swapped. For empty input the four all-ones lanes cancel and the
// length is 0, so the checksum is 0.
inline uint32_t finish(const uint32_t c[4], size_t n) {
  return c[0] ^ rotl32(c[1], 8) ^ rotl32(c[2], 16) ^ rotl32(c[3], 24) ^ static_cast<uint32_t>(n);
}

// CRC-32C of the 8 bytes at p, continuing from crc (slicing-by-8).
inline uint32_t soft_word(uint32_t crc, const unsigned char *p) {
  const auto &t = tables().t;
  uint32_t lo = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  uint32_t hi = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
                static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24;
  // The running CRC is folded into the first four bytes only. Byte 0 then uses t[7] because seven
  // more bytes follow it, and byte 7 uses t[0].
  lo ^= crc;
  return t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
         t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
}

#if defined(__x86_64__) || defined(__i386__)
#define FWL_HAVE_HW_CRC 1
// Contains SSE 4.2 instructions, so it may only run after checksum has found that the CPU has
// them.
__attribute__((target("sse4.2"))) uint32_t checksum_hw(const unsigned char *p, size_t n) {
#if defined(FWL_INLINE_HW_CRC)
  // The same four lanes as the reader's inline checking loop.
  return detail::checksum_sse42(reinterpret_cast<const char *>(p), n);
#else
  uint32_t c[4] = {~0u, ~0u, ~0u, ~0u};
  size_t words = n / 8;
  size_t i = 0;
  for (; i < words; i++, p += 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    uint32_t &l = c[i % 4];
    // Without the 64-bit form of the instruction a word is fed as two 32-bit halves, low half
    // first, which gives the same CRC as its eight bytes in order.
    l = __builtin_ia32_crc32si(__builtin_ia32_crc32si(l, lo), hi);
  }
  for (size_t r = n % 8; r > 0; r--) c[0] = __builtin_ia32_crc32qi(c[0], *p++);
  return finish(c, n);
#endif
}
#endif

}  // namespace

// Must return the same value as the hardware path, since a log may be written on one machine and
// read on another. For 45 bytes, words 0 to 3 go to lanes 0 to 3, word 4 to lane 0 again, and the
// last 5 bytes one by one to lane 0.
uint32_t checksum_portable(const void *data, size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  const auto &t = tables().t;
  uint32_t c[4] = {~0u, ~0u, ~0u, ~0u};
  size_t words = n / 8;
  for (size_t i = 0; i < words; i++, p += 8) c[i % 4] = soft_word(c[i % 4], p);
  for (size_t r = n % 8; r > 0; r--) c[0] = (c[0] >> 8) ^ t[0][(c[0] ^ *p++) & 0xFF];
  return finish(c, n);
}

uint32_t checksum(const void *data, size_t n) {
#ifdef FWL_HAVE_HW_CRC
  // The CPU is asked once and the answer is kept for later calls.
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return checksum_hw(static_cast<const unsigned char *>(data), n);
#endif
  return checksum_portable(data, n);
}

// ---- little-endian helpers --------------------------------------------------

namespace {

template <typename T>
void put(std::string *s, T v) {
  // The unsigned copy makes the shifts well defined for negative values. Writing byte by byte
  // gives the same order on every host: the uint16_t 0x1234 is stored as 34 12.
  char b[sizeof(T)];
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (size_t i = 0; i < sizeof(T); i++) b[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  s->append(b, sizeof(T));
}

// A bounds-checked cursor over a body.
struct Cursor {
  std::string_view b;
  size_t pos = 0;
  // Once false it stays false, and every later read returns zero or an empty view without moving.
  // Decoders can therefore read a run of fields and test once at the end.
  bool ok = true;
  template <typename T>
  T num() {
    // pos never passes b.size(), so the subtraction cannot wrap. Comparing what is left, not pos +
    // n, also keeps a huge length taken from a damaged body from overflowing.
    if (!ok || b.size() - pos < sizeof(T)) {
      ok = false;
      return 0;
    }
    T v = detail::get_le<T>(b.data() + pos);
    pos += sizeof(T);
    return v;
  }
  std::string_view bytes(size_t n) {
    if (!ok || b.size() - pos < n) {
      ok = false;
      return {};
    }
    std::string_view v = b.substr(pos, n);
    pos += n;
    return v;
  }
  // True only if no read failed and nothing is left over, so a body with extra bytes at its end is
  // refused too.
  bool done() const { return ok && pos == b.size(); }
};

// The length is cut to 16 bits, so the text must not exceed 65535 bytes; name_string enforces this
// for names that come from JSON.
void put_str16(std::string *s, const std::string &v) {
  put<uint16_t>(s, static_cast<uint16_t>(v.size()));
  s->append(v);
}
void put_str32(std::string *s, const std::string &v) {
  put<uint32_t>(s, static_cast<uint32_t>(v.size()));
  s->append(v);
}

}  // namespace

// ---- file names -------------------------------------------------------------

std::string log_file_name(const std::string &dir, uint32_t seq) {
  // Pads to at least six digits, so 7 gives fwlog.000007; larger numbers simply get longer.
  // parse_log_file_name accepts exactly this spelling.
  char b[32];
  std::snprintf(b, sizeof b, "fwlog.%06u", seq);
  return dir + "/" + b;
}

std::optional<uint32_t> parse_log_file_name(std::string_view name) {
  constexpr std::string_view prefix = "fwlog.";
  if (name.size() < prefix.size() + 6 || name.substr(0, prefix.size()) != prefix)
    return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  // Ten digits are enough for the largest number allowed, and the limit keeps v from overflowing
  // in the loop.
  if (digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 0x7FFFFFFF) return std::nullopt;
  // Only the canonical spelling names a log file.
  char b[32];
  // Printing the number again and comparing rejects surplus zeros: "0000012" parses as 12 but
  // prints as "000012". Without this, two file names could stand for one sequence number.
  std::snprintf(b, sizeof b, "%06u", static_cast<uint32_t>(v));
  if (digits != b) return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool list_log_files(const std::string &dir, std::vector<uint32_t> *seqs) {
  seqs->clear();
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (!d) return false;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // has to be cleared first. After a read error *seqs may hold part of the list.
  errno = 0;
  while (struct dirent *e = readdir(d.get())) {
    if (auto s = parse_log_file_name(e->d_name)) seqs->push_back(*s);
  }
  if (errno != 0) return false;
  // readdir gives no useful order. Sorting the numbers and not the names matters once they pass
  // six digits, as "fwlog.1000000" sorts before "fwlog.999999" as text.
  std::sort(seqs->begin(), seqs->end());
  return true;
}

// ---- frames -----------------------------------------------------------------

void append_frame(std::vector<char> *out, Kind kind, uint32_t tag, std::string_view body) {
  // The fields pushed here must add up to kFrameHeader bytes, since the checksum below counts the
  // header by that constant.
  std::string h;
  h.reserve(kFrameHeader);
  h.push_back(kMagic0);
  h.push_back(kMagic1);
  h.push_back(static_cast<char>(kind));
  h.push_back(0);
  put<uint32_t>(&h, static_cast<uint32_t>(body.size()));
  put<uint32_t>(&h, tag);
  // The length's complement lets a damaged length be noticed from the header alone: a body of 5
  // bytes stores 05 00 00 00 and here FA FF FF FF.
  put<uint32_t>(&h, ~static_cast<uint32_t>(body.size()));
  // An offset and not a pointer, because the inserts may move the vector's storage. For the same
  // reason body must not be a view into *out.
  size_t start = out->size();
  out->insert(out->end(), h.begin(), h.end());
  out->insert(out->end(), body.begin(), body.end());
  std::string t;
  put<uint32_t>(&t, checksum(out->data() + start, kFrameHeader + body.size()));
  out->insert(out->end(), t.begin(), t.end());
}

// ---- bodies -----------------------------------------------------------------

std::string encode_header(const HeaderBody &h) {
  std::string s(kFileMagic, sizeof kFileMagic);
  put<uint32_t>(&s, h.version);
  put<uint32_t>(&s, h.generation);
  put<uint32_t>(&s, h.sequence);
  return s;
}

bool decode_header(std::string_view b, HeaderBody *h) {
  Cursor c{b};
  if (c.bytes(sizeof kFileMagic) != std::string_view(kFileMagic, sizeof kFileMagic)) return false;
  HeaderBody v;
  v.version = c.num<uint32_t>();
  v.generation = c.num<uint32_t>();
  v.sequence = c.num<uint32_t>();
  // Another version is refused even when the lengths fit, and *h is written only after all checks
  // have passed.
  if (!c.done() || v.version != kFormatVersion) return false;
  *h = v;
  return true;
}

std::string encode_schema(const SchemaBody &s) {
  std::string b;
  put_str16(&b, s.db);
  put_str16(&b, s.set);
  put<uint32_t>(&b, static_cast<uint32_t>(s.items.size()));
  for (const Item &it : s.items) {
    put_str16(&b, it.name);
    put<int32_t>(&b, it.type);
    put<int32_t>(&b, it.size);
    put<int32_t>(&b, it.count);
  }
  return b;
}

bool decode_schema(std::string_view b, SchemaBody *s) {
  Cursor c{b};
  SchemaBody v;
  v.db = c.bytes(c.num<uint16_t>());
  v.set = c.bytes(c.num<uint16_t>());
  uint32_t n = c.num<uint32_t>();
  // Each item takes at least 14 bytes; a count beyond that is corruption.
  if (!c.ok || n > (b.size() - c.pos) / 14) return false;
  // The count was tested against the bytes left before this allocation: 14 is a 2-byte name length
  // plus three 4-byte numbers, so with 28 bytes left at most 2 items are believed.
  v.items.resize(n);
  for (Item &it : v.items) {
    it.name = c.bytes(c.num<uint16_t>());
    it.type = c.num<int32_t>();
    it.size = c.num<int32_t>();
    it.count = c.num<int32_t>();
  }
  if (!c.done()) return false;
  *s = std::move(v);
  return true;
}

std::string encode_session(const SessionBody &s) {
  std::string b;
  // Bit i says that entry i is present, and only present entries are written, in index order. With
  // entries 0 and 2 set the mask is 5 and two texts follow.
  uint8_t mask = 0;
  for (int i = 0; i < 5; i++)
    if (s.entry[i]) mask |= static_cast<uint8_t>(1u << i);
  put<uint8_t>(&b, mask);
  for (int i = 0; i < 5; i++)
    if (s.entry[i]) put_str32(&b, *s.entry[i]);
  put<uint32_t>(&b, static_cast<uint32_t>(s.data.size()));
  for (const std::string &d : s.data) put_str32(&b, d);
  return b;
}

bool decode_session(std::string_view b, SessionBody *s) {
  Cursor c{b};
  SessionBody v;
  uint8_t mask = c.num<uint8_t>();
  // Five entries use bits 0 to 4; a higher bit would announce a field this decoder cannot place.
  if (mask >> 5) return false;
  for (int i = 0; i < 5; i++)
    if (mask & (1u << i)) v.entry[i] = std::string(c.bytes(c.num<uint32_t>()));
  uint32_t n = c.num<uint32_t>();
  // Each text takes at least its 4-byte length, which bounds the count before the vector is sized.
  if (!c.ok || n > (b.size() - c.pos) / 4) return false;
  v.data.resize(n);
  for (std::string &d : v.data) d = c.bytes(c.num<uint32_t>());
  if (!c.done()) return false;
  *s = std::move(v);
  return true;
}

std::string encode_change(const ChangeBody &c) {
  std::string b;
  // One length is stored for both images, so when before and after are both present they must be
  // equally long; otherwise a reader would split them in the wrong place.
  size_t reclen = c.before ? c.before->size() : c.after ? c.after->size() : 0;
  b.reserve(detail::kChangeFixed + c.db.size() + c.set.size() + 2 + 2 * reclen);
  put<int32_t>(&b, c.op);
  put<uint8_t>(&b, static_cast<uint8_t>((c.before ? 1 : 0) | (c.after ? 2 : 0)));
  // Pads the 4-byte op and the mask byte to 8, which puts recnum at offset 8, logtime at 16, the
  // image length at 24 and the names at 32.
  b.append(3, '\0');
  put<int64_t>(&b, c.recnum);
  put<int64_t>(&b, c.logtime);
  put<uint32_t>(&b, static_cast<uint32_t>(reclen));
  put<uint16_t>(&b, static_cast<uint16_t>(c.db.size()));
  put<uint16_t>(&b, static_cast<uint16_t>(c.set.size()));
  // Each name is followed by a NUL that its stored length does not count; the 2 in the reserve
  // above is for these two bytes.
  b.append(c.db).push_back('\0');
  b.append(c.set).push_back('\0');
  if (c.before) b.append(*c.before);
  if (c.after) b.append(*c.after);
  return b;
}

std::string encode_rotate(uint32_t next) {
  std::string b;
  put<uint32_t>(&b, next);
  return b;
}

bool decode_rotate(std::string_view b, uint32_t *next) {
  Cursor c{b};
  // A body shorter or longer than four bytes fails done(), and *next then keeps its old value.
  uint32_t v = c.num<uint32_t>();
  if (!c.done()) return false;
  *next = v;
  return true;
}

}  // namespace fwl
