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

namespace fwl {

// ---- CRC-32C ----------------------------------------------------------------

namespace {

struct Crc32cTables {
  uint32_t t[8][256];
  Crc32cTables() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
      for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

const Crc32cTables &tables() {
  static const Crc32cTables tb;
  return tb;
}

// Slicing-by-8: eight table look-ups per 8 bytes.
uint32_t crc32c_soft(const unsigned char *p, size_t n, uint32_t crc) {
  const auto &t = tables().t;
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__) || defined(__i386__)
#define FWL_HAVE_HW_CRC 1
__attribute__((target("sse4.2"))) uint32_t crc32c_hw(const unsigned char *p, size_t n,
                                                     uint32_t crc) {
#if defined(__x86_64__)
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  crc = static_cast<uint32_t>(c);
#endif
  while (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    crc = __builtin_ia32_crc32si(crc, v);
    p += 4;
    n -= 4;
  }
  while (n--) crc = __builtin_ia32_crc32qi(crc, *p++);
  return crc;
}
#endif

}  // namespace

uint32_t crc32c(const void *data, size_t n, uint32_t crc) {
  const auto *p = static_cast<const unsigned char *>(data);
  crc = ~crc;
#ifdef FWL_HAVE_HW_CRC
  static const bool hw = __builtin_cpu_supports("sse4.2");
  crc = hw ? crc32c_hw(p, n, crc) : crc32c_soft(p, n, crc);
#else
  crc = crc32c_soft(p, n, crc);
#endif
  return ~crc;
}

// ---- little-endian helpers --------------------------------------------------

namespace {

template <typename T>
void put(std::string *s, T v) {
  char b[sizeof(T)];
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (size_t i = 0; i < sizeof(T); i++) b[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  s->append(b, sizeof(T));
}

template <typename T>
T get_le(const char *p) {
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T); i++)
    u |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(p[i])) << (8 * i);
  return static_cast<T>(u);
}

// A bounds-checked cursor over a body.
struct Cursor {
  std::string_view b;
  size_t pos = 0;
  bool ok = true;
  template <typename T>
  T num() {
    if (!ok || b.size() - pos < sizeof(T)) {
      ok = false;
      return 0;
    }
    T v = get_le<T>(b.data() + pos);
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
  bool done() const { return ok && pos == b.size(); }
};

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
  char b[32];
  std::snprintf(b, sizeof b, "fwlog.%06u", seq);
  return dir + "/" + b;
}

std::optional<uint32_t> parse_log_file_name(std::string_view name) {
  constexpr std::string_view prefix = "fwlog.";
  if (name.size() < prefix.size() + 6 || name.substr(0, prefix.size()) != prefix)
    return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  if (digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 0x7FFFFFFF) return std::nullopt;
  // Only the canonical spelling names a log file.
  char b[32];
  std::snprintf(b, sizeof b, "%06u", static_cast<uint32_t>(v));
  if (digits != b) return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool list_log_files(const std::string &dir, std::vector<uint32_t> *seqs) {
  seqs->clear();
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (!d) return false;
  errno = 0;
  while (struct dirent *e = readdir(d.get())) {
    if (auto s = parse_log_file_name(e->d_name)) seqs->push_back(*s);
  }
  if (errno != 0) return false;
  std::sort(seqs->begin(), seqs->end());
  return true;
}

// ---- frames -----------------------------------------------------------------

void append_frame(std::vector<char> *out, Kind kind, uint32_t tag, std::string_view body) {
  std::string h;
  h.reserve(kFrameHeader);
  h.push_back(kMagic0);
  h.push_back(kMagic1);
  h.push_back(static_cast<char>(kind));
  h.push_back(0);
  put<uint32_t>(&h, static_cast<uint32_t>(body.size()));
  put<uint32_t>(&h, tag);
  put<uint32_t>(&h, crc32c(h.data(), h.size()));
  out->insert(out->end(), h.begin(), h.end());
  out->insert(out->end(), body.begin(), body.end());
  std::string t;
  put<uint32_t>(&t, crc32c(body.data(), body.size()));
  out->insert(out->end(), t.begin(), t.end());
}

FrameStatus parse_frame(const char *p, size_t n, Frame *f, const char **why) {
  // A prefix that already disagrees with the magic is corrupt, not partial.
  if (n >= 1 && p[0] != kMagic0) {
    *why = "bad record magic";
    return FrameStatus::kCorrupt;
  }
  if (n >= 2 && p[1] != kMagic1) {
    *why = "bad record magic";
    return FrameStatus::kCorrupt;
  }
  if (n < kFrameHeader) return FrameStatus::kPartial;
  if (get_le<uint32_t>(p + 12) != crc32c(p, 12)) {
    *why = "bad record header checksum";
    return FrameStatus::kCorrupt;
  }
  uint32_t len = get_le<uint32_t>(p + 4);
  if (len > kMaxBody) {
    *why = "record length out of range";
    return FrameStatus::kCorrupt;
  }
  size_t total = kFrameHeader + len + kFrameTrailer;
  if (n < total) return FrameStatus::kPartial;
  if (get_le<uint32_t>(p + kFrameHeader + len) != crc32c(p + kFrameHeader, len)) {
    *why = "bad record checksum";
    return FrameStatus::kCorrupt;
  }
  f->kind = static_cast<Kind>(static_cast<unsigned char>(p[2]));
  f->tag = get_le<uint32_t>(p + 8);
  f->body = std::string_view(p + kFrameHeader, len);
  f->size = total;
  return FrameStatus::kComplete;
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
  if (mask >> 5) return false;
  for (int i = 0; i < 5; i++)
    if (mask & (1u << i)) v.entry[i] = std::string(c.bytes(c.num<uint32_t>()));
  uint32_t n = c.num<uint32_t>();
  if (!c.ok || n > (b.size() - c.pos) / 4) return false;
  v.data.resize(n);
  for (std::string &d : v.data) d = c.bytes(c.num<uint32_t>());
  if (!c.done()) return false;
  *s = std::move(v);
  return true;
}

// Change body: op(i32) flags(u8: 1 before, 2 after) 3 zero bytes recnum(i64)
// logtime(i64) reclen(u32) dblen(u16) setlen(u16), then db NUL, set NUL,
// before image, after image.
constexpr size_t kChangeFixed = 32;

std::string encode_change(const ChangeBody &c) {
  std::string b;
  size_t reclen = c.before ? c.before->size() : c.after ? c.after->size() : 0;
  b.reserve(kChangeFixed + c.db.size() + c.set.size() + 2 + 2 * reclen);
  put<int32_t>(&b, c.op);
  put<uint8_t>(&b, static_cast<uint8_t>((c.before ? 1 : 0) | (c.after ? 2 : 0)));
  b.append(3, '\0');
  put<int64_t>(&b, c.recnum);
  put<int64_t>(&b, c.logtime);
  put<uint32_t>(&b, static_cast<uint32_t>(reclen));
  put<uint16_t>(&b, static_cast<uint16_t>(c.db.size()));
  put<uint16_t>(&b, static_cast<uint16_t>(c.set.size()));
  b.append(c.db).push_back('\0');
  b.append(c.set).push_back('\0');
  if (c.before) b.append(*c.before);
  if (c.after) b.append(*c.after);
  return b;
}

bool decode_change(std::string_view b, ChangeView *c) {
  if (b.size() < kChangeFixed) return false;
  const char *p = b.data();
  uint8_t flags = static_cast<uint8_t>(p[4]);
  if (flags > 3) return false;
  uint32_t reclen = get_le<uint32_t>(p + 24);
  uint16_t dblen = get_le<uint16_t>(p + 28);
  uint16_t setlen = get_le<uint16_t>(p + 30);
  uint64_t nimg = (flags & 1) + ((flags >> 1) & 1);
  uint64_t want = kChangeFixed + dblen + 1 + setlen + 1 + nimg * reclen;
  if (want != b.size()) return false;
  const char *q = p + kChangeFixed;
  if (q[dblen] != '\0' || q[dblen + 1 + setlen] != '\0') return false;
  c->op = get_le<int32_t>(p);
  c->recnum = get_le<int64_t>(p + 8);
  c->logtime = get_le<int64_t>(p + 16);
  c->reclen = reclen;
  c->db = q;
  c->set = q + dblen + 1;
  const char *img = q + dblen + 1 + setlen + 1;
  c->before = (flags & 1) ? img : nullptr;
  c->after = (flags & 2) ? img + ((flags & 1) ? reclen : 0) : nullptr;
  return true;
}

std::string encode_rotate(uint32_t next) {
  std::string b;
  put<uint32_t>(&b, next);
  return b;
}

bool decode_rotate(std::string_view b, uint32_t *next) {
  Cursor c{b};
  uint32_t v = c.num<uint32_t>();
  if (!c.done()) return false;
  *next = v;
  return true;
}

}  // namespace fwl
