#include "authprovider/UiCallbackHelper.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "framework/QL_trace.h"

namespace vyr::zph::authprovider {
namespace {

constexpr int kAnswerCharacters = 200;

bool isSecret(const std::u16string& name) {
  static const char16_t* const kSecrets[] = {u"Password", u"Newpassword", u"Confirmpassword",
                                             u"Newpin", u"Confirmpin"};
  return std::any_of(std::begin(kSecrets), std::end(kSecrets),
                     [&](const char16_t* secret) { return name == secret; });
}

}  // namespace

UiCallbackHelper::UiCallbackHelper() = default;
UiCallbackHelper::~UiCallbackHelper() = default;

void UiCallbackHelper::SetString(const WCHAR* name, const WCHAR* value) {
  QL_trace(u"vyr::zph::authprovider::UiCallbackHelper::SetString", 0);
  if (name == nullptr) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_strings[name] = value == nullptr ? u"" : value;
}

int UiCallbackHelper::GetString(const WCHAR* name, WCHAR* buffer, int size) {
  QL_trace(u"vyr::zph::authprovider::UiCallbackHelper::GetString", 0);
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = 0;
  if (name == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_strings.find(name);
  if (found == m_strings.end() || found->second.wstr() == nullptr) return 0;
  const int copied = std::min(found->second.length(), size - 1);
  std::copy_n(found->second.wstr(), copied, buffer);
  buffer[copied] = 0;
  return copied;
}

void UiCallbackHelper::SetInt(const WCHAR* name, int value) {
  QL_trace(u"vyr::zph::authprovider::UiCallbackHelper::SetInt", 0);
  if (name == nullptr) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ints[name] = value;
}

int UiCallbackHelper::GetInt(const WCHAR* name) {
  QL_trace(u"vyr::zph::authprovider::UiCallbackHelper::GetInt", 0);
  if (name == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_ints.find(name);
  return found == m_ints.end() ? 0 : found->second;
}

bool UiCallbackHelper::readString(const WCHAR* name, QL_string& out) {
  WCHAR buffer[kAnswerCharacters];
  const int length = GetString(name, buffer, kAnswerCharacters);
  out = buffer;
  OPENSSL_cleanse(buffer, sizeof buffer);
  bool had = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    had = m_strings.count(name) != 0;
  }
  if (isSecret(name)) forgetString(name);
  return had || length > 0;
}

void UiCallbackHelper::forgetString(const WCHAR* name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_strings.erase(name);  // the string wipes itself
}

}  // namespace vyr::zph::authprovider
