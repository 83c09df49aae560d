// Feeds arbitrary bytes to the management-server stand-in as a client's request payloads:
// the user-list request, the updates a client uploads, the smartcard registration and the
// OS-token initialisation, each against a real store. The first byte picks the request.
// A refusal is an answer or a std::exception, as the daemon takes it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "OsTokenInit.h"
#include "UserExchange.h"
#include "server/ServerStore.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zph_fuzz::makeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static zph::server::ServerStore store;
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] & 3) {
      case 0:
        zph::server::UserExchange(store).answer_user_list(payload);
        break;
      case 1:
        zph::server::UserExchange(store).accept_updates(payload);
        break;
      case 2:
        zph::server::UserExchange(store).init_smartcard(payload);
        break;
      default:
        zph::server::OsTokenInit(store).answer(payload);
        break;
    }
  } catch (const std::exception&) {
  }
  return 0;
}
