// replay_parse_record.cpp - runs the parse_record fuzz target without
// libFuzzer: a few capture records and a fixed seed of mutations of them
// (bytes changed, inserted, deleted, JSON tokens put in, pieces repeated),
// and any files named on the command line, so the target's checks run in
// every normal and sanitized test build.  Exits 0 when every input passed; a
// failed check aborts the process.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Drives the fuzz entry point in one process, in a fixed order: files from the command line, the
// unchanged seed records, then mutated copies of the seeds. The results of the calls are ignored,
// so a failure shows only by ending the process, and reaching the last line means that nothing
// did.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int feed(const std::string &s) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    // A file that cannot be opened reads as empty and is still fed, as an input of length 0.
    feed(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  const std::string seeds[] = {
      R"({"op":"insert","db":"BENCH","dataset":"ORDERS","time":"2024-03-05T07:08:09Z","seq":1,"recnum":1,"position":"0000000001-0000000001.0000000001","session":{"pname":"bench"},"items":[{"name":"ORDNO","type":"I","size":4,"count":1},{"name":"NAME","type":"X","size":20,"count":1},{"name":"RATE","type":"R","size":8,"count":1},{"name":"Q","type":"J","size":2,"count":3}],"before":null,"after":{"ORDNO":1,"NAME":"customer \"1\"","RATE":0.125,"Q":[1,-2,3]}})",
      R"({"op":"update","db":"S","dataset":"T","recnum":9223372036854775807,"position":"0000000001-0000000003.0000000017","items":[{"name":"A","type":"Z","size":6}],"before":{"A":"-12"},"after":{"A":"\u00e9\t"}})",
      R"({"op":"delete","db":"S","dataset":"T","recnum":3,"position":"0000000001-0000000003.0000000017","items":[],"before":{"A":1e5},"after":null})",
      R"({"op":"insert","db":"S","dataset":"T","recnum":4,"position":"0000000001-0000000003.0000000017","items":[{"name":"A","type":"X","size":2}],"after":null,"after_hex":"00ff","error":"too short"})",
  };
  // Pieces that stress a JSON parser: a lone high surrogate, a number beyond the range of a
  // double, 2^64 (one past the largest unsigned 64-bit value), and bytes that break UTF-8.
  const char *tokens[] = {"\"",          "\\",
                          "\\u",         "\\ud800",
                          "{",           "}",
                          "[",           "]",
                          ",",           ":",
                          "-",           "0",
                          "1e400",       "18446744073709551616",
                          ".",           "e",
                          "null",        "true",
                          " ",           "\t",
                          "\n",          "\xc3",
                          "\xff",        "\"items\":[]",
                          "\"after\":{}"};
  std::mt19937 gen(4242);
  const int kRuns = 20000;
  for (const std::string &s : seeds) feed(s);
  for (int r = 0; r < kRuns; r++) {
    // A copy, so edits never build up in the seed itself.
    std::string s = seeds[gen() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(gen() % 4);
    // An erase or a cut at 0 can empty the string; stopping then keeps the modulo by its size from
    // dividing by zero.
    for (int e = 0; e < edits && !s.empty(); e++) {
      const size_t at = gen() % s.size();
      switch (gen() % 5) {
        case 0:
          s[at] = static_cast<char>(gen());
          break;
        case 1:
          // Near the end, erase removes only what is left.
          s.erase(at, 1 + gen() % 8);
          break;
        case 2:
          s.insert(at, tokens[gen() % std::size(tokens)]);
          break;
        case 3:
          // substr makes a separate copy before the insert: "abcdef" with at 2 and piece "de"
          // becomes "abdecdef".
          s.insert(at, s.substr(gen() % s.size(), gen() % 40));
          break;
        default:
          s.resize(at);
          break;
      }
    }
    feed(s);
  }
  // Counts the mutated runs only, not the files or the plain seeds.
  std::printf("%d passed, 0 failed\n", kRuns);
  return 0;
}
