// tls_e2e_test.cpp - mfapply pg over TCP to a PostgreSQL server of the
// test's own with ssl=on and scram-sha-256 logins, the root certificate
// made for the test binary and the password in a password file: records
// applied through a verified connection, and a root certificate that does
// not verify, a server certificate for another name and a wrong password
// each ending the run with status 1 and a line naming the problem, never
// the password.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/mfapply/pg_harness.h"
#include "tests/support/certs.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::KeyPair;
using testsupport::Result;
using testsupport::TempDir;
using testsupport::TestCa;

const char kPassword[] = "Scr4m-Secret-61";
const char kWrongPassword[] = "Scr4m-Wrong-29";

// The certificates, made once for every test here.  The server's holds
// the address and one other name, not "localhost".
struct Pki {
  TempDir dir{"/tmp/mfapply_tls_pki."};
  TestCa ca{dir.file("ca"), "Quillon Test CA"};
  TestCa other_ca{dir.file("other"), "Another CA"};
  KeyPair server = ca.issue("server", "db.example", {"DNS:db.example", "IP:127.0.0.1"});
  bool ok() const { return dir.ok() && ca.ok() && other_ca.ok(); }
};

class MfapplyTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<Pki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(pki_->ok());
    server_.listen_tcp({"ssl=on", "ssl_cert_file=" + server_.own_file(pki_->server.cert, "tls.crt"),
                        "ssl_key_file=" + server_.own_file(pki_->server.key, "tls.key"),
                        "password_encryption=scram-sha-256", "log_connections=on"});
    ASSERT_TRUE(server_.start());
    local_ = server_.new_database("target");
    ASSERT_TRUE(pgtest::exec(server_.conninfo(),
                             std::string("CREATE ROLE quillon LOGIN PASSWORD '") + kPassword +
                                 "'; ALTER DATABASE target OWNER TO quillon"));
    // Over TCP only TLS with a scram-sha-256 login; the socket stays open
    // to the tests' own checks.
    server_.set_hba("local all all trust\nhostssl all quillon 127.0.0.1/32 scram-sha-256\n");
    // The server reads the file again in its own time: until then its
    // first rules let any password in.
    bool refused = false;
    for (int64_t end = testsupport::now_ms() + 30000; !refused && testsupport::now_ms() < end;) {
      PGconn *c = PQconnectdb((tcp("sslmode=require") + " password=" + kWrongPassword).c_str());
      refused = PQstatus(c) != CONNECTION_OK;
      PQfinish(c);
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(refused);
    testsupport::spit(dir_.file("pgpass"), std::string("*:*:*:quillon:") + kPassword + "\n");
    testsupport::spit(dir_.file("wrong.pgpass"),
                      std::string("*:*:*:quillon:") + kWrongPassword + "\n");
    // libpq ignores a password file that others may read.
    chmod(dir_.file("pgpass").c_str(), 0600);
    chmod(dir_.file("wrong.pgpass").c_str(), 0600);
  }

  // A connection string for the database over TCP, with more settings.
  std::string tcp(const std::string &more, const std::string &host = "host=127.0.0.1") const {
    return host + " port=" + std::to_string(server_.port()) + " dbname=target user=quillon " + more;
  }
  std::string verified(const std::string &root) const {
    return tcp("sslmode=verify-full sslrootcert=" + root);
  }

  // mfapply pg --db DB --metrics m.prom FILE with the password file, to its
  // end (30 s at most: a run still going then was retrying).
  Result apply(const std::string &db, const std::string &passfile, const std::string &file) {
    auto r = testsupport::run(
        {MFAPPLY_PATH, "pg", "--db", db, "--metrics", dir_.file("m.prom"), file}, dir_.path(),
        {"/dev/null", dir_.file("out"), dir_.file("err")}, 30, {{"PGPASSFILE", passfile}});
    said_ += r.out + r.err + testsupport::slurp(dir_.file("m.prom"));
    return r;
  }

  static std::unique_ptr<Pki> pki_;
  TempDir dir_{"/tmp/mfapply_tls."};
  pgtest::PgServer server_{dir_.file("pg")};
  std::string local_;  // the database through the socket, for the checks
  std::string said_;   // every run's output and metrics
};

std::unique_ptr<Pki> MfapplyTls::pki_;

TEST_F(MfapplyTls, AppliesThroughAVerifiedConnectionWithThePasswordFromItsFile) {
  auto mix = pgtest::make_mix(29, 200, 30);
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, mix.records);
  auto r = apply(verified(pki_->ca.cert()), dir_.file("pgpass"), file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pgtest::records_in(file), 0u);
  for (const auto &[table, rows] : mix.rows)
    EXPECT_EQ(pgtest::table_rows(local_, "sales." + table), rows) << table;
  // The server saw the login over TLS.
  const std::string log = server_.log();
  EXPECT_NE(log.find("user=quillon database=target application_name=mfapply SSL enabled"),
            std::string::npos)
      << log;
  EXPECT_EQ(said_.find(kPassword), std::string::npos) << said_;
}

TEST_F(MfapplyTls, CertificateAndLoginProblemsEndTheRunNamingThem) {
  const std::string file = dir_.file("cap.msg");
  pgtest::write_records(file, pgtest::make_mix(3, 10, 5).records);
  const std::string pgpass = dir_.file("pgpass");
  struct Case {
    const char *name;
    std::string db, passfile;
    const char *what;
  } cases[] = {
      {"wrong root certificate", verified(pki_->other_ca.cert()), pgpass,
       "certificate verify failed"},
      {"no root certificate file", verified(dir_.file("nothere.crt")), pgpass,
       "root certificate file"},
      {"certificate for another name",
       tcp("sslmode=verify-full sslrootcert=" + pki_->ca.cert(),
           "host=localhost hostaddr=127.0.0.1"),
       pgpass, "does not match host name \"localhost\""},
      {"wrong password", verified(pki_->ca.cert()), dir_.file("wrong.pgpass"),
       "password authentication failed for user \"quillon\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply(c.db, c.passfile, file);
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("retrying"), std::string::npos) << r.err;
    EXPECT_EQ(pgtest::records_in(file), 10u);
  }
  for (const char *secret : {kPassword, kWrongPassword})
    EXPECT_EQ(said_.find(secret), std::string::npos) << secret << " shown:\n" << said_;
}

}  // namespace
