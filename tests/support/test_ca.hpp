// A certificate authority made at test time, with one server certificate
// for 127.0.0.1 and localhost signed by it, all as PEM files in a temporary
// directory that is removed with the object.
//
//   TestCa ca;
//   FakeHttpServer forge(FakeHttpServer::Tls{ca});
//   run the client with SSL_CERT_FILE=ca.caFile()
#pragma once

#include "support/harness.hpp"

#include <string>

namespace tolvo::testing {

class TestCa {
 public:
  TestCa();  // aborts the test program when the files cannot be made
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& dir() const { return dir_.path(); }
  const std::string& caFile() const { return caFile_; }  // for SSL_CERT_FILE
  // A directory holding the CA under its subject hash, for SSL_CERT_DIR.
  const std::string& hashedDir() const { return hashedDir_; }
  const std::string& serverCertFile() const { return certFile_; }
  const std::string& serverKeyFile() const { return keyFile_; }

 private:
  TempDir dir_{"tolvo-ca"};
  std::string caFile_;
  std::string hashedDir_;
  std::string certFile_;
  std::string keyFile_;
};

}  // namespace tolvo::testing
