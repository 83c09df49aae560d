// Feeds arbitrary bytes to the vault stand-in as its clients' requests: the driver's
// operations behind a well-formed header, the same with the header as given, and the
// stand-in's control operations. The first byte picks the kind; the second is the room the
// caller offers for the reply, in 64-byte steps.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "VaultDevice.h"
#include "VaultProtocol.h"
#include "VaultStore.h"
#include "platform/devices.h"

namespace {

void put32(std::vector<BYTE>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static zph::vault::VaultDevice device(std::make_shared<zph::vault::VaultStore>(),
                                        zph::vault::TestControls::kOpen);
  zph::platform::DeviceRequest request;
  request.caller_sid = u"S-1-5-21-1-2-3-1001";
  request.output_room = (static_cast<DWORD>(data[1]) + 1) * 64;
  const uint8_t kind = data[0] % 3;
  request.code = kind == 2 ? zph::vault::kControlCode : zph::vault::kRequestCode;
  if (kind == 0) {
    put32(request.input, zph::vault::kMagic);
    put32(request.input, 0);
    put32(request.input, 0);
    put32(request.input, static_cast<uint32_t>(size - 2));
  }
  request.input.insert(request.input.end(), data + 2, data + size);
  std::vector<BYTE> output;
  device.control(request, output);
  return 0;
}
