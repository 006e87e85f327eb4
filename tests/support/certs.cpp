// certs.cpp - a certificate authority and its certificates made with the
// openssl program (certs.h).
#include "tests/support/certs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace testsupport {

namespace {

// `openssl ca` with a database of its own, copying nothing from requests:
// the extensions come from the file given with each certificate.
const char kCaConfig[] =
    "[ca]\n"
    "default_ca = test_ca\n"
    "[test_ca]\n"
    "database = index.txt\n"
    "new_certs_dir = .\n"
    "serial = serial\n"
    "default_md = sha256\n"
    "policy = any_name\n"
    "unique_subject = no\n"
    "[any_name]\n"
    "commonName = supplied\n";

}  // namespace

bool TestCa::openssl(const std::vector<std::string> &args) {
  std::vector<std::string> argv{OPENSSL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  Result r = run(argv, dir_, {"/dev/null", dir_ + "/openssl.out", dir_ + "/openssl.err"}, 60);
  if (r.status != 0)
    ADD_FAILURE() << "openssl " << args[0] << " failed (" << r.status << "): " << r.err;
  return r.status == 0;
}

TestCa::TestCa(const std::string &dir, const std::string &name)
    : dir_(dir), cert_(dir + "/ca.crt"), key_(dir + "/ca.key") {
  if (::mkdir(dir_.c_str(), 0700) != 0) {
    ADD_FAILURE() << "cannot make " << dir_;
    return;
  }
  spit(dir_ + "/ca.cnf", kCaConfig);
  spit(dir_ + "/index.txt", "");
  spit(dir_ + "/serial", "1000\n");
  ok_ = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key_, "-out", cert_, "-subj", "/CN=" + name, "-days", "30"});
}

KeyPair TestCa::issue(const std::string &file, const std::string &cn,
                      const std::vector<std::string> &alt, bool expired) {
  KeyPair kp{dir_ + "/" + file + ".crt", dir_ + "/" + file + ".key"};
  if (!ok_) return kp;
  const std::string csr = dir_ + "/" + file + ".csr", ext = dir_ + "/" + file + ".ext";
  std::string names;
  for (const std::string &a : alt) names += (names.empty() ? "" : ",") + a;
  spit(ext, "basicConstraints = CA:FALSE\n" +
                (names.empty() ? std::string() : "subjectAltName = " + names + "\n"));
  std::vector<std::string> sign{
      "ca",  "-batch", "-config", dir_ + "/ca.cnf", "-cert",    cert_, "-keyfile", key_,
      "-in", csr,      "-out",    kp.cert,          "-extfile", ext,   "-notext"};
  if (expired) {
    sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"});
  } else {
    sign.insert(sign.end(), {"-days", "30"});
  }
  if (!openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", kp.key, "-out", csr, "-subj", "/CN=" + cn}) ||
      !openssl(sign))
    ok_ = false;
  return kp;
}

}  // namespace testsupport
