// fuzz_open_msgfile.cpp - fuzz target for opening damaged message files.
//
// The input describes a message file: a correct one made by the library
// (0 to 7 records, one consumed when there are any, in this machine's byte
// order or the other one), then byte patches (most of them on the common
// area) and an optional new length.  On that file the target runs a
// reader's open and close, and, on a fresh copy, a writer's open, one append
// and close, and checks more than "no crash":
//   - an open that fails leaves the file byte for byte as it was;
//   - a reader's open and close change nothing at or past the data area and
//     never change the file's length;
//   - a writer's open, append and close leave the data area below the old
//     write position as it was, grow the file by no more than the appended
//     record with its end mark, and put the record, framed, at the old write
//     position;
//   - whatever the library wrote, it opens again.
// Wake-up datagrams are not sent (the system-call seam drops them), so the
// target touches only its own temporary directory.  Any disagreement aborts.
//
// Built two ways: with libFuzzer (QUILLON_FUZZ) and, in every build, with
// replay_main.cpp, which feeds it the committed corpus and a fixed set of
// pseudo-random inputs as a regular test.  One thread.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "msgfile/tmf_internal.h"
#include "msgfile/tmf_sys.h"

namespace {

using bytes = std::vector<unsigned char>;

[[noreturn]] void fail(const char *what, long a = 0, long b = 0) {
  // Standard output: the libFuzzer run closes the target's standard error.
  std::fprintf(stdout, "fuzz_open_msgfile: %s (%ld, %ld)\n", what, a, b);
  std::fflush(stdout);
  std::abort();
}

bytes slurp(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string &p, const bytes &b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) fail("cannot write the test file");
}

ssize_t no_send(int, const void *, size_t n, int, const struct sockaddr *, socklen_t) {
  return static_cast<ssize_t>(n);
}

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/fuzz_open_msgfile.XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    path = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string &dir() {
  static Dir d;
  return d.path;
}

// A correct file with n records, made once for each n.
const bytes &base(int n) {
  static std::array<bytes, 8> made;
  bytes &b = made[static_cast<size_t>(n)];
  if (!b.empty()) return b;
  std::string p = dir() + "/base" + std::to_string(n);
  tmf *w = tmf_fopen(p.c_str(), 0);
  if (!w) fail("cannot make a base file", n);
  for (int i = 0; i < n; ++i) {
    std::string rec(static_cast<size_t>(1 + i * 9), static_cast<char>('a' + i));
    if (tmf_fwrite(w, rec.data(), static_cast<int>(rec.size())) != 0) fail("base write", i);
  }
  tmf_fclose(w);
  if (n > 0) {
    tmf *r = tmf_fopen(p.c_str(), TMF_OPEN_READ);
    char buf[64];
    if (!r || tmf_fread(r, buf, sizeof buf, 0) != 1) fail("base read", n);
    tmf_fclose(r);
  }
  b = slurp(p);
  return b;
}

// The input decoded into a file.
bytes decode(const uint8_t *data, size_t size) {
  size_t i = 0;
  auto next = [&]() -> unsigned { return i < size ? data[i++] : 0u; };
  unsigned head = next();
  bytes f = base(static_cast<int>(head & 7));
  if (head & 8) {
    tmfc_reverse_common_byte_order(f.data());
    tmfc_set_dirty(f.data(), 0);
  }
  size_t cut = 0;
  if (head & 0x20) cut = (next() << 8 | next()) % (f.size() + 64);
  while (i + 2 < size) {
    unsigned sel = next(), off = next(), len = next() % 4 + 1;
    size_t at = (sel & 0x80) ? off : ((sel & 0x7F) << 8 | off) % f.size();
    for (unsigned k = 0; k < len && at + k < f.size(); ++k)
      f[at + k] = static_cast<unsigned char>(next());
  }
  if (head & 0x20) f.resize(cut, 0);
  return f;
}

uint32_t be16(const bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at] << 8 | b[at + 1]);
}

// The write position of a common area in either byte order (it is only
// used once an open has accepted the area).
uint32_t write_pos(bytes c) {
  if (tmc_getu16(c.data(), TMC_BYTE_ORDER) == TMC_MARK_SWAPPED)
    tmfc_reverse_common_byte_order(c.data());
  return static_cast<uint32_t>(tmc_get32(c.data(), TMC_WRITE_POS));
}

void must_reopen(const std::string &p, const char *after) {
  tmf *again = tmf_fopen(p.c_str(), TMF_OPEN_READ);
  if (!again) fail(after, tmf_geterrno(nullptr));
  tmf_fclose(again);
}

void reader_open(const std::string &p, const bytes &old) {
  spit(p, old);
  tmf *r = tmf_fopen(p.c_str(), TMF_OPEN_READ);
  if (!r) {
    if (slurp(p) != old) fail("refused reader open changed the file", tmf_geterrno(nullptr));
    return;
  }
  tmf_fclose(r);
  bytes now = slurp(p);
  if (old.empty()) return;  // created: checked by the reopen of the writer's part
  if (now.size() != old.size())
    fail("reader open changed the length", long(old.size()), long(now.size()));
  for (size_t k = TMC_DATA_START; k < old.size(); ++k)
    if (now[k] != old[k]) fail("reader open wrote in the data area", long(k));
  must_reopen(p, "file a reader left is refused");
}

void writer_open(const std::string &p, const bytes &old, const uint8_t *data, size_t size) {
  spit(p, old);
  tmf *w = tmf_fopen(p.c_str(), 0);
  if (!w) {
    if (slurp(p) != old) fail("refused writer open changed the file", tmf_geterrno(nullptr));
    return;
  }
  const uint32_t wp = old.size() >= TMC_SIZE ? write_pos(old) : TMC_DATA_START;
  const int n = static_cast<int>(size % 40) + 1;
  bytes rec(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k)
    rec[static_cast<size_t>(k)] = static_cast<unsigned char>(k < int(size) ? data[k] : k);
  int rc = tmf_fwrite(w, rec.data(), n);
  tmf_fclose(w);
  bytes now = slurp(p);
  const size_t L = static_cast<size_t>(n) + TMF_REC_OVERHEAD;
  const size_t limit = std::max(old.size(), size_t(wp) + L + TMF_REC_END_MARK_LEN);
  if (now.size() > limit)
    fail("writer grew the file past the record", long(now.size()), long(limit));
  for (size_t k = TMC_DATA_START; k < wp && k < old.size(); ++k)
    if (now[k] != old[k]) fail("writer changed the data below the write position", long(k));
  if (rc == 0) {
    if (now.size() < wp + L) fail("appended record not in the file", long(wp));
    if (be16(now, wp) != L || be16(now, wp + L - 2) != L) fail("record framing", long(wp));
    if (std::memcmp(now.data() + wp + TMF_REC_DATA_OFF, rec.data(), rec.size()) != 0)
      fail("record data", long(wp));
    for (size_t k = wp + L + TMF_REC_END_MARK_LEN; k < old.size() && k < now.size(); ++k)
      if (now[k] != old[k]) fail("writer changed bytes past its record", long(k));
  }
  must_reopen(p, "file a writer left is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tmf_sys.sendto = no_send;
  const bytes old = decode(data, size);
  const std::string p = dir() + "/mf";
  reader_open(p, old);
  writer_open(p, old, data, size);
  return 0;
}
