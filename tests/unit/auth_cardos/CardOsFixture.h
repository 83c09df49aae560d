// The card classes' tests run against a card put into a reader: here the scripted card in the
// in-process reader double. The cases reach the card only through CardSlot, so the same cases
// can run on another card behind another slot.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedCardOs.h"
#include "base/Context.h"
#include "base/ExceptionStack.h"
#include "base/SecureBuffer.h"
#include "unit/certificates/TestCertificates.h"
#include "unit/clients/CryptoTestRoot.h"

namespace cardos_test {

class CardSlot {
 public:
  virtual ~CardSlot() = default;
  virtual void insert(const CardSpec& card) = 0;
  // Command APDUs the card received so far.
  virtual std::vector<Bytes> sent() = 0;
  // Transactions begun and not ended on the card's reader.
  virtual int openTransactions() = 0;
  // The next command fails in the reader (not on the card).
  virtual void failNextCommand() = 0;
  virtual std::u16string readerName() = 0;
  // The card's PIN as it holds it now.
  virtual Bytes pin() = 0;
  // Tries the card's PIN counter has left.
  virtual int pinTriesLeft() = 0;
};

// The scripted card in the in-process reader double.
std::unique_ptr<CardSlot> doubleSlot();

// RSA keys, made once per size: generation is the slow part.
const zph::test::Pkey& cardKey(int bits, int index = 0);

// A certificate for a card key.
struct CertSpec {
  zph::test::Pkey key;
  int keyUsage = 0x20;  // key encipherment
  bool expired = false;
};
Bytes certificateDer(const CertSpec& spec);

// The PKCS #15 certificate directory entry that points to file 50 15 id.
Bytes directoryEntry(uint16_t id);
Bytes tlv(uint8_t tag, const Bytes& value);

Bytes pinBytes(const std::string& pin);
vyr::zph::base::SecureBuffer buffer(const Bytes& bytes);
Bytes bytesOf(const vyr::zph::base::SecureBuffer& buffer);
uint32_t le32(const vyr::zph::base::SecureBuffer& buffer, size_t offset);

// A smartcard envelope for the key, sealed as the older card class seals one.
vyr::zph::base::SecureBuffer envelopeFor(vyr::zph::base::Context& context,
                                         const zph::test::Pkey& key, const Bytes& data);

struct Raised {
  uint32_t code = 0;
  std::string name;
  std::string message;
  std::vector<uint32_t> nestedCodes;  // oldest first
};
Raised raisedBy(const std::function<void()>& operation);

// Commands of the card's log that begin with the given bytes.
std::vector<Bytes> commandsStartingWith(const std::vector<Bytes>& sent, const Bytes& prefix);

class CardOsTest : public zph::test::CryptoTestRoot {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An older card with the PIN "1234", the key at 0x82 and its certificate in the directory.
  CardSpec olderCard(int bits = 1024);
  // A 5.3 card with the PIN "1234", the key at 0x05 and its certificate in 45 41.
  CardSpec newerCard(int bits = 1024);

  std::unique_ptr<CardSlot> slot_;
  vyr::zph::base::Context context_;
};

}  // namespace cardos_test
