// The callback side of the dialog library: the values a dialog stores by name. Texts may be
// passwords or PINs: they live in wiping strings and the secret ones are dropped once read.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "dialogs/UIinterface.h"
#include "framework/QL_string.h"

namespace vyr::zph::authprovider {

class UiCallbackHelper : public vyr::zph::ui::UiCallback {
 public:
  UiCallbackHelper();
  virtual ~UiCallbackHelper();
  UiCallbackHelper(const UiCallbackHelper&) = delete;
  UiCallbackHelper& operator=(const UiCallbackHelper&) = delete;

  void SetString(const WCHAR* name, const WCHAR* value) override;
  // Copies at most size - 1 characters and a terminator; answers the characters copied.
  int GetString(const WCHAR* name, WCHAR* buffer, int size) override;
  void SetInt(const WCHAR* name, int value) override;
  int GetInt(const WCHAR* name) override;

 protected:
  // The value as a dialog answer reads it (200 characters at most); false, out empty, when
  // the name has none. A secret value is removed from the map once read.
  bool readString(const WCHAR* name, QL_string& out);
  // Drops a value, wiping it; done for a dialog's secrets before it is shown.
  void forgetString(const WCHAR* name);

 private:
  std::mutex m_mutex;
  std::map<std::u16string, QL_string> m_strings;
  std::map<std::u16string, int> m_ints;
};

}  // namespace vyr::zph::authprovider
