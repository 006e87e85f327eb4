/*
 * fwl_encode.h - turning the JSON Lines that `fwlog append` reads into log
 * record bodies: schemas, sessions, and changes with typed or raw images.
 *
 * Typed images follow the dataset's item list: I and J are two's-complement
 * and K unsigned little-endian integers of the item's size (1, 2, 4 or 8);
 * E and R IEEE single (4) or double (8); P packed decimal (two digits a byte,
 * the sign in the last half-byte: C for "+", D for "-", F when the text has
 * no sign); Z zoned decimal (one digit a byte, the sign overpunched on the
 * last digit: "{" and "A".."I" for "+", "}" and "J".."R" for "-", a plain
 * digit when the text has no sign); any other type a text, blank-filled or
 * cut.  Items left out are zero bytes (I J K E R P) or blanks (others).
 *
 * Threads: pure functions.  Failure: false with a one-line reason in *err;
 * the outputs are unchanged.
 */
#ifndef QUILLON_FWUTIL_FWL_ENCODE_H_
#define QUILLON_FWUTIL_FWL_ENCODE_H_

#include <nlohmann/json.hpp>
#include <string>

#include "fwutil/fwl_format.h"

namespace fwl {

// Longest image a change may carry (two of them fit in one record).
constexpr uint32_t kMaxImage = kMaxBody / 4;

// One element of an item: `v` encoded into exactly `it.size` bytes at *out.
bool encode_element(const Item &it, const nlohmann::json &v, std::string *out, std::string *err);
// The image of a dataset record from an object mapping item names to values.
bool encode_image(const SchemaBody &s, const nlohmann::json &obj, std::string *out,
                  std::string *err);
// Raw bytes from hexadecimal text ("2a00ff", either case, even length).
bool decode_hex(const std::string &hex, std::string *out, std::string *err);

bool parse_schema_json(const nlohmann::json &j, SchemaBody *s, std::string *err);
bool parse_session_json(const nlohmann::json &j, SessionBody *s, std::string *err);

}  // namespace fwl

#endif  // QUILLON_FWUTIL_FWL_ENCODE_H_
