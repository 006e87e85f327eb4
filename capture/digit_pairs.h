// digit_pairs.h - the two decimal digits of each value below 100, for the
// number writers of capture (the fixed header and the JSON texts), which
// write a number two digits at a time.  capture/ only; constant data, any
// thread.
#ifndef QUILLON_CAPTURE_DIGIT_PAIRS_H_
#define QUILLON_CAPTURE_DIGIT_PAIRS_H_

namespace capdigits {

struct digit_pairs {
  char v[200] = {};
  constexpr digit_pairs() {
    for (int i = 0; i < 100; i++) {
      v[2 * i] = static_cast<char>('0' + i / 10);
      v[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
// kDigitPairs.v + 2 * n: the two digits of n (0 to 99).
inline constexpr digit_pairs kDigitPairs;

}  // namespace capdigits

#endif  // QUILLON_CAPTURE_DIGIT_PAIRS_H_
