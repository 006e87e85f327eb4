// subjects.cpp - database and dataset names as subject tokens, and the
// subjects mfbridge publishes to (subjects.h).
#include "bridge/subjects.h"

#include <cctype>

namespace mfb {

namespace {

bool keeps(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode_token(std::string_view name) {
  if (name.empty()) return "~";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (keeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '~';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> decode_token(std::string_view token) {
  if (token == "~") return std::string();
  if (token.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < token.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(token[i]);
    if (keeps(c)) {
      out += static_cast<char>(c);
      continue;
    }
    if (c != '~' || i + 2 >= token.size()) return std::nullopt;
    int hi = hex_value(token[i + 1]), lo = hex_value(token[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
    if (keeps(b)) return std::nullopt;  // encode_token never escapes a kept byte
    out += static_cast<char>(b);
    i += 2;
  }
  return out;
}

std::string subject_for(std::string_view prefix, std::string_view database,
                        std::string_view dataset) {
  std::string s(prefix);
  s += '.';
  s += encode_token(database);
  s += '.';
  s += encode_token(dataset);
  return s;
}

bool valid_subject(std::string_view text, bool wildcards) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view tok =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (tok.empty()) return false;
    for (char c : tok)
      if (std::isspace(static_cast<unsigned char>(c)) || c == '\0') return false;
    bool wild = tok.find_first_of("*>") != std::string_view::npos;
    if (wild) {
      if (!wildcards || tok.size() != 1) return false;
      if (tok == ">" && dot != std::string_view::npos) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace mfb
