// certs.h - certificates made at test time with the openssl program: a
// certificate authority of its own in a directory, and certificates it
// signs for servers and clients, valid now or long expired, with the names
// a test asks for.  Keys are EC P-256 (quick to make); every file is PEM.
//
// For the test program's main thread.  The files stay until the directory
// goes (a testsupport::TempDir); a suite makes them once, in
// SetUpTestSuite, and shares them between its tests.  A failure of openssl
// fails the test and leaves ok() false.
#ifndef QUILLON_TESTS_SUPPORT_CERTS_H_
#define QUILLON_TESTS_SUPPORT_CERTS_H_

#include <string>
#include <vector>

namespace testsupport {

// A certificate and its private key.
struct KeyPair {
  std::string cert, key;  // paths
};

class TestCa {
 public:
  // Makes the directory dir (its parent must exist) and in it the
  // authority's key and self-signed certificate, with the common name name;
  // the certificates it issues go there too.
  TestCa(const std::string &dir, const std::string &name);
  TestCa(const TestCa &) = delete;
  TestCa &operator=(const TestCa &) = delete;

  bool ok() const { return ok_; }
  const std::string &cert() const { return cert_; }  // the authority's certificate

  // A certificate for common name cn, with the subject alternative names
  // `alt` ("DNS:localhost", "IP:127.0.0.1"), signed by this authority, in
  // files named `file`.crt and `file`.key.  Valid from now for 30 days, or,
  // when expired, only for one day in 2020.
  KeyPair issue(const std::string &file, const std::string &cn, const std::vector<std::string> &alt,
                bool expired = false);

 private:
  bool openssl(const std::vector<std::string> &args);
  std::string dir_, cert_, key_;
  bool ok_ = false;
};

}  // namespace testsupport

#endif  // QUILLON_TESTS_SUPPORT_CERTS_H_
