#include "auth/Readers/ReaderResult.h"

#include <gtest/gtest.h>

#include "ReaderDoubleFixture.h"
#include "auth/Readers/ReaderPcsc.h"
#include "unit/CaseName.h"

namespace {

using readers_test::Raised;
using readers_test::raisedBy;
using vyr::zph::auth::raiseReaderResult;

struct MapCase {
  const char* what;
  LONG result;
  Raised raised;
};

class ReaderResultMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(ReaderResultMap, RaisesTheReaderException) {
  const MapCase& c = GetParam();
  EXPECT_EQ(raisedBy([&] { raiseReaderResult(c.result, "ReaderPcsc", 1); }), c.raised);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, ReaderResultMap,
    ::testing::Values(
        MapCase{"success", 0, {"nothing", 0, ""}},
        MapCase{"invalid handle",
                SCARD_E_INVALID_HANDLE,
                {"ReaderInvalidParameter", 9709, "Invalid parameter passed to reader"}},
        MapCase{"insufficient buffer",
                SCARD_E_INSUFFICIENT_BUFFER,
                {"ReaderInvalidParameter", 9709, "Invalid parameter passed to reader"}},
        MapCase{"no memory", SCARD_E_NO_MEMORY, {"ReaderFailure", 9700, "Memory error on reader"}},
        MapCase{"timeout",
                SCARD_E_TIMEOUT,
                {"ReaderCardTimeout", 9704, "Reader communication timeout"}},
        MapCase{"unresponsive card",
                SCARD_W_UNRESPONSIVE_CARD,
                {"ReaderCardTimeout", 9704, "Reader communication timeout"}},
        MapCase{"unknown reader",
                SCARD_E_UNKNOWN_READER,
                {"ReaderNotPresent", 9701, "No reader available"}},
        MapCase{"no readers available",
                SCARD_E_NO_READERS_AVAILABLE,
                {"ReaderNotPresent", 9701, "No reader available"}},
        MapCase{"sharing violation",
                SCARD_E_SHARING_VIOLATION,
                {"ReaderFailure", 9700, "Reader sharing violation"}},
        MapCase{"no smartcard",
                SCARD_E_NO_SMARTCARD,
                {"ReaderCardNotPresent", 9705, "Smartcard not present in reader"}},
        MapCase{"removed card",
                SCARD_W_REMOVED_CARD,
                {"ReaderCardNotPresent", 9705, "Smartcard not present in reader"}},
        MapCase{"protocol mismatch",
                SCARD_E_PROTO_MISMATCH,
                {"ReaderProtocolMismatch", 9708, "Mismatched reader protocol"}},
        MapCase{"comm error",
                SCARD_F_COMM_ERROR,
                {"ReaderCommsError", 9702, "Error communicating with reader"}},
        MapCase{"data lost",
                SCARD_E_COMM_DATA_LOST,
                {"ReaderCommsError", 9702, "Error communicating with reader"}},
        MapCase{"unpowered card",
                SCARD_W_UNPOWERED_CARD,
                {"ReaderCardNotPowered", 9706, "Smartcard not powered"}},
        MapCase{"reset card",
                SCARD_W_RESET_CARD,
                {"ReaderCommsError", 9702, "The smartcard has been reset"}},
        MapCase{"cancelled",
                SCARD_E_CANCELLED,
                {"ReaderFailure", 9700, "Unable to communicate with reader"}},
        MapCase{"no service",
                SCARD_E_NO_SERVICE,
                {"ReaderFailure", 9700, "Unable to communicate with reader"}}),
    [](const auto& info) { return zph::test::caseName(info.param.what); });

}  // namespace
