#include "auth/Readers/ReaderResult.h"

#include "base/Exceptions.h"
#include "platform/winscard.h"

namespace vyr::zph::auth {

void raiseReaderResult(LONG result, const char* file, int line) {
  switch (result) {
    case SCARD_S_SUCCESS:
      return;
    case SCARD_E_INVALID_HANDLE:
    case SCARD_E_INVALID_PARAMETER:
    case SCARD_E_INVALID_TARGET:
    case SCARD_E_INSUFFICIENT_BUFFER:
    case SCARD_E_INVALID_VALUE:
      throw ReaderInvalidParameter("Invalid parameter passed to reader", file, line);
    case SCARD_E_NO_MEMORY:
      throw ReaderFailure("Memory error on reader", file, line);
    case SCARD_F_WAITED_TOO_LONG:
    case SCARD_E_TIMEOUT:
    case SCARD_W_UNRESPONSIVE_CARD:
      throw ReaderCardTimeout("Reader communication timeout", file, line);
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_NOT_READY:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_NO_READERS_AVAILABLE:
      throw ReaderNotPresent("No reader available", file, line);
    case SCARD_E_SHARING_VIOLATION:
      throw ReaderFailure("Reader sharing violation", file, line);
    case SCARD_E_NO_SMARTCARD:
    case SCARD_E_UNKNOWN_CARD:
    case SCARD_W_REMOVED_CARD:
      throw ReaderCardNotPresent("Smartcard not present in reader", file, line);
    case SCARD_E_PROTO_MISMATCH:
      throw ReaderProtocolMismatch("Mismatched reader protocol", file, line);
    case SCARD_F_COMM_ERROR:
    case SCARD_E_COMM_DATA_LOST:
      throw ReaderCommsError("Error communicating with reader", file, line);
    case SCARD_W_UNPOWERED_CARD:
      throw ReaderCardNotPowered("Smartcard not powered", file, line);
    case SCARD_W_RESET_CARD:
      throw ReaderCommsError("The smartcard has been reset", file, line);
    default:
      throw ReaderFailure("Unable to communicate with reader", file, line);
  }
}

}  // namespace vyr::zph::auth
