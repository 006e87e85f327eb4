// fuzz_parse_record.cpp - fuzz target for mfapply's reading of JSON capture
// records: the fast reader (simdjson, where built), nlohmann-json's event
// parser and the item-list cache must agree on every input: the same result,
// the same record when it is one, the same reason when it is not.  Any
// disagreement aborts.
//
// Built two ways: with libFuzzer (tests/fuzz/run.sh, QUILLON_FUZZ) and, in
// the normal build, with replay_parse_record.cpp, which feeds it mutations
// of a few capture records as a regular test.  One thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mfapply/item_list_cache.h"
#include "mfapply/record_parser.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &input) {
  // Standard output: the libFuzzer run closes the target's standard error.
  std::fprintf(stdout, "fuzz_parse_record: %s for input of %zu bytes: %s\n", what, input.size(),
               input.c_str());
  std::fflush(stdout);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exactly-sized heap copy: a read past the record's end is caught by
  // AddressSanitizer.
  const std::string input(reinterpret_cast<const char *>(data), size);
  mfa::Record fast, plain, cached;
  std::string why_fast, why_plain, why_cached;
  const bool ok_fast =
      mfa::parse_record_with(mfa::Parser::kFast, input.data(), input.size(), &fast, &why_fast);
  const bool ok_plain =
      mfa::parse_record_with(mfa::Parser::kPlain, input.data(), input.size(), &plain, &why_plain);
  if (ok_fast != ok_plain)
    fail(ok_fast ? "only the fast reader took it" : "only nlohmann took it", input);
  if (!ok_fast && why_fast != why_plain) fail("the reasons differ", input);
  if (ok_fast && !(fast == plain)) fail("the records differ", input);
  // Twice through one cache: the second may take the item list parsed by
  // the first.
  mfa::ItemListCache cache;
  for (int i = 0; i < 2; ++i) {
    const bool ok_cached = cache.parse(input.data(), input.size(), &cached, &why_cached);
    if (ok_cached != ok_plain) fail("the cache's result differs", input);
    if (!ok_cached && why_cached != why_plain) fail("the cache's reason differs", input);
    if (ok_cached && !(cached == plain)) fail("the cache's record differs", input);
  }
  return 0;
}
