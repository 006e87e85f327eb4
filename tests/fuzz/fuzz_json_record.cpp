// fuzz_json_record.cpp - fuzz target for mfbridge's reading of JSON capture
// records: parse_json_record must take and refuse exactly what a whole
// nlohmann-json document takes and refuses (the reader it replaces, kept
// here as the reference), with the same fields and the same reason; and
// parse_json_record_into, reusing fields a longer record filled, must give
// the same.  Any disagreement aborts.
//
// Built two ways: with libFuzzer (tests/fuzz/run.sh, QUILLON_FUZZ) and, in
// the normal build, with replay_json_record.cpp, which feeds it mutations of
// a few capture records as a regular test.  One thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge/json_record.h"

namespace {

bool valid_position(const std::string &p) {
  if (p.size() != 32 || p[10] != '-' || p[21] != '.') return false;
  for (size_t start : {size_t{0}, size_t{11}, size_t{22}}) {
    unsigned long long v = 0;
    for (size_t i = start; i < start + 10; ++i) {
      if (p[i] < '0' || p[i] > '9') return false;
      v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
  }
  return true;
}

// The reference: the record as a whole document, its members looked up.
std::optional<mfb::RecordFields> tree_parse(const std::string &record, std::string *why) {
  auto fail = [why](std::string text) -> std::optional<mfb::RecordFields> {
    *why = std::move(text);
    return std::nullopt;
  };
  nlohmann::json j = nlohmann::json::parse(record.begin(), record.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  auto text = [&j](const char *name) -> const std::string * {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string *>() : nullptr;
  };
  mfb::RecordFields f;
  const std::string *op = text("op");
  if (op == nullptr) return fail("no \"op\" member");
  if (*op == "insert")
    f.op = "IP";
  else if (*op == "update")
    f.op = "IU";
  else if (*op == "delete")
    f.op = "ID";
  else
    return fail("an unknown \"op\" (insert, update, delete)");
  const std::string *db = text("db"), *set = text("dataset");
  if (db == nullptr || db->empty()) return fail("no \"db\" member");
  if (set == nullptr || set->empty()) return fail("no \"dataset\" member");
  f.database = *db;
  f.dataset = *set;
  if (const std::string *t = text("time")) f.time = *t;
  if (j.contains("position")) {
    const std::string *p = text("position");
    if (p == nullptr || !valid_position(*p)) return fail("a malformed \"position\" member");
    f.position = *p;
  }
  return f;
}

bool same(const mfb::RecordFields &a, const mfb::RecordFields &b) {
  return a.op == b.op && a.database == b.database && a.dataset == b.dataset && a.time == b.time &&
         a.position == b.position;
}

[[noreturn]] void fail(const char *what, const std::string &input) {
  // Standard output: the libFuzzer run closes the target's standard error.
  std::fprintf(stdout, "fuzz_json_record: %s for input of %zu bytes: %s\n", what, input.size(),
               input.c_str());
  std::fflush(stdout);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exactly-sized heap copy: a read past the record's end is caught by
  // AddressSanitizer.
  const std::string input(reinterpret_cast<const char *>(data), size);
  std::string why_tree, why_scan, why_into;
  const auto tree = tree_parse(input, &why_tree);
  const auto scan = mfb::parse_json_record(input, &why_scan);
  if (tree.has_value() != scan.has_value())
    fail(scan ? "only the scan took it" : "only the document parse took it", input);
  if (!scan && why_scan != why_tree) fail("the reasons differ", input);
  if (scan && !same(*scan, *tree)) fail("the fields differ", input);
  // Into fields a record with every member, each longer, filled before.
  mfb::RecordFields reused;
  const std::string full =
      "{\"op\":\"update\",\"db\":\"A DATABASE NAME LONGER\",\"dataset\":\"A DATASET NAME LONGER\","
      "\"time\":\"2024-03-05T07:08:09Z and "
      "more\",\"position\":\"0000000001-0000000002.0000000003\"}";
  if (!mfb::parse_json_record_into(full, &reused, &why_into)) fail("the full record", full);
  const bool ok_into = mfb::parse_json_record_into(input, &reused, &why_into);
  if (ok_into != scan.has_value()) fail("parsing into used fields gives another result", input);
  if (!ok_into && why_into != why_tree)
    fail("parsing into used fields gives another reason", input);
  if (ok_into && !same(reused, *tree)) fail("parsing into used fields gives other fields", input);
  return 0;
}
