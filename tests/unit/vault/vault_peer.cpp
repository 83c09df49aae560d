// A second process for the daemon tests: vault_peer SID GUID-LAST-BYTE loads one key into
// the shared vault as that SID. Exit 0 loaded, 3 already held, 1 anything else.
#include <cstdio>
#include <cstdlib>

#include "VaultTestSupport.h"
#include "platform/handles.h"

int main(int argc, char** argv) {
  using namespace zph::vault::test;
  if (argc != 3) return 2;
  zph::platform::set_setting("identity_sid", argv[1]);
  HANDLE device = open_vault();
  if (device == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "vault_peer: open failed: %u\n", GetLastError());
    return 1;
  }
  Reply r = call(device, load_body(static_cast<uint8_t>(std::atoi(argv[2]))));
  CloseHandle(device);
  if (!r.ok || r.returned < 16 || r.status() != 0) return 1;
  if (r.body().empty()) return 0;
  return r.body() == Bytes{0x00, 0xAB, 0x84, 0x80, 0x80, 0x0C} ? 3 : 1;
}
