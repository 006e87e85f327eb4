// cluster_test.cpp - mfbridge publish against a three-server JetStream
// cluster with a stream of three replicas: one server is killed with
// SIGKILL while the publisher runs and started again; every change must
// arrive exactly once, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/bridge/nats_harness.h"

namespace {

TEST(Cluster, KillingOneServerWhilePublishingLosesAndDoublesNothing) {
  testsupport::TempDir dir("/tmp/bridge_cluster.");
  ASSERT_TRUE(dir.ok());
  bridgetest::NatsCluster cluster(dir.path());
  ASSERT_TRUE(cluster.start());
  const int n = 8000;
  std::vector<std::string> recs;
  for (int i = 0; i < n; ++i)
    recs.push_back(bridgetest::capture_record(i, "SALES", i % 2 ? "ORDERS" : "PARTS", "IP", 1, 1,
                                              static_cast<unsigned>(i),
                                              "change " + std::to_string(i)));
  const std::string file = dir.file("cap.msg");
  bridgetest::write_records(file, recs);
  testsupport::Redirect io{"/dev/null", dir.file("pub.out"), dir.file("pub.err")};
  bridgetest::Proc pub(testsupport::spawn({MFBRIDGE_PATH, "publish", "--server", cluster.urls(),
                                           "--replicas", "3", "--window", "64", "--logpos", file},
                                          dir.path(), io));
  // Kill a server once the publisher is under way, start it again a second
  // later.
  for (int64_t end = testsupport::now_ms() + 60000; testsupport::now_ms() < end;) {
    size_t left = bridgetest::records_in(file);
    if (left < static_cast<size_t>(n) - 500) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(bridgetest::records_in(file), 0u) << "published everything before the kill";
  cluster.server(0).kill9();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(cluster.server(0).start());
  EXPECT_EQ(pub.wait(90), 0) << testsupport::slurp(dir.file("pub.err"));
  EXPECT_EQ(bridgetest::records_in(file), 0u);

  std::vector<std::string> stored;
  for (auto &m : bridgetest::stream_contents(cluster.server(1).url(), "QUILLON"))
    stored.push_back(m.data);
  ASSERT_EQ(stored.size(), recs.size());
  EXPECT_TRUE(stored == recs) << "the stream holds the changes out of order";
}

}  // namespace
