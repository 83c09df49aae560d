#include "base/ComputerName.h"

#include <atomic>
#include <vector>

#include "base/Exceptions.h"
#include "framework/QL_trace.h"
#include "platform/text.h"

namespace vyr::zph::base {

namespace {

constexpr const char* kFile = ZPH_FILE;
constexpr DWORD kFirstBufferSize = 15;

std::atomic<ComputerNameQuery> g_query{&GetComputerNameExW};

}  // namespace

void setComputerNameQuery(ComputerNameQuery query) {
  g_query.store(query != nullptr ? query : &GetComputerNameExW);
}

std::u16string getComputerName(COMPUTER_NAME_FORMAT format) {
  QL_trace(u"vyr::zph::base::getComputerName", 0);
  const ComputerNameQuery query = g_query.load();
  std::vector<WCHAR> buffer(kFirstBufferSize);
  DWORD size = kFirstBufferSize;
  if (!query(format, buffer.data(), &size)) {
    DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA) {
      buffer.assign(size, 0);
      if (!query(format, buffer.data(), &size)) {
        error = GetLastError();
        if (error == ERROR_MORE_DATA)
          throw UnknownError("GetComputerNameExW repeatedly returning ERROR_MORE_DATA", kFile, 78);
      } else {
        error = ERROR_SUCCESS;
      }
    }
    if (error != ERROR_SUCCESS)
      throw UnknownError("Error " + std::to_string(error) + " getting the computer name", kFile,
                         72);
  }
  // The size is the name's length; never read past the buffer for a query that says more.
  return std::u16string(buffer.data(), size < buffer.size() ? size : buffer.size());
}

bool isLocalComputer(const WCHAR* domain) {
  QL_trace(u"vyr::zph::base::isLocalComputer", 0);
  if (domain == nullptr) throw InvalidParameter("The domain parameter is null", kFile, 100);
  if (wcscmp(domain, u".") == 0) return true;
  if (_wcsicmp(domain, getComputerName(ComputerNameNetBIOS).c_str()) == 0) return true;
  return _wcsicmp(domain, getComputerName(ComputerNameDnsFullyQualified).c_str()) == 0;
}

}  // namespace vyr::zph::base
