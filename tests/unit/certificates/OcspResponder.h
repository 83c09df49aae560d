// A real OCSP responder for tests: `openssl ocsp` on an index file, for a CA made at test
// time. The port is the system's choice, read from the responder's own report; a responder
// that ends before it reports (a failed bind) is started again. Stopped by its pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "unit/certificates/TestCertificates.h"

namespace zph::test {

struct IndexEntry {
  int64_t serial;
  bool revoked;
  std::string subject;  // "/CN=..."
};

class OcspResponder {
 public:
  // signer signs the responses; nextUpdateMinutes 0 leaves nextUpdate out.
  OcspResponder(const std::string& folder, const TestCert& ca, const TestCert& signer,
                const std::vector<IndexEntry>& entries, int nextUpdateMinutes = 0);
  ~OcspResponder();
  OcspResponder(const OcspResponder&) = delete;
  OcspResponder& operator=(const OcspResponder&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string url() const;
  // What the responder wrote to stderr (for failure messages).
  std::string log() const;

 private:
  bool start();
  void stop();

  std::string folder_;
  std::string index_;
  int nextUpdateMinutes_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A listener on loopback that takes connections and never answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens (bound, then closed).
int unusedPort();

}  // namespace zph::test
