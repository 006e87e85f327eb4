// json_record.cpp - the routing fields of a JSON capture record.
#include "bridge/json_record.h"

#include <nlohmann/json.hpp>

namespace mfb {

namespace {

// Turns one JSON record into RecordFields, stopping at the first fault with a single reason for
// the caller. The members are checked in a fixed order, operation first and position last, so a
// record with several faults reports only the earliest. The position must also pass a check of its
// digits and separators.
bool valid_position(const std::string &p) {
  if (p.size() != HeaderLayout::kPosWidth || p[10] != '-' || p[21] != '.') return false;
  for (size_t start : {size_t{0}, size_t{11}, size_t{22}}) {
    unsigned long long v = 0;
    for (size_t i = start; i < start + 10; ++i) {
      if (p[i] < '0' || p[i] > '9') return false;
      v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    // Ten digits always fit the accumulator, but not 32 bits: 4294967295 passes and 4294967296 is
    // refused.
    if (v > 0xFFFFFFFFull) return false;
  }
  return true;
}

}  // namespace

std::optional<RecordFields> parse_json_record(std::string_view record, std::string *why) {
  auto fail = [why](std::string text) -> std::optional<RecordFields> {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  // The last argument turns exceptions off; broken text comes back as a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(record.begin(), record.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  // Null stands for both an absent member and one that is not a string. The pointer leads into j,
  // so it must not outlive it.
  auto text = [&j](const char *name) -> const std::string * {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string *>() : nullptr;
  };
  RecordFields f;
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
  // Presence is tested separately so that a null or numeric position is refused rather than taken
  // as absent.
  if (j.contains("position")) {
    const std::string *p = text("position");
    if (p == nullptr || !valid_position(*p)) return fail("a malformed \"position\" member");
    f.position = *p;
  }
  return f;
}

}  // namespace mfb
