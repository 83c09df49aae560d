// A simulated card in a virtual reader of the smart-card service. The virtual reader driver
// listens on a loopback port per slot; the card is inserted by connecting to it and pulled by
// closing the connection. Each message either way is a 2-byte big-endian length and its bytes;
// a 1-byte message from the reader is a control: 00 power off, 01 power on, 02 reset, 04 send
// the answer to reset. Every other message is a command APDU, answered with the reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "CardSimulator.h"

namespace zph::cards {

// The driver's first slot; slot n listens on kVpcdPort + n.
constexpr uint16_t kVpcdPort = 0x8C7B;

class VirtualCard {
 public:
  explicit VirtualCard(CardDescription description);
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;
  ~VirtualCard();  // pulls the card

  // Connects to the slot's port on 127.0.0.1. False with a message when no reader listens.
  bool insert(uint16_t port, std::string& error);
  // Closes the connection and waits for the link's thread.
  void remove();
  bool inserted() const { return m_fd >= 0; }
  CardEvents events() { return m_card.events(); }

 private:
  void serve(int fd);

  CardSimulator m_card;
  int m_fd = -1;
  std::thread m_link;
};

}  // namespace zph::cards
