// install_test.cpp - the build tree as a user gets it: installed with
// `cmake --install --prefix`.
//
// Each test installs the finished build tree into a temporary directory of
// its own and works only there: the installed programs run a small capture
// (fwlog writes a forward log, quillon -synconly copies it into a message
// file, mfutil consumes it), a C program is compiled and linked against the
// installed library through pkg-config and through CMake's find_package,
// the man pages are rendered with every warning on, and the units are
// checked by systemd-analyze.  The Debian packages are built and tested by
// tests/install/packages.sh.
// Every program runs with a time limit; the temporary directories go with
// the tests.  One thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testsupport::Env;
using testsupport::Redirect;
using testsupport::Result;
using testsupport::slurp;
using testsupport::spit;
using testsupport::TempDir;

namespace {

const std::string kBuild = QUILLON_BUILD_DIR;
const std::string kVersion = QUILLON_VERSION_TEXT;
// Whether the build makes the man pages (the part is left out without
// go-md2man).
const bool kManPages = std::string(MAN_PAGES) != "";

// Runs argv in cwd with stdin from /dev/null and the output in files of
// `scratch`; every program here ends well within the limit.
Result run_in(const std::string &scratch, const std::vector<std::string> &argv,
              const std::string &cwd, double seconds = 120, const Env &env = {}) {
  Redirect io{"/dev/null", scratch + "/.out", scratch + "/.err"};
  return testsupport::run(argv, cwd, io, seconds, env);
}

std::string describe(const std::vector<std::string> &argv, const Result &r) {
  std::string s;
  for (const auto &a : argv) s += a + " ";
  return s + "-> status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" +
         r.err;
}

// Runs argv and fails the test unless it ends with status 0.
Result must_run(const std::string &scratch, const std::vector<std::string> &argv,
                const std::string &cwd, double seconds = 120, const Env &env = {}) {
  Result r = run_in(scratch, argv, cwd, seconds, env);
  EXPECT_EQ(r.status, 0) << describe(argv, r);
  return r;
}

// The units an install holds: quillon's, and mfbridge's and mfapply's when
// they are built.
std::vector<std::string> units() {
  std::vector<std::string> u{"quillon@.service"};
#ifdef QUILLON_HAVE_MFBRIDGE
  u.push_back("mfbridge-publish@.service");
  u.push_back("mfbridge-land@.service");
#endif
#ifdef QUILLON_HAVE_MFAPPLY
  u.push_back("mfapply-pg@.service");
#endif
  return u;
}

// The program a unit starts.
std::string unit_program(const std::string &unit) {
  return unit.substr(0, unit.find_first_of("-@"));
}

// Every file named libfwutil* under root, relative to it: the stand-in
// belongs in the programs' private folder alone, never in a library folder
// where a site's real library is.
std::vector<std::string> fwutil_libraries(const std::string &root) {
  std::vector<std::string> found;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().rfind("libfwutil", 0) == 0)
      found.push_back(fs::relative(e.path(), root).string());
  }
  return found;
}

std::vector<std::string> words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The build tree installed under prefix (DESTDIR-free, as a user would).
void install_into(const std::string &scratch, const std::string &prefix) {
  must_run(scratch, {CMAKE_BIN, "--install", kBuild, "--prefix", prefix}, scratch, 240);
}

// A forward log of three changes of one dataset with a text item, so the
// captured records are plain text: header (62 bytes) and an 8-byte image.
const char *kLog =
    R"({"schema": {"db": "SALES", "set": "ORDERS", "items": [{"name": "NAME", "type": "X", "size": 8}]}}
{"op": "insert", "db": "SALES", "set": "ORDERS", "time": 1709622489, "recnum": 1, "after": {"NAME": "alpha"}}
{"op": "update", "db": "SALES", "set": "ORDERS", "time": 1709622490, "recnum": 1, "before": {"NAME": "alpha"}, "after": {"NAME": "beta"}}
{"op": "delete", "db": "SALES", "set": "ORDERS", "time": 1709622491, "recnum": 1, "before": {"NAME": "beta"}}
)";

// The three records as mfutil prints them (one line each; TZ=UTC).
const char *kRecords =
    "000000SALES                   ORDERS          24030507:08:09IPalpha   \n"
    "000001SALES                   ORDERS          24030507:08:10IUalpha   beta    \n"
    "000002SALES                   ORDERS          24030507:08:11IDbeta    \n";

// fwlog, quillon and mfutil of bindir capture kLog in a fresh directory and
// read it back; every step must give exactly what a user would see.
void small_capture(const std::string &bindir, const std::string &what) {
  SCOPED_TRACE(what);
  TempDir dir("/tmp/quillon-install-run.");
  ASSERT_TRUE(dir.ok());
  const std::string d = dir.path();
  spit(d + "/changes.jsonl", kLog);
  spit(d + "/eloq.cfg", "logdir = " + d + "/fwlog\n");
  Redirect in_log{d + "/changes.jsonl", d + "/.out", d + "/.err"};
  Result w = testsupport::run({bindir + "/fwlog", "append", d + "/fwlog"}, d, in_log, 60);
  ASSERT_EQ(w.status, 0) << w.err;

  const Env utc{{"TZ", "UTC"}};
  Result q = must_run(
      d,
      {bindir + "/quillon", "-synconly", "-cfg", "eloq.cfg", "-stat", "fw.status", "changes.msg"},
      d, 60, utc);
  EXPECT_EQ(q.out,
            "3 Eloquence forward log file records processed.\n"
            "3 records written to capture file changes.msg\n");
  EXPECT_EQ(q.err, "");

  Result m = must_run(d, {bindir + "/mfutil", "read", "-n", "3", "-t", "10", "changes.msg"}, d, 60);
  EXPECT_EQ(m.out, kRecords);
}

// ---- install into a prefix --------------------------------------------

class InstalledTree : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    prefix_ = scratch_.file("prefix");
    install_into(scratch_.path(), prefix_);
    ASSERT_FALSE(HasFailure());
  }
  TempDir scratch_{"/tmp/quillon-install."};
  std::string prefix_;
};

// The programs find the project's libraries relative to themselves: the
// tree works where it was installed and after it has been moved.
TEST_F(InstalledTree, ProgramsRunWhereTheyLandAndAfterAMove) {
  Result v = must_run(scratch_.path(), {prefix_ + "/bin/quillon", "-version"}, scratch_.path());
  EXPECT_EQ(v.out.substr(0, v.out.find('\n') + 1), "Quillon - " + kVersion + " (Linux x86)\n");
  for (const char *tool : {"mfutil", "fwlog"}) {
    Result t = must_run(scratch_.path(), {prefix_ + "/bin/" + tool, "--version"}, scratch_.path());
    EXPECT_EQ(t.out, std::string(tool) + " (Quillon) " + kVersion + "\n");
  }
  small_capture(prefix_ + "/bin", "installed");

  const std::string moved = scratch_.file("moved");
  fs::rename(prefix_, moved);
  small_capture(moved + "/bin", "moved");
}

// A C program that writes a record, reads it back and prints it, built
// against the installed header and library.
const char *kConsumer = R"(#include <optionc.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  char buf[64], msg[256];
  tmf *w = tmf_fopen(argv[1], 0);
  if (!w || tmf_fwrite(w, "hello", 5) != 0 || tmf_fclose(w) != 0) {
    fprintf(stderr, "write: %s\n", tmf_geterrmsg(w, msg, sizeof msg));
    return 1;
  }
  tmf *r = tmf_fopen(argv[1], TMF_OPEN_READ);
  int n = r ? tmf_freadx(r, buf, sizeof buf, 0, 5) : -1;
  if (n <= 0) {
    fprintf(stderr, "read: %s\n", tmf_geterrmsg(r, msg, sizeof msg));
    return 1;
  }
  printf("%.*s\n", n, buf);
  return tmf_fclose(r) == 0 ? 0 : 1;
}
)";

// optionc.pc finds its prefix from where it lies: a tree that was moved
// after the install still compiles and links.
TEST_F(InstalledTree, CProgramBuildsThroughPkgConfigAfterAMove) {
  ASSERT_STRNE(PKG_CONFIG_BIN, "") << "pkg-config not found (scripts/deps.sh installs it)";
  const std::string s = scratch_.path();
  const std::string moved = scratch_.file("moved");
  fs::rename(prefix_, moved);
  const std::string libdir = moved + "/" + QUILLON_LIBDIR;
  const Env pc{{"PKG_CONFIG_PATH", libdir + "/pkgconfig"}};
  Result flags = must_run(s, {PKG_CONFIG_BIN, "--cflags", "--libs", "optionc"}, s, 30, pc);
  Result dir = must_run(s, {PKG_CONFIG_BIN, "--variable=libdir", "optionc"}, s, 30, pc);
  ASSERT_FALSE(words(dir.out).empty());
  std::error_code ec;
  EXPECT_EQ(fs::canonical(words(dir.out)[0], ec), fs::canonical(libdir)) << dir.out;
  bool include_ok = false;
  for (const auto &w : words(flags.out)) {
    if (w.rfind("-I", 0) == 0)
      include_ok |= fs::canonical(w.substr(2), ec) == fs::canonical(moved + "/include");
  }
  EXPECT_TRUE(include_ok) << flags.out;

  spit(s + "/consumer.c", kConsumer);
  std::vector<std::string> cc{C_COMPILER,   "-std=c11", "-Wall",   "-Werror",
                              "consumer.c", "-o",       "consumer"};
  for (const auto &f : words(CONSUMER_FLAGS)) cc.push_back(f);
  for (const auto &f : words(flags.out)) cc.push_back(f);
  cc.push_back("-Wl,-rpath," + libdir);
  must_run(s, cc, s);
  Result r = must_run(s, {s + "/consumer", s + "/q.msg"}, s, 30);
  EXPECT_EQ(r.out, "hello\n");
}

// Both libraries of the package: the shared one, and the static one, whose
// C++ runtime a C program must get through the package as well.
TEST_F(InstalledTree, CProgramBuildsThroughFindPackage) {
  const std::string s = scratch_.path();
  for (const std::string target : {"optionc", "optionc_static"}) {
    SCOPED_TRACE(target);
    const std::string src = s + "/src_" + target, bld = s + "/bld_" + target;
    fs::create_directories(src);
    spit(src + "/consumer.c", kConsumer);
    spit(src + "/CMakeLists.txt",
         "cmake_minimum_required(VERSION 3.25)\n"
         "project(consumer C)\n"
         "find_package(optionc " +
             kVersion +
             " REQUIRED)\n"
             "add_executable(consumer consumer.c)\n"
             "target_link_libraries(consumer PRIVATE optionc::" +
             target + ")\n");
    must_run(s,
             {CMAKE_BIN, "-S", src, "-B", bld, "-DCMAKE_PREFIX_PATH=" + prefix_,
              "-DCMAKE_C_COMPILER=" C_COMPILER, "-DCMAKE_C_FLAGS=" CONSUMER_FLAGS,
              "-DCMAKE_EXE_LINKER_FLAGS=" CONSUMER_FLAGS},
             s, 120);
    must_run(s, {CMAKE_BIN, "--build", bld}, s, 120);
    Result r = must_run(s, {bld + "/consumer", s + "/q.msg"}, s, 30);
    EXPECT_EQ(r.out, "hello\n");
  }
}

// What a package needs besides programs and libraries lands in its place,
// the header once, the stand-in library in the private folder alone, and
// the units name the installed programs.
TEST_F(InstalledTree, HeaderManPagesDocsConfigurationAndUnitsAreInstalled) {
  int headers = 0;
  for (const auto &e : fs::recursive_directory_iterator(prefix_ + "/include")) {
    if (e.path().filename() == "optionc.h") headers++;
  }
  EXPECT_EQ(headers, 1);
  for (const char *f : {"share/doc/quillon/README.md", "share/doc/quillon/patterns.md",
                        "share/doc/quillon/service.md", "share/doc/quillon/message-file-format.md",
                        "share/doc/quillon/copyright", "share/doc/quillon/changelog.gz",
                        "lib/sysusers.d/quillon.conf", "etc/quillon/quillon.conf.example",
                        "etc/logrotate.d/quillon"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix_ + "/" + f)) << f;
  }
#ifdef QUILLON_HAVE_MFAPPLY
  EXPECT_TRUE(fs::is_regular_file(prefix_ + "/etc/quillon/mfapply.conf.example"));
#endif
  EXPECT_EQ(fwutil_libraries(prefix_),
            std::vector<std::string>{std::string(QUILLON_PRIVATE_LIBDIR) + "/libfwutil.so"});
  // The man pages, compressed, when the build makes them (go-md2man).
  for (const char *page : {"man1/quillon.1.gz", "man1/mfutil.1.gz", "man1/fwlog.1.gz",
                           "man3/optionc.3.gz", "man5/optionc.5.gz"}) {
    if (kManPages) {
      EXPECT_TRUE(fs::is_regular_file(prefix_ + "/share/man/" + page)) << page;
    }
  }
  const std::string s = scratch_.path();
  for (const auto &name : units()) {
    SCOPED_TRACE(name);
    const std::string unit = slurp(prefix_ + "/lib/systemd/system/" + name);
    const std::string program = unit_program(name);
    EXPECT_NE(unit.find("\nExecStart=" + prefix_ + "/bin/" + program + " "), std::string::npos)
        << unit;
    // A build without libsystemd sends no notifications: its unit waits
    // for none.
#ifdef QUILLON_HAVE_SYSTEMD
    const char *type = "\nType=notify\n";
#else
    const char *type = "\nType=simple\n";
#endif
    if (program == "quillon") {
      EXPECT_NE(unit.find(type), std::string::npos);
    }

    // systemd's own check of the unit, where systemd is at hand: the
    // program it starts exists and its man page is found (when the build
    // makes man pages).
    if (std::string(SYSTEMD_ANALYZE_BIN).empty()) continue;
    const std::string check = s + "/" + name.substr(0, name.find('@')) + "@check.service";
    spit(check, unit);
    Result v =
        run_in(s, {SYSTEMD_ANALYZE_BIN, "verify", kManPages ? "--man=yes" : "--man=no", check}, s,
               60, {{"MANPATH", prefix_ + "/share/man"}, {"SYSTEMD_LOG_LEVEL", "warning"}});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.err.find("@check.service"), std::string::npos) << v.err;
    // The sandbox: an exposure of at most 2.0 by systemd's own rating.
    Result sec =
        run_in(s, {SYSTEMD_ANALYZE_BIN, "security", "--offline=yes", "--threshold=20", check}, s,
               60, {{"SYSTEMD_LOG_LEVEL", "warning"}});
    EXPECT_EQ(sec.status, 0) << sec.out << sec.err;
    EXPECT_NE(sec.out.find("Overall exposure level for"), std::string::npos) << sec.out;
  }
}

// ---- man pages ---------------------------------------------------------

std::vector<std::string> man_pages() {
  std::vector<std::string> pages;
  std::string all = MAN_PAGES;
  for (size_t start = 0; start < all.size();) {
    size_t bar = all.find('|', start);
    if (bar == std::string::npos) bar = all.size();
    pages.push_back(all.substr(start, bar - start));
    start = bar + 1;
  }
  return pages;
}

// Each page renders without a single warning, through groff with every
// warning on and through man(1) as a reader runs it.
TEST(ManPages, RenderWithoutWarnings) {
  if (!kManPages) GTEST_SKIP() << "the build makes no man pages (go-md2man missing?)";
  auto pages = man_pages();
  ASSERT_STRNE(GROFF_BIN, "");
  ASSERT_STRNE(MAN_BIN, "");
  TempDir scratch("/tmp/quillon-man.");
  ASSERT_TRUE(scratch.ok());
  const std::string s = scratch.path();
  for (const auto &page : pages) {
    SCOPED_TRACE(page);
    Result g = run_in(s, {GROFF_BIN, "-k", "-t", "-man", "-ww", "-z", page}, s, 60);
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.err, "");
    Result m = run_in(s, {MAN_BIN, "--warnings", "-l", page}, s, 60,
                      {{"MANWIDTH", "80"}, {"MAN_KEEP_FORMATTING", "0"}, {"PAGER", "cat"}});
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.err, "");
    // A page that lost its body to a conversion fault still renders cleanly.
    EXPECT_GT(m.out.size(), 1000u);
  }
}

}  // namespace
