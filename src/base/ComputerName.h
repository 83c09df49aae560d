// The computer's names and the test whether a domain name means this computer.
#pragma once

#include <string>

#include "platform/security.h"
#include "platform/win32.h"

namespace vyr::zph::base {

// The computer's name in the format; throws UnknownError (9007) when it cannot be had.
std::u16string getComputerName(COMPUTER_NAME_FORMAT format);

// True for "." and for the NetBIOS or the fully qualified DNS name, ignoring case (the DNS
// name is asked for only when the NetBIOS name differs). Null throws InvalidParameter (9002).
bool isLocalComputer(const WCHAR* domain);

// Where getComputerName asks for the names: GetComputerNameExW unless a test puts another
// in (null restores it).
using ComputerNameQuery = BOOL (*)(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);
void setComputerNameQuery(ComputerNameQuery query);

}  // namespace vyr::zph::base
