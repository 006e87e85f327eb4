/*
 * fwutil_test.cpp - the stand-in forward-log library through its C interface,
 * on logs written by running the built fwlog program.
 *
 * Each test works in its own temporary directory, removed with the fixture.
 * fwlog runs as a real process with a 30-second limit; follow-mode tests append from a second
 * thread while Fwu_process reads, and an alarm bounds every test that could
 * wait.  The library is single-threaded: only the test's main thread calls it.
 */
#include "fwutil.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fwutil/fwl_format.h"
#include "quillon/version.h"
#include "tests/fwutil/fwutil_fixture.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace fwutil_test;
using testsupport::slurp;
using testsupport::spit;

// Log order and tags carry this test: header 0, schema 1, session 2, insert 3, update 4, delete 5,
// session 6 and the numeric op 7. Session 6 stands after the delete in no case; it is written
// before it, so the delete is read under user OTHER.
TEST_F(Fwutil, DeliversChangesInOrderWithTheirFields) {
  ASSERT_EQ(
      fwlog(
          std::string(kSchema) +
          R"({"session": {"pname": "ORDENT", "user": "MGR", "login": "mgr.sales", "pid": "123", "info": "batch", "data": ["d0", "d1"]}})"
          "\n"
          R"({"op": "insert", "db": "SALES", "set": "ORDERS", "time": 1709622489, "recnum": 42, "after": {"ORDNO": 7, "NAME": ["ab", "cdefgh"]}})"
          "\n"
          R"({"op": "update", "db": "SALES", "set": "ORDERS", "time": 1709622490, "recnum": 42, "before_hex": "0001", "after_hex": "ff02"})"
          "\n"
          R"({"session": {"user": "OTHER"}})"
          "\n"
          R"({"op": "delete", "db": "SALES", "set": "ORDERS", "time": 1709622491, "recnum": 43, "before_hex": "aa"})"
          "\n"
          R"({"op": 9, "db": "INV", "set": "PARTS", "time": 5, "recnum": -1})"
          "\n"),
      0);
  // Set before the run, because record_cb walks the item list inside the callback. SetUp turns it
  // off again for the next test.
  g_with_items = true;
  ASSERT_EQ(process(), 0);
  ASSERT_EQ(g_seen.size(), 4u);

  const Seen &ins = g_seen[0];
  EXPECT_EQ(ins.db, "SALES");
  EXPECT_EQ(ins.set, "ORDERS");
  EXPECT_EQ(ins.time, 1709622489);
  // The words in the input lines come out as numbers: insert 3, update 1, delete 5.
  EXPECT_EQ(ins.op, 3);
  EXPECT_EQ(ins.recnum, 42);
  // ORDNO takes 4 bytes and NAME two elements of 4, so 4 + 2 * 4 = 12.
  EXPECT_EQ(ins.reclen, 12);
  EXPECT_FALSE(ins.before);
  // The integer 7 is stored low byte first, "ab" is padded with blanks to its 4 bytes, and
  // "cdefgh" is cut to "cdef". The length is given because the zero bytes would otherwise end the
  // string after the first byte.
  EXPECT_EQ(ins.after, std::string("\x07\0\0\0"
                                   "ab  cdef",
                                   12));
  EXPECT_EQ(ins.items, (std::vector<std::string>{"ORDNO I 4 1", "NAME X 4 2"}));
  EXPECT_EQ(ins.pname, "ORDENT");
  EXPECT_EQ(ins.user, "MGR");
  EXPECT_EQ(ins.login, "mgr.sales");
  EXPECT_EQ(ins.pid, "123");
  EXPECT_EQ(ins.info, "batch");
  EXPECT_EQ(ins.data, (std::vector<std::string>{"d0", "d1"}));

  const Seen &upd = g_seen[1];
  EXPECT_EQ(upd.op, 1);
  EXPECT_EQ(upd.reclen, 2);
  // The image begins with a zero byte, so without the length of 2 the expected string would be
  // empty.
  EXPECT_EQ(upd.before, std::string("\x00\x01", 2));
  EXPECT_EQ(upd.after, std::string("\xff\x02", 2));

  const Seen &del = g_seen[2];
  EXPECT_EQ(del.op, 5);
  EXPECT_EQ(del.before, "\xaa");
  EXPECT_FALSE(del.after);
  // A new session replaces the whole one: left-out entries are absent.
  EXPECT_EQ(del.user, "OTHER");
  // pname was set by the first session line, and the second names only the user, so a value here
  // would mean the two had been merged.
  EXPECT_FALSE(del.pname);
  EXPECT_TRUE(del.data.empty());

  const Seen &other = g_seen[3];
  // An op given as a number passes through unchanged and needs no image. With neither image
  // present the record length is 0 and both pointers are null.
  EXPECT_EQ(other.op, 9);
  EXPECT_EQ(other.recnum, -1);
  EXPECT_EQ(other.reclen, 0);
  EXPECT_FALSE(other.before);
  EXPECT_FALSE(other.after);
  EXPECT_TRUE(other.items.empty());  // no schema for INV.PARTS

  // Header 0, schema 1, session 2, three changes, session 6, change 7.
  EXPECT_EQ(position(), "1-1.7");
}

// The item and session calls are tried in three states: before a run, inside a callback and after
// the run. Outside the callback they answer 0 or null even though the log has both items and a
// session.
TEST_F(Fwutil, ItemListCyclesAndSessionCallsAreSafeOutsideTheCallback) {
  const char *name;
  int type, size, count, unused;
  // Before any change: nothing, and no crash.
  EXPECT_EQ(Fwu_get_item(&name, &type, &size, &count, &unused), 0);
  EXPECT_EQ(Fwu_get_session_entry("pname"), nullptr);
  EXPECT_EQ(Fwu_get_session_elements(), 0);
  EXPECT_EQ(Fwu_get_session_data(0), nullptr);

  ASSERT_EQ(fwlog(std::string(kSchema) +
                  R"({"session": {"pname": "P", "data": ["x"]}})"
                  "\n" +
                  insert(1)),
            0);
  // The callback is a plain C function pointer, so its lambda can capture nothing and shares its
  // results through statics. They are cleared first because statics outlive one run of the test
  // body.
  static std::vector<std::string> names;
  static std::vector<int> results;
  names.clear();
  results.clear();
  auto cb = [](void *, const char *, const char *, long, int, long, int, const char *,
               const char *) {
    const char *n;
    int t, s, c, u;
    // Two items, a 0, and then the first item again.
    for (int i = 0; i < 4; i++) {
      // With two items the four calls return 1, 1, 0, 1. The 0 ends a loop such as the one in
      // record_cb and also rewinds the list, so a second loop in the same callback would see all
      // items again.
      int r = Fwu_get_item(&n, &t, &s, &c, &u);
      results.push_back(r);
      // The name is read only after a call that returned an item; a 0 is recorded as a dash.
      names.push_back(r ? n : "-");
    }
    EXPECT_EQ(Fwu_get_session_entry("nosuch"), nullptr);
    // The session has one data element, so 1 is the first index past the end and -1 the one before
    // the start.
    EXPECT_EQ(Fwu_get_session_data(1), nullptr);
    EXPECT_EQ(Fwu_get_session_data(-1), nullptr);
    return 0;
  };
  ASSERT_EQ(Fwu_process(cb, cfg_.c_str(), stat_.c_str(), nullptr), 0);
  EXPECT_EQ(results, (std::vector<int>{1, 1, 0, 1}));
  EXPECT_EQ(names, (std::vector<std::string>{"ORDNO", "NAME", "-", "ORDNO"}));
  // After the run, outside the callback: nothing again.
  EXPECT_EQ(Fwu_get_item(&name, &type, &size, &count, &unused), 0);
  EXPECT_EQ(Fwu_get_session_entry("pname"), nullptr);
  EXPECT_EQ(Fwu_get_session_elements(), 0);
}

// Each change gets the item list of its own database and dataset, as the
// latest schema record before it gave it, however the changes alternate.
TEST_F(Fwutil, ItemListsFollowEachChangesDatasetAndItsLatestSchema) {
  // Builds a schema line from ready-made item text, so one dataset can be declared twice with
  // different lists.
  auto schema = [](const char *db, const char *set, const std::string &items) {
    return std::string(R"({"schema": {"db": ")") + db + R"(", "set": ")" + set +
           R"(", "items": [)" + items + "]}}\n";
  };
  // The image is given as hex, which needs no schema. That lets changes for datasets without one,
  // such as INV.ORDERS, into the log.
  auto change = [](const char *db, const char *set, int n) {
    return std::string(R"({"op": "insert", "db": ")") + db + R"(", "set": ")" + set +
           R"(", "time": 1000, "recnum": )" + std::to_string(n) + R"(, "after_hex": "00"})" + "\n";
  };
  const std::string two =
      R"({"name": "ORDNO", "type": "I", "size": 4}, {"name": "NAME", "type": "X", "size": 4, "count": 2})";
  const std::string three = two + R"(, {"name": "QTY", "type": "J", "size": 2})";
  const std::string one = R"({"name": "ID", "type": "K", "size": 4})";
  // Changes 1 to 5 come before the second ORDERS schema and 6 to 11 after it. ORDER and SALE are
  // prefixes of known names, and INV.ORDERS shares only its set name, so a lookup that compared
  // loosely would give these changes a list they must not have.
  ASSERT_EQ(fwlog(schema("SALES", "ORDERS", two) + schema("SALES", "STAFF", one) +
                  change("SALES", "ORDERS", 1) + change("SALES", "ORDERS", 2) +
                  change("INV", "ORDERS", 3) + change("SALES", "STAFF", 4) +
                  change("SALES", "ORDERS", 5) + schema("SALES", "ORDERS", three) +
                  change("SALES", "ORDERS", 6) + change("SALES", "STAFF", 7) +
                  change("SALES", "ORDERS", 8) + change("SALES", "ORDER", 9) +
                  change("SALES", "ORDERS", 10) + change("SALE", "ORDERS", 11)),
            0);
  g_with_items = true;
  ASSERT_EQ(process(), 0);
  using Items = std::vector<std::string>;
  const Items kTwo = {"ORDNO I 4 1", "NAME X 4 2"},
              kThree = {"ORDNO I 4 1", "NAME X 4 2", "QTY J 2 1"}, kOne = {"ID K 4 1"}, kNone;
  // Entry i belongs to change i + 1. ORDERS has two items up to change 5 and three from change 6
  // on, STAFF keeps its one item throughout, and changes 3, 9 and 11 have none.
  const std::vector<Items> want = {kTwo, kTwo,   kNone, kOne,   kTwo, kThree,
                                   kOne, kThree, kNone, kThree, kNone};
  // A fatal check, because the loop below indexes g_seen by the size of want.
  ASSERT_EQ(g_seen.size(), want.size());
  for (size_t i = 0; i < want.size(); i++)
    EXPECT_EQ(g_seen[i].items, want[i]) << "change " << i + 1;
}

// Session entries are named exactly; a name that only begins like one, or
// has another case, names nothing.
TEST_F(Fwutil, SessionEntriesAnswerTheirExactNamesOnly) {
  ASSERT_EQ(
      fwlog(std::string(kSchema) +
            R"({"session": {"pname": "P", "user": "U", "login": "L", "pid": "7", "info": "I"}})"
            "\n" +
            insert(1)),
      0);
  // Static so that the callback can use the table without a capture. Beside the five real names it
  // holds prefixes, longer names, another case and the empty name, each of which must give null.
  static const std::vector<std::pair<const char *, const char *>> kCases = {
      {"pname", "P"},      {"user", "U"},    {"login", "L"},
      {"pid", "7"},        {"info", "I"},    {"p", nullptr},
      {"pn", nullptr},     {"pi", nullptr},  {"pidx", nullptr},
      {"pnames", nullptr}, {"", nullptr},    {"PNAME", nullptr},
      {"users", nullptr},  {"log", nullptr}, {"information", nullptr},
      {"x", nullptr}};
  static std::vector<std::string> got;
  got.clear();
  auto cb = [](void *, const char *, const char *, long, int, long, int, const char *,
               const char *) {
    for (const auto &c : kCases) {
      const char *v = Fwu_get_session_entry(c.first);
      // A null answer is kept as the text "(null)", so results and expectations compare as strings
      // and a missing entry differs from an empty one.
      got.push_back(v ? v : "(null)");
    }
    return 0;
  };
  ASSERT_EQ(Fwu_process(cb, cfg_.c_str(), stat_.c_str(), nullptr), 0);
  ASSERT_EQ(got.size(), kCases.size());
  for (size_t i = 0; i < kCases.size(); i++)
    EXPECT_EQ(got[i], kCases[i].second ? kCases[i].second : "(null)")
        << '"' << kCases[i].first << '"';
}

// Fwu_SessionSerial stays while the session stays, and moves on with a
// session record and with a new log file (whose state begins afresh: here a
// second file written without a session record), so a driver may keep what
// it fetched while the number is the same.
TEST_F(Fwutil, SessionSerialMovesOnExactlyWhenTheSessionMayHaveChanged) {
  // fwlog writes file 1 and ends it with a rotation, which sends the reader on to file 2. That
  // file is then written by hand, so it can lack the session record that this test needs to be
  // absent.
  ASSERT_EQ(fwlog(std::string(kSchema) +
                  R"({"session": {"user": "A"}})"
                  "\n" +
                  insert(1) + insert(2) +
                  R"({"session": {"user": "B"}})"
                  "\n" +
                  insert(3) +
                  R"({"rotate": true})"
                  "\n"),
            0);
  std::vector<char> second;
  fwl::HeaderBody h;
  // The header's sequence number agrees with the file number used in file(2) below. The header has
  // tag 0 and the two changes tags 1 and 2, as in a file written by fwlog.
  h.sequence = 2;
  fwl::append_frame(&second, fwl::kHeader, 0, fwl::encode_header(h));
  for (uint32_t tag : {1u, 2u}) {
    fwl::ChangeBody c;
    c.op = 3;
    c.db = "SALES";
    c.set = "ORDERS";
    // Gives record numbers 4 and 5, following the 1 to 3 of the first file.
    c.recnum = 3 + tag;
    c.after = std::string(12, 'z');
    fwl::append_frame(&second, fwl::kChange, tag, fwl::encode_change(c));
  }
  // The length is passed along because the frames are binary and may hold zero bytes.
  spit(file(2), std::string(second.data(), second.size()));

  using SerialFn = unsigned long (*)();
  static SerialFn serial;
  // The function is found by name at run time, which works only while the symbol is visible to the
  // dynamic linker. The pointer is static for the sake of the lambda below.
  serial = reinterpret_cast<SerialFn>(dlsym(RTLD_DEFAULT, "Fwu_SessionSerial"));
  ASSERT_NE(serial, nullptr);
  static std::vector<unsigned long> got;
  static std::vector<std::string> users;
  got.clear();
  users.clear();
  auto cb = [](void *, const char *, const char *, long, int, long, int, const char *,
               const char *) {
    got.push_back(serial());
    const char *u = Fwu_get_session_entry("user");
    users.push_back(u ? u : "(null)");
    return 0;
  };
  ASSERT_EQ(Fwu_process(cb, cfg_.c_str(), stat_.c_str(), nullptr), 0);
  // Three changes from file 1 and two from file 2. The comparisons below index up to 4.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(users, (std::vector<std::string>{"A", "A", "B", "(null)", "(null)"}));
  // Serials are compared only for being equal or different, never against a number, so the test
  // does not fix where they start or by how much they move.
  EXPECT_EQ(got[1], got[0]) << "the same session";
  EXPECT_NE(got[2], got[1]) << "a session record";
  EXPECT_NE(got[3], got[2]) << "a new log file";
  // Both changes lie in file 2 with no session record between them, so a new serial here would
  // make a driver fetch the same session again.
  EXPECT_EQ(got[4], got[3]);
}

// A record cut short at the end of the log is not an error in this mode: the run returns 0, stays
// before it, and a later run reads it once its bytes are complete.
TEST_F(Fwutil, SynconlyStopsBeforeAPartialRecord) {
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1)), 0);
  // Half of a well-formed change, as a writer caught mid-write leaves it.
  fwl::ChangeBody c;
  // Tag 3 is the next free one, after header 0, schema 1 and change 2. The body is a valid change,
  // so the record is readable as soon as the second half is appended.
  c.op = 3;
  c.db = "SALES";
  c.set = "ORDERS";
  c.recnum = 2;
  c.after = std::string(12, 'z');
  std::vector<char> frame;
  fwl::append_frame(&frame, fwl::kChange, 3, fwl::encode_change(c));
  size_t half = frame.size() / 2;
  {
    // The inner block closes the stream, which flushes the bytes to the file before the reader
    // runs.
    std::ofstream out(file(1), std::ios::binary | std::ios::app);
    out.write(frame.data(), static_cast<std::streamsize>(half));
  }
  ASSERT_EQ(process(), 0);
  EXPECT_EQ(recnums(), (std::vector<long>{1}));
  EXPECT_EQ(position(), "1-1.2");
  // The rest arrives: the next run delivers the whole record, once.
  {
    std::ofstream out(file(1), std::ios::binary | std::ios::app);
    out.write(frame.data() + half, static_cast<std::streamsize>(frame.size() - half));
  }
  // Emptied so that the list shows the second run alone. The status file is left in place, and it
  // is what keeps change 1 from coming again.
  g_seen.clear();
  ASSERT_EQ(process(), 0);
  EXPECT_EQ(recnums(), (std::vector<long>{2}));
  EXPECT_EQ(g_seen[0].after, std::string(12, 'z'));
}

// Three runs share one status file: the first reads from the start, the second goes on across a
// rotation, and the third finds nothing new.
TEST_F(Fwutil, RestartContinuesFromTheStatusFile) {
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1) + insert(2)), 0);
  ASSERT_EQ(process(), 0);
  EXPECT_EQ(recnums(), (std::vector<long>{1, 2}));
  // The first line is 15 characters and a newline, hence 16.
  EXPECT_EQ(slurp(stat_).substr(0, 16), "fwutil-status 1\n");
  // Appended in a later run of fwlog, across a rotation.
  ASSERT_EQ(fwlog(insert(3) + "{\"rotate\": true}\n" + insert(4)), 0);
  g_seen.clear();
  g_with_items = true;
  ASSERT_EQ(process(), 0);
  EXPECT_EQ(recnums(), (std::vector<long>{3, 4}));
  // The new file restates the schema, so items are known there too.
  EXPECT_EQ(g_seen[1].items, (std::vector<std::string>{"ORDNO I 4 1", "NAME X 4 2"}));
  // Tags begin again in each file: in file 2 the header is 0, the restated schema 1 and change 4
  // has tag 2.
  EXPECT_EQ(position(), "1-2.2");
  // Nothing new: nothing delivered, position kept.
  g_seen.clear();
  ASSERT_EQ(process(), 0);
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(position(), "1-2.2");
}

// record_cb records a change before it refuses it, so change 2 appears in the results of both
// runs: refused in the first, accepted in the second.
TEST_F(Fwutil, RefusedChangeStopsTheLoopAndComesAgain) {
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1) + insert(2) + insert(3)), 0);
  // The index counts from the last clearing of g_seen, so 1 means the second change of this run.
  g_refuse_at = 1;
  EXPECT_NE(process(), 0);
  EXPECT_EQ(recnums(), (std::vector<long>{1, 2}));
  EXPECT_EQ(position(), "1-1.2");  // before the refused change (tag 3)
  g_seen.clear();
  g_refuse_at = -1;
  ASSERT_EQ(process(), 0);
  EXPECT_EQ(recnums(), (std::vector<long>{2, 3}));
}

// Each of the three files holds one change, so the record numbers delivered show in which file
// reading began.
TEST_F(Fwutil, StartSelectsALogFileOnlyWithoutStatusFile) {
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1) + "{\"rotate\": true}\n" + insert(2) +
                  "{\"rotate\": true}\n" + insert(3)),
            0);
  // Starting at file 2 leaves out change 1 and then runs on into file 3.
  ASSERT_EQ(process("2"), 0);
  EXPECT_EQ(recnums(), (std::vector<long>{2, 3}));
  // Gives the second run something to deliver. If -start 1 were obeyed, changes 1 to 4 would come
  // instead of 4 alone.
  ASSERT_EQ(fwlog(insert(4)), 0);
  // The status file now holds a position: -start 1 is ignored, and -verbose
  // says so.
  g_seen.clear();
  // The notice about the ignored start is looked for with verbose on; TearDown switches it off
  // again.
  Fwu_verbose(1);
  std::string err;
  ASSERT_EQ(process("1", &err), 0);
  EXPECT_EQ(recnums(), (std::vector<long>{4}));
  EXPECT_NE(err.find("-start 1 ignored"), std::string::npos) << err;
}

// With null for both paths the library reads the directory fwlog and writes fwutil.status, both in
// the working directory. The log is therefore written to that subdirectory and not to log_.
TEST_F(Fwutil, DefaultsAreTheWorkingDirectory) {
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1), nullptr, dir_ + "/fwlog"), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process. The results are kept in variables and
  // checked after changing back, because a fatal check in between would leave later tests in the
  // wrong directory.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  int rc = Fwu_process(record_cb, nullptr, nullptr, nullptr);
  bool have_status = fs::exists(dir_ + "/fwutil.status");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(recnums(), (std::vector<long>{1}));
  EXPECT_TRUE(have_status);
}

// The main thread reads while the second appends through fwlog processes. The writer watches the
// atomic g_count and does not touch g_seen, which the callback is changing at the same time.
TEST_F(Fwutil, FollowModePicksUpAppendsAndRotationAndEndsAtTheMarker) {
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1)), 0);
  // Set before the thread starts, so that the main thread stays the only one to call the library.
  Fwu_synconly(0);
  std::thread writer([this] {
    // Each step waits until the reader has caught up, so it really follows.
    auto wait_for = [](size_t n) {
      // Gives up after 2000 waits of 5 ms, about 10 seconds, and then goes on. The end marker is
      // still written, so a missed change shows up as a failed check and not as an endless read.
      for (int i = 0; i < 2000 && g_seen_count() < n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    wait_for(1);
    fwlog(insert(2));
    wait_for(2);
    fwlog("{\"rotate\": true}\n");
    // Leaves some time between the rotation and the next change, so the reader can meet the end of
    // file 1 before there is anything new to deliver.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fwlog(insert(3));
    wait_for(3);
    // Change 99 stands behind the end marker and must not be delivered.
    fwlog("{\"end\": true}\n" + insert(99));
  });
  // Blocks until the marker is read. Nothing between starting the thread and joining it may return
  // early, since destroying a thread that was not joined ends the program.
  int rc = process();
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(recnums(), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(Fwu_CurrentLogSequence(), 2);
}

// The saved position is read while the loop is still running; after the return it would prove
// nothing about saving during a wait.
TEST_F(Fwutil, StatusIsSavedAtCatchUpWhileFollowing) {
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1)), 0);
  Fwu_synconly(0);
  std::string saved;
  std::thread writer([&] {
    // Once the reader is waiting, the status file holds the position after
    // change 1; then the end marker lets the loop return.
    for (int i = 0; i < 2000; i++) {
      // The main thread reads this string only after the join, so it needs no lock. If the tag
      // does not appear within about 10 seconds, it keeps the last content read for the failure
      // message.
      saved = slurp(stat_);
      if (saved.find("tag 2\n") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fwlog("{\"end\": true}\n");
  });
  int rc = process();
  writer.join();
  EXPECT_EQ(rc, 0);
  // Change 1 has tag 2. Both lines are matched together, which ties the tag to log file 1.
  EXPECT_NE(saved.find("sequence 1\ntag 2\n"), std::string::npos) << saved;
}

TEST_F(Fwutil, StatusIsSavedEverySecondAndNeverPastTheCurrentChange) {
  std::string lines = kSchema;
  // One batch of eight changes with tags 2 to 9, so the reader does not catch up before the last
  // and a save on catching up cannot explain what is found.
  for (int i = 1; i <= 8; i++) lines += insert(i);
  ASSERT_EQ(fwlog(lines), 0);
  // A slow consumer: 8 changes of 200 ms.  By the last one more than a
  // second has passed, so the status file holds a position, and that
  // position lies before the change still in the callback.
  static std::string path;
  static std::string seen_at_last;
  path = stat_;
  seen_at_last.clear();
  auto cb = [](void *, const char *, const char *, long, int, long recnum, int, const char *,
               const char *) {
    // The file is read on entry to change 8, after seven waits of 200 ms, about 1.4 seconds into
    // the run.
    if (recnum == 8) seen_at_last = slurp(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
  };
  ASSERT_EQ(Fwu_process(cb, cfg_.c_str(), stat_.c_str(), nullptr), 0);
  // Change n has tag n + 1; change 8 (tag 9) is not accepted yet.
  size_t at = seen_at_last.find("tag ");
  ASSERT_NE(at, std::string::npos) << "no status saved while changes flowed";
  // Skips the four characters of "tag "; the conversion stops at the newline after the number.
  int tag = std::stoi(seen_at_last.substr(at + 4));
  // Tag 2 means change 1 was accepted and tag 8 that change 7 was. A 9 would claim change 8 while
  // it is still in the callback, and a crash there would lose it.
  EXPECT_GE(tag, 2);
  EXPECT_LE(tag, 8);
}

TEST_F(Fwutil, ConcurrentWritersKeepTheirOwnSessions) {
  ASSERT_EQ(fwlog(kSchema), 0);
  // Two fwlog processes append at once, each under its own session; every
  // change must come out with the session of the writer that made it.
  auto lines = [](const std::string &user, int base) {
    // Each batch opens with its own session line. The record numbers tell the writers apart: 1000
    // to 1299 for A and 2000 to 2299 for B.
    std::string t = R"({"session": {"user": ")" + user + "\"}}\n";
    for (int i = 0; i < 300; i++) t += insert(base + i);
    return t;
  };
  int rc_a = -1, rc_b = -1;
  // Each thread stores into its own result variable, and the atomic counter in the fixture gives
  // each run its own input and output files.
  std::thread a([&] { rc_a = fwlog(lines("A", 1000)); });
  std::thread b([&] { rc_b = fwlog(lines("B", 2000)); });
  a.join();
  b.join();
  ASSERT_EQ(rc_a, 0);
  ASSERT_EQ(rc_b, 0);
  ASSERT_EQ(process(), 0);
  ASSERT_EQ(g_seen.size(), 600u);
  std::vector<long> from_a, from_b;
  for (const Seen &s : g_seen) {
    // A fatal check, because the next line reads the value of the optional.
    ASSERT_TRUE(s.user) << s.recnum;
    EXPECT_EQ(*s.user, s.recnum < 2000 ? "A" : "B") << s.recnum;
    (s.recnum < 2000 ? from_a : from_b).push_back(s.recnum);
  }
  // Each writer's changes keep their order.
  EXPECT_TRUE(std::is_sorted(from_a.begin(), from_a.end()));
  // With 600 changes in total and 300 from A, the other 300 are from B, so neither list can be
  // sorted merely by being short.
  EXPECT_TRUE(std::is_sorted(from_b.begin(), from_b.end()));
  EXPECT_EQ(from_a.size(), 300u);
}

TEST_F(Fwutil, RecordBeyondTheFrameLimitIsRefusedBeforeAnythingIsWritten) {
#ifdef QUILLON_SANITIZED
  // Parsing a line of more than 64 MiB takes minutes under the sanitizers;
  // the refusal is plain logic, checked by the normal build.
  GTEST_SKIP() << "too slow under the sanitizers";
#endif
  // Creates log file 1 first, so there is a size to compare with afterwards.
  ASSERT_EQ(fwlog(kSchema), 0);
  auto size_before = fs::file_size(file(1));
  // One session line whose record readers would take for corruption.
  std::string huge = R"({"session": {"data": [")" + std::string(fwl::kMaxBody, 'x') + "\"]}}\n";
  std::string err;
  EXPECT_EQ(fwlog(huge + insert(1), &err, "", 100), 1);
  // A search that may match only at position 0 is a test for a prefix. The printed text is cut to
  // 200 characters in case the long line is echoed.
  EXPECT_EQ(err.rfind("fwlog: line 1: record too long", 0), 0u) << err.substr(0, 200);
  EXPECT_EQ(fs::file_size(file(1)), size_before);
  ASSERT_EQ(process(), 0);
  EXPECT_TRUE(g_seen.empty());
}

// A way to break one thing and the exact complaint it must cause. The setup is a plain function
// pointer, so each case is a lambda without captures and works from the directory it is given.
struct ErrorCase {
  const char *name;
  // Prepares the situation in the test's directory; returns the -start.
  const char *(*setup)(Fwutil *t, const std::string &dir);
  const char *message;  // expected in standard error; %D is the test directory
};

// googletest finds this function by argument type and shows the case name in its output instead of
// the bytes of the struct.
void PrintTo(const ErrorCase &c, std::ostream *os) {
  *os << c.name;
}

// Fwutil is already a test class, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class FwutilErrors : public Fwutil, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(FwutilErrors, OneClearLineAndFailure) {
  const ErrorCase &c = GetParam();
  // A sound log is written before the setup runs, so the failure can come only from what the setup
  // changes.
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1) + insert(2)), 0);
  const char *start = c.setup(this, dir_);
  std::string err;
  EXPECT_NE(process(start, &err), 0);
  std::string want = c.message;
  // Replaces each %D with the test directory, searching again from the front every time. The loop
  // ends because the directory name itself contains no %D.
  for (size_t at; (at = want.find("%D")) != std::string::npos;) want.replace(at, 2, dir_);
  // Compared as a whole, so a second line or extra text on standard error fails the case too.
  EXPECT_EQ(err, "fwutil: " + want + "\n");
}

// The last argument names each test after its case, so the names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FwutilErrors,
    ::testing::Values(
        ErrorCase{"MissingLogDirectory",
                  [](Fwutil *, const std::string &d) -> const char * {
                    spit(d + "/fwutil.cfg", "logdir = " + d + "/nosuch\n");
                    return nullptr;
                  },
                  "cannot read log directory %D/nosuch: No such file or directory"},
        ErrorCase{"ConfigUnknownKey",
                  [](Fwutil *, const std::string &d) -> const char * {
                    spit(d + "/fwutil.cfg", "# c\n\nlogdir = x\nlogsize = 5\n");
                    return nullptr;
                  },
                  "config file %D/fwutil.cfg line 4: unknown key \"logsize\""},
        ErrorCase{"ConfigMalformedLine",
                  [](Fwutil *, const std::string &d) -> const char * {
                    spit(d + "/fwutil.cfg", "logdir\n");
                    return nullptr;
                  },
                  "config file %D/fwutil.cfg line 1: expected \"key = value\""},
        ErrorCase{"ConfigMissing",
                  [](Fwutil *, const std::string &d) -> const char * {
                    fs::remove(d + "/fwutil.cfg");
                    return nullptr;
                  },
                  "cannot open config file %D/fwutil.cfg: No such file or directory"},
        ErrorCase{"BadStatusFile",
                  [](Fwutil *, const std::string &d) -> const char * {
                    spit(d + "/status", "fwutil-status 1\ngeneration 1\nsequence x\n");
                    return nullptr;
                  },
                  "status file %D/status line 3: expected \"sequence N\""},
        ErrorCase{
            "StatusNamesNoFile",
            [](Fwutil *, const std::string &d)
                -> const char
                    * {
                      // Well formed, but it names log file 4 while the log has only file 1. The
                      // run must fail and not start again from another file.
                      spit(d + "/status",
                           "fwutil-status 1\ngeneration 1\nsequence 4\ntag 0\noffset 0\n");
                      return nullptr;
                    },
            "cannot open log file %D/log/fwlog.000004: No such file or directory"},
        ErrorCase{"StatusCannotBeSaved",
                  [](Fwutil *, const std::string &d) -> const char
                                                         * {
                                                           // The save begins by creating status.tmp, and a
                                                           // directory of that name makes this step fail.
                                                           fs::create_directory(d + "/status.tmp");
                                                           return nullptr;
                                                         },
                  "cannot save status file %D/status (create %D/status.tmp): Is a directory"},
        ErrorCase{"StartNotANumber",
                  [](Fwutil *, const std::string &) -> const char * { return "2x"; },
                  "-start 2x: not a log file number"},
        ErrorCase{"StartNamesNoFile",
                  [](Fwutil *, const std::string &) -> const char * { return "9"; },
                  "-start 9: no log file %D/log/fwlog.000009"}),
    [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

TEST_F(Fwutil, CorruptRecordIsNamedAndThePositionStaysBeforeIt) {
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1) + insert(2) + insert(3)), 0);
  // Find the offset of the third record after the schema (change 2) in the
  // dump and damage a byte of its body.
  std::string d = dump();
  // The blanks around the text keep it from matching longer numbers such as 30. Tag 3 is change 2,
  // after header 0, schema 1 and change 1.
  size_t tag3 = d.find(" tag 3 ");
  ASSERT_NE(tag3, std::string::npos) << d;
  // Searching backwards from the tag finds the @ of the same record. In a line holding "@150 tag 3
  // " the text between the two is 150, the record's offset.
  size_t at_pos = d.rfind('@', tag3);
  long offset = std::stol(d.substr(at_pos + 1, tag3 - at_pos - 1));
  {
    // Opened for both reading and writing, which keeps the content; output alone would empty the
    // file. One byte is replaced in place, so no record moves.
    std::fstream f(file(1), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset + 20);
    f.put('!');
  }
  std::string err;
  EXPECT_NE(process(nullptr, &err), 0);
  EXPECT_EQ(err, "fwutil: corrupt record in " + file(1) + " at offset " + std::to_string(offset) +
                     ": bad record checksum\n");
  // Change 1 was delivered before the damage was met. Change 3 is intact but is not delivered,
  // because the reader does not skip over a bad record.
  EXPECT_EQ(recnums(), (std::vector<long>{1}));
  EXPECT_EQ(position(), "1-1.2");
  // The position is saved although the run failed, so a later run does not deliver change 1 again.
  EXPECT_NE(slurp(stat_).find("tag 2\n"), std::string::npos);
}

// The first run creates the status file that Fwu_status reads. Each capture of standard output is
// fetched before the next begins, since googletest allows one at a time.
TEST_F(Fwutil, StatusShowsThePosition) {
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1)), 0);
  ASSERT_EQ(process(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Fwu_status(stat_.c_str(), 0), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Status file " + stat_ + ": forward log position 1-1.2\n");
  testing::internal::CaptureStdout();
  // A second argument of 1 gives the position in words with its byte offset, where 0 gave the
  // short form.
  Fwu_status(stat_.c_str(), 1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("generation 1, log file 1, tag 2, offset "), std::string::npos) << out;
  testing::internal::CaptureStdout();
  Fwu_version();
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// fwlog answers --help and --version on standard output, and append says
// how many changes it appended.
TEST_F(Fwutil, FwlogHelpVersionAndTheCountOfChangesAppended) {
  // Runs the program with free arguments, which the fixture's fwlog cannot do because it always
  // appends.
  auto fwlog_run = [&](const std::vector<std::string> &args) {
    std::vector<std::string> argv{FWLOG_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, dir_, {"/dev/null", dir_ + "/o", dir_ + "/e"}, 30);
  };
  testsupport::Result help = fwlog_run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: fwlog append DIR", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("fwlog: appended N changes to DIR"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
  testsupport::Result version = fwlog_run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("fwlog (Quillon) ") + QUILLON_VERSION + "\n");
  // An unknown option puts the usage text on standard error with status 2, while a requested
  // --help puts it on standard output with status 0.
  testsupport::Result usage = fwlog_run({"--nosuch"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err.rfind("usage: fwlog append DIR", 0), 0u) << usage.err;

  std::string err;
  // Six lines go in and three are changes; the schema, the rotation and the end marker are not
  // counted.
  ASSERT_EQ(fwlog(std::string(kSchema) + insert(1) + "{\"rotate\": true}\n" + insert(2) +
                      insert(3) + "{\"end\": true}\n",
                  &err),
            0);
  EXPECT_EQ(err, "fwlog: appended 3 changes to " + log_ + "\n");
  // A count of one takes the singular "change", while 0 below takes the plural.
  ASSERT_EQ(fwlog(insert(4), &err), 0);
  EXPECT_EQ(err, "fwlog: appended 1 change to " + log_ + "\n");
  ASSERT_EQ(fwlog(kSchema, &err), 0);
  EXPECT_EQ(err, "fwlog: appended 0 changes to " + log_ + "\n");
}

// One input line that fwlog must refuse. The reason is a part of the expected message, so a case
// may pin the exact column or just a few telling words.
struct BadLine {
  const char *name;
  const char *line;
  const char *reason;
  const char *schema = "";  // an extra schema line written before the test's lines
};

void PrintTo(const BadLine &b, std::ostream *os) {
  *os << b.name;
}

class FwlogMalformed : public Fwutil, public ::testing::WithParamInterface<BadLine> {};

// Tests that fwlog keeps what came before a bad line, names that line and reads no further.
TEST_P(FwlogMalformed, NamesTheLineAndWritesNothingOfIt) {
  const BadLine &b = GetParam();
  ASSERT_EQ(fwlog(std::string(kSchema) + b.schema), 0);
  auto size_before = fs::file_size(file(1));
  std::string err;
  EXPECT_EQ(fwlog(insert(1) + "\n" + b.line + "\n" + insert(2), &err), 1);
  // Line 1 is written; line 3 (after a blank line 2) is refused, in fwlog's
  // own words; line 4 never read.
  EXPECT_TRUE(err.rfind("fwlog: line 3: ", 0) == 0 || err.rfind("fwlog: line 3, column ", 0) == 0)
      << err;
  EXPECT_NE(err.find(b.reason), std::string::npos) << err;
  // This text would show that the JSON library's own exception message had reached the user.
  EXPECT_EQ(err.find("json.exception"), std::string::npos) << err;
  ASSERT_EQ(process(), 0);
  EXPECT_EQ(recnums(), (std::vector<long>{1}));
  // Header, schemas and the one change of line 1: nothing of line 3.
  std::string d = dump();
  std::string last_tag = " tag " + std::to_string(*b.schema ? 3 : 2) + " insert ";
  EXPECT_NE(d.find(last_tag), std::string::npos) << d;
  EXPECT_EQ(d.find(" tag " + std::to_string(*b.schema ? 4 : 3)), std::string::npos) << d;
  EXPECT_GT(fs::file_size(file(1)), size_before);
}

// Columns count from 1. The NotJson line has 7 characters, so it ends at column 8, and in
// TextAfterJson the object fills 13 columns and a blank one more, which puts the x at 15. The BIG
// schema asks for 16000000 * 16000000 bytes, far more than 32 bits can count, so its size must be
// checked before an image is built.
INSTANTIATE_TEST_SUITE_P(
    Lines, FwlogMalformed,
    ::testing::Values(
        BadLine{"NotJson",
                "{\"op\": ", "line 3, column 8: not a JSON line: it ends inside a value\n"},
        BadLine{"TextAfterJson", R"({"end": true} x)",
                "line 3, column 15: not a JSON line: unexpected 'x'\n"},
        BadLine{"NotText", "{\"op\": \xff}",
                "line 3, column 8: not a JSON line: unexpected byte 0xff\n"},
        BadLine{"UnknownKind", R"({"hello": 1})", "expected one of"},
        BadLine{"UnknownChangeKey",
                R"({"op": "insert", "db": "SALES", "set": "ORDERS", "aftr": {}})",
                "unknown key \"aftr\""},
        BadLine{"BadOp", R"({"op": "upsert", "db": "SALES", "set": "ORDERS", "after_hex": "00"})",
                "\"op\" must be"},
        BadLine{"NoSchema", R"({"op": "insert", "db": "X", "set": "Y", "after": {"A": 1}})",
                "no schema for X.Y"},
        BadLine{"BadValue",
                R"({"op": "insert", "db": "SALES", "set": "ORDERS", "after": {"ORDNO": "x"}})",
                "item ORDNO (I 4): expected an integer"},
        BadLine{
            "UnequalImages",
            R"({"op": "update", "db": "SALES", "set": "ORDERS", "before_hex": "00", "after_hex": "0000"})",
            "differ in length"},
        BadLine{"InsertWithoutImage", R"({"op": "insert", "db": "SALES", "set": "ORDERS"})",
                "after image"},
        BadLine{"BadHex", R"({"op": "delete", "db": "SALES", "set": "ORDERS", "before_hex": "0g"})",
                "not a hex digit"},
        BadLine{
            "BadSchema",
            R"({"schema": {"db": "A", "set": "B", "items": [{"name": "N", "type": "IJ", "size": 2}]}})",
            "one letter"},
        BadLine{"BadRotate", R"({"rotate": 1})", "rotate line"},
        // A schema may declare items no record can hold: refused, not a crash.
        BadLine{
            "ImageBeyondAnyRecord", R"({"op": "insert", "db": "SALES", "set": "BIG", "after": {}})",
            "image too long",
            R"({"schema": {"db": "SALES", "set": "BIG", "items": [{"name": "N", "type": "X", "size": 16000000, "count": 16000000}]}})"
            "\n"},
        BadLine{
            "SingleOutOfRange",
            R"({"op": "insert", "db": "SALES", "set": "FL", "after": {"F": 1e300}})",
            "item F (E 4): 1e+300 out of range",
            R"({"schema": {"db": "SALES", "set": "FL", "items": [{"name": "F", "type": "E", "size": 4}]}})"
            "\n"}),
    [](const ::testing::TestParamInfo<BadLine> &i) { return std::string(i.param.name); });

}  // namespace
