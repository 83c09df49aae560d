#include "VirtualCard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zph::cards {

namespace {

bool readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool sendMessage(int fd, const Bytes& body) {
  if (body.size() > 0xFFFF) return false;
  const uint8_t length[2] = {static_cast<uint8_t>(body.size() >> 8),
                             static_cast<uint8_t>(body.size())};
  return writeAll(fd, length, 2) && writeAll(fd, body.data(), body.size());
}

}  // namespace

VirtualCard::VirtualCard(CardDescription description) : m_card(std::move(description)) {}

VirtualCard::~VirtualCard() { remove(); }

bool VirtualCard::insert(uint16_t port, std::string& error) {
  if (m_fd >= 0) {
    error = "the card is in a reader already";
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    error = "no virtual reader on port " + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  m_fd = fd;
  m_link = std::thread(&VirtualCard::serve, this, fd);
  return true;
}

void VirtualCard::remove() {
  if (m_fd < 0) return;
  ::shutdown(m_fd, SHUT_RDWR);
  if (m_link.joinable()) m_link.join();
  ::close(m_fd);
  m_fd = -1;
}

void VirtualCard::serve(int fd) {
  for (;;) {
    uint8_t length[2];
    if (!readAll(fd, length, 2)) return;
    Bytes message(static_cast<size_t>(length[0]) << 8 | length[1]);
    if (!readAll(fd, message.data(), message.size())) return;
    if (message.size() == 1) {
      switch (message[0]) {
        case 0x00:
          m_card.powerOff();
          continue;
        case 0x01:
          m_card.powerOn();
          continue;
        case 0x02:
          m_card.reset();
          continue;
        case 0x04:
          if (!sendMessage(fd, m_card.atr())) return;
          continue;
        default:
          break;  // a 1-byte command APDU: too short, answered as one
      }
    }
    if (!sendMessage(fd, m_card.command(message))) return;
  }
}

}  // namespace zph::cards
