// Answers the vault client's requests with arbitrary bytes from an in-process device: the
// key listing, the single-sign-on record, the counters and the load status all decode them.
// The first byte picks the operation; with its top bit clear the rest is the reply body behind
// a well-formed header, otherwise the whole reply as given.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "clients/JX_encryption_keys.h"
#include "clients/NK_sso_data.h"
#include "clients/NK_vault_driver_com.h"
#include "clients/ProtocolBuffersDriverCall.h"
#include "platform/devices.h"

namespace {

class ReplyDevice : public zph::platform::DeviceHandler {
 public:
  std::vector<BYTE> reply;
  DWORD control(const zph::platform::DeviceRequest&, std::vector<BYTE>& output) override {
    output = reply;
    return ERROR_SUCCESS;
  }
};

void put32(std::vector<BYTE>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto device = [] {
    auto d = std::make_shared<ReplyDevice>();
    zph::platform::register_device(u"VyrQOLMV", d);
    return d;
  }();
  const uint8_t mode = data[0];
  device->reply.clear();
  if ((mode & 0x80) == 0) {
    put32(device->reply, ProtocolBuffersDriverCall::kMagic);
    put32(device->reply, 0);
    put32(device->reply, 0);
    put32(device->reply, static_cast<uint32_t>(size - 1));
  }
  device->reply.insert(device->reply.end(), data + 1, data + size);

  NK_vault_driver_com client;
  switch (mode & 0x7) {
    case 0: {
      JX_encryption_keys keys;
      int32_t sent = 0;
      client.save_bkeys(keys, &sent);
      break;
    }
    case 1: {
      NK_sso_data sso;
      client.retrieve_sso_data(sso);
      break;
    }
    case 2: {
      unsigned count = 0;
      client.count_user_bkeys("S-1-5-21-1-2-3-1001", &count);
      break;
    }
    case 3: {
      unsigned value = 0;
      client.check_user_bkeys_locked_access(nullptr, &value);
      break;
    }
    case 4: {
      JX_encryption_key key;
      int32_t status = 0;
      client.load_bkey(key, &status, 0);
      break;
    }
    default:
      client.set_locked_state(mode & 1);
      break;
  }
  return 0;
}
