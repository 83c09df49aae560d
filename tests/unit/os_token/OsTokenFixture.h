// The OS-token plug-in against a crafted core service that answers each function with its
// own reply (a fixed key pair, a policy document, the data channel, audit), the crypto module,
// the data-protection layer and a real user database under the test's root.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audit/AuditEventManager.h"
#include "authprovider/AuthOperationsSystem.h"
#include "authprovider/OStokenPlugin.h"
#include "authprovider/iUiControl.h"
#include "proto/InitializeToken.pb.h"
#include "unit/core_client/CraftedCore.h"

namespace ostoken_test {

namespace channel = com::varnok::zph::protocolBuffers;
using vyr::zph::authprovider::OStokenPlugin;
using vyr::zph::authprovider::UserDataRecords;

inline constexpr char16_t kId[] = u"{0000000A-0000-0000-0000-0000000000B2}";
inline constexpr char16_t kOtherId[] = u"{0000000A-0000-0000-0000-0000000000B3}";
inline constexpr char16_t kEvent[] = u"OSToken_S-1-5-18";
inline constexpr char16_t kPassword[] = u"Directory#Pass1";

// DER PKCS #1, 2048 bits; made once per run.
struct RsaPair {
  std::string publicDer;
  std::string privateDer;
};
const RsaPair& localPair();
const RsaPair& serverPair();
const RsaPair& strangerPair();
std::string rsaEncrypt(const std::string& publicDer, const std::string& plain);
// "" when it does not decrypt.
std::string rsaDecrypt(const std::string& privateDer, const std::string& cipher);

std::string u16le(const std::u16string& text);
// The 32-byte key the server keeps for the user's OS token.
std::string osKey();
// A data-protection blob of the bytes for the current identity with the given entropy.
std::string protectFor(const std::string& bytes, const std::u16string& directoryId);

// The directory-password dialog as the bridge answers it; the rest are never expected.
class LdapDialog : public vyr::zph::authprovider::iUiControl {
 public:
  bool shows = true;
  bool answers = true;
  std::u16string password = kPassword;
  int asked = 0;
  std::vector<std::string> others;

  bool getLDAPpassword(vyr::zph::authprovider::UserDataControl*) override;
  bool getLDAPpasswordResponse(QL_string& out) override;
  bool getUserName(const QL_string&) override { return other("getUserName"); }
  void getUserNameResponse(QL_string&, int&) override { other("getUserNameResponse"); }
  int chooseCredential(vyr::zph::ui::Credentials&, vyr::zph::ui::CREDENTIAL) override;
  bool showError(unsigned) override { return other("showError"); }
  bool showError(unsigned, int) override { return other("showError"); }
  bool authenticateUser(vyr::zph::authprovider::UserDataControl*, vyr::zph::ui::Credentials&,
                        vyr::zph::ui::CREDENTIAL, int) override {
    return other("authenticateUser");
  }
  void getAuthenticateResponse(vyr::zph::authprovider::AuthSelection&, QL_string&, bool&) override {
    other("getAuthenticateResponse");
  }
  bool synchroniseWarning() override { return other("synchroniseWarning"); }
  bool synchroniseWarningEnd() override { return other("synchroniseWarningEnd"); }
  bool recoveryChoice() override { return other("recoveryChoice"); }
  void getResultRecoveryChoice(int&) override { other("getResultRecoveryChoice"); }
  bool passwordRecovery(vyr::zph::authprovider::UserDataControl*, int, vyr::zph::ui::Credentials&,
                        bool&) override {
    return other("passwordRecovery");
  }
  void getPasswordRecoveryResult(int&, int&) override { other("getPasswordRecoveryResult"); }
  bool changePassword(vyr::zph::authprovider::UserDataControl*, vyr::zph::ui::CREDENTIAL, int, int,
                      int, int, int, int) override {
    return other("changePassword");
  }
  void getChangePasswordResult(int&, QL_string&, QL_string&) override {
    other("getChangePasswordResult");
  }
  bool changePin(vyr::zph::authprovider::UserDataControl*) override { return other("changePin"); }
  void getChangePinResult(int&, QL_string&, QL_string&) override { other("getChangePinResult"); }
  bool toasterMessage(int) override { return other("toasterMessage"); }
  void lockoutUser(unsigned, bool) override { other("lockoutUser"); }
  void Done(int, unsigned) override { other("Done"); }
  void abort() override { other("abort"); }
  void abortComplete() override { other("abortComplete"); }

 private:
  bool other(const std::string& call) {
    others.push_back(call);
    return false;
  }
};

// Audit that fails (AuditEventFailed, as the real manager does on a standard exception) for
// one event id and sends the others.
class FailingAudit : public vyr::zph::audit::AuditEventManager {
 public:
  explicit FailingAudit(int failing) : m_failing(failing) {}
  void sendEvent(int eventId, int severity, const std::u16string& table,
                 std::map<std::u16string, std::u16string>& fields) override;

 private:
  int m_failing;
};

struct SentRequest {
  std::u16string messageId;
  std::u16string protobufType;
  std::u16string eventName;
  channel::InitTokenProtobuf envelope;
  channel::InitOsTokenRequest request;
};

struct AuditedEvent {
  int id = 0;
  int severity = -1;
  std::u16string table;
  std::u16string tokenType;
  std::u16string directoryId;
};

class OsTokenTest : public core_test::CoreClientTest {
 public:
  void SetUp() override;
  void TearDown() override;

  // The policy the core hands out; serverKey "" leaves the key out.
  void answerPolicies(bool directoryAuthentication, const std::string& serverKeyBase64);
  // The user DOM\alice with an OS token (no Data, no KivComm) and one OS-token assignment.
  void storeUser();
  // The user's OS-token column, "<no row>" without one.
  std::string column(const std::string& name);
  void setColumn(const std::string& name, const std::string& bytes);
  // The server's answer as server_receive_ost stores it.
  void storeServerAnswer(const std::string& publicDer, const std::string& key);
  // The user as the controller has it, loaded from the local database.
  UserDataRecords& load();

  std::vector<SentRequest> sentRequests();
  std::vector<AuditedEvent> audited();

  std::unique_ptr<core_test::CraftedCore> core_;
  UserDataRecords records_;
  LdapDialog dialog_;
};

}  // namespace ostoken_test
