// jetstream_test.cpp - JSON capture records carried through NATS JetStream
// (mfbridge publish --json, mfbridge land) and applied from the landed file:
// the tables equal the model of the datasets.  Runs when the mfbridge built
// here carries JSON records.
#include <gtest/gtest.h>

#include "tests/bridge/nats_harness.h"
#include "tests/mfapply/pg_harness.h"

namespace {

TEST(MfapplyJetStream, PublishedLandedAndApplied) {
  testsupport::TempDir dir("/tmp/mfapply_js.");
  ASSERT_TRUE(dir.ok());
  auto help = testsupport::run({MFBRIDGE_PATH, "publish", "--help"}, dir.path(),
                               {"/dev/null", dir.file("help.out"), dir.file("help.err")}, 20);
  if ((help.out + help.err).find("--json") == std::string::npos)
    GTEST_SKIP() << "this mfbridge carries no JSON records";
  pgtest::PgServer pg(dir.file("pg"));
  ASSERT_TRUE(pg.start());
  const std::string db = pg.new_database("target");
  bridgetest::NatsServer nats(dir.file("nats"));
  ASSERT_TRUE(nats.start());

  auto mix = pgtest::make_mix(8, 800, 80);
  pgtest::write_records(dir.file("cap.msg"), mix.records);
  auto pub = testsupport::run(
      {MFBRIDGE_PATH, "publish", "--json", "--server", nats.url(), dir.file("cap.msg")}, dir.path(),
      {"/dev/null", dir.file("pub.out"), dir.file("pub.err")}, 120);
  ASSERT_EQ(pub.status, 0) << pub.err;
  auto land = testsupport::run(
      {MFBRIDGE_PATH, "land", "--server", nats.url(), "--idle", "2", dir.file("landed.msg")},
      dir.path(), {"/dev/null", dir.file("land.out"), dir.file("land.err")}, 120);
  ASSERT_EQ(land.status, 0) << land.err;
  ASSERT_EQ(pgtest::records_in(dir.file("landed.msg")), mix.records.size());
  auto r =
      testsupport::run({MFAPPLY_PATH, "pg", "--db", db, "--batch", "50", dir.file("landed.msg")},
                       dir.path(), {"/dev/null", dir.file("out"), dir.file("err")}, 120);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto &[table, rows] : mix.rows)
    EXPECT_EQ(pgtest::table_rows(db, "sales." + table), rows) << table;
}

}  // namespace
