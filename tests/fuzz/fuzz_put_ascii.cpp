// fuzz_put_ascii.cpp - fuzz target for the ASCII conversion of record images.
//
// The input is decoded into option bits, an item list and a record image.  The
// image is handed over as an exactly-sized heap copy, so a read past its end is
// caught by AddressSanitizer; the record buffer starts small with a sentinel
// behind the text, so a write past the text is caught too.  A simple model of
// the walk (field widths from the type table, the three errors) gives the
// expected result and text length; integer fields are read back and compared
// with the element's value.  Any disagreement aborts.
//
// Built two ways: with libFuzzer (tests/fuzz/run.sh, QUILLON_FUZZ) and, in
// the normal build, with replay_main.cpp, which feeds it a fixed set of
// pseudo-random inputs as a regular test.  One thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/ascc.h"

namespace {

[[noreturn]] void fail(const char *what, long a = 0, long b = 0) {
  // Standard output: the libFuzzer run closes the target's standard error.
  std::fprintf(stdout, "fuzz_put_ascii: %s (%ld, %ld)\n", what, a, b);
  std::fflush(stdout);
  std::abort();
}

// Field width by type letter and element size, straight from the type table;
// -1: no field (the element is reported and skipped).
long model_width(int type, int size) {
  if (size < 0) return -1;
  switch (type) {
    case 'E':
    case 'R':
      return size == 4 ? 15 : size == 8 ? 25 : -1;
    case 'I':
    case 'J':
      return size == 2 || size == 4 ? 14 : size == 8 ? 30 : -1;
    case 'K':
      return size == 2 || size == 4 ? 15 : size == 8 ? 30 : -1;
    case 'P':
      return size > 0 ? 2L * size : -1;
    case 'Z':
      return size > 0 ? size + 1L : -1;
    default:
      return size;
  }
}

struct Field {
  long text_off;  // from the start of the converted text
  long src_off;   // element offset in the image
  int type;
  int size;
};

struct Model {
  int rc = 0;
  long textlen = 0;
  std::vector<Field> fields;
};

Model model_walk(const dsetinfo &di, long reclen) {
  Model m;
  long src = 0;
  for (int i = 0; i < di.nitems; i++) {
    const iteminfo &it = di.items[static_cast<size_t>(i)];
    bool err = false;
    for (int e = 0; e < it.count; e++) {
      if (it.size > 0 && src + it.size > reclen) {
        m.rc = -1;
        return m;
      }
      long w = model_width(it.type, it.size);
      if (w < 0) {
        err = true;
        if (it.size < 0) break;
        src += it.size;
        continue;
      }
      m.fields.push_back({m.textlen, src, it.type, it.size});
      m.textlen += w;
      src += it.size;
    }
    if (err) {
      m.rc = -1;
      return m;
    }
  }
  m.rc = src == reclen ? 0 : -1;
  return m;
}

// Reads a 2-, 4- or 8-byte integer element as put_ascii should see it.
bool element_value(uint32_t flags, const char *p, int type, int size, long long *sv,
                   unsigned long long *uv) {
  unsigned char b[8];
  std::memcpy(b, p, static_cast<size_t>(size));
  if (flags & ASC_REV)
    for (int i = 0; i < size / 2; i++) std::swap(b[i], b[size - 1 - i]);
  unsigned long long u = 0;
  std::memcpy(&u, b, static_cast<size_t>(size));  // little-endian host
  if (type == 'K') {
    *uv = u;
    return false;
  }
  int shift = 64 - 8 * size;
  *sv = static_cast<long long>(u << shift) >> shift;
  return true;
}

const char kTypes[] = {'E', 'R', 'I', 'J', 'K', 'P', 'Z', 'X', 'U', 'a', 'e', 0, '~', 'D'};
const int kSizes[] = {-3, -1, 0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 16, 17, 31};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  size_t pos = 0;
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  uint32_t flags = ASC_ASCII | (next() & 0x0E);
  uint8_t ctl = next();
  int nitems = ctl & 0x0F;
  bool fit = ctl & 0x10;  // take exactly the bytes the items cover
  int hdr = next() & 0x3F;

  dsetinfo di;
  for (int i = 0; i < nitems; i++) {
    iteminfo it;
    uint8_t t = next(), s = next(), c = next();
    it.type = (t & 0x80) ? t : kTypes[t % sizeof kTypes];
    it.size = (s & 0x80) ? (s & 0x3F) : kSizes[s % (sizeof kSizes / sizeof kSizes[0])];
    it.count = c % 9;
    di.items.push_back(it);
  }
  // Spare descriptors past nitems must not be read.
  di.items.push_back(iteminfo{"SPARE", 'I', 2, 1000});
  di.nitems = nitems;

  std::vector<uint8_t> rest(data + pos, data + size);
  if (fit) {
    long need = 0;
    for (int i = 0; i < nitems; i++)
      if (di.items[i].size > 0) need += static_cast<long>(di.items[i].size) * di.items[i].count;
    std::vector<uint8_t> img(static_cast<size_t>(need));
    for (size_t i = 0; i < img.size(); i++)
      img[i] = rest.empty() ? static_cast<uint8_t>(i) : rest[i % rest.size()];
    rest.swap(img);
  }
  // The exactly-sized image.
  std::unique_ptr<char[]> image;
  if (!rest.empty()) {
    image = std::make_unique<char[]>(rest.size());
    std::memcpy(image.get(), rest.data(), rest.size());
  }
  const int reclen = static_cast<int>(rest.size());

  // Record buffer: a header of '#', then sentinel bytes up to its end.
  const char kSentinel = static_cast<char>(0xA5);
  int bufsize = hdr + (ctl >> 5) * 7;
  std::vector<char> buf(static_cast<size_t>(bufsize), kSentinel);
  for (int i = 0; i < hdr; i++) buf[static_cast<size_t>(i)] = '#';
  int len = hdr;

  int rc = put_ascii(flags, buf, len, bufsize, image.get(), reclen, di);

  Model m = model_walk(di, reclen);
  if (rc != m.rc) fail("result differs from the model", rc, m.rc);
  if (len - hdr != m.textlen)
    fail("text length differs from the sum of widths", len - hdr, m.textlen);
  if (len > bufsize || bufsize > static_cast<int>(buf.size()))
    fail("length beyond the buffer", len, bufsize);
  for (int i = 0; i < hdr; i++)
    if (buf[static_cast<size_t>(i)] != '#') fail("header overwritten", i);
  for (size_t i = static_cast<size_t>(len); i < buf.size(); i++)
    if (buf[i] != kSentinel && buf[i] != 0)
      fail("byte written behind the text", static_cast<long>(i));
  const char *text = buf.data() + hdr;
  if (!(flags & ASC_DIRTY)) {
    for (long i = 0; i < m.textlen; i++) {
      unsigned char ch = static_cast<unsigned char>(text[i]);
      if (ch < 0x20 || ch > 0x7E) fail("unprintable byte in the text", i, ch);
    }
  }
  // Integer fields read back to the element's value.
  for (const Field &f : m.fields) {
    if (f.type != 'I' && f.type != 'J' && f.type != 'K') continue;
    long w = model_width(f.type, f.size);
    std::string s(text + f.text_off, static_cast<size_t>(w));
    if (s.back() == ' ') fail("integer field not right-justified", f.text_off);
    long long sv = 0;
    unsigned long long uv = 0;
    bool is_signed = element_value(flags, image.get() + f.src_off, f.type, f.size, &sv, &uv);
    if (is_signed) {
      if (std::strtoll(s.c_str(), nullptr, 10) != sv) fail("signed value differs", f.text_off);
    } else if (std::strtoull(s.c_str(), nullptr, 10) != uv || s.find('-') != std::string::npos) {
      fail("unsigned value differs", f.text_off);
    }
  }
  return 0;
}
