// exports_test.cpp - liboptionc.so exports exactly the functions that
// optionc.h declares: none missing, and nothing else (no internals, no
// system-call seam, no inline code of the C++ library).  The list comes
// from the header itself, so a function added there is expected at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/test_support.h"

namespace {

using testsupport::Redirect;
using testsupport::Result;
using testsupport::TempDir;

// The names of the functions a C header declares: comments and preprocessor
// lines removed, then every declaration (up to its ';') that has a
// parameter list gives the name just before it.
std::set<std::string> declared_functions(const std::string &header) {
  std::string text;
  for (size_t i = 0; i < header.size();) {
    if (header.compare(i, 2, "/*") == 0) {
      size_t end = header.find("*/", i + 2);
      i = end == std::string::npos ? header.size() : end + 2;
      text += ' ';
    } else if (header.compare(i, 2, "//") == 0) {
      i = header.find('\n', i);
      if (i == std::string::npos) i = header.size();
    } else {
      text += header[i++];
    }
  }
  std::string code;
  std::istringstream lines(text);
  bool continued = false;
  for (std::string line; std::getline(lines, line);) {
    size_t first = line.find_first_not_of(" \t");
    bool directive = continued || (first != std::string::npos && line[first] == '#');
    continued = directive && !line.empty() && line.back() == '\\';
    if (!directive) code += line + '\n';
  }
  std::set<std::string> names;
  std::istringstream decls(code);
  for (std::string decl; std::getline(decls, decl, ';');) {
    size_t brace = decl.find_last_of("{}");
    if (brace != std::string::npos) decl.erase(0, brace + 1);
    size_t paren = decl.find('(');
    if (paren == std::string::npos || decl.find("typedef") != std::string::npos) continue;
    size_t end = decl.find_last_not_of(" \t\n", paren - 1);
    if (end == std::string::npos) continue;
    size_t begin = end;
    while (begin > 0 &&
           (isalnum(static_cast<unsigned char>(decl[begin - 1])) || decl[begin - 1] == '_'))
      begin--;
    names.insert(decl.substr(begin, end - begin + 1));
  }
  return names;
}

// The names `nm -D --defined-only` lists for a shared library, without
// their version suffixes.
std::set<std::string> exported(const std::string &nm_output) {
  std::set<std::string> names;
  std::istringstream in(nm_output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string value, type, name;
    if (!(fields >> value >> type >> name)) continue;
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

std::string joined(const std::set<std::string> &names) {
  std::string s;
  for (const auto &n : names) s += " " + n;
  return s;
}

TEST(Exports, TheSharedLibraryExportsExactlyTheHeadersFunctions) {
  const std::set<std::string> declared = declared_functions(testsupport::slurp(OPTIONC_HEADER));
  // The parser found the header's functions at all.
  ASSERT_TRUE(declared.count("tmf_fopen") && declared.count("tmf_getinfo") &&
              declared.count("tmf_strerror"))
      << joined(declared);

  TempDir scratch("/tmp/quillon-exports.");
  ASSERT_TRUE(scratch.ok());
  Redirect io{"/dev/null", scratch.file("out"), scratch.file("err")};
  Result nm = testsupport::run({NM_BIN, "-D", "--defined-only", OPTIONC_SHARED_LIB}, scratch.path(),
                               io, 60);
  ASSERT_EQ(nm.status, 0) << nm.err;
  const std::set<std::string> have = exported(nm.out);

  std::set<std::string> missing, extra;
  std::set_difference(declared.begin(), declared.end(), have.begin(), have.end(),
                      std::inserter(missing, missing.end()));
  std::set_difference(have.begin(), have.end(), declared.begin(), declared.end(),
                      std::inserter(extra, extra.end()));
  EXPECT_TRUE(missing.empty()) << "declared in optionc.h but not exported:" << joined(missing);
  EXPECT_TRUE(extra.empty()) << "exported but not declared in optionc.h:" << joined(extra);
}

}  // namespace
