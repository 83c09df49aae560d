// The password fixture's root, core service, crypto module and stopped clock, with a trusted
// CA, CORP\jdoe holding one smartcard row, a card double behind the control's token seam and
// a server double behind its request seam.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "PasswordFixture.h"
#include "auth/ITokenScPki.h"
#include "authprovider/SmartcardControl.h"
#include "authprovider/UserSvrRequests.h"
#include "unit/certificates/TestCertificates.h"
#include "user/SmartcardPki.h"

namespace smartcard_test {

using vyr::zph::base::SecureBuffer;

// The card in the reader. The token made on it keeps the real token's contract: a wrong or
// blocked PIN is SmartcardDecryptionFailed (9512) with the card's exception nested, the
// context learns the reader's name at an unwrap, and the envelope's key reference becomes the
// card key that opened it.
struct Card {
  std::u16string pin = u"1234";
  bool blocked = false;
  std::vector<uint8_t> certificate;
  int keyReference = 3;
  std::u16string readerName = u"Reader 7";
  // What the card's key yields for a sealed envelope.
  SecureBuffer ikey;
  bool changeAnswer = true;
  // Seen by the card: the silent flag of each certificate read, and the PIN changes.
  std::vector<bool> silentReads;
  std::vector<std::u16string> changes;
};

// Seals ikey for the card: the body the card's key opens.
std::string sealFor(const SecureBuffer& ikey);

// Records the server's requests; answers as the management server would.
struct Server {
  enum Mode { kRegisters, kRefuses, kSilent };
  Mode mode = kRegisters;
  unsigned refusal = 0;
  // The State the registered token is given (4 stays 4).
  int registeredState = 2;
  std::vector<std::string> payloads;
  std::vector<unsigned> timeouts;
};

class TestSmartcardControl : public vyr::zph::authprovider::SmartcardControl {
 public:
  TestSmartcardControl(vyr::zph::authprovider::iUiControl* ui, Card& card, Server& server)
      : SmartcardControl(ui), m_card(card), m_server(server) {}

 protected:
  std::unique_ptr<vyr::zph::auth::ITokenScPki> makeCardToken() override;
  std::unique_ptr<vyr::zph::authprovider::UserSvrRequests> makeServerRequests(
      vyr::zph::user::UserService* service) override;

 private:
  Card& m_card;
  Server& m_server;
};

// The dialog double of the password tests, with the PIN dialog answering from a queue
// (cancelled once it is empty) and the synchronising notice recorded.
class CardUi : public password_test::RecordingUi {
 public:
  void answerPin(const std::u16string& fresh, const std::u16string& confirmation) {
    answers.push_back({0, fresh, confirmation});
  }
  bool changePin(vyr::zph::authprovider::UserDataControl*) override;
  void getChangePinResult(int& result, QL_string& fresh, QL_string& confirmation) override;
  bool synchroniseWarning() override {
    calls.push_back("sync");
    return true;
  }
  bool synchroniseWarningEnd() override {
    calls.push_back("sync end");
    return true;
  }

 private:
  ChangeAnswer m_pin{1, u"", u""};
};

class SmartcardFixture : public password_test::PasswordFixture {
 protected:
  void SetUp() override;

  // A card certificate for jdoe issued by the trusted CA (or self-made).
  zph::test::TestCert cardCertificate(int64_t serial, bool selfMade = false);
  // Stores jdoe with one smartcard row whose certificate is stored, sealed to the card, and
  // loads it into control_.
  void storeUserWithCard(int state, const zph::test::TestCert& stored, int failedAttempts = 0,
                         const std::string& recoveryData = "");
  vyr::zph::user::SmartcardPki storedCard();
  int64_t storedUserStamp();
  static std::vector<std::string> events();
  // "event=N severity=S" and the fields other than DirectoryId and TokenType.
  static std::string event(int id, int severity, const std::string& fields = "");

  zph::test::TestCert ca_;
  Card card_;
  Server server_;
  CardUi ui_;
};

}  // namespace smartcard_test
