#include "authprovider/SmartcardControl.h"

#include <climits>
#include <cstdint>
#include <map>

#include "auth/ITokenScPki.h"
#include "auth/Readers/ReaderManager.h"
#include "auth/TokenFactory.h"
#include "authprovider/PasswordChangeHandler.h"
#include "authprovider/PasswordData.h"
#include "authprovider/SmartcardRecoveryData.h"
#include "authprovider/SmartcardRecoveryRules.h"
#include "authprovider/UserDataControl.h"
#include "authprovider/UserSvrRequests.h"
#include "authprovider/WrongPassword.h"
#include "authprovider/iUiControl.h"
#include "base/Certificates/Certificate.h"
#include "base/Certificates/CertificateVerifier.h"
#include "base/Context.h"
#include "base/Exceptions.h"
#include "base/Policy.h"
#include "framework/QL_trace.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"
#include "proto/UserProtocolBuffer.pb.h"
#include "user/UserService.h"

namespace vyr::zph::authprovider {

namespace pb = com::varnok::zph::protocolBuffers;
namespace upb = vyr::zph::user::proto;
using base::ExceptionStack;
using base::SecureBuffer;

namespace {

#define SCC_NAME(op) u"vyr::zph::authprovider::SmartcardControl::" op

constexpr int kStateUnregistered = 1;
constexpr int kStateInUse = 2;
constexpr int kStateRecovery = 4;
constexpr int kStateLocked = 5;
constexpr int kChangeRequiredBit = 1;

constexpr unsigned kWrongPin = 9501;
constexpr unsigned kPinBlocked = 9507;
constexpr unsigned kNoCardCertificate = 9502;
constexpr unsigned kNoEnvelope = 9503;
constexpr unsigned kCardRefused = 9505;
constexpr unsigned kPinsDiffer = 9514;
constexpr unsigned kCardOfAnotherUser = 9518;
constexpr unsigned kNoStoredCertificate = 9802;
constexpr unsigned kUnexpected = 9400;
constexpr unsigned kEmptyKey = 10010;
constexpr unsigned kRequestFailed = 10100;
constexpr unsigned kNoAnswer = 10101;
constexpr unsigned kBadUser = 9800;
constexpr unsigned kTooManyAttempts = 9402;
constexpr unsigned kAttemptsLeft = 9429;
constexpr unsigned kUnknownFailure = 9007;
constexpr unsigned kWrongRecoveryPassword = 9605;

constexpr size_t kEnvelopeHeader = 24;
constexpr size_t kKeyReferenceOffset = 20;

// An attempt ended with a code to show (0: nothing to show).
struct AttemptFailed {
  unsigned code;
};

// The card's own failure inside the token's wrapping one.
unsigned cardCode(const ExceptionStack& e) {
  return e.getNested().empty() ? e.getErrorCode() : e.getNested().back().getErrorCode();
}

bool policyFlag(const char16_t* key) {
  base::Policy policy;
  bool value = false;
  return policy.getBool(QL_string(key), &value) && value;
}

void putWord(SecureBuffer& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t wordAt(const SecureBuffer& in, size_t offset) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in.at(offset + i)) << (8 * i);
  return value;
}

std::unique_ptr<base::Certificate> parseCertificate(const SecureBuffer& der) {
  if (der.isEmpty()) return nullptr;
  auto certificate = std::make_unique<base::Certificate>();
  size_t offset = 0;
  if (certificate->loadDer(der, offset) != 0) return nullptr;
  return certificate;
}

int attemptsLeft(int limit, int failures) {
  const int64_t left = static_cast<int64_t>(limit) - failures;
  return static_cast<int>(left < INT_MIN ? INT_MIN : (left > INT_MAX ? INT_MAX : left));
}

UserDataControl* require(UserDataControl* user) {
  if (user == nullptr)
    throw base::InvalidParameter("Can't get user data control", ZPH_FILE, __LINE__);
  return user;
}

// Puts the silent flag back however the card read ends.
class SilentScope {
 public:
  explicit SilentScope(SmartcardControl& control, bool& flag)
      : m_control(control), m_flag(flag), m_saved(flag) {
    m_flag = true;
    m_control.createContext();
  }
  SilentScope(const SilentScope&) = delete;
  SilentScope& operator=(const SilentScope&) = delete;
  ~SilentScope() {
    m_flag = m_saved;
    m_control.createContext();
  }

 private:
  SmartcardControl& m_control;
  bool& m_flag;
  bool m_saved;
};

}  // namespace

SmartcardControl::SmartcardControl(iUiControl* ui)
    : m_settings(base::Context().getSettings()), m_ui(ui) {
  createContext();
}

SmartcardControl::~SmartcardControl() = default;

bool SmartcardControl::isTimeoutEnabled() { return policyFlag(u"password_timeout"); }

bool SmartcardControl::isInvalidateEnabled() { return policyFlag(u"password_invalidate"); }

int SmartcardControl::invalidateAttemptLimit() {
  base::Policy policy;
  int limit = 0;
  policy.getInt(QL_string(u"password_invalidate_attempts"), &limit);
  return limit;
}

void SmartcardControl::createContext() { m_context = std::make_unique<base::Context>(m_settings); }

std::unique_ptr<auth::ITokenScPki> SmartcardControl::makeCardToken() {
  auth::TokenParams params;
  params.settings.iterations = m_settings.iterations;
  params.settings.saltLength = m_settings.saltLength;
  params.settings.keyLength = m_settings.keyLength;
  params.context = m_context.get();
  return std::unique_ptr<auth::ITokenScPki>(auth::createSmartcardToken(params, 1));
}

std::unique_ptr<UserSvrRequests> SmartcardControl::makeServerRequests(user::UserService* service) {
  return std::make_unique<UserSvrRequests>(service);
}

int SmartcardControl::getState(UserDataControl* user) {
  m_tokenState = require(user)->getScPkiState();
  return m_tokenState;
}

void SmartcardControl::show(unsigned code) {
  if (m_ui != nullptr) m_ui->showError(code);
}

void SmartcardControl::showCount(const std::string& name, unsigned code, int count) {
  QL_trace_message(SCC_NAME(u"show"), u"%S exception %i being displayed.\n", name.c_str(), code);
  if (m_ui != nullptr) m_ui->showError(code, count);
}

bool SmartcardControl::authenticateUser(UserDataControl* user, const WCHAR* secret, bool recovery,
                                        std::u16string& readerName, bool silent,
                                        bool singleSignOn) {
  QL_trace(SCC_NAME(u"authenticateUser"), 0);
  require(user);
  if (secret == nullptr) throw base::InvalidParameter("NULL password", ZPH_FILE, __LINE__);
  readerName.clear();
  bool result = false;
  if (user->isUserLoaded()) {
    getState(user);
    if (recovery) {
      m_settings.silent = false;
      createContext();
      result = authenticateUserWithRecovery(user, secret);
    } else {
      m_settings.silent = silent;
      createContext();
      result = authenticateUserWithCredential(user, secret);
      if (result) {
        readerName = m_context->getReaderName();
        if (m_tokenState == kStateRecovery) {
          user->setScPkiState(kStateInUse);
          user->storeUserData(silent ? nullptr : m_ui, false);
        }
      }
    }
  }
  sendEvent(user, result ? 20512 : 20513, result ? 0 : 1, u"SSO",
            singleSignOn ? u"True" : u"False");
  return result;
}

bool SmartcardControl::loadStoredCertificate(UserDataControl* user) {
  m_storedCert.reset();
  if (!user->loadScPkiCertificate()) return false;
  const std::string der = user->getScPkiCertData();
  m_storedCertBytes = SecureBuffer(der.data(), der.size());
  m_storedCert = parseCertificate(m_storedCertBytes);
  return m_storedCert != nullptr;
}

void SmartcardControl::reloadLocal(UserDataControl* user) {
  const int error = user->reloadUserData(UserDataControl::kLoadLocal, false, nullptr);
  if (error != 0) {
    QL_trace_message(SCC_NAME(u"authenticateUserWithCredential"), u"Failed to load user data.\n");
    throw AttemptFailed{static_cast<unsigned>(error)};
  }
  getState(user);
}

bool SmartcardControl::authenticateUserWithCredential(UserDataControl* user, const WCHAR* pin) {
  const WCHAR* fn = SCC_NAME(u"authenticateUserWithCredential");
  QL_trace(fn, 0);
  require(user);
  unsigned code = 0;
  try {
    const bool accept = m_tokenState == kStateUnregistered;
    auto registerAgain = [&] {
      if (!initialiseCredential(user, pin)) {
        QL_trace_message(fn, u"Failed to initialise smartcard.\n");
        throw AttemptFailed{0};
      }
      reloadLocal(user);
    };
    if (m_tokenState == kStateUnregistered || m_tokenState == kStateRecovery ||
        m_tokenState == kStateLocked)
      registerAgain();
    if (!loadStoredCertificate(user)) {
      QL_trace_message(fn, u"zphlogon Failed to get certificate from user store.\n");
      throw AttemptFailed{m_tokenState == kStateUnregistered ? kCardOfAnotherUser
                                                             : kNoStoredCertificate};
    }
    bool read = false;
    try {
      read = readSmartcardCert(pin);
    } catch (const ExceptionStack& e) {
      // Unless silent the card checks the PIN here, before the unwrap: count it alike.
      checkTaskFailure(user, cardCode(e));
      throw;
    }
    if (!read) {
      QL_trace_message(fn, u"Failed to get certificate from smartcard.\n");
      throw AttemptFailed{kNoCardCertificate};
    }
    const int check = checkCertificateFromCard(user, accept);
    if (check == 0) throw AttemptFailed{kCardRefused};
    if (check == 2) registerAgain();
    SecureBuffer envelope;
    if (!getEnvelope(user, envelope)) {
      QL_trace_message(fn, u"Failed to get key envelope.\n");
      throw AttemptFailed{kNoEnvelope};
    }
    SecureBuffer key;
    try {
      std::unique_ptr<auth::ITokenScPki> token = makeCardToken();
      if (!token) throw AttemptFailed{kUnexpected};
      token->unwrap(QL_string(pin), envelope, key);
    } catch (const ExceptionStack& e) {
      QL_trace_message(fn, u"Failed to unwrap key from envelope.\n");
      checkTaskFailure(user, cardCode(e));
      throw AttemptFailed{e.getErrorCode()};
    }
    if (user->getScPkiFailedAttempts() != 0) {
      user->setScPkiFailedAttempts(0);
      user->storeUserData(m_settings.silent ? nullptr : m_ui, false);
    }
    updateEnvelopeKeyId(user, envelope);
    if (key.isEmpty()) {
      QL_trace_message(fn, u"Smartcard gave us zero-length key.\n");
      throw AttemptFailed{kEmptyKey};
    }
    setIkeyData(std::move(key));
    return true;
  } catch (const AttemptFailed& failed) {
    code = failed.code;
  } catch (const ExceptionStack& e) {
    code = e.getErrorCode();
  } catch (...) {
    code = kUnexpected;
  }
  if (code != 0 && user->getScPkiState() != kStateLocked && !m_settings.silent) show(code);
  return false;
}

void SmartcardControl::checkTaskFailure(UserDataControl* user, unsigned code) {
  QL_trace(SCC_NAME(u"checkTaskFailure"), 0);
  // Cached only: the next store of the user writes it.
  if (code == kWrongPin)
    require(user)->incrementScPkiFailedAttempts();
  else if (code == kPinBlocked)
    require(user)->setScPkiState(kStateLocked);
}

bool SmartcardControl::readSmartcardCert(const WCHAR* pin) {
  QL_trace(SCC_NAME(u"readSmartcardCert"), 0);
  std::unique_ptr<auth::ITokenScPki> token = makeCardToken();
  if (!token) return false;
  m_cardCertBytes.clear();
  m_cardCert.reset();
  token->getCertificate(QL_string(pin), m_cardCertBytes);
  if (m_cardCertBytes.isEmpty()) return false;
  m_cardCert = parseCertificate(m_cardCertBytes);
  return m_cardCert != nullptr;
}

int SmartcardControl::checkCertificateFromCard(UserDataControl* user, bool accept) {
  const WCHAR* fn = SCC_NAME(u"checkCertificateFromCard");
  QL_trace(fn, 0);
  if (!m_cardCert || !m_storedCert) return 0;
  base::CertificateVerifier verifier;
  bool revoked = false;
  QL_trace_message(fn, u"Calling certVerifier.isCertificateRevoked\n");
  try {
    revoked = verifier.isCertificateRevoked(*m_cardCert);
  } catch (const base::AuthWinOCSPCheckUnavailable&) {
    revoked = require(user)->getScPkiCertCrl();
  }
  QL_trace_message(fn, u"Called certVerifier.isCertificateRevoked revoked %d\n", revoked ? 1 : 0);
  if (revoked) return 0;
  if (accept || verifier.sameSerialNumber(*m_cardCert, *m_storedCert)) return 1;
  if (verifier.shareEmailAddress(*m_cardCert, *m_storedCert)) return 2;
  return 0;
}

bool SmartcardControl::getEnvelope(UserDataControl* user, SecureBuffer& out) {
  QL_trace(SCC_NAME(u"getEnvelope"), 0);
  try {
    upb::SmartcardPKIData data;
    if (!data.ParseFromString(require(user)->getScPkiEnvelope())) return false;
    const std::string& body = data.envelopedata();
    SecureBuffer envelope;
    envelope.resize(body.size() + 28, false);
    for (size_t i = 0; i < envelope.size(); ++i) envelope.at(i) = 0;
    putWord(envelope, 0, 1);
    putWord(envelope, 4, static_cast<uint32_t>(data.headerword1()));
    putWord(envelope, 8, static_cast<uint32_t>(data.headerword2()));
    putWord(envelope, 12, static_cast<uint32_t>(data.headerword3()));
    putWord(envelope, 16, static_cast<uint32_t>(data.headerword4()));
    putWord(envelope, kKeyReferenceOffset,
            data.has_keyreference() ? static_cast<uint32_t>(data.keyreference()) : 0);
    for (size_t i = 0; i < body.size(); ++i)
      envelope.at(kEnvelopeHeader + i) = static_cast<uint8_t>(body[i]);
    // Without a stored reference the envelope says 0, and so does the comparison.
    m_keyReference = data.has_keyreference() ? data.keyreference() : 0;
    out = std::move(envelope);
    return true;
  } catch (const ExceptionStack&) {
    return false;
  }
}

bool SmartcardControl::updateEnvelopeKeyId(UserDataControl* user, const SecureBuffer& envelope) {
  QL_trace(SCC_NAME(u"updateEnvelopeKeyId"), 0);
  if (envelope.size() < kEnvelopeHeader) return false;
  const int reference = static_cast<int>(wordAt(envelope, kKeyReferenceOffset));
  if (reference == m_keyReference) return true;
  upb::SmartcardPKIData data;
  if (!data.ParseFromString(require(user)->getScPkiEnvelope())) return false;
  data.set_keyreference(reference);
  std::string bytes;
  if (!data.SerializeToString(&bytes)) return false;
  user->setScPkiEnvelope(bytes);
  user->updateTStamp();
  user->storeUserData(m_ui, false);
  m_keyReference = reference;
  return true;
}

bool SmartcardControl::initialiseCredential(UserDataControl* user, const WCHAR* pin) {
  const WCHAR* fn = SCC_NAME(u"initialiseCredential");
  QL_trace(fn, 0);
  require(user);
  bool result = false;
  try {
    if (readSmartcardCert(pin) && !m_cardCertBytes.isEmpty()) {
      // The server registers whatever certificate it is sent: only one that chains to a
      // trusted root may go.
      if (base::CertificateVerifier().verifyChain(*m_cardCert)) {
        result = sendInitSmartcardRequest(user);
      } else {
        QL_trace_message(fn, u"The card's certificate does not chain to a trusted root.\n");
        if (!m_settings.silent) show(kCardRefused);
      }
    }
  } catch (const ExceptionStack& e) {
    QL_trace_message(fn, u"%S error %i being shown.\n", e.getName().c_str(), e.getErrorCode());
    if (!m_settings.silent) show(e.getErrorCode());
    result = false;
  }
  sendEvent(user, result ? 20510 : 20511, result ? 0 : 1, nullptr, nullptr);
  return result;
}

bool SmartcardControl::sendInitSmartcardRequest(UserDataControl* user) {
  const WCHAR* fn = SCC_NAME(u"sendInitSmartcardRequest");
  QL_trace(fn, 0);
  auto context = std::make_shared<base::Context>();
  user::UserService service(context);
  std::unique_ptr<UserSvrRequests> requests = makeServerRequests(&service);

  std::u16string logonName;
  require(user)->getActiveUser(1, logonName);
  std::string nameBytes;
  for (char16_t c : logonName) {
    nameBytes.push_back(static_cast<char>(c & 0xFF));
    nameBytes.push_back(static_cast<char>(c >> 8));
  }
  upb::ZPHInitSmartcardRequest request;
  request.set_logonname(nameBytes);
  request.set_certificate(
      std::string(reinterpret_cast<const char*>(m_cardCertBytes.data()), m_cardCertBytes.size()));
  std::string payload;
  if (!request.SerializeToString(&payload)) return false;

  if (m_ui != nullptr) m_ui->synchroniseWarning();
  bool result = false;
  unsigned code = 0;
  try {
    if (requests->initialise_sc_wait(payload, kRegistrationWaitMs))
      result = true;
    else
      code = kNoAnswer;
  } catch (const ExceptionStack& e) {
    code = e.getErrorCode();
    QL_trace_message(fn, u"sendInitSmartcardRequest failed with error %i.\n", code);
    if (code == kBadUser)
      QL_trace_message(fn, u"zphlogon sendInitSmartcardRequest failed \"bad user\".\n");
    if (code != kBadUser && code != 9902 && code != 10009 && code != 10010 && code != 10011 &&
        code != kNoAnswer)
      code = kRequestFailed;
  } catch (...) {
    code = kRequestFailed;
  }
  if (code != 0 && !m_settings.silent) show(code);
  if (m_ui != nullptr) m_ui->synchroniseWarningEnd();
  return result;
}

bool SmartcardControl::changePIN(UserDataControl* user, const WCHAR* pin) {
  const WCHAR* fn = SCC_NAME(u"changePIN");
  QL_trace(fn, 0);
  require(user);
  if (pin == nullptr) throw base::InvalidParameter("NULL pin passed", ZPH_FILE, __LINE__);
  const unsigned state = static_cast<unsigned>(user->getScPkiState());
  const int kind = state <= 1 ? 1 : (state <= 3 ? 2 : (state == 4 ? 4 : 5));
  bool result = false;
  try {
    std::unique_ptr<auth::ITokenScPki> token = makeCardToken();
    while (m_ui != nullptr && token) {
      if (!m_ui->changePin(user)) break;
      int answer = 1;
      QL_string fresh;
      QL_string confirmation;
      m_ui->getChangePinResult(answer, fresh, confirmation);
      if (answer != 0) break;
      if (fresh.wstr() == nullptr || confirmation.wstr() == nullptr ||
          std::u16string(fresh.wstr()) != std::u16string(confirmation.wstr())) {
        if (!m_settings.silent) show(kPinsDiffer);
        continue;
      }
      try {
        if (token->changePin(QL_string(pin), fresh)) {
          result = true;
          break;
        }
      } catch (const ExceptionStack& e) {
        QL_trace_message(fn, u"%S error %i being shown.\n", e.getName().c_str(), e.getErrorCode());
        if (!m_settings.silent) show(e.getErrorCode());
      }
    }
  } catch (const ExceptionStack& e) {
    QL_trace_message(fn, u"%S error %i being shown.\n", e.getName().c_str(), e.getErrorCode());
    if (!m_settings.silent) show(e.getErrorCode());
  }
  const char16_t* changeType = kind == 2 ? u"0" : u"1";
  const int after = user->getScPkiState();
  if (after == kStateRecovery || after == kStateLocked)
    sendEvent(user, 20514, 1, u"ChangeType", changeType);
  if (kind == 1)
    sendEvent(user, result ? 20510 : 20511, result ? 0 : 1, u"ChangeType", changeType);
  else if (kind == 2)
    sendEvent(user, result ? 20515 : 20516, result ? 0 : 1, u"ChangeType", changeType);
  else
    sendEvent(user, result ? 20517 : 20518, result ? 0 : 1, u"ChangeType", changeType);
  return result;
}

bool SmartcardControl::getScUserDN(UserDataControl* user, const QL_string& pin,
                                   std::u16string& dn) {
  QL_trace(SCC_NAME(u"getScUserDN"), 0);
  require(user);
  bool result = false;
  SilentScope silent(*this, m_settings.silent);
  try {
    SecureBuffer subject;
    if (readSmartcardCert(pin.wstr() != nullptr ? pin.wstr() : u"") &&
        m_cardCert->getSubjectDN(subject) && !subject.isEmpty()) {
      std::u16string text;
      for (size_t i = 0; i < subject.size(); ++i) text.push_back(subject.at(i));
      dn = text;
      result = true;
    }
  } catch (...) {
    result = false;
  }
  return result;
}

bool SmartcardControl::isSmartcardPresent() {
  const WCHAR* fn = SCC_NAME(u"isSmartcardPresent");
  QL_trace(fn, 0);
  try {
    auth::ReaderManager readers;
    std::unique_ptr<auth::ReaderPcsc> reader(readers.firstReaderWithCard());
    return reader != nullptr;
  } catch (const ExceptionStack& e) {
    QL_trace_message(fn, u"Error %i reported by the system when trying to find smartcard; \"%S\"\n",
                     e.getErrorCode(), e.what());
  } catch (...) {
    QL_trace_message(fn,
                     u"Unidentified error reported by the system when trying to find "
                     u"smartcard.\n");
  }
  return false;
}

bool SmartcardControl::isAuthenticated() {
  std::lock_guard<std::mutex> lock(m_credentialLock);
  return m_credentialState != kNoKeys;
}

bool SmartcardControl::isAuthenticatedWithCard() {
  std::lock_guard<std::mutex> lock(m_credentialLock);
  return m_credentialState == kKeysByCard;
}

bool SmartcardControl::isRecoveryAuthenticated() {
  std::lock_guard<std::mutex> lock(m_credentialLock);
  return m_credentialState == kKeysByRecovery;
}

void SmartcardControl::keysLoaded(bool byRecovery) {
  QL_trace(SCC_NAME(u"keysLoaded"), 0);
  std::lock_guard<std::mutex> lock(m_credentialLock);
  m_credentialState = byRecovery ? kKeysByRecovery : kKeysByCard;
}

void SmartcardControl::keysUnloaded() {
  QL_trace(SCC_NAME(u"keysUnloaded"), 0);
  std::lock_guard<std::mutex> lock(m_credentialLock);
  m_credentialState = kNoKeys;
  m_ikeyData.clear();
}

SecureBuffer SmartcardControl::getIkeyData() {
  std::lock_guard<std::mutex> lock(m_credentialLock);
  return m_ikeyData;
}

void SmartcardControl::setIkeyData(SecureBuffer key) {
  std::lock_guard<std::mutex> lock(m_credentialLock);
  m_ikeyData = std::move(key);
}

void SmartcardControl::getUserDirectory(UserDataControl* user, std::u16string& out) {
  userDirectoryOf(user, m_ui, out);
}

void SmartcardControl::sendEvent(UserDataControl* user, int eventId, int severity,
                                 const char16_t* field, const char16_t* value) {
  std::u16string directory;
  getUserDirectory(user, directory);
  std::map<std::u16string, std::u16string> fields = {{u"TokenType", u"2"},
                                                     {u"DirectoryId", directory}};
  if (field != nullptr) fields[field] = value;
  m_audit.sendEvent(eventId, severity, audit::kUserEventsTable, fields);
}

// ---- Recovery ----

SmartcardRecoveryData SmartcardControl::loadRecoveryRecord(UserDataControl* user) {
  SmartcardRecoveryData record;
  pb::SmartcardRecoveryData message;
  if (message.ParseFromString(user->getScPkiRecoveryEnvelope())) {
    try {
      record.fromProtobuf(message);
    } catch (const ExceptionStack&) {
      // Left uninitialised: the callers refuse it.
    }
  }
  if (!record.isInitialised())
    throw base::InitialisationFailure("The smartcard recovery envelope has not been initialized",
                                      ZPH_FILE, __LINE__);
  return record;
}

void SmartcardControl::checkRecoveryRules(UserDataControl* user,
                                          const SmartcardRecoveryData& record) {
  QL_trace(SCC_NAME(u"checkRecoveryRules"), 0);
  require(user);
  SmartcardRecoveryRules rules;
  if (rules.isExpired(record)) {
    invalidateRecovery(user);
    throw RecoveryPasswordExpired("Recovery period has expired", ZPH_FILE, __LINE__);
  }
  if (rules.isAttemptsLimitReached(user, record)) {
    invalidateRecovery(user);
    throw RecoveryPasswordExpired("Recovery authentication attempts limit has been reached",
                                  ZPH_FILE, __LINE__);
  }
  if (rules.isExpiring(record)) {
    try {
      throw RecoveryPasswordExpiring("Recovery period about to expire", ZPH_FILE, __LINE__);
    } catch (const RecoveryPasswordExpiring& e) {
      if (!m_settings.silent) show(e.getErrorCode());
    }
  }
}

void SmartcardControl::invalidateRecovery(UserDataControl* user) {
  QL_trace(SCC_NAME(u"invalidateRecovery"), 0);
  require(user)->setScPkiState(kStateLocked);
  SmartcardRecoveryData record = loadRecoveryRecord(user);
  pb::PasswordData message;
  const PasswordData& current = record.getPasswordData();
  PasswordData::envelopeToMessage(current.getEnvelope(), current.getLastChanged(),
                                  current.getHistory(), message);
  message.set_wrappedpkey(kLockedBytes, kLockedLength);
  message.set_salt(kLockedBytes, kLockedLength);
  PasswordData locked;
  locked.fromProtobuf(message);
  record.fromPasswordData(locked);
  user->setScPkiRecoveryEnvelope(record.toProtobuf());
  user->storeUserData(m_ui, false);
}

bool SmartcardControl::authenticateUserWithRecovery(UserDataControl* user, const WCHAR* password) {
  const WCHAR* fn = SCC_NAME(u"authenticateUserWithRecovery");
  QL_trace(fn, 0);
  require(user);
  unsigned code = 0;
  std::string name = "Unknown";
  bool wrongPassword = false;
  bool result = false;
  try {
    if (m_tokenState == kStateLocked)
      throw RecoveryPasswordLocked("Recovery password is locked", ZPH_FILE, __LINE__);
    if (m_tokenState != kStateRecovery)
      throw AuthenticationStateMismatch("Invalid state for credential recovery", ZPH_FILE,
                                        __LINE__);
    SmartcardRecoveryData record;
    pb::SmartcardRecoveryData message;
    if (message.ParseFromString(user->getScPkiRecoveryEnvelope())) record.fromProtobuf(message);
    checkRecoveryRules(user, record);
    user->incrementSCRecoveryPasswordUsedAttempts();
    bool invalidated = false;
    if (user->getSCRecoveryPasswordUsedAttempts() >
        static_cast<uint32_t>(record.getExpAttempts())) {
      invalidateRecovery(user);
      invalidated = true;
    }
    user->storeUserData(m_ui, false);
    if (invalidated)
      throw RecoveryPasswordExpired("Recovery authentication attempts limit has been reached",
                                    ZPH_FILE, __LINE__);
    if (!record.isInitialised())
      throw base::InitialisationFailure("The smartcard recovery envelope has not been initialized",
                                        ZPH_FILE, __LINE__);
    SecureBuffer key;
    makePasswordToken()->unwrap(QL_string(password), record.getEnvelope(), key);
    if (user->getSCRecoveryPasswordFailedAttempts() != 0) {
      user->setSCRecoveryPasswordFailedAttempts(0);
      user->storeUserData(m_ui, false);
    }
    if (key.isEmpty()) {
      QL_trace_message(fn, u"Recovery gave us zero-length key.\n");
      code = kUnknownFailure;
    } else {
      setIkeyData(std::move(key));
      result = true;
    }
  } catch (const ExceptionStack& e) {
    name = e.getName();
    code = e.getErrorCode();
    // Only a wrong password counts: an unreachable crypto module says nothing about it.
    wrongPassword = isWrongPassword(e);
    if (wrongPassword) {
      code = kWrongRecoveryPassword;
      if (isInvalidateEnabled()) {
        try {
          user->incrementSCRecoveryPasswordFailedAttempts();
          user->storeUserData(m_ui, false);
        } catch (const ExceptionStack& stored) {
          code = stored.getErrorCode();
          name = stored.getName();
          wrongPassword = false;
        }
      }
    }
  } catch (...) {
    code = kUnknownFailure;
  }

  if (m_tokenState == kStateLocked) {
    if (code != 0) showCount(name, code, 0);
  } else if (isInvalidateEnabled()) {
    const int limit = invalidateAttemptLimit();
    int failures = 0;
    try {
      failures = static_cast<int>(user->getSCRecoveryPasswordFailedAttempts());
    } catch (const ExceptionStack&) {
      wrongPassword = false;
    }
    if (wrongPassword && failures >= limit) {
      try {
        invalidateRecovery(user);
      } catch (const ExceptionStack& e) {
        QL_trace_message(fn, u"%S error %i while invalidating the recovery password.\n",
                         e.getName().c_str(), e.getErrorCode());
      }
      code = kTooManyAttempts;
      showCount("AuthTooManyAttempts", kTooManyAttempts, 0);
    } else if (wrongPassword) {
      showCount(name, kAttemptsLeft, attemptsLeft(limit, failures));
      code = kAttemptsLeft;
    } else if (code != 0) {
      showCount(name, code, 0);
    }
  } else {
    try {
      if (!isTimeoutEnabled() && user->getSCRecoveryPasswordFailedAttempts() != 0) {
        user->setSCRecoveryPasswordFailedAttempts(0);
        user->storeUserData(nullptr, false);
      }
    } catch (const ExceptionStack& e) {
      QL_trace_message(fn, u"%S error %i while resetting the count.\n", e.getName().c_str(),
                       e.getErrorCode());
    }
    if (code != 0) showCount(name, code, 0);
  }

  if (code == RecoveryPasswordLocked::kCode)
    sendEvent(user, 20514, 1, nullptr, nullptr);
  else if (code == RecoveryPasswordExpired::kCode)
    sendEvent(user, 20519, 1, nullptr, nullptr);
  else if (result)
    sendEvent(user, 20517, 0, nullptr, nullptr);
  else
    sendEvent(user, 20518, 1, nullptr, nullptr);
  return result;
}

bool SmartcardControl::changeRecoveryPassword(UserDataControl* user, const WCHAR* password) {
  const WCHAR* fn = SCC_NAME(u"changeRecoveryPassword");
  QL_trace(fn, 0);
  require(user);
  if (password == nullptr) throw base::InvalidParameter("No password passed", ZPH_FILE, __LINE__);
  try {
    SmartcardRecoveryData record = loadRecoveryRecord(user);
    pb::PasswordData message;
    message.ParsePartialFromString(record.getPasswordData().toProtobuf());
    PasswordData copy;
    copy.fromProtobuf(message);
    const SecureBuffer ikey = getIkeyData();
    PasswordChangeHandler handler(m_ui);
    if (handler.changing_password(user, 512, copy, ikey, QL_string(password)) != 0) return false;
    record.fromPasswordData(copy);
    user->setScPkiRecoveryEnvelope(record.toProtobuf());
    user->updateTStamp();
    user->setScPkiUserAction(user->getScPkiUserAction() & ~kChangeRequiredBit);
    user->storeUserData(m_ui, false);
    return true;
  } catch (const ExceptionStack& e) {
    QL_trace_message(fn, u"%S error %i being shown.\n", e.getName().c_str(), e.getErrorCode());
    show(e.getErrorCode());
  } catch (...) {
    QL_trace_message(fn, u"Unrecognised exception being shown.\n");
    show(kUnknownFailure);
  }
  return false;
}

}  // namespace vyr::zph::authprovider
