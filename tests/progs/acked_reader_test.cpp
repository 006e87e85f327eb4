// acked_reader_test.cpp - the acknowledged reader on real message files:
// batches hold the records read with the offsets of their frames, only what
// it is told to consume leaves the file, offsets start again where an
// emptied file starts, another reader between its handles is refused, and
// the ends of a wait.
#include "acked_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using progs::AckedReader;

const char kOther[] = ": another reader has consumed records";

AckedReader::Settings settings_for(const std::string &file) {
  return {.file = file, .follow = false, .make_missing = true, .other_reader = kOther};
}

std::vector<std::string> records(size_t n, size_t first = 0) {
  std::vector<std::string> v;
  for (size_t i = first; i < first + n; ++i) v.push_back("record " + std::string(i * 7 + 1, 'x'));
  return v;
}

// The records of a batch, and whether each frame follows the one before.
std::vector<std::string> contents(const progs::ReadBatch &b) {
  std::vector<std::string> v;
  for (size_t i = 0; i < b.size(); ++i) {
    v.emplace_back(b.data(i));
    if (i > 0) {
      EXPECT_EQ(b.offset(i),
                b.offset(i - 1) + static_cast<int64_t>(b.data(i - 1).size()) + TMF_FRAME_SIZE)
          << "record " << i;
    }
  }
  return v;
}

class AckedReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  testsupport::TempDir dir_{"/tmp/acked_reader."};
  std::string file_ = dir_.file("cap.msg");
};

TEST_F(AckedReaderTest, ConsumesOnlyWhatItIsToldAndReadsOnAfterTheFileEmptied) {
  const auto recs = records(6);
  testsupport::write_records(file_, {recs.begin(), recs.begin() + 5});
  AckedReader r(settings_for(file_));
  ASSERT_EQ(r.wait(), AckedReader::Wait::kRecord) << r.error();
  const int64_t start = r.head();
  ASSERT_TRUE(r.start_reading()) << r.error();

  progs::ReadBatch b;
  ASSERT_EQ(r.read_batch(&b, 3), AckedReader::Batch::kFull) << r.error();
  EXPECT_EQ(contents(b), std::vector<std::string>(recs.begin(), recs.begin() + 3));
  EXPECT_EQ(b.offset(0), start);
  const int64_t third = b.offset(2);
  ASSERT_TRUE(r.consume(2)) << r.error();
  EXPECT_EQ(r.head(), third);

  // The rest of the file, after the records of the batch before.
  b.clear();
  ASSERT_EQ(r.read_batch(&b, 10), AckedReader::Batch::kDrained) << r.error();
  EXPECT_EQ(contents(b), std::vector<std::string>(recs.begin() + 3, recs.begin() + 5));
  EXPECT_EQ(b.offset(0), third + static_cast<int64_t>(recs[2].size()) + TMF_FRAME_SIZE);
  EXPECT_EQ(testsupport::records_in(file_), 3u);

  // Every record read consumed: the file is empty, and the next record is
  // written at its start and read there.
  ASSERT_TRUE(r.consume(3)) << r.error();
  EXPECT_EQ(testsupport::records_in(file_), 0u);
  testsupport::write_records(file_, {recs[5]});
  b.clear();
  ASSERT_EQ(r.read_some(&b, 10), 1) << r.error();
  EXPECT_EQ(contents(b), std::vector<std::string>{recs[5]});
  EXPECT_EQ(b.offset(0), start);
  EXPECT_EQ(r.head(), start);
  ASSERT_TRUE(r.finish_reading()) << r.error();
  EXPECT_EQ(testsupport::records_in(file_), 1u);

  // Not consumed: read again from the head by the next phase.
  ASSERT_EQ(r.wait(), AckedReader::Wait::kRecord) << r.error();
  ASSERT_TRUE(r.start_reading()) << r.error();
  b.clear();
  ASSERT_EQ(r.read_batch(&b, 10), AckedReader::Batch::kDrained) << r.error();
  EXPECT_EQ(contents(b), std::vector<std::string>{recs[5]});
  ASSERT_TRUE(r.consume(1)) << r.error();
  ASSERT_TRUE(r.finish_reading()) << r.error();

  // Empty, and no writer: the wait ends.
  EXPECT_EQ(r.wait(), AckedReader::Wait::kEnd);
  EXPECT_EQ(r.error(), "");
}

TEST_F(AckedReaderTest, AnotherReaderBetweenTheHandlesIsRefused) {
  testsupport::write_records(file_, records(3));
  AckedReader r(settings_for(file_));
  ASSERT_EQ(r.wait(), AckedReader::Wait::kRecord) << r.error();
  {
    progs::TmfPtr other(tmf_fopen(file_.c_str(), TMF_OPEN_READ));
    ASSERT_TRUE(other) << progs::tmf_text(nullptr);
    char buf[100];
    ASSERT_GT(tmf_fread(other.get(), buf, sizeof buf, 0), 0);
  }
  EXPECT_FALSE(r.start_reading());
  EXPECT_EQ(r.error(), file_ + kOther);
  EXPECT_EQ(testsupport::records_in(file_), 2u);
}

TEST_F(AckedReaderTest, AWaitEndsAtItsTurnOrAtAFileThatWentAway) {
  testsupport::write_records(file_, {});
  // A turn is asked before each wait, with the records in the file, also
  // while following.
  AckedReader::Settings s = settings_for(file_);
  s.follow = true;
  AckedReader following(s);
  std::vector<int32_t> seen;
  EXPECT_EQ(following.wait([&](int32_t nrecs) {
    seen.push_back(nrecs);
    return seen.size() < 2;
  }),
            AckedReader::Wait::kEnd);
  EXPECT_EQ(following.error(), "");
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 0}));

  // A file removed is made again by the open, unless that is refused.
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  s.make_missing = false;
  AckedReader strict(s);
  EXPECT_EQ(strict.wait(), AckedReader::Wait::kEnd);
  EXPECT_EQ(strict.error(), file_ + ": the message file is gone: No such file or directory");
}

}  // namespace
