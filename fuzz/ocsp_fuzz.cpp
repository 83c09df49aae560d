// Feeds arbitrary bytes to the revocation check as the OCSP responder's answer: a loopback
// responder answers every request with the input as its body, for a certificate whose
// issuer is a trusted CA and whose access information names the responder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FuzzInput.h"
#include "platform/cert_stores.h"
#include "platform/settings.h"
#include "platform/wincrypt.h"
#include "unit/certificates/TestCertificates.h"

namespace {

// The fuzzing thread writes body and the serving thread reads it, both under lock.
struct Responder {
  int listenFd = -1;
  int port = 0;
  std::mutex lock;
  std::string body;
  std::thread thread;

  Responder() {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero at bind, so the system picks a free one and getsockname reads it
    // back.
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd, 16) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port = ntohs(address.sin_port);
    // Started last, because serve uses the listening socket at once.
    thread = std::thread([this] { serve(); });
  }
  ~Responder() {
    ::shutdown(listenFd, SHUT_RDWR);
    ::close(listenFd);
    // The shutdown above makes a blocked accept fail, which ends serve; without that this join
    // could wait forever.
    thread.join();
  }

  void serve() {
    for (;;) {
      const int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) return;
      // The request's head and body; the answer does not depend on them.
      std::string request;
      char chunk[4096];
      // Searches all the text gathered so far, so a blank line split between two reads is still
      // found.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      std::string answer;
      {
        // Held only while the answer is built, so a slow send cannot block the next input.
        std::lock_guard<std::mutex> hold(lock);
        // The length comes from the body itself, so zero bytes or line breaks in the input stay
        // part of it.
        answer = "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      // Reads until the client closes, since closing a socket with unread data can reset the
      // connection and lose the answer.
      while (::read(fd, chunk, sizeof chunk) > 0) {
      }
      ::close(fd);
    }
  }
};

// The responder member is constructed before the constructor body runs, so its port is known when
// the leaf is issued.
struct World {
  Responder responder;
  std::vector<uint8_t> leaf;
  World() {
    zph::test::CertProfile caProfile;
    caProfile.commonName = "Fuzz CA";
    caProfile.serial = 1;
    caProfile.ca = true;
    caProfile.notBeforeOffset = -30 * 86400;
    caProfile.notAfterOffset = 3650 * 86400;
    const zph::test::TestCert ca = zph::test::makeCertificate(caProfile);
    const std::vector<uint8_t> caDer = ca.der();
    if (!zph::platform::add_trusted_ca(caDer.data(), caDer.size())) std::abort();
    zph::test::CertProfile leafProfile;
    leafProfile.commonName = "Fuzz Card";
    leafProfile.serial = 0x1001;
    // The leaf's validity, from 1 day back to 365 ahead, falls within the CA's, from 30 back to
    // 3650 ahead.
    leafProfile.notBeforeOffset = -86400;
    leafProfile.notAfterOffset = 365 * 86400;
    leafProfile.ocspUrl = "http://127.0.0.1:" + std::to_string(responder.port) + "/";
    leaf = zph::test::makeCertificate(leafProfile, &ca).der();
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input, after LLVMFuzzerInitialize has made the root, and kept for the whole
  // run.
  static World world;
  {
    // Released before the check starts, because serve needs the same lock to answer it; holding it
    // on would leave both waiting.
    std::lock_guard<std::mutex> hold(world.responder.lock);
    world.responder.body.assign(reinterpret_cast<const char*>(data), size);
  }
  PCCERT_CONTEXT context = CertCreateCertificateContext(
      X509_ASN_ENCODING, world.leaf.data(), static_cast<DWORD>(world.leaf.size()));
  if (context == nullptr) std::abort();
  CERT_REVOCATION_STATUS status = {};
  status.cbSize = sizeof status;
  void* contexts[1] = {const_cast<CERT_CONTEXT*>(context)};
  // The verdict is ignored, as arbitrary answers may give any result.
  CertVerifyRevocation(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1,
                       contexts, CERT_VERIFY_REV_SERVER_OCSP_FLAG, nullptr, &status);
  CertFreeCertificateContext(context);
  return 0;
}
