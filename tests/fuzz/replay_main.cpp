// replay_main.cpp - runs the put_ascii fuzz target without libFuzzer: a fixed
// seed of pseudo-random inputs (and any files named on the command line), so
// the target's checks run in every normal and sanitized test build.  Exits 0
// when every input passed; a failed check aborts the process.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(d.data(), d.size());
  }
  std::mt19937 gen(12345);
  const int kRuns = 3000;
  for (int r = 0; r < kRuns; r++) {
    std::vector<uint8_t> d(gen() % 160);
    for (auto &b : d) b = static_cast<uint8_t>(gen());
    // Most runs fit the image to the items so that conversion gets far.
    if (d.size() > 1 && r % 4 != 0) d[1] |= 0x10;
    LLVMFuzzerTestOneInput(d.data(), d.size());
  }
  std::printf("%d passed, 0 failed\n", kRuns);
  return 0;
}
