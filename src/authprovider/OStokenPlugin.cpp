#include "authprovider/OStokenPlugin.h"

#include <openssl/crypto.h>

#include <map>
#include <utility>

#include "audit/AuditEventManager.h"
#include "authprovider/AuthOperationsParts.h"
#include "authprovider/UserHint.h"
#include "authprovider/UserSvrRequests.h"
#include "authprovider/iUiControl.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "base/Policy.h"
#include "clients/Crypto_lib.h"
#include "clients/JX_core_com.h"
#include "framework/QL_trace.h"
#include "platform/dpapi.h"
#include "proto/InitializeToken.pb.h"
#include "user/SqlHelpers.h"
#include "user/UserService.h"

namespace vyr::zph::authprovider {

namespace {

namespace channel = com::varnok::zph::protocolBuffers;

constexpr int kEventInitFailed = 20511;
constexpr int kEventLogonSucceeded = 20512;
constexpr int kRsaKeyBits = 2048;
constexpr size_t kOsKeySize = 32;

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// A data-protection output, zero-filled and freed on every path.
struct ProtectedOutput {
  DATA_BLOB blob{0, nullptr};
  ProtectedOutput() = default;
  ProtectedOutput(const ProtectedOutput&) = delete;
  ProtectedOutput& operator=(const ProtectedOutput&) = delete;
  ~ProtectedOutput() {
    if (blob.pbData == nullptr) return;
    OPENSSL_cleanse(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
};

// The directory password: every character overwritten, then the text released.
struct PasswordWipe {
  QL_string& password;
  ~PasswordWipe() {
    const int length = password.length();
    if (length > 0) password.assign(std::u16string(static_cast<size_t>(length), u'0').c_str());
    password.clear();
  }
};

// The entropy both directions bind the blob to: the DirectoryId's UTF-16LE bytes.
DATA_BLOB entropyOf(std::string& bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
}

// A blob that does not open for this identity and entropy; any other failure (the key store,
// memory) is an outage that leaves the blob for the next attempt.
bool blobDoesNotOpen(DWORD error) {
  return error == ERROR_INVALID_DATA || error == NTE_BAD_KEY_STATE;
}

[[noreturn]] void fail(const WCHAR* name, const WCHAR* trace, const char* message, int line) {
  QL_trace_message(name, trace);
  throw OStokenException(message, ZPH_FILE, line);
}

}  // namespace

OStokenPlugin::OStokenPlugin() : OStokenPlugin(std::make_shared<audit::AuditEventManager>()) {}

OStokenPlugin::OStokenPlugin(std::shared_ptr<audit::AuditEventManager> audit)
    : m_audit(std::move(audit)) {}

OStokenPlugin::~OStokenPlugin() = default;

bool OStokenPlugin::isAuthenticated(IUserRecords& user, bool& reset) {
  QL_trace(u"vyr::zph::authprovider::OStokenPlugin::isAuthenticated", 0);
  reset = false;
  if (m_loggedOn.load() && user.getOsTokenData().empty()) {
    // Only the thread that clears the flag reports the reset.
    bool expected = true;
    reset = m_loggedOn.compare_exchange_strong(expected, false);
  }
  return m_loggedOn.load();
}

bool OStokenPlugin::isAuthenticated() { return m_loggedOn.load(); }

bool OStokenPlugin::isInitPending(IUserRecords& user) {
  QL_trace(u"vyr::zph::authprovider::OStokenPlugin::isInitPending", 0);
  if (m_initPending.load() && user.getOsTokenKivComm().empty()) m_initPending.store(false);
  return m_initPending.load();
}

bool OStokenPlugin::init(IUserRecords& user, iUiControl* ui, const std::u16string& eventName) {
  const WCHAR* name = u"vyr::zph::authprovider::OStokenPlugin::init";
  QL_trace(name, 0);
  const bool assigned = user.isUserLoaded() && user.isOsAssigned();
  QL_trace_message(name, u"isOsAssigned is %s.\n", assigned ? u"true" : u"false");
  if (!assigned) return false;
  if (!user.getOsTokenData().empty()) {
    m_initPending.store(false);
    return true;
  }
  if (m_initPending.load() && user.getOsTokenKivComm().empty()) m_initPending.store(false);
  if (m_initPending.load()) return false;
  try {
    sendInitRequest(user, ui, eventName);
  } catch (...) {
    // A failure to send this event is the one failure the caller sees.
    sendAudit(kEventInitFailed, 1, user.getOsTokenDirectoryId());
    QL_trace_message(name, u"Exception swallowed.\n");
  }
  return false;
}

void OStokenPlugin::sendInitRequest(IUserRecords& user, iUiControl* ui,
                                    const std::u16string& eventName) {
  const WCHAR* name = u"vyr::zph::authprovider::OStokenPlugin::init";
  const std::u16string directoryId = user.getOsTokenDirectoryId();

  base::SecureBuffer publicKey;
  base::SecureBuffer privateKey;
  if (JX_core_com(1).generate_asym_keypair(publicKey, privateKey) != 0)
    fail(name, u"Failed to generate key pair\n", "Failed to generate key pair", __LINE__);

  std::string entropyBytes = user::wideToUtf16Bytes(directoryId);
  DATA_BLOB entropy = entropyOf(entropyBytes);
  DATA_BLOB input{static_cast<DWORD>(privateKey.size()), privateKey.data()};
  ProtectedOutput blob;
  const BOOL protectedOk = CryptProtectData(&input, nullptr, &entropy, nullptr, nullptr,
                                            CRYPTPROTECT_UI_FORBIDDEN, &blob.blob);
  const DWORD error = GetLastError();
  privateKey.clear();
  if (!protectedOk) {
    QL_trace_message(name, u"CryptProtectData failed, GetLastError is %i.\n",
                     static_cast<int>(error));
    throw OStokenException("CryptProtectData failed", ZPH_FILE, __LINE__);
  }
  {
    const std::string kivComm(reinterpret_cast<const char*>(blob.blob.pbData), blob.blob.cbData);
    user::UserService service(std::make_shared<base::Context>());
    // Without the new private key in place the server's answer could never be opened.
    if (!service.add_user_key_to_os_token(directoryId, kivComm))
      fail(name, u"Failed to store the protected key.\n", "Failed to store the protected key.",
           __LINE__);
  }

  channel::InitTokenProtobuf envelope;
  channel::InitOsTokenRequest request;
  bool directoryAuthentication = false;
  base::Policy policy;
  policy.getBool(QL_string(u"enable_AD_authentication_for_OS_token"), &directoryAuthentication);
  if (directoryAuthentication) {
    QL_string serverKeyText;
    if (!policy.getString(QL_string(u"zph_kiv_public_key"), serverKeyText) ||
        serverKeyText.is_empty())
      fail(name, u"Failed to get zph_kiv_public_key from policy\n",
           "Failed to get zph_kiv_public_key from policy.", __LINE__);
    base::SecureBuffer serverKey;
    {
      uint8_t* bytes = nullptr;
      unsigned length = 0;
      if (serverKeyText.base64_to_bytes(&bytes, &length, 0) && length > 0)
        serverKey.assign(bytes, length);
      QL_free_bytes(bytes, length);
    }

    QL_string password;
    PasswordWipe passwordWipe{password};
    if (ui == nullptr || !ui->getLDAPpassword(user.control()) ||
        !ui->getLDAPpasswordResponse(password) || password.is_empty())
      fail(name, u"Failed to get password / empty password / user cancelled.\n",
           "Failed to get password.", __LINE__);
    const unsigned units = static_cast<unsigned>(password.length());
    base::SecureBuffer passwordBytes(password.wstr(), units * sizeof(WCHAR));
    if (!Crypto_lib::init_crypto_lib())
      fail(name, u"Failed to initialise crypto lib.\n", "Failed to initialise crypto lib.",
           __LINE__);
    base::SecureBuffer encrypted;
    if (!Crypto_lib::asym_encrypt(serverKey, passwordBytes, encrypted))
      fail(name, u"asym_encrypt failed.\n", "asym_encrypt failed.", __LINE__);
    passwordBytes.clear();

    channel::EncryptedData* data = request.mutable_encrypteddata();
    data->set_data(encrypted.data(), encrypted.size());
    data->set_originaldatasize(static_cast<int32_t>(units));
    data->set_algorithm(channel::EncryptedData::RSA);
    data->set_keysize(kRsaKeyBits);
  }

  std::u16string logonName;
  user.getActiveUser(Hint_Name, logonName);
  request.set_username(wide_to_utf8(logonName));
  request.set_directoryid(user::wideToUtf16Bytes(directoryId));
  request.set_localpublickey(publicKey.data(), publicKey.size());

  envelope.set_version(user::wideToUtf16Bytes(eventName));
  envelope.set_serialnumber(0);
  envelope.set_payload(request.SerializePartialAsString());
  if (UserSvrRequests::initialise_os_token(envelope.SerializePartialAsString(), eventName)) {
    QL_trace_message(name, u"Initialise request sent successfully.\n");
    m_initPending.store(true);
  }
}

bool OStokenPlugin::logon(IUserRecords& user, base::SecureBuffer& key, std::string& wrappedKeys) {
  const WCHAR* name = u"vyr::zph::authprovider::OStokenPlugin::logon";
  QL_trace(name, 0);
  const bool assigned = user.isUserLoaded() && user.isOsAssigned();
  QL_trace_message(name, u"isOsAssigned is %s.\n", assigned ? u"true" : u"false");
  if (!assigned) return false;
  std::string data = user.getOsTokenData();
  if (data.empty()) return false;
  const std::u16string directoryId = user.getOsTokenDirectoryId();

  // Set only where the blob or the Data itself does not open.
  bool remove = false;
  try {
    std::string kivComm = user.getOsTokenKivComm();
    std::string entropyBytes = user::wideToUtf16Bytes(directoryId);
    DATA_BLOB entropy = entropyOf(entropyBytes);
    DATA_BLOB input{static_cast<DWORD>(kivComm.size()), reinterpret_cast<BYTE*>(kivComm.data())};
    ProtectedOutput opened;
    if (!CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &opened.blob)) {
      const DWORD error = GetLastError();
      remove = blobDoesNotOpen(error);
      QL_trace_message(name, u"CryptUnprotectData failed, GetLastError is %i\n",
                       static_cast<int>(error));
      throw OStokenException("CryptUnprotectData failed", ZPH_FILE, __LINE__);
    }
    base::SecureBuffer privateKey;
    if (opened.blob.cbData > 0) privateKey.assign(opened.blob.pbData, opened.blob.cbData);

    if (!Crypto_lib::init_crypto_lib())
      fail(name, u"Failed to initialise crypto lib.\n", "Failed to initialise crypto lib.",
           __LINE__);
    key.resize(kOsKeySize, false);
    base::SecureBuffer encrypted;
    if (!data.empty()) encrypted.assign(data);
    if (!Crypto_lib::asym_decrypt(privateKey, encrypted, key)) {
      key.clear();
      remove = true;
      fail(name, u"asym_decrypt failed.\n", "asym_decrypt failed", __LINE__);
    }
    privateKey.clear();
    encrypted.clear();
    wipe(data);

    wrappedKeys = user.getOsTokenWrappedKeys();
    try {
      sendAudit(kEventLogonSucceeded, 0, directoryId);
    } catch (...) {
      // The token opened: a lost audit event is no reason to throw the token away.
      key.clear();
      wrappedKeys.clear();
      throw;
    }
    m_loggedOn.store(true);
    return true;
  } catch (...) {
    key.clear();
    wipe(data);
  }
  if (!remove) {
    QL_trace_message(name, u"OS token logon failed; its data is kept for the next attempt.\n");
    return false;
  }
  QL_trace_message(name, u"Failed to decrypt OS token data, removing it from the cache.\n");
  try {
    user::UserService service(std::make_shared<base::Context>());
    if (service.remove_os_token_data(directoryId))
      QL_trace_message(name, u"Successfully removed OS token data from cache.\n");
    else
      QL_trace_message(name, u"Failed to remove OS token data from cache.\n");
  } catch (...) {
    QL_trace_message(name, u"Excemption thrown while trying to remove OS token data from cache.\n");
  }
  return false;
}

void OStokenPlugin::keysUnloaded() {
  QL_trace(u"vyr::zph::authprovider::OStokenPlugin::keysUnloaded", 0);
  m_loggedOn.store(false);
}

void OStokenPlugin::resetInitPending() {
  QL_trace(u"vyr::zph::authprovider::OStokenPlugin::resetInitPending", 0);
  m_initPending.store(false);
}

void OStokenPlugin::sendAudit(int eventId, int severity, const std::u16string& directoryId) {
  std::map<std::u16string, std::u16string> fields{{u"TokenType", u"3"},
                                                  {u"DirectoryId", directoryId}};
  m_audit->sendEvent(eventId, severity, audit::kUserEventsTable, fields);
}

}  // namespace vyr::zph::authprovider
