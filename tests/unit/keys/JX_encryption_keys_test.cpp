/*
 * Checks how a list of encryption keys is written as one keys element, with and without secrets,
 * and where writing stops when a key fails. Most tests start from the same two-key list, and the
 * whole-document test compares its output with a text built by hand to match that list. The last
 * test runs the full path from list to document to text and back to freed memory, and looks for
 * leftovers of one secret in both its raw and its Base64 form.
 */
#include "clients/JX_encryption_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "framework/QLXML_node.h"
#include "framework/QL_xml.h"
#include "unit/base/FreedMemoryWatch.h"
#include "unit/keys/keys_test_support.h"
#include "unit/xml/xml_test_support.h"

namespace {

using keys_test::expected_document;
using keys_test::kGuidA;
using keys_test::kGuidB;
using keys_test::provider_key;
using keys_test::root_of;
using xml_test::new_document;
using xml_test::serialised_bytes;
using xml_test::utf16le_bytes;
using zph::test::FreedMemoryWatch;

// 32 key bytes 00..1F and their Base64 text.
const uint8_t kTeamSecret[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
// 32 bytes make ten groups of three and two left over, hence 44 characters with one padding sign.
const char16_t kTeamSecretBase64[] = u"AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
const uint8_t kPersonalSecret[] = {'K', '3', 'y', '-', 'S', '3', 'c', 'r', '3', 't', '!'};

// The user's personal key, loaded by a password, and a team key loaded by a smartcard.
JX_encryption_keys user_keys() {
  // The two keys differ in timeout word, context and personal mark, and the second name holds an
  // ampersand that must be escaped. A change here needs the same change in key_list_text(), which
  // spells out the result.
  JX_encryption_keys keys;
  JX_encryption_key personal = provider_key(u"QL1F", 256, u"Personal", kGuidA, u"1");
  personal.set_inactivity_timeout(JX_encryption_key::kTimeoutInfinite);
  personal.set_secret(kPersonalSecret, sizeof(kPersonalSecret));
  personal.set_user_personal_key(1);
  keys.push_back(personal);

  JX_encryption_key team = provider_key(u"QL0A", 128, u"Team & Co", kGuidB, u"2");
  team.set_inactivity_timeout(JX_encryption_key::kTimeoutDefault);
  team.set_secret(kTeamSecret, sizeof(kTeamSecret));
  keys.push_back(team);
  return keys;
}

// The only parts that depend on with_secret are the two secret lines, which sit between the
// timeout and the provider. Without secrets they are empty strings, so no blank line or empty
// element is expected.
std::u16string key_list_text(bool with_secret) {
  const std::u16string personal_secret =
      with_secret ? u"      <secret>SzN5LVMzY3IzdCE=</secret>\r\n" : u"";
  const std::u16string team_secret =
      with_secret ? u"      <secret>" + std::u16string(kTeamSecretBase64) + u"</secret>\r\n" : u"";
  return u"  <keys>\r\n"
         u"    <key id=\"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}\" algorithm=\"QL1F\" "
         u"strength=\"256\">\r\n"
         u"      <name>Personal</name>\r\n"
         u"      <inactivity_timeout>infinite</inactivity_timeout>\r\n" +
         personal_secret +
         u"      <provider_id>ZPH Auth Provider</provider_id>\r\n"
         u"      <key_context>1</key_context>\r\n"
         u"      <user_personal_key>\r\n      </user_personal_key>\r\n"
         u"    </key>\r\n"
         u"    <key id=\"{00000001-0002-0003-0405-060708090A0B}\" algorithm=\"QL0A\" "
         u"strength=\"128\">\r\n"
         u"      <name>Team &amp; Co</name>\r\n"
         u"      <inactivity_timeout>default</inactivity_timeout>\r\n" +
         team_secret +
         u"      <provider_id>ZPH Auth Provider</provider_id>\r\n"
         u"      <key_context>2</key_context>\r\n"
         u"    </key>\r\n"
         u"  </keys>\r\n";
}

class JXEncryptionKeysXml : public ::testing::TestWithParam<bool> {};

// Comparing whole documents also pins down key order, indentation and line ends, which single
// lookups would miss.
TEST_P(JXEncryptionKeysXml, WholeDocumentText) {
  const bool with_secret = GetParam();
  JX_encryption_keys keys = user_keys();
  QL_xml_doc_ptr doc = new_document();
  ASSERT_EQ(keys.to_xml(root_of(*doc), with_secret), S_OK);
  EXPECT_EQ(serialised_bytes(*doc), expected_document(key_list_text(with_secret)));
}

INSTANTIATE_TEST_SUITE_P(Secrets, JXEncryptionKeysXml, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "WithSecrets" : "WithoutSecrets");
                         });

// An empty list is no error: the keys element is still written, so a reader can tell it from a
// missing list.
TEST(JXEncryptionKeys, EmptyListGivesAnEmptyKeysElement) {
  JX_encryption_keys keys;
  QL_xml_doc_ptr doc = new_document();
  ASSERT_EQ(keys.to_xml(root_of(*doc), true), S_OK);
  EXPECT_EQ(serialised_bytes(*doc), expected_document(u"  <keys>\r\n  </keys>\r\n"));
}

TEST(JXEncryptionKeys, NullParentIsAnInvalidArgument) {
  JX_encryption_keys keys = user_keys();
  EXPECT_EQ(keys.to_xml(nullptr, false), E_INVALIDARG);
}

// Writing goes in list order and nothing is rolled back on failure. The error code is the only
// sign that the list in the document is incomplete.
TEST(JXEncryptionKeys, StopsAtTheFirstKeyThatCannotBeWritten) {
  JX_encryption_keys keys = user_keys();
  JX_encryption_key unnamed;
  unnamed.set_algorithm(u"QL01", 1);
  unnamed.set_key_id(JX_key_id(&kGuidB, nullptr, nullptr));
  // Inserted between the two good keys, so the first is written, the unnamed one fails before its
  // element is added and the third is never reached.
  keys.insert(keys.begin() + 1, unnamed);
  QL_xml_doc_ptr doc = new_document();
  EXPECT_EQ(keys.to_xml(root_of(*doc), false), E_UNEXPECTED);
  QL_xml_node* list = doc->root()->child(0, u"keys");
  ASSERT_NE(list, nullptr);
  EXPECT_NE(list->child(0, u"key"), nullptr);
  EXPECT_EQ(list->child(1, u"key"), nullptr);

  // A key whose id is not set leaves its empty key element behind.
  keys[1].set_name(u"unset");
  // With a name the key passes the check for mandatory items and fails later, on its id, when its
  // element already exists.
  keys[1].set_key_id(JX_key_id(&JX_key_id::kNoId, nullptr, nullptr));
  doc = new_document();
  EXPECT_EQ(keys.to_xml(root_of(*doc), false), E_UNEXPECTED);
  // Fetched again because the earlier pointer belonged to the document just replaced.
  list = doc->root()->child(0, u"keys");
  ASSERT_NE(list->child(1, u"key"), nullptr);
  EXPECT_EQ(list->child(1, u"key")->has_children(), 0);
  EXPECT_EQ(list->child(2, u"key"), nullptr);
}

// Neither the secret bytes nor their Base64 text may be left in freed memory once a list
// with secrets has been written, serialised and let go. One watch at a time: they share
// one pattern.
TEST(JXEncryptionKeys, WritingSecretsLeavesNoCopyInFreedMemory) {
  // The document text uses 16-bit characters, so the Base64 form has to be searched for as two
  // bytes per character.
  const std::string base64 = utf16le_bytes(kTeamSecretBase64);
  const std::string patterns[] = {
      std::string(reinterpret_cast<const char*>(kTeamSecret), sizeof(kTeamSecret)), base64};
  for (const std::string& pattern : patterns) {
    FreedMemoryWatch watch(pattern.data(), pattern.size());
    {
      // The list and the document live in this inner block, so both have released their memory
      // before the counts are read.
      JX_encryption_keys keys = user_keys();
      QL_xml_doc_ptr doc = new_document();
      ASSERT_EQ(keys.to_xml(root_of(*doc), true), S_OK);
      WCHAR* text = doc->to_text();
      // Proves that the secret really was in the text; otherwise finding no trace of it later
      // would mean nothing.
      ASSERT_NE(std::u16string_view(text).find(kTeamSecretBase64), std::u16string_view::npos);
      // The text goes back to the document that made it, while that document still exists.
      doc->free_text(text);
    }
    // Many blocks must have been seen, which shows that the watch covered the whole run and gives
    // the zero below its weight.
    EXPECT_GT(watch.blocksFreed(), 10u);
    EXPECT_EQ(watch.blocksHoldingPattern(), 0u) << pattern.size();
  }
}

}  // namespace
