#include "DialogTestSupport.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "dialogs/DialogJournal.h"
#include "dialogs/UIinterface.h"
#include "platform/registry.h"

namespace dialogs_test {

QL_string policyMessage(const std::string& utf8) {
  std::vector<unsigned char> out(4 * ((utf8.size() + 2) / 3) + 1);
  EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(utf8.data()),
                  static_cast<int>(utf8.size()));
  return QL_string(reinterpret_cast<const char*>(out.data()));
}

namespace {

class FakePolicyReader : public vyr::zph::authprovider::iUiPolicy {
 public:
  explicit FakePolicyReader(FakePolicy& source) : m_source(source) {}
  bool getBool(const QL_string& key, bool* out) override { return fetched().getBool(key, out); }
  bool getString(const QL_string& key, QL_string& out) override {
    return fetched().getString(key, out);
  }

 private:
  FakePolicy& fetched() {
    if (!m_fetched) {
      ++m_source.fetches;
      m_values.bools = m_source.bools;
      m_values.strings = m_source.strings;
      m_fetched = true;
    }
    return m_values;
  }

  FakePolicy& m_source;
  bool m_fetched = false;
  FakePolicy m_values;
};

}  // namespace

std::unique_ptr<vyr::zph::authprovider::iUiPolicy> FakePolicy::reader() {
  return std::make_unique<FakePolicyReader>(*this);
}

bool FakePolicy::getBool(const QL_string& key, bool* out) {
  ++fetches;
  auto found = bools.find(key.wstr());
  if (found == bools.end()) return false;
  *out = found->second;
  return true;
}

bool FakePolicy::getString(const QL_string& key, QL_string& out) {
  ++fetches;
  auto found = strings.find(key.wstr());
  if (found == strings.end()) return false;
  out = found->second;
  return true;
}

void DialogRoot::SetUp() {
  FreshRoot::SetUp();
  vyr::zph::ui::UIinterface::freeStatics();
  vyr::zph::ui::journal::clear();
}

void DialogRoot::TearDown() {
  vyr::zph::ui::UIinterface::freeStatics();
  FreshRoot::TearDown();
}

void DialogRoot::writeScript(const std::string& text) {
  std::filesystem::create_directories(root_ + "/dialogs");
  std::ofstream(root_ + "/dialogs/answers.txt") << text;
  vyr::zph::ui::UIinterface::freeStatics();
}

void DialogRoot::writePlaceholderSetting(const std::u16string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Varnok\\ZPH\\Settings", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"PlaceholderPassword", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace dialogs_test
