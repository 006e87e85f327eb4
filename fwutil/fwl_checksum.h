/*
 * fwl_checksum.h - the record checksum as an inline function for the
 * reader's checking loop, so that checking a block of records costs no call
 * per record.
 *
 * checksum_sse42() computes exactly fwl::checksum() (four CRC-32C lanes over
 * the 8-byte words, the tail bytes into lane 0, lanes rotated together and
 * the length mixed in; see fwl_format.cpp), using the SSE 4.2 crc32
 * instruction.  It may only be called from a function compiled for SSE 4.2
 * (target("sse4.2")) after the CPU has been seen to have it.
 *
 * Pure functions; safe from any thread.  Nothing here can fail.
 */
#ifndef QUILLON_FWUTIL_FWL_CHECKSUM_H_
#define QUILLON_FWUTIL_FWL_CHECKSUM_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#define FWL_INLINE_HW_CRC 1

namespace fwl::detail {

__attribute__((target("sse4.2"), always_inline)) inline uint32_t checksum_sse42(const char *data,
                                                                                size_t n) {
  const auto *p = reinterpret_cast<const unsigned char *>(data);
  uint64_t c0 = ~0u, c1 = ~0u, c2 = ~0u, c3 = ~0u;
  size_t words = n / 8;
  size_t i = 0;
  for (; i + 4 <= words; i += 4, p += 32) {
    uint64_t w0, w1, w2, w3;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    std::memcpy(&w2, p + 16, 8);
    std::memcpy(&w3, p + 24, 8);
    c0 = __builtin_ia32_crc32di(c0, w0);
    c1 = __builtin_ia32_crc32di(c1, w1);
    c2 = __builtin_ia32_crc32di(c2, w2);
    c3 = __builtin_ia32_crc32di(c3, w3);
  }
  // At most three whole words are left; word i goes to lane i mod 4, and the
  // loop above ended on a multiple of four.
  uint64_t w;
  if (i < words) {
    std::memcpy(&w, p, 8);
    c0 = __builtin_ia32_crc32di(c0, w);
    p += 8;
    i++;
  }
  if (i < words) {
    std::memcpy(&w, p, 8);
    c1 = __builtin_ia32_crc32di(c1, w);
    p += 8;
    i++;
  }
  if (i < words) {
    std::memcpy(&w, p, 8);
    c2 = __builtin_ia32_crc32di(c2, w);
    p += 8;
  }
  uint32_t l0 = static_cast<uint32_t>(c0);
  size_t r = n % 8;
  if (r >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    l0 = __builtin_ia32_crc32si(l0, v);
    p += 4;
    r -= 4;
  }
  for (; r > 0; r--) l0 = __builtin_ia32_crc32qi(l0, *p++);
  auto rotl = [](uint64_t x, int s) {
    uint32_t v = static_cast<uint32_t>(x);
    return (v << s) | (v >> (32 - s));
  };
  return l0 ^ rotl(c1, 8) ^ rotl(c2, 16) ^ rotl(c3, 24) ^ static_cast<uint32_t>(n);
}

}  // namespace fwl::detail

#endif  // __x86_64__

#endif  // QUILLON_FWUTIL_FWL_CHECKSUM_H_
