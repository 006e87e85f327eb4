// replay_json_record.cpp - runs the json_record fuzz target without
// libFuzzer: a few capture records, a fixed seed of mutations of them
// (bytes changed, inserted, deleted, JSON tokens put in, pieces repeated,
// members doubled or nested), and any files named on the command line, so
// the target's checks run in every normal and sanitized test build.  Exits 0
// when every input passed; a failed check aborts the process.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void feed(const std::string &s) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    feed(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  const std::string seeds[] = {
      R"({"op":"update","db":"SALES","dataset":"ORDERS","time":"2024-03-05T07:08:21Z","seq":3,"recnum":42,"position":"0000000001-0000000001.0000000007","session":{"pname":"/opt/sales/bin/orderentry -batch","user":"CLERK","login":"clerk@SALES","pid":"4711","info":"nightly run"},"items":[{"name":"ORDNO","type":"I","size":4,"count":1},{"name":"QTY","type":"I","size":2,"count":2},{"name":"PRICE","type":"R","size":8,"count":1}],"before":{"ORDNO":5001,"QTY":[3,1],"PRICE":19.95},"after":{"ORDNO":5001,"QTY":[4,1],"PRICE":1.5e-3}})",
      R"({"op":"insert","db":"S\u00e9","dataset":"T\"\\\/\b\f\n\r\t","time":"\ud834\udd1e","position":"\u0030000000001-0000000003.0000000017","before":null,"after":{"op":"delete","db":"X","A":[true,false,null,-0,0.5E+2]}})",
      " \t\r\n{ \"o\\u0070\" : \"delete\" , \"db\" : \"D\" , \"dataset\" : \"S\" , \"db\" : \"E\" "
      "} \n",
      "\xEF\xBB\xBF{\"op\":\"insert\",\"db\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"dataset\":"
      "\"S\",\"after\":{\"n\":18446744073709551616,\"m\":1.7976931348623157e308}}",
  };
  const std::string tokens[] = {
      "\"",
      "\\",
      "\\u",
      "\\ud800",
      "\\udc00",
      "\\u0000",
      "{",
      "}",
      "[",
      "]",
      ",",
      ":",
      "-",
      "0",
      "1e308",
      "1e309",
      "1e400",
      "1e-400",
      "9e307",
      ".",
      "e",
      "E+",
      "null",
      "true",
      " ",
      "\t",
      "\n",
      "\xc3",
      "\xff",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xef\xbb\xbf",
      "\x1f",
      std::string(1, '\0'),
      "\"op\":\"insert\",",
      "\"op\":1,",
      "\"db\":\"\",",
      "\"position\":null,",
      "\"position\":\"0000000001-0000000001.0000000001\",",
      "{\"op\":\"delete\"}",
  };
  std::mt19937 gen(2718);
  const int kRuns = 30000;
  for (const std::string &s : seeds) feed(s);
  for (int r = 0; r < kRuns; r++) {
    std::string s = seeds[gen() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(gen() % 4);
    for (int e = 0; e < edits && !s.empty(); e++) {
      const size_t at = gen() % s.size();
      switch (gen() % 6) {
        case 0:
          s[at] = static_cast<char>(gen());
          break;
        case 1:
          s.erase(at, 1 + gen() % 8);
          break;
        case 2:
          s.insert(at, tokens[gen() % std::size(tokens)]);
          break;
        case 3:
          s.insert(at, s.substr(gen() % s.size(), gen() % 40));
          break;
        case 4:  // the record nested in itself, or in an array
          s = gen() % 2 ? "{\"after\":" + s + "," + s.substr(1) : "[" + s + "]";
          break;
        default:
          s.resize(at);
          break;
      }
    }
    feed(s);
  }
  // Deep nesting, well-formed and not.
  for (size_t depth : {size_t{300}, size_t{5000}}) {
    const std::string head = "{\"op\":\"insert\",\"db\":\"D\",\"dataset\":\"S\",\"after\":";
    feed(head + std::string(depth, '[') + std::string(depth, ']') + "}");
    feed(head + std::string(depth, '[') + std::string(depth - 1, ']') + "}}");
  }
  std::printf("%d passed, 0 failed\n", kRuns);
  return 0;
}
