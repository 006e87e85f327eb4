/*
 * damaged_log_test.cpp - the real quillon on a forward log that fwlog wrote
 * and that was then damaged between its files: a file removed, emptied or
 * cut short while a later file exists, or a rotate record that names a
 * later file than the next.  In -synconly and in follow mode
 * alike the run ends by itself with status 1 and one line that names the
 * damaged file, and the capture file holds exactly the changes before the
 * damage.
 *
 * Every test works in its own temporary directory; every program runs as a
 * child with a time limit and is killed when the test leaves early.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "fwutil/fwl_format.h"
#include "tests/support/test_support.h"

#ifndef QUILLON_BIN
#error "QUILLON_BIN must name the quillon program"
#endif
#ifndef FWLOG_BIN
#error "FWLOG_BIN must name the fwlog program"
#endif

namespace fs = std::filesystem;

namespace {

using testsupport::lines_of;
using testsupport::slurp;

// Bytes of a rotate record: frame header, next file number, checksum.
constexpr uintmax_t kRotateFrame = fwl::kFrameHeader + 4 + fwl::kFrameTrailer;

struct Damage {
  const char *name;
  void (*damage)(const std::string &logdir);
  int delivered;        // changes 0 .. delivered-1 are captured
  const char *message;  // %1 .. %4: the log files; %E: the offset of file 1's rotate record
};

void PrintTo(const Damage &d, std::ostream *os) {
  *os << d.name;
}

std::string log_file(const std::string &dir, uint32_t seq) {
  return fwl::log_file_name(dir, seq);
}

// Rewrites the rotate record at the end of log file 1, whole and checksummed,
// to name log file `next` instead of 2.
void rotate_to(const std::string &logdir, uint32_t next) {
  const std::string path = log_file(logdir, 1);
  std::string bytes = testsupport::slurp(path);
  const size_t at = bytes.size() - kRotateFrame;
  fwl::Frame f;
  const char *why = "";
  ASSERT_EQ(fwl::parse_frame(bytes.data() + at, kRotateFrame, &f, &why),
            fwl::FrameStatus::kComplete);
  ASSERT_EQ(f.kind, fwl::kRotate);
  std::vector<char> frame;
  fwl::append_frame(&frame, fwl::kRotate, f.tag, fwl::encode_rotate(next));
  ASSERT_EQ(frame.size(), kRotateFrame);
  bytes.replace(at, kRotateFrame, frame.data(), frame.size());
  testsupport::spit(path, bytes);
}

class DamagedLog : public ::testing::TestWithParam<std::tuple<Damage, bool>> {
 protected:
  testsupport::TempDir tmp_{"/tmp/damaged_log."};
};

TEST_P(DamagedLog, QuillonEndsWithAnErrorNamingTheFileAndCapturesNothingPastIt) {
  const Damage &d = std::get<0>(GetParam());
  const bool following = std::get<1>(GetParam());
  ASSERT_TRUE(tmp_.ok());
  const std::string dir = tmp_.path(), logdir = tmp_.file("fwlog");
  testsupport::prepare_run_dir(dir);
  // Three log files of ten changes each.
  std::string lines =
      R"({"schema": {"db": "SHOP", "set": "ORDERS", "items": [{"name": "ORDNO", "type": "I", "size": 4}]}})"
      "\n";
  for (int i = 0; i < 30; i++) {
    if (i == 10 || i == 20) lines += "{\"rotate\": true}\n";
    lines += R"({"op": "insert", "db": "SHOP", "set": "ORDERS", "time": 1709622489, "recnum": )" +
             std::to_string(i) + R"(, "after": {"ORDNO": )" + std::to_string(i) + "}}\n";
  }
  testsupport::Result w = testsupport::fwlog_append(
      FWLOG_BIN, logdir, dir, {tmp_.file("in"), tmp_.file("w.out"), tmp_.file("w.err")}, lines, 60);
  ASSERT_EQ(w.status, 0) << w.err;
  const uintmax_t rotate_at = fs::file_size(log_file(logdir, 1)) - kRotateFrame;
  d.damage(logdir);

  std::string want = d.message;
  auto put = [&](const std::string &key, const std::string &v) {
    for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), v);
  };
  for (uint32_t s = 1; s <= 4; s++) put("%" + std::to_string(s), log_file(logdir, s));
  put("%E", std::to_string(rotate_at));

  std::vector<std::string> argv{QUILLON_BIN, "-cfg", tmp_.file("eloq.cfg"), "-stat",
                                tmp_.file("fw.status")};
  if (!following) argv.push_back("-synconly");
  argv.insert(argv.end(), {"-recnum", tmp_.file("cap.msg")});
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "first run" : "run again");
    testsupport::Result r = testsupport::run(
        argv, dir, {tmp_.file("empty"), tmp_.file("q.out"), tmp_.file("q.err")}, 20);
    ASSERT_FALSE(r.timed_out) << "quillon kept waiting on a damaged log";
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> err = lines_of(r.err);
    EXPECT_NE(std::find(err.begin(), err.end(), "fwutil: " + want), err.end()) << r.err;
    EXPECT_NE(r.out.find("ERROR encountered during processing."), std::string::npos) << r.out;
    std::vector<long> got;
    if (fs::exists(tmp_.file("cap.msg")))
      for (const std::string &m : testsupport::consume(tmp_.file("cap.msg")))
        got.push_back(std::stol(m.substr(62, 15)));
    std::vector<long> expect;
    for (long i = 0; round == 0 && i < d.delivered; i++) expect.push_back(i);
    EXPECT_EQ(got, expect);  // and the second run, from the position kept, nothing more
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedLog,
                         ::testing::Combine(
                             ::testing::Values(
                                 Damage{
                                     "MiddleFileMissing",
                                     [](const std::string &l) { fs::remove(log_file(l, 2)); }, 10,
                                     "corrupt log: log file %2 is missing, but log file %3 exists"},
                                 Damage{"MiddleFileEmpty",
                                        [](const std::string &l) {
                                          fs::resize_file(log_file(l, 2), 0);
                                        },
                                        10,
                                        "corrupt log file %2 at offset 0: empty, but log file %3 "
                                        "exists"},
                                 Damage{"FirstFileEmpty",
                                        [](const std::string &l) {
                                          fs::resize_file(log_file(l, 1), 0);
                                        },
                                        0,
                                        "corrupt log file %1 at offset 0: empty, but log file %2 "
                                        "exists"},
                                 Damage{"FirstFileCutInsideItsRotateRecord",
                                        [](const std::string &l) {
                                          fs::resize_file(log_file(l, 1),
                                                          fs::file_size(log_file(l, 1)) - 3);
                                        },
                                        10,
                                        "corrupt log file %1 at offset %E: cut short inside a "
                                        "record, but log file %2 "
                                        "exists"},
                                 Damage{"FirstFileWithoutItsRotateRecord",
                                        [](const std::string &l) {
                                          fs::resize_file(
                                              log_file(l, 1),
                                              fs::file_size(log_file(l, 1)) - kRotateFrame);
                                        },
                                        10,
                                        "corrupt log file %1 at offset %E: ends without a rotate "
                                        "record, but log file %2 "
                                        "exists"},
                                 Damage{"RotateRecordSkipsAFile",
                                        [](const std::string &l) { rotate_to(l, 3); }, 10,
                                        "corrupt record in %1 at offset %E: rotate record names "
                                        "log file %3, not %2"},
                                 Damage{"GapInTheNumbering",
                                        [](const std::string
                                               &l) { fs::rename(log_file(l, 3), log_file(l, 4)); },
                                        20,
                                        "corrupt log: log file %3 is missing, but log file %4 "
                                        "exists"}),
                             ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Damage, bool>> &i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) ? "_Following" : "_Synconly");
                         });

}  // namespace
