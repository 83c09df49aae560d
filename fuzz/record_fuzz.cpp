// Feeds arbitrary bytes to the readers of the stored and server-sent record messages: the
// wrapped key list (usable-key check, the user's own key), the password-data and smartcard
// recovery records, and the data-channel envelope. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "authprovider/AuthOperations.h"
#include "authprovider/PasswordData.h"
#include "authprovider/SmartcardRecoveryData.h"
#include "base/ExceptionStack.h"
#include "proto/NkZqDCBuffer.pb.h"
#include "proto/PasswordDataProtocolBuffer.pb.h"
#include "user/User.h"

namespace pb = com::varnok::zph::protocolBuffers;

namespace {

void keyList(const std::string& bytes) {
  vyr::zph::authprovider::hasUsableKey(bytes);
  vyr::zph::user::User user;
  user.smartcards.emplace_back();
  user.smartcards.back().WrappedKeys = bytes;
  // The personal key is found through the tokens' wrapped keys.
  try {
    user.keyAssignmentsFor(vyr::zph::user::kPersonalKeyGuid);
  } catch (const vyr::zph::base::ExceptionStack&) {
  }
}

void passwordData(const std::string& bytes) {
  pb::PasswordData message;
  if (!message.ParseFromString(bytes)) return;
  vyr::zph::authprovider::PasswordData record;
  try {
    record.fromProtobuf(message);
    record.toProtobuf();
  } catch (const vyr::zph::base::ExceptionStack&) {
  }
}

void recoveryData(const std::string& bytes) {
  pb::SmartcardRecoveryData message;
  if (!message.ParseFromString(bytes)) return;
  vyr::zph::authprovider::SmartcardRecoveryData record;
  try {
    record.fromProtobuf(message);
    record.toProtobuf();
  } catch (const vyr::zph::base::ExceptionStack&) {
  }
}

void dataChannel(const std::string& bytes) {
  NkZqProtoBuf envelope;
  envelope.ParsePartialFromString(bytes);
  envelope.SerializePartialAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      keyList(bytes);
      break;
    case 1:
      passwordData(bytes);
      break;
    case 2:
      recoveryData(bytes);
      break;
    default:
      dataChannel(bytes);
      break;
  }
  return 0;
}
