// Feeds arbitrary bytes to the smartcard credential's readers of the stored smartcard row, on a
// user loaded from a real client database, no dialog: as the row's AuthData, the stored
// SmartcardPKIData from which the control rebuilds the card envelope and in which it keeps the
// card key that opened it; or as the row's RecoveryData, the recovery record whose counters
// the control counts up and whose password record it locks. The first byte picks the reader
// (bit 0) and, for the envelope, the key reference the card reports (the rest).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "authprovider/SmartcardControl.h"
#include "authprovider/SmartcardRecoveryData.h"
#include "authprovider/UserDataControl.h"
#include "authprovider/UserHint.h"
#include "base/Context.h"
#include "base/ExceptionStack.h"
#include "base/SecureBuffer.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"
#include "user/SmartcardPki.h"
#include "user/User.h"
#include "user/UserService.h"

using vyr::zph::authprovider::SmartcardControl;
using vyr::zph::authprovider::UserDataControl;
using vyr::zph::base::ExceptionStack;
using vyr::zph::base::SecureBuffer;

namespace {

const std::u16string kDirectoryId = u"{0A1B2C3D-0000-4000-8000-00000000FEED}";
constexpr size_t kEnvelopeHeader = 24;
constexpr size_t kKeyReferenceOffset = 20;

uint32_t wordAt(const SecureBuffer& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b.at(at + i)) << (8 * i);
  return v;
}

// One user with one smartcard row in the client database, loaded once.
UserDataControl& loadedUser() {
  static UserDataControl* control = [] {
    zph_fuzz::makeRoot();
    vyr::zph::user::User user;
    user.DirectoryId = kDirectoryId;
    user.SamAccountName = u"jdoe";
    user.UserInternalNetBiosServerID = u"CORP";
    user.UserDN = u"CN=jdoe,DC=corp,DC=example";
    user.Mail = u"jdoe@corp.example";
    user.DisplayName = u"jdoe";
    user.setVersion(u"1.0");
    vyr::zph::user::SmartcardPki row;
    row.AutoId = 51;
    row.DirectoryId = kDirectoryId;
    row.AuthData = "stored";
    row.WrappedKeys = "card keys";
    row.RWrappedKeys = "recovery keys";
    row.State = 2;
    row.CertId = 61;
    row.setVersion(u"1.0");
    row.certificate.CertId = 61;
    row.certificate.Issuer = u"CN=Corp Card CA";
    row.certificate.SerialNumber = u"01";
    row.certificate.CertificateDer = "der";
    row.certificate.setVersion(u"1.0");
    user.smartcards.push_back(row);
    vyr::zph::user::UserService service(std::make_shared<vyr::zph::base::Context>());
    service.storeUser(std::make_shared<vyr::zph::user::User>(user), true);
    // Held for the process: its user outlives every input.
    static UserDataControl made;
    if (made.loadUserData(UserDataControl::kLoadLocal,
                          {vyr::zph::authprovider::Hint_UUID, kDirectoryId}, true, nullptr) != 0)
      std::abort();
    return &made;
  }();
  return *control;
}

// The envelope rebuilt from the row, and the key reference of a card that opened it kept in
// the row: read back, the envelope is the same with the new reference.
void envelope(UserDataControl& user, const std::string& stored, uint8_t reported) {
  user.setScPkiEnvelope(stored);
  SmartcardControl control(nullptr);
  SecureBuffer rebuilt;
  if (!control.getEnvelope(&user, rebuilt)) return;
  if (rebuilt.size() < kEnvelopeHeader + 4 || wordAt(rebuilt, 0) != 1 ||
      static_cast<int>(wordAt(rebuilt, kKeyReferenceOffset)) != control.keyReference())
    std::abort();
  SecureBuffer opened = rebuilt;
  for (size_t i = 0; i < 4; ++i)
    opened.at(kKeyReferenceOffset + i) = static_cast<uint8_t>(i == 0 ? reported : 0);
  if (!control.updateEnvelopeKeyId(&user, opened)) return;
  SmartcardControl later(nullptr);
  SecureBuffer again;
  if (!later.getEnvelope(&user, again) || !(again == opened) || later.keyReference() != reported)
    std::abort();
}

// The recovery record as the control reads it: parsed, its counters counted up and written
// back, its rules checked, and its password record locked.
void recovery(UserDataControl& user, const std::string& stored) {
  user.setScPkiRecoveryEnvelope(stored);
  com::varnok::zph::protocolBuffers::SmartcardRecoveryData message;
  vyr::zph::authprovider::SmartcardRecoveryData record;
  if (message.ParseFromString(stored)) {
    try {
      record.fromProtobuf(message);
      // What the record writes reads back to the same record.
      const std::string written = record.toProtobuf();
      com::varnok::zph::protocolBuffers::SmartcardRecoveryData reread;
      vyr::zph::authprovider::SmartcardRecoveryData again;
      if (!reread.ParseFromString(written)) std::abort();
      again.fromProtobuf(reread);
      if (again.toProtobuf() != written) std::abort();
    } catch (const ExceptionStack&) {
    }
  }
  try {
    // One more, except that the count stops at the largest int, where a negative (damaged)
    // count goes too.
    const auto failed = static_cast<int32_t>(user.getSCRecoveryPasswordFailedAttempts());
    user.incrementSCRecoveryPasswordFailedAttempts();
    const auto counted = static_cast<int32_t>(user.getSCRecoveryPasswordFailedAttempts());
    constexpr int32_t kLargest = std::numeric_limits<int32_t>::max();
    if (counted != (failed < 0 || failed == kLargest ? kLargest : failed + 1)) std::abort();
    const uint32_t used = user.getSCRecoveryPasswordUsedAttempts();
    user.incrementSCRecoveryPasswordUsedAttempts();
    const uint32_t usedNow = user.getSCRecoveryPasswordUsedAttempts();
    if (usedNow != used + 1 && !(used == std::numeric_limits<uint32_t>::max() && usedNow == used))
      std::abort();
  } catch (const ExceptionStack&) {
  }
  SmartcardControl control(nullptr);
  try {
    if (record.isInitialised()) control.checkRecoveryRules(&user, record);
  } catch (const ExceptionStack&) {
  }
  try {
    control.invalidateRecovery(&user);
  } catch (const ExceptionStack&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loadedUser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  UserDataControl& user = loadedUser();
  const std::string stored(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] & 1)
      recovery(user, stored);
    else
      envelope(user, stored, static_cast<uint8_t>(data[0] >> 1));
  } catch (const ExceptionStack&) {
  }
  return 0;
}
