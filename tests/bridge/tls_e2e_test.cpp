// tls_e2e_test.cpp - mfbridge publish and land against nats-server
// processes of the test's own that require TLS, client certificates, a
// token or a user and password, with a certificate authority made for the
// test binary: what works gets through, and every refusal ends the program
// with status 1 and one line naming it, without retrying and without a
// secret in any line or file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/bridge/nats_harness.h"
#include "tests/support/certs.h"
#include "tests/support/test_support.h"

namespace {

using bridgetest::capture_record;
using bridgetest::NatsServer;
using testsupport::KeyPair;
using testsupport::TempDir;
using testsupport::TestCa;
using Args = std::vector<std::string>;

// The certificates, made once for every test here.
struct Pki {
  TempDir dir{"/tmp/bridge_tls_pki."};
  TestCa ca{dir.file("ca"), "Quillon Test CA"};
  TestCa other_ca{dir.file("other"), "Another CA"};
  KeyPair server = ca.issue("server", "localhost", {"DNS:localhost", "IP:127.0.0.1"});
  KeyPair expired = ca.issue("expired", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, true);
  KeyPair client = ca.issue("client", "quillon-client", {"DNS:quillon-client"});
  KeyPair rogue = other_ca.issue("rogue", "quillon-client", {"DNS:quillon-client"});
  bool ok() const { return dir.ok() && ca.ok() && other_ca.ok(); }
};

std::vector<std::string> make_records(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i)
    v.push_back(capture_record(i, "SALES", "ORDERS", "IU", 1, 1, static_cast<unsigned>(i + 1),
                               "change " + std::to_string(i)));
  return v;
}

// A run that must be refused: the server, the options, what the line says.
struct Refusal {
  const char *name;
  std::string url;
  Args args;
  const char *what;
};

class BridgeTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<Pki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(pki_->ok());
  }

  // A server requiring TLS with `pair`; with verify_clients, also a client
  // certificate of the test's authority.
  static Args tls_server(const KeyPair &pair, bool verify_clients = false) {
    Args a{"--tls", "--tlscert", pair.cert, "--tlskey", pair.key};
    if (verify_clients) a.insert(a.end(), {"--tlsverify", "--tlscacert", pki_->ca.cert()});
    return a;
  }
  NatsServer &start_server(const std::string &name, const Args &args) {
    servers_.push_back(std::make_unique<NatsServer>(dir_.file(name), args));
    EXPECT_TRUE(servers_.back()->start());
    return *servers_.back();
  }

  // mfbridge CMD --server URL ARGS... FILE, to its end (20 s at most: a
  // program still running then was retrying).
  testsupport::Result run(const std::string &cmd, const std::string &url, const Args &args,
                          const std::string &file) {
    Args argv{MFBRIDGE_PATH, cmd, "--server", url};
    if (cmd == "publish") argv.push_back("--logpos");
    if (cmd == "land") argv.insert(argv.end(), {"--idle", "1"});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file);
    auto r =
        testsupport::run(argv, dir_.path(), {"/dev/null", dir_.file("out"), dir_.file("err")}, 20);
    said_ += r.out + r.err;
    return r;
  }

  // Publishes records and lands them in a file of their own through `url`
  // with `args`: both end with status 0 and the records arrive unchanged.
  void expect_carried(const std::string &url, const Args &args, const std::string &name) {
    SCOPED_TRACE(name);
    auto recs = make_records(5);
    const std::string cap = dir_.file(name + ".cap"), landed = dir_.file(name + ".landed");
    bridgetest::write_records(cap, recs);
    // A stream of its own: a lander without a mark starts at the stream's
    // beginning.
    const std::string n = std::to_string(++carried_);
    Args own = args;
    own.insert(own.end(), {"--stream", "CARRIED" + n});
    Args pub = own;
    pub.insert(pub.end(), {"--prefix", "carried" + n});
    auto r = run("publish", url, pub, cap);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::count_on_disk(cap), 0u);
    r = run("land", url, own, landed);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bridgetest::same_records(testsupport::messages_on_disk(landed), recs));
  }

  // Both programs end at once with status 1 and one line on standard
  // error that says c.what; publish has consumed nothing.
  void expect_refused(const Refusal &c) {
    const std::string name = c.name, cap = dir_.file(name + ".cap");
    bridgetest::write_records(cap, make_records(3));
    for (const std::string cmd : {"publish", "land"}) {
      SCOPED_TRACE(name + ", " + cmd);
      auto r = run(cmd, c.url, c.args, cmd == "publish" ? cap : dir_.file(name + ".landed"));
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 1) << r.err;
      auto lines = testsupport::lines_of(r.err);
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_EQ(lines[0].rfind("mfbridge: ", 0), 0u) << r.err;
      EXPECT_NE(lines[0].find(c.what), std::string::npos) << r.err;
    }
    EXPECT_EQ(testsupport::count_on_disk(cap), 3u);
  }

  static std::unique_ptr<Pki> pki_;
  TempDir dir_{"/tmp/bridge_tls."};
  std::vector<std::unique_ptr<NatsServer>> servers_;
  int carried_ = 0;
  std::string said_;  // what every run wrote on its standard output and error
};

std::unique_ptr<Pki> BridgeTls::pki_;

TEST_F(BridgeTls, PublishAndLandThroughTlsAndWithClientCertificates) {
  const Args trust{"--tls-ca", pki_->ca.cert()};
  expect_carried(start_server("tls", tls_server(pki_->server)).url(), trust, "tls");
  NatsServer &mutual = start_server("mutual", tls_server(pki_->server, true));
  Args with_cert = trust;
  with_cert.insert(with_cert.end(),
                   {"--tls-cert", pki_->client.cert, "--tls-key", pki_->client.key});
  expect_carried(mutual.url(), with_cert, "mutual");
  // The name the certificate holds, asked for instead of the address.
  with_cert.insert(with_cert.end(), {"--tls-hostname", "localhost"});
  expect_carried(mutual.url(), with_cert, "hostname");
}

TEST_F(BridgeTls, CertificateProblemsEndWithOneLineNamingThem) {
  const std::string tls = start_server("tls", tls_server(pki_->server)).url();
  const std::string expired = start_server("expired", tls_server(pki_->expired)).url();
  const std::string mutual = start_server("mutual", tls_server(pki_->server, true)).url();
  const std::string ca = pki_->ca.cert();
  const Refusal cases[] = {
      {"no CA", tls, {"--tls"}, "unable to get local issuer certificate"},
      {"no TLS option", tls, {}, "unable to get local issuer certificate"},
      {"wrong CA", tls, {"--tls-ca", pki_->other_ca.cert()}, "unable to get local issuer"},
      {"expired", expired, {"--tls-ca", ca}, "certificate has expired"},
      {"wrong hostname",
       tls,
       {"--tls-ca", ca, "--tls-hostname", "db.example"},
       "hostname mismatch"},
      {"no client certificate", mutual, {"--tls-ca", ca}, "did not accept the client certificate"},
      {"client certificate of another CA",
       mutual,
       {"--tls-ca", ca, "--tls-cert", pki_->rogue.cert, "--tls-key", pki_->rogue.key},
       "did not accept the client certificate"},
      {"key of another certificate",
       mutual,
       {"--tls-ca", ca, "--tls-cert", pki_->client.cert, "--tls-key", pki_->rogue.key},
       "TLS setup failed"},
      {"missing CA file",
       tls,
       {"--tls-ca", dir_.file("nothere.crt")},
       "cannot read the CA certificates "},
  };
  for (const Refusal &c : cases) expect_refused(c);
  // What is missing from the command line is a usage error.
  for (const Args &args : {Args{"--tls-cert", pki_->client.cert}, Args{"--tls-key", "k"},
                           Args{"--user", "alice"}, Args{"--password-file", "p"}}) {
    auto r = run("land", tls, args, dir_.file("never.landed"));
    EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("go together"), std::string::npos) << r.err;
  }
}

// The secrets named by file or carried in a URL, right and wrong: a wrong
// one is named as an authorization failure, and no secret appears in what
// the programs write or in any file they leave.
TEST_F(BridgeTls, SecretsAuthorizeAndAreNeverShown) {
  const std::string token = "t0ken-Right-31", password = "pa55-Right-58";
  const std::vector<std::string> secrets{token, password, "t0ken-Wrong-17", "pa55-Wrong-44",
                                         "Wrong-53"};
  testsupport::spit(dir_.file("right.tok"), token + "\n");
  testsupport::spit(dir_.file("wrong.tok"), "t0ken-Wrong-17\n");
  testsupport::spit(dir_.file("right.pw"), password + "\n");
  testsupport::spit(dir_.file("wrong.pw"), "pa55-Wrong-44\n");
  testsupport::spit(dir_.file("empty.pw"), "\n");
  testsupport::spit(dir_.file("bad.creds"), "not a credentials file\n");
  // A token over TLS, as sites run it across machines; a user and password.
  Args token_server = tls_server(pki_->server);
  token_server.insert(token_server.end(), {"--auth", token});
  const NatsServer &ts = start_server("token", token_server);
  const NatsServer &us = start_server("user", {"--user", "alice", "--pass", password});
  const Args trust{"--tls-ca", pki_->ca.cert()};
  auto with = [](Args a, const Args &more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  auto url_with = [](const std::string &who, const NatsServer &s) {
    return "nats://" + who + "@127.0.0.1:" + std::to_string(s.port());
  };

  expect_carried(ts.url(), with(trust, {"--token-file", "right.tok"}), "token");
  expect_carried(us.url(), {"--user", "alice", "--password-file", "right.pw"}, "user");
  expect_carried(url_with("alice:" + password, us), {}, "user in URL");
  const Refusal cases[] = {
      {"wrong token", ts.url(), with(trust, {"--token-file", "wrong.tok"}), "Authorization"},
      {"no token", ts.url(), trust, "Authorization"},
      {"wrong password",
       us.url(),
       {"--user", "alice", "--password-file", "wrong.pw"},
       "Authorization"},
      {"wrong user", us.url(), {"--user", "bob", "--password-file", "right.pw"}, "Authorization"},
      {"wrong password in URL", url_with("alice:pa55-Wrong-44", us), {}, "nats://***@127.0.0.1:"},
      {"password with @ in URL", url_with("alice:pa55@Wrong-53", us), {}, "nats://***@127.0.0.1:"},
      {"token in URL", url_with("t0ken-Wrong-17", us), {}, "Authorization"},
      {"empty password file",
       us.url(),
       {"--user", "alice", "--password-file", "empty.pw"},
       "its first line is empty"},
      {"missing token file", us.url(), {"--token-file", "nothere.tok"}, "nothere.tok: No such"},
      {"TLS asked of a server without", us.url(), trust, "Secure Connection not available"},
      {"bad credentials file",
       us.url(),
       {"--creds", "bad.creds"},
       "no nkey user seed found in 'bad.creds'"},
  };
  for (const Refusal &c : cases) expect_refused(c);
  // What the programs wrote in all the runs above, and every file they left.
  for (const std::string &secret : secrets)
    EXPECT_EQ(said_.find(secret), std::string::npos) << secret << " shown:\n" << said_;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || path.find("/token/") != std::string::npos ||
        path.find("/user/") != std::string::npos)
      continue;  // the servers' own folders
    const std::string name = entry.path().filename().string();
    if (name == "right.tok" || name == "wrong.tok" || name == "right.pw" || name == "wrong.pw")
      continue;
    const std::string text = testsupport::slurp(path);
    for (const std::string &secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << path;
  }
}

}  // namespace
