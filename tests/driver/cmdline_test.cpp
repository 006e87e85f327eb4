// cmdline_test.cpp - the command line, run modes, end sequence and record
// callback, driven in-process through quillon_main over the scripted
// forward-log library of fake_fwutil.cpp.  Each test runs in its own
// temporary working directory (ctest runs every test in its own process), so
// capture files and pid files land there.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/capc_internal.h"
#include "driver/quillon.h"
#include "driver/run_state.h"
#include "driver/stop.h"
#include "tests/driver/fake_fwutil.h"
#include "tests/support/test_support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Goes in as argv[0] and comes back in the expected usage and help texts, so those two
// expectations hold only when the program name is taken from argv.
const std::string kProg = "quillon-test";
const std::string kVersion = "Quillon - 2.21 (Linux x86)\n";
// Expected on standard output, after everything else printed there. The specific message goes to
// standard error, which is why the tests check the two streams apart.
const std::string kErr = "ERROR encountered during processing.\n";
const std::string kFakeVersion = "fake fwutil 0.0\n";

std::string usage_text() {
  return kVersion + "\nUsage: " + kProg + " [options] [captopts] capture-file\n\n" +
         "  To see more help: " + kProg + " -help\n";
}

// Only the first %s of the help file is replaced. A help file without one is compared as it
// stands.
std::string help_text() {
  std::string text = testsupport::slurp(QUILLON_HELP_FILE);
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, kProg);
  return text;
}

std::string processed(long n) {
  return std::to_string(n) + " Eloquence forward log file records processed.\n";
}
// A line like this is expected for each capture file whose name was read, even when a later word
// or the loop fails, because the file is already open by then. The count defaults to 0 for runs
// whose script holds no changes.
std::string closed(const std::string &name, long n = 0) {
  return std::to_string(n) + " records written to capture file " + name + "\n";
}

struct run_result {
  int exit;
  std::string out;
  std::string err;
};

// Keeps process-wide state under control for each test: the working directory, one environment
// variable and the global fake. Tests can therefore use bare relative names such as cap1, which
// land in the temporary directory.
class Driver : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    // A value inherited from the shell that started the tests must not influence the runs.
    unsetenv("QUILLON_MAXCAP");
    fake.reset();
  }
  void TearDown() override {
    // Out of the directory before it goes with the fixture.
    std::filesystem::current_path(old_cwd_);
    // Hooks set by a test hold references to its local variables, which are gone once the body has
    // returned, so the shared fake must not keep them.
    fake.reset();
  }

  // Calls quillon_main in this process, which lets the hooks look at the driver's globals during
  // the run. For {"cap1"} it passes argc 2 and argv {kProg, "cap1", null}; the closing null is not
  // counted.
  run_result run(const std::vector<std::string> &args) {
    std::vector<std::string> words{kProg};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The loop variable must be a reference: argv points into the strings held by words, and
    // pointers into copies would dangle. For the same reason words must not grow after this loop.
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Google Test allows one active capture per stream, so both must be ended below before run is
    // called again. Output of code that calls quillon_main without this helper is not captured.
    CaptureStdout();
    CaptureStderr();
    int rc = quillon_main(static_cast<int>(words.size()), argv.data());
    run_result r{rc, GetCapturedStdout(), GetCapturedStderr()};
    return r;
  }

  testsupport::TempDir tmp_{"/tmp/quillon_cmdline_"};
  std::string dir_;
  std::filesystem::path old_cwd_;
};

// One row of the table. Both output texts are compared whole, so an extra or reordered line fails
// the row.
struct cmd_case {
  const char *name;
  std::vector<std::string> args;
  int exit;
  std::string out;
  std::string err;
  bool loop_ran;  // Fwu_process was called
};

TEST_F(Driver, CommandLineTable) {
  const std::string none;
  const std::string run1 = processed(0) + closed("cap1");
  // The rows rely on words being read from left to right, with reading stopped by the first bad
  // one. In {"cap1", "-start"} the file is opened before the error is found, so its closing line
  // precedes the error text; in {"-nosuch", "-other", "cap1"} neither the second option nor the
  // file is reached. Options such as -progterm and -info may be given once per capture file, while
  // -start, -cfg and -stat may be given once per run.
  const cmd_case cases[] = {
      {"no words: usage", {}, 0, usage_text(), none, false},
      {"-PAUSE is not -pause", {"-PAUSE"}, 1, kErr, "Unrecognized option -PAUSE\n", false},
      {"-Version", {"-Version"}, 0, kVersion + kFakeVersion, none, false},
      {"-version with an unrecognized option",
       {"-version", "-nosuch"},
       1,
       kVersion + kFakeVersion + kErr,
       "Unrecognized option -nosuch\n",
       false},
      {"-versnum", {"-VERSNUM"}, 0, "2.21\n", none, false},
      {"version before versnum and help",
       {"-help", "-versnum", "-version"},
       0,
       kVersion + kFakeVersion,
       none,
       false},
      {"versnum before help", {"-help", "-versnum"}, 0, "2.21\n", none, false},
      {"-? is help", {"-?"}, 0, help_text(), none, false},
      {"help with a capture file", {"-HELP", "cap1"}, 0, help_text() + run1, none, false},
      {"help beats showstat", {"-showstat", "-help"}, 0, help_text(), none, false},
      {"-showstat", {"-ShowStat"}, 0, "fake status\n", none, false},
      {"-showstat still runs after an error",
       {"-showstat", "-x"},
       1,
       "fake status\n" + kErr,
       "Unrecognized option -x\n",
       false},
      {"no capture file",
       {"-verbose", "-synconly"},
       1,
       kErr,
       "No capture file specified.\n",
       false},
      {"one capture file", {"cap1"}, 0, run1, none, true},
      {"two capture files",
       {"cap1", "-exthdr", "cap2"},
       0,
       processed(0) + closed("cap1") + closed("cap2"),
       none,
       true},
      {"options after the last name are ignored",
       {"cap1", "-exthdr", "-yyyy", "-progterm", ";"},
       0,
       run1,
       none,
       true},
      {"-pidfile without a word", {"-pidfile"}, 1, kErr, "Expecting PID file name.\n", false},
      {"second -pidfile after a capture file name",
       {"-pidfile", "a.pid", "cap1", "-pidfile", "b.pid"},
       1,
       closed("cap1") + kErr,
       "PID file name specified more than once.\n",
       false},
      {"-start without a word",
       {"cap1", "-start"},
       1,
       closed("cap1") + kErr,
       "Expecting start specification.\n",
       false},
      {"-start twice",
       {"-start", "1", "-START", "2"},
       1,
       kErr,
       "-start specified more than once.\n",
       false},
      {"-cfg without a word", {"-cfg"}, 1, kErr, "Expecting Eloquence config file name.\n", false},
      {"-cfg twice",
       {"-cfg", "a", "-cfg", "a"},
       1,
       kErr,
       "Eloquence config specified more than once.\n",
       false},
      {"-stat without a word",
       {"-stat"},
       1,
       kErr,
       "Expecting Eloquence status file name.\n",
       false},
      {"-stat twice",
       {"-stat", "a", "-stat", "b"},
       1,
       kErr,
       "Status file specified more than once.\n",
       false},
      {"-dset without a word", {"-dset"}, 1, kErr, "Expecting Eloquence dataset name.\n", false},
      {"-progterm without a word",
       {"-progterm"},
       1,
       kErr,
       "Expecting programe name terminator.\n",
       false},
      {"-progterm twice for one file",
       {"-progterm", ";", "-progterm", ":", "cap1"},
       1,
       kErr,
       "Only one programe name terminator may be specified.\n",
       false},
      {"-progterm once per file",
       {"-progterm", ";", "cap1", "-progterm", ":", "cap2"},
       0,
       processed(0) + closed("cap1") + closed("cap2"),
       none,
       true},
      {"-info without a word", {"-info"}, 1, kErr, "Expecting info item.\n", false},
      {"-info twice for one file",
       {"-info", "prog", "-info", "dbname", "cap1"},
       1,
       kErr,
       "Only one -info option may be specified for a capture file.\n",
       false},
      {"-info with an unknown item",
       {"-info", "user"},
       1,
       kErr,
       "Expecting info item: DBNAME, DBUSER, PROG or SESSION.\n",
       false},
      {"-info checks the repeat before the keyword",
       {"-info", "prog", "-info", "bogus"},
       1,
       kErr,
       "Only one -info option may be specified for a capture file.\n",
       false},
      {"-dirty and -bwfmt without ascii",
       {"-dirty", "-bwfmt", "cap1"},
       1,
       kErr,
       "DIRTY must only be specified with ASCII.\nDIRTY must only be specified with ASCII.\n",
       false},
      {"-bwfmt without ascii",
       {"-bwfmt", "cap1"},
       1,
       kErr,
       "DIRTY must only be specified with ASCII.\n",
       false},
      {"-asciirev with -dirty and -bwfmt",
       {"-asciirev", "-dirty", "-bwfmt", "cap1"},
       0,
       run1,
       none,
       true},
      {"a value may begin with a dash",
       {"-cfg", "-showskip"},
       1,
       kErr,
       "No capture file specified.\n",
       false},
      {"reading stops at the first failing word",
       {"-nosuch", "-other", "cap1"},
       1,
       kErr,
       "Unrecognized option -nosuch\n",
       false},
      {"a bare dash is an option", {"-"}, 1, kErr, "Unrecognized option -\n", false},
  };
  // Only the fake is reset between rows. The working directory is shared, so files left by one row
  // are still there for the next.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    run_result r = run(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    bool ran = false;
    // The fake logs library calls by name, and "process" stands for the main loop. Looking for it
    // tells a run that stopped early from one that looped over an empty log, even where the exit
    // status is 0 in both.
    for (const auto &call : fake.calls) ran |= call == "process";
    EXPECT_EQ(ran, c.loop_ran);
  }
}

TEST_F(Driver, ShowstatPassesStatusFileAndVerbose) {
  run({"-showstat"});
  // Without -stat no file name at all is handed over, which is different from handing over an
  // empty one.
  EXPECT_FALSE(fake.status_file.has_value());
  EXPECT_EQ(fake.status_verbose, 0);
  fake.reset();
  run({"-stat", "my.status", "-Verbose", "-showstat"});
  EXPECT_EQ(fake.status_file.value_or("<null>"), "my.status");
  EXPECT_EQ(fake.status_verbose, 1);
}

TEST_F(Driver, LoopGetsSettingsAndLibraryOptions) {
  // The word after -start is taken as its value even though it begins with a dash, so "-5" must
  // arrive unchanged instead of being refused as an option.
  run_result r = run({"-cfg", "e.cfg", "-stat", "s.st", "-start", "-5", "-synconly", "cap1"});
  EXPECT_EQ(r.exit, 0);
  // The order matters: the library option has to be set before the loop is entered, since the loop
  // does not return until the run is over.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"synconly(1)", "process"}));
  EXPECT_EQ(fake.cfg.value_or("<null>"), "e.cfg");
  EXPECT_EQ(fake.stat.value_or("<null>"), "s.st");
  EXPECT_EQ(fake.start.value_or("<null>"), "-5");

  fake.reset();
  // A second run in the same process, now without options, shows that no setting of the first run
  // is carried over in the driver's globals.
  r = run({"cap1"});
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"process"}));
  EXPECT_FALSE(fake.cfg || fake.stat || fake.start);
}

TEST_F(Driver, VerboseTwiceAndLogPosition) {
  fake.generation = 3;
  fake.sequence = 7;
  fake.tag = 11;
  uint32_t flags_seen = 0;
  int32_t level_seen = 0;
  // The globals are sampled from inside the loop, when the command line has been fully applied and
  // the run has not yet been wound up.
  fake.on_process = [&] {
    flags_seen = g_flags;
    level_seen = g_loglevel;
  };
  run_result r = run({"-verbose", "-VERBOSE", "cap1"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(flags_seen, FLAG_VERBOSE | FLAG_VERBOSE2);
  EXPECT_EQ(level_seen, 8);
  // Giving -verbose twice raises the driver's own level but still makes a single verbose(1) call
  // to the library. The position is asked for only after the loop has returned, so it is the final
  // one: generation 3, sequence 7 and tag 11 print as 3-7.11.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"verbose(1)", "process", "gen", "seq", "tag"}));
  EXPECT_EQ(r.out, processed(0) + "Current position=3-7.11\n" + closed("cap1"));
}

TEST_F(Driver, RunFlagBits) {
  struct flag_case {
    const char *option;
    uint32_t bits;
    // Whether the option makes the driver fetch item lists. The two ascii options need them yet
    // set no run flag, so bits alone would not show their effect.
    int needsetinfo;
  };
  const flag_case cases[] = {
      {"-synconly", FLAG_SYNCONLY, 0},
      {"-rollover", FLAG_ROLLOVER, 0},
      {"-capstats", FLAG_CAPSTATS, 0},
      {"-dumprecs", FLAG_DUMPRECS, 0},
      {"-showskip", FLAG_SHOWSKIP, 0},
      {"-showsets", FLAG_SHOWSETS, 1},
      {"-ascii", 0, 1},
      {"-asciirev", 0, 1},
      {"-verbose", FLAG_VERBOSE, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option);
    fake.reset();
    // Start values that no row expects, so a run that never reaches the hook fails the checks
    // below.
    uint32_t flags = 0xffffffff;
    int needsetinfo = -1;
    fake.on_process = [&] {
      flags = g_flags;
      needsetinfo = g_needsetinfo;
    };
    run({c.option, "cap1"});
    // An exact comparison, not a mask test: it also fails if a flag of the previous row is still
    // set.
    EXPECT_EQ(flags, c.bits);
    EXPECT_EQ(needsetinfo, c.needsetinfo);
  }
}

TEST_F(Driver, CaptureFileOptionsApplyToTheNextNameOnly) {
  struct seen {
    std::string name;
    int infoitem;
    uint32_t hdropts, ascii;
    int rollover;
  };
  std::vector<seen> files;
  fake.on_process = [&] {
    // The values are copied out while the loop runs, so the checks after the run do not depend on
    // the driver's list still existing.
    for (auto &cf : g_ci->capfiles)
      files.push_back({cf->fname, cf->infoitem, cf->hdropts, cf->ascii, cf->rollover});
  };
  run_result r = run({"-info", "prog", "-exthdr", "a", "-info", "SESSION", "-rollover", "-yyyy",
                      "b", "-asciirev", "-info", "DbUser", "c", "-info", "dbname", "d"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].name, "a");
  EXPECT_EQ(files[0].infoitem, HDR_PROGNAME);
  EXPECT_EQ(files[0].hdropts, HDROPT_EXTHDR);
  EXPECT_EQ(files[0].rollover, 0);  // -rollover came after its name
  // The keyword and the constant differ in name here: SESSION selects HDR_USER, while DBUSER
  // selects HDR_LOGIN. Keywords are matched without regard to case.
  EXPECT_EQ(files[1].infoitem, HDR_USER);
  EXPECT_EQ(files[1].hdropts, HDROPT_YYYY);
  EXPECT_EQ(files[1].rollover, 1);
  EXPECT_EQ(files[2].infoitem, HDR_LOGIN);
  EXPECT_EQ(files[2].ascii, ASC_ASCII | ASC_REV);
  EXPECT_EQ(files[2].rollover, 0);  // a text file never rolls over
  // The last file has only its own -info. The text format given for c and the header option given
  // for b must both have been cleared when those names were read.
  EXPECT_EQ(files[3].infoitem, HDR_DBNAME);
  EXPECT_EQ(files[3].ascii, 0u);
  EXPECT_EQ(files[3].hdropts, 0u);
}

TEST_F(Driver, LoopFailureIsReported) {
  fake.process_result = 1;
  run_result r = run({"cap1"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "Fwu_process() failed.\n");
  // After a failed loop the summary of processed records is left out, but the capture file is
  // still closed and reported before the error line.
  EXPECT_EQ(r.out, closed("cap1") + kErr);
}

TEST_F(Driver, CallbackCountsHandledChanges) {
  fake.changes = {{"DB", "SET", 1}, {"DB", "SET", 3}, {"DB", "SET", 5}, {"DB", "SET", 3}};
  run_result r = run({"-showskip"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(fake.cb_results, (std::vector<int>{0, 0, 0, 0}));
  // rfind with position 0 tests for a prefix. All four changes count, the repeated operation 3
  // included, and whatever -showskip prints after the summary is left unchecked.
  EXPECT_EQ(r.out.rfind(processed(4), 0), 0u) << r.out;
}

TEST_F(Driver, UnrecognizedOperationIsRefusedAndNotCounted) {
  fake.changes = {{"DB", "SET", 3}, {"DB", "SET", 7}, {"DB", "SET", 3}};
  // Stays at -1 if no callback is refused, so the check for 1 cannot pass by accident.
  int32_t counted_after_refusal = -1;
  fake.after_cb = [&](int rc) {
    if (rc != 0) counted_after_refusal = g_nlogrecs;
  };
  run_result r = run({"-showskip"});
  EXPECT_EQ(r.exit, 1);
  // Operation 3 is accepted, operation 7 gets -1, and the third change is never offered because
  // the refusal ends the loop. The counter therefore stays at 1.
  EXPECT_EQ(fake.cb_results, (std::vector<int>{0, -1}));
  EXPECT_EQ(counted_after_refusal, 1);
  EXPECT_EQ(r.err, "Unrecognized operation: #7\n\nFwu_process() failed.\n");
  EXPECT_EQ(r.out.find("records processed"), std::string::npos);
  // Must stop the test on shorter output: the subtraction in the next line is unsigned and would
  // wrap, and substr would then throw.
  ASSERT_GE(r.out.size(), kErr.size());
  EXPECT_EQ(r.out.substr(r.out.size() - kErr.size()), kErr);
}

TEST_F(Driver, ShowsetsPrintsItemListsAndReusesRecords) {
  fake.items["ORDERS"] = {
      {"ORDNO", 'I', 4, 1}, {"CUSTOMER-NAME-TOO-LONG", 'X', 20, 1}, {"AMOUNTS", 'P', 8, 12}};
  fake.items["PARTS"] = {{"PARTNO", 'Z', 6, 1}};
  fake.changes = {{"SALES", "ORDERS", 3}, {"SALES", "PARTS", 1}, {"SALES", "ORDERS", 5}};
  std::vector<std::pair<int, size_t>> seen;  // nitems, records allocated
  fake.after_cb = [&](int) {
    seen.emplace_back(ci_dsetinfo(*g_ci).nitems, ci_dsetinfo(*g_ci).items.size());
  };
  run_result r = run({"-showsets", "-showskip"});
  EXPECT_EQ(r.exit, 0) << r.err;
  // Item names are cut to 16 characters to keep the columns aligned, so CUSTOMER-NAME-TOO-LONG
  // appears as CUSTOMER-NAME-TO. The last two columns are the item's size and count.
  const std::string orders =
      "***** Dataset SALES.ORDERS has 3 items\n"
      "    ORDNO            I  4  1\n"
      "    CUSTOMER-NAME-TO X 20  1\n"
      "    AMOUNTS          P  8 12\n";
  const std::string parts =
      "***** Dataset SALES.PARTS has 1 items\n"
      "    PARTNO           Z  6  1\n";
  // ORDERS is expected a second time because PARTS came in between and replaced the current item
  // list.
  EXPECT_EQ(r.out.rfind(orders + parts + orders + processed(3), 0), 0u) << r.out;
  // The list grows to the largest dataset (plus the record the end-of-list
  // call used) and is reused from then on.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 3);
  EXPECT_EQ(seen[1].first, 1);
  EXPECT_EQ(seen[2].first, 3);
  // Three items plus the extra record make 4. The vector keeps that size for PARTS, so its size
  // says nothing about how many entries are valid; nitems does.
  EXPECT_EQ(seen[0].second, 4u);
  EXPECT_EQ(seen[1].second, 4u);
  EXPECT_EQ(seen[2].second, 4u);
}

TEST_F(Driver, ItemListsFetchedOnlyWhenNeeded) {
  fake.items["SET"] = {{"A", 'X', 2, 1}};
  fake.changes = {{"DB", "SET", 3}};
  int nitems = -1;
  fake.after_cb = [&](int) { nitems = ci_dsetinfo(*g_ci).nitems; };
  run({"-showskip"});
  EXPECT_EQ(nitems, 0);

  // The reset also drops the scripted items, changes and hook, so all three are set up again
  // before the second run.
  fake.reset();
  fake.items["SET"] = {{"A", 'X', 2, 1}};
  fake.changes = {{"DB", "SET", 3}};
  fake.after_cb = [&](int) { nitems = ci_dsetinfo(*g_ci).nitems; };
  run_result r = run({"-ascii", "out.txt"});
  // The first run left nitems at 0, so a 1 here can only come from a list fetched for the text
  // output.
  EXPECT_EQ(nitems, 1) << r.err;
}

TEST_F(Driver, PidFileWrittenBeforeTheLoop) {
  std::string pid_text;
  // Reading the file from inside the loop is what proves the order. If it were written later, the
  // open would fail and pid_text would stay empty.
  fake.on_process = [&] {
    std::ifstream in("q.pid");
    std::getline(in, pid_text);
  };
  run_result r = run({"-pidfile", "q.pid", "cap1"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(pid_text, std::to_string(getpid()));
}

TEST_F(Driver, PidFileFailureStopsTheRun) {
  run_result r = run({"-pidfile", "nodir/q.pid", "cap1"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "Error opening pidfile nodir/q.pid: No such file or directory\n");
  // The capture file was opened while the command line was read, so it is closed and reported
  // although the loop never starts.
  EXPECT_EQ(r.out, closed("cap1") + kErr);
  EXPECT_TRUE(fake.calls.empty());
}

// The library's extensions are whatever the adapter in place offers: the
// stand-in, loaded in this process too, is never asked (its own check would
// find no forward log here).
TEST_F(Driver, ChecksAskTheLibraryOnlyThroughTheAdapter) {
  run_result r = run({"--check", "cap1"});
  EXPECT_EQ(r.exit, 0) << r.err;
  // No -stat is given, so the status file named here is the default one.
  EXPECT_EQ(r.out, "Check passed: 1 capture file, status file fwutil.status.\n");
  EXPECT_EQ(r.err, "");

  fake.check_problems = 2;  // a library whose own check found two problems
  r = run({"--check", "cap1"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, kErr);
  // The fake is not reset between the two runs, so the empty list covers the passing check as well
  // as the failing one.
  EXPECT_TRUE(fake.calls.empty());  // nothing else of the library was used
}

}  // namespace

// ---------------------------------------------------------------------------
// Stops with a library that has no Fwu_stop (the script says so; the
// stand-in's may be loaded as well, and is never asked).

// The change after the stop request is refused, so the library keeps it for
// the next run; the loop the refusal ends is a clean end: summary, status 0.
TEST_F(Driver, StopWithoutLibraryStopRefusesTheNextChange) {
  fake.has_stop = false;
  fake.changes = {{"DB", "SET", 3}, {"DB", "SET", 3}, {"DB", "SET", 3}};
  // raise returns only after the handler has run, so the stop request is in place before the
  // second change is offered. The size test limits this to one signal; without it the refused
  // change would raise another.
  fake.after_cb = [](int) {
    if (fake.cb_results.size() == 1) raise(SIGTERM);  // through the real handler
  };
  run_result r = run({"cap1"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(fake.cb_results, (std::vector<int>{0, -1}));
  EXPECT_EQ(r.err, "");
  // One change was accepted before the stop, so both counts are 1. The refusal also returns -1
  // from the callback, but after a stop request it must not be reported as a failed loop.
  EXPECT_EQ(r.out, processed(1) + closed("cap1", 1));
  // The handlers are gone with the run: the default action is back.
  struct sigaction sa {};
  // With a null second argument sigaction changes nothing and only reports the current setting.
  sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

// A library that neither returns nor calls back (an idle log) is left after
// the grace period: the run ends from the fallback with its summary and the
// capture files closed, status 0.  The death test forks the test program
// as it is (the fast style): the child ends through the fallback, which
// skips every destructor, so it must work in this fixture's directory,
// which the test removes (one made anew by a re-run would stay behind).
TEST_F(Driver, StopFallbackEndsALoopThatNeverReturns) {
  GTEST_FLAG_SET(death_test_style, "fast");
  fake.has_stop = false;
  fake.changes = {};
  fake.on_process = [] {
    raise(SIGINT);
    for (;;) pause();  // an idle follow loop that never looks at the request
  };
  // Does not go through run, because the process ends inside quillon_main and the captured text
  // would never be handed back. This runs in the forked child, so the parent's fake and streams
  // are not affected.
  auto run_to_the_end = [] {
    // A death test matches only the child's standard error, while the summary goes to standard
    // output.
    dup2(2, 1);  // the summary where the death test can see it
    std::vector<std::string> words{kProg, "cap1"};
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    quillon_main(static_cast<int>(words.size()), argv.data());
    // A status other than the expected 0 makes an unexpected return from quillon_main fail the
    // test, and _Exit keeps the child from running destructors that would remove the parent's
    // directory.
    std::_Exit(3);  // not reached: the fallback ends the process
  };
  // The text is a regular expression searched for anywhere in the child's output, so other lines
  // may come before or after it.
  EXPECT_EXIT(run_to_the_end(), testing::ExitedWithCode(0),
              "0 Eloquence forward log file records processed.\n"
              "0 records written to capture file cap1\n");
}
