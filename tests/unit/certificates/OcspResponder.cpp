#include "unit/certificates/OcspResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace zph::test {

namespace {

std::string indexTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  gmtime_r(&t, &parts);
  char text[16];
  strftime(text, sizeof(text), "%y%m%d%H%M%SZ", &parts);
  return text;
}

std::string hexSerial(int64_t serial) {
  char text[32];
  snprintf(text, sizeof(text), "%llX", static_cast<unsigned long long>(serial));
  std::string hex = text;
  if (hex.size() % 2 != 0) hex = "0" + hex;
  return hex;
}

}  // namespace

OcspResponder::OcspResponder(const std::string& folder, const TestCert& ca, const TestCert& signer,
                             const std::vector<IndexEntry>& entries, int nextUpdateMinutes)
    : folder_(folder), nextUpdateMinutes_(nextUpdateMinutes) {
  writeFile(folder_ + "/ca.pem", ca.pem());
  writeFile(folder_ + "/signer.pem", signer.pem());
  writeFile(folder_ + "/signer.key", signer.keyPem());
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  std::string index;
  for (const IndexEntry& e : entries) {
    index += e.revoked ? "R\t" : "V\t";
    index += indexTime(now + 365 * 86400) + "\t";
    if (e.revoked) index += indexTime(now - 3600) + ",keyCompromise";
    index += "\t" + hexSerial(e.serial) + "\tunknown\t" + e.subject + "\n";
  }
  index_ = folder_ + "/index.txt";
  writeFile(index_, index);
  for (int attempt = 0; attempt < 5 && !start(); ++attempt) {
  }
}

OcspResponder::~OcspResponder() { stop(); }

std::string OcspResponder::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string OcspResponder::log() const {
  std::ifstream in(folder_ + "/responder.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool OcspResponder::start() {
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string logPath = folder_ + "/responder.log";
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  std::vector<std::string> args = {"openssl",  "ocsp",
                                   "-index",   index_,
                                   "-port",    "0",
                                   "-CA",      folder_ + "/ca.pem",
                                   "-rsigner", folder_ + "/signer.pem",
                                   "-rkey",    folder_ + "/signer.key"};
  if (nextUpdateMinutes_ > 0) {
    args.push_back("-nmin");
    args.push_back(std::to_string(nextUpdateMinutes_));
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return false;
  }
  // The responder reports "ACCEPT [::]:PORT PID=N" once it listens.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::smatch match;
  const std::regex accept("ACCEPT .*:([0-9]+) PID=");
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buffer[256];
      const ssize_t n = read(out[0], buffer, sizeof(buffer));
      if (n <= 0) break;  // ended before it listened
      seen.append(buffer, static_cast<size_t>(n));
      if (std::regex_search(seen, match, accept)) {
        port_ = std::stoi(match[1].str());
        pid_ = pid;
        close(out[0]);
        return true;
      }
    }
  }
  close(out[0]);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return false;
}

void OcspResponder::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("silent listener");
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

std::string SilentListener::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

int unusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace zph::test
