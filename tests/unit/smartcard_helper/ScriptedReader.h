// A reader whose card answers each command with the bytes a function gives, for replies the
// smart-card service's reader never hands out (fewer than two bytes). It keeps the reader's
// contract: the caller's area is zeroed first, a missing or empty command is an invalid
// parameter, a reply is cut to the caller's capacity.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "auth/Readers/IReader.h"
#include "base/Exceptions.h"

namespace smartcard_test {

using Bytes = std::vector<uint8_t>;

class ScriptedReader : public vyr::zph::auth::IReader {
 public:
  explicit ScriptedReader(std::function<Bytes(const Bytes&)> respond)
      : m_respond(std::move(respond)) {}

  void setProtocols(int) override {}
  int beginTransaction() override { return m_depth++ == 0 ? 0 : m_depth; }
  void endTransaction() override { m_depth = std::max(0, m_depth - 1); }
  bool isCardPresent() override { return true; }
  int warmReset() override { return 0; }
  int getATR(vyr::zph::base::SecureBuffer& out) override {
    out.clear();
    return 0;
  }
  uint16_t transmitStatus(const BYTE* apdu, unsigned length) override {
    BYTE reply[256];
    if (transmit(apdu, length, reply, sizeof(reply)) != 2)
      throw vyr::zph::auth::ReaderCommsError("Reader not found", "ScriptedReader", __LINE__);
    return static_cast<uint16_t>(reply[0] * 256 + reply[1]);
  }
  unsigned transmit(const BYTE* apdu, unsigned length, BYTE* reply, unsigned capacity) override {
    if (reply != nullptr && capacity > 0) std::memset(reply, 0, capacity);
    if (apdu == nullptr || length == 0)
      throw vyr::zph::auth::ReaderInvalidParameter("Invalid parameter passed to reader",
                                                   "ScriptedReader", __LINE__);
    m_sent.emplace_back(apdu, apdu + length);
    const Bytes answer = m_respond(m_sent.back());
    const unsigned n = std::min<unsigned>(static_cast<unsigned>(answer.size()), capacity);
    if (n > 0) std::memcpy(reply, answer.data(), n);
    return n;
  }
  void getName(WCHAR out[256]) override {
    const std::u16string name = u"Scripted Reader";
    std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  }
  void startMonitor(vyr::zph::auth::IReaderNotifyTarget* target) override {
    if (target != nullptr) m_target = target;
  }
  vyr::zph::auth::IReaderNotifyTarget* stopMonitor(
      vyr::zph::auth::IReaderNotifyTarget* target) override {
    vyr::zph::auth::IReaderNotifyTarget* held = m_target;
    if (target == m_target) m_target = nullptr;
    return held;
  }

  const std::vector<Bytes>& sent() const { return m_sent; }

 private:
  std::function<Bytes(const Bytes&)> m_respond;
  std::vector<Bytes> m_sent;
  int m_depth = 0;
  vyr::zph::auth::IReaderNotifyTarget* m_target = nullptr;
};

}  // namespace smartcard_test
