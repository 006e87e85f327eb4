// ascc.cpp - ASCII conversion of record images for text capture files.
//
// A record image is walked item by item and element by element; each element
// becomes one fixed-width text field written in place into the capture file's
// record buffer (integers digit by digit from the right, floating point through
// a small local text).  The buffer is grown only when a field does not fit, to
// exactly the size needed plus 2 bytes.
//
// One thread at a time (capture.h); no state is kept between calls.  Errors are printed once with
// set_error and -1 is returned; whatever text was appended before the error
// stays in the buffer and the length covers it.
#include "capture/ascc.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <new>

#include "base/base.h"

namespace {

template <class T>
T load(uint32_t flags, const char *elem) {
  return ascii_load<T>(flags, elem);
}

// Writes an integer right-justified into field[0..width).  `mag` is the
// magnitude still to print, `pos` the next position from the right, `neg` whether
// a '-' goes in front, `zfill` whether the digits are zero-filled to position 7.
void put_digits(char *field, int pos, uint64_t mag, bool neg, bool zfill) {
  if (pos >= 0) {
    do {
      field[pos--] = static_cast<char>('0' + mag % 10);
      mag /= 10;
    } while (mag != 0 && pos >= 0);
  }
  if (zfill) {
    while (pos > 6) field[pos--] = '0';
  }
  if (neg && pos >= 0) field[pos--] = '-';
  while (pos >= 0) field[pos--] = ' ';
}

// Signed integers.  The most negative value has no positive counterpart of its
// own size: its last digit '8' is written first and the rest (magnitude / 10)
// goes through the ordinary path.
template <class T>
void put_signed(uint32_t flags, char *field, int width, const char *elem) {
  T v = load<T>(flags, elem);
  int pos = width - 1;
  bool neg = v < 0;
  uint64_t mag;
  if (v == std::numeric_limits<T>::min()) {
    // |min| / 10 == max / 10 in two's complement: 3276, 214748364, ...
    if (pos >= 0) field[pos--] = '8';
    mag = static_cast<uint64_t>(std::numeric_limits<T>::max() / 10);
  } else {
    mag = neg ? static_cast<uint64_t>(-static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
  }
  put_digits(field, pos, mag, neg, (flags & ASC_BWFMT) && sizeof(T) < 8);
}

template <class T>
void put_unsigned(uint32_t flags, char *field, int width, const char *elem) {
  T v = load<T>(flags, elem);
  bool zfill = (flags & ASC_BWFMT) && sizeof(T) < 8;
  put_digits(field, width - 1, static_cast<uint64_t>(v), false, zfill);
}

// Places the formatted text right-justified in the field, blanks on the left.
void put_text_right(char *field, int width, const char *text, int n) {
  if (n < 0) n = 0;
  if (n > width) n = width;
  int pad = width - n;
  std::memset(field, ' ', static_cast<size_t>(pad));
  std::memcpy(field + pad, text, static_cast<size_t>(n));
}

}  // namespace

int check_buf(std::vector<char> &buf, int len, int &bufsize, int need) {
  int64_t want = static_cast<int64_t>(len) + need;
  if (want <= bufsize) return 0;
  if (want > INT_MAX - 2) return -1;
  try {
    if (buf.size() < static_cast<size_t>(want) + 2) buf.resize(static_cast<size_t>(want) + 2);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  bufsize = static_cast<int>(want);
  return 0;
}

void clean_tgt(uint32_t flags, char *field, int len) {
  if (flags & ASC_DIRTY) return;
  for (int i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    if (c < 0x20 || c > 0x7E) field[i] = '~';
  }
}

int64_t ascii_field_width(int type, int size) {
  return capl_ascii_width(type, size);
}

// Floating point: the text of "%15.7G" / "%25.12G".  std::to_chars with a
// precision gives exactly printf's "%.*g" text in the C locale, several times
// faster than snprintf; only the letters are upper-cased ("E", "INF", "NAN")
// and the field is padded on the left as the width would pad it.
static void put_float_text(char *field, int width, double value, int precision) {
  char text[64];
  auto res = std::to_chars(text, text + sizeof text, value, std::chars_format::general, precision);
  int n = res.ec == std::errc() ? static_cast<int>(res.ptr - text) : 0;
  for (int i = 0; i < n; i++)
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  put_text_right(field, width, text, n);
}

void put_ascii_e2(uint32_t flags, char *field, int width, const char *elem) {
  put_float_text(field, width, static_cast<double>(load<float>(flags, elem)), 7);
}

void put_ascii_e4(uint32_t flags, char *field, int width, const char *elem) {
  put_float_text(field, width, load<double>(flags, elem), 12);
}

void put_ascii_i1(uint32_t flags, char *field, int width, const char *elem) {
  put_signed<int16_t>(flags, field, width, elem);
}
void put_ascii_i2(uint32_t flags, char *field, int width, const char *elem) {
  put_signed<int32_t>(flags, field, width, elem);
}
void put_ascii_i4(uint32_t flags, char *field, int width, const char *elem) {
  put_signed<int64_t>(flags, field, width, elem);
}
void put_ascii_k1(uint32_t flags, char *field, int width, const char *elem) {
  put_unsigned<uint16_t>(flags, field, width, elem);
}
void put_ascii_k2(uint32_t flags, char *field, int width, const char *elem) {
  put_unsigned<uint32_t>(flags, field, width, elem);
}
void put_ascii_k4(uint32_t flags, char *field, int width, const char *elem) {
  put_unsigned<uint64_t>(flags, field, width, elem);
}

void strip_leading_zeros_pz(char *field, int width) {
  if (width < 1) return;
  int scan = 1;
  if (width >= 3 && field[1] == '0') {
    do {
      field[scan++] = ' ';
    } while (scan + 1 < width && field[scan] == '0');
  }
  if (field[0] == '-') {
    field[0] = ' ';
    if (scan < width && field[scan] != '0') field[scan - 1] = '-';
  } else {
    field[0] = ' ';
  }
}

// Packed decimal: two digits a byte, the low half of the last byte the sign.
void put_ascii_p(uint32_t flags, char *field, int width, const char *elem, int size) {
  const auto *b = reinterpret_cast<const unsigned char *>(elem);
  int n = size;
  bool valid = true;
  switch (b[n - 1] & 0x0F) {
    case 0xC:
      field[0] = '+';
      break;
    case 0xD:
      field[0] = '-';
      break;
    case 0xF:
      field[0] = ' ';
      break;
    default:
      valid = false;
  }
  // Digits right to left: high half of the last byte, then low and high
  // halves of each byte before it.
  int pos = 2 * n - 1;
  for (int i = n - 1; valid && i >= 0; i--) {
    if (i != n - 1) {
      unsigned lo = b[i] & 0x0F;
      if (lo > 9) {
        valid = false;
        break;
      }
      field[pos--] = static_cast<char>('0' + lo);
    }
    unsigned hi = b[i] >> 4;
    if (hi > 9) {
      valid = false;
      break;
    }
    field[pos--] = static_cast<char>('0' + hi);
  }
  if (!valid) {
    field[0] = '*';
    std::memset(field + 1, ' ', static_cast<size_t>(n - 1));
    std::memcpy(field + n, elem, static_cast<size_t>(n));
    clean_tgt(flags, field, width);
    return;
  }
  if (flags & ASC_BWFMT) strip_leading_zeros_pz(field, width);
}

// Zoned decimal: one digit a byte; the last byte carries the sign overpunched.
void put_ascii_z(uint32_t flags, char *field, int width, const char *elem, int size) {
  int n = size;
  char last = elem[n - 1];
  bool valid = true;
  char sign = ' ';
  char digit = '0';
  if (last == '{') {
    sign = '+';
  } else if (last >= 'A' && last <= 'I') {
    sign = '+';
    digit = static_cast<char>('1' + (last - 'A'));
  } else if (last == '}') {
    sign = '-';
  } else if (last >= 'J' && last <= 'R') {
    sign = '-';
    digit = static_cast<char>('1' + (last - 'J'));
  } else if (last >= '0' && last <= '9') {
    digit = last;
  } else {
    valid = false;
  }
  for (int i = n - 2; valid && i >= 0; i--) {
    if (elem[i] < '0' || elem[i] > '9') valid = false;
  }
  if (!valid) {
    field[0] = '*';
    std::memcpy(field + 1, elem, static_cast<size_t>(n));
    clean_tgt(flags, field, width);
    return;
  }
  field[0] = sign;
  std::memcpy(field + 1, elem, static_cast<size_t>(n - 1));
  field[n] = digit;
  if (flags & ASC_BWFMT) strip_leading_zeros_pz(field, width);
}

int put_ascii(uint32_t flags, std::vector<char> &buf, int &len, int &bufsize, const char *image,
              int reclen, const dsetinfo &di) {
  int64_t src = 0;
  int nitems = di.nitems;
  if (nitems > static_cast<int>(di.items.size())) nitems = static_cast<int>(di.items.size());
  for (int it = 0; it < nitems; it++) {
    const iteminfo &item = di.items[static_cast<size_t>(it)];
    const int type = item.type;
    const int size = item.size;
    int result = 0;
    const int64_t width = ascii_field_width(type, size);
    for (int e = 0; e < item.count; e++) {
      if (size > 0 && src + size > reclen) return set_error("ASCII mode source buffer too small.");
      if (width < 0) {
        // No field for this type letter and size (this also covers P and Z
        // of no bytes): the element is skipped, the item ends the conversion.
        set_error_f("ASCII unsupported data type: %c size %d", type, size);
        result = -1;
        if (size < 0) break;  // a negative size cannot be stepped over
        src += size;
        continue;
      }
      if (width > INT_MAX || check_buf(buf, len, bufsize, static_cast<int>(width)) != 0) {
        return set_error("ASCII mode record buffer cannot grow.");
      }
      char *field = buf.data() + len;
      const char *elem = image + src;
      const int w = static_cast<int>(width);
      switch (type) {
        case 'E':
        case 'R':
          if (size == 4)
            put_ascii_e2(flags, field, w, elem);
          else
            put_ascii_e4(flags, field, w, elem);
          break;
        case 'I':
        case 'J':
          if (size == 2)
            put_ascii_i1(flags, field, w, elem);
          else if (size == 4)
            put_ascii_i2(flags, field, w, elem);
          else
            put_ascii_i4(flags, field, w, elem);
          break;
        case 'K':
          if (size == 2)
            put_ascii_k1(flags, field, w, elem);
          else if (size == 4)
            put_ascii_k2(flags, field, w, elem);
          else
            put_ascii_k4(flags, field, w, elem);
          break;
        case 'P':
          put_ascii_p(flags, field, w, elem, size);
          break;
        case 'Z':
          put_ascii_z(flags, field, w, elem, size);
          break;
        default:
          if (size > 0) {
            std::memcpy(field, elem, static_cast<size_t>(size));
            clean_tgt(flags, field, size);
          } else {
            // Elements of no bytes make no text; the rest of them neither.
            e = item.count;
          }
          break;
      }
      len += w;
      src += size;
    }
    if (result != 0) return result;
  }
  if (src != reclen) return set_error("ASCII mode source buffer too large.");
  return 0;
}
