// cluster_test.cpp - mfbridge publish against a three-server JetStream
// cluster with a stream of three replicas: one server is killed with
// SIGKILL while the publisher runs and started again; every change must
// arrive exactly once, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/nats_harness.h"

namespace {

// n changes of two datasets, with positions in order.
std::vector<std::string> changes(int n) {
  std::vector<std::string> recs;
  for (int i = 0; i < n; ++i)
    recs.push_back(bridgetest::capture_record(i, "SALES", i % 2 ? "ORDERS" : "PARTS", "IP", 1, 1,
                                              static_cast<unsigned>(i),
                                              "change " + std::to_string(i)));
  return recs;
}

TEST(Cluster, KillingOneServerWhilePublishingLosesAndDoublesNothing) {
  testsupport::TempDir dir("/tmp/bridge_cluster.");
  ASSERT_TRUE(dir.ok());
  bridgetest::NatsCluster cluster(dir.path());
  ASSERT_TRUE(cluster.start());
  const int n = 8000;
  const std::vector<std::string> recs = changes(n);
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
  EXPECT_TRUE(bridgetest::same_records(stored, recs));
}

}  // namespace

// The server the publisher is connected to and then the stream's leader
// (each looked up while it publishes) are killed and started again, in
// turns: the publisher reconnects to another server, the stream elects
// another leader, and records lost with the old connection or the old
// leader must not be overtaken by later ones.
TEST(Cluster, KillingThePublishersServerAndTheStreamLeaderKeepsTheOrder) {
  testsupport::TempDir dir("/tmp/bridge_cluster.");
  ASSERT_TRUE(dir.ok());
  bridgetest::NatsCluster cluster(dir.path());
  ASSERT_TRUE(cluster.start());
  const int n = 30000;
  const std::vector<std::string> recs = changes(n);
  const std::string file = dir.file("cap.msg");
  bridgetest::write_records(file, recs);
  testsupport::Redirect io{"/dev/null", dir.file("pub.out"), dir.file("pub.err")};
  bridgetest::Proc pub(
      testsupport::spawn({MFBRIDGE_PATH, "publish", "--server", cluster.urls(), "--replicas", "3",
                          "--window", "64", "--ack-wait", "3", "--logpos", file},
                         dir.path(), io));
  // Progress: the file shrank by `by` records from `from` (false after a
  // minute without it, or at the end).
  auto progress = [&](size_t from, size_t by) {
    for (int64_t end = testsupport::now_ms() + 60000; testsupport::now_ms() < end;) {
      size_t left = bridgetest::records_in(file);
      if (left + by <= from) return left > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  std::string what;  // the kills, for the failure message
  for (int turn = 0; turn < 4; ++turn) {
    if (!progress(bridgetest::records_in(file), 500)) break;
    int victim = -1;
    if (turn % 2 == 0) {
      for (int i = 0; i < 3; ++i)
        if (cluster.client_connections(i) > 0) victim = i;
      ASSERT_GE(victim, 0) << "no server has the publisher's connection";
      what += " connected:s" + std::to_string(victim);
    } else {
      std::string leader = bridgetest::stream_leader(cluster.urls(), "QUILLON");
      ASSERT_EQ(leader.size(), 2u) << "no leader: \"" << leader << "\"";
      victim = leader[1] - '0';
      what += " leader:" + leader;
    }
    cluster.server(victim).kill9();
    bool moved = progress(bridgetest::records_in(file), 200);
    ASSERT_TRUE(cluster.server(victim).start());
    if (!moved) break;
  }
  EXPECT_EQ(pub.wait(100), 0) << testsupport::slurp(dir.file("pub.err"));
  EXPECT_EQ(bridgetest::records_in(file), 0u);

  std::vector<std::string> stored;
  for (auto &m : bridgetest::stream_contents(cluster.urls(), "QUILLON")) stored.push_back(m.data);
  EXPECT_TRUE(bridgetest::same_records(stored, recs)) << "killed" << what;
}
