/*
 * Checks one encryption key object: which items it holds, how it copies, compares and orders, how
 * it wipes its secret and what XML it writes. Setters turn on bits in presence(), and to_xml()
 * tests those bits before it adds a key element below the parent it is given. XML tests build a
 * key, write it below the root of a fresh document, then compare the serialised bytes or look up
 * child elements. Wiping tests keep a FreedMemoryWatch alive while keys release their memory, then
 * ask it whether the secret's bytes were still in a freed block.
 */
#include "clients/JX_encryption_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/QLXML_node.h"
#include "framework/QL_xml.h"
#include "unit/CaseName.h"
#include "unit/base/FreedMemoryWatch.h"
#include "unit/keys/keys_test_support.h"
#include "unit/xml/xml_test_support.h"

namespace {

using keys_test::context_of;
using keys_test::expected_document;
using keys_test::kGuidA;
using keys_test::kGuidB;
using keys_test::root_of;
using keys_test::same_bytes;
using xml_test::new_document;
using xml_test::serialised_bytes;
using zph::test::FreedMemoryWatch;

// Listed byte by byte, so there is no closing zero and sizeof gives exactly the 11 bytes of the
// secret.
const uint8_t kSecret[] = {'K', '3', 'y', '-', 'S', '3', 'c', 'r', '3', 't', '!'};
constexpr unsigned kSecretLength = sizeof(kSecret);

// Copies the secret out while the key is alive. A missing secret and an empty one both come back
// as an empty vector, so tests that must tell them apart call get_secret() themselves.
std::vector<uint8_t> secret_of(const JX_encryption_key& key) {
  const uint8_t* bytes = nullptr;
  unsigned length = 0;
  if (!key.get_secret(&bytes, &length)) return {};
  return length == 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(bytes, bytes + length);
}

// A key of this provider as a password loads it.
JX_encryption_key password_key(const GUID& guid, const WCHAR* name) {
  // The last argument is the key context. No secret is set here, so writing such a key gives no
  // secret element until a test adds one.
  return keys_test::provider_key(u"QL1F", 256, name, guid, u"1");
}

// Getters report a missing item by returning false, and get_guid() by returning null. Null outputs
// are passed throughout, so callers may ask only whether an item is there.
TEST(JXEncryptionKey, NewKeyHasNothing) {
  const JX_encryption_key key;
  EXPECT_EQ(key.presence(), 0u);
  EXPECT_EQ(key.is_user_personal_key(), 0);
  EXPECT_EQ(key.get_guid(), nullptr);
  EXPECT_FALSE(key.get_key_id(nullptr));
  EXPECT_FALSE(key.get_algorithm(nullptr));
  EXPECT_FALSE(key.get_algorithm_id(nullptr));
  EXPECT_FALSE(key.get_algorithm_description(nullptr));
  EXPECT_FALSE(key.get_name(nullptr));
  EXPECT_FALSE(key.get_creation_time(nullptr));
  EXPECT_FALSE(key.get_secret(nullptr, nullptr));
  EXPECT_FALSE(key.get_strength(nullptr));
  EXPECT_FALSE(key.get_inactivity_timeout(nullptr));
}

// set_algorithm() marks two bits at once, 0x01 and 0x10, as it stores both the algorithm and the
// strength. The six other setters called here add one bit each, which makes 0x1BF; bit 0x40 stays
// clear because none of them owns it.
TEST(JXEncryptionKey, SettersMarkTheirBits) {
  JX_encryption_key key;
  key.set_algorithm(u"QL01", 128);
  EXPECT_EQ(key.presence(), 0x11u);
  key.set_name(u"n");
  key.set_inactivity_timeout(5);
  key.set_key_id(JX_key_id(&kGuidA, nullptr, nullptr));
  key.set_creation_time(u"t");
  key.set_secret(kSecret, kSecretLength);
  key.set_algorithm_description(u"d");
  EXPECT_EQ(key.presence(), 0x1BFu);

  // One variable serves both getters, so each value is checked before the next call overwrites it.
  int value = 0;
  EXPECT_TRUE(key.get_strength(&value));
  EXPECT_EQ(value, 128);
  EXPECT_TRUE(key.get_inactivity_timeout(&value));
  EXPECT_EQ(value, 5);
  const WCHAR* text = nullptr;
  EXPECT_TRUE(key.get_creation_time(&text));
  EXPECT_EQ(std::u16string(text), u"t");
  EXPECT_TRUE(same_bytes(key.get_guid(), kGuidA));
}

// The context is stored inside the key id and has no place of its own. Setting it on a key without
// an id must therefore neither create an id nor fail.
TEST(JXEncryptionKey, KeyContextGoesToTheKeyId) {
  JX_encryption_key key;
  key.set_key_context(u"3");  // no key id: nothing to change
  EXPECT_FALSE(key.get_key_id(nullptr));

  key.set_key_id(JX_key_id(&kGuidA, u"ZPH Auth Provider", u"1"));
  key.set_key_context(u"2");
  const JX_key_id* id = nullptr;
  ASSERT_TRUE(key.get_key_id(&id));
  EXPECT_EQ(context_of(*id), u"2");
}

// One text and what reading it must give. The id counts only where ok is true; in the other rows
// it is a filler.
struct AlgorithmIdCase {
  const char16_t* text;
  bool ok;
  BYTE id;
};

// Lets GoogleTest print a row as its text. Narrowing each unit to char works because the table
// holds ASCII only.
void PrintTo(const AlgorithmIdCase& c, std::ostream* os) {
  for (const char16_t* p = c.text; *p != 0; ++p) *os << static_cast<char>(*p);
}

// The text itself, its punctuation spelt out: "QL 1", "QL-1" and "QL+1" stay apart.
std::string algorithmCaseName(const ::testing::TestParamInfo<AlgorithmIdCase>& info) {
  // GoogleTest accepts only letters, digits and underscores in these names and wants each one
  // unique. Merely dropping the punctuation would turn "QL 1" into "QL1", which is a row of its
  // own.
  std::string name;
  for (const char16_t* p = info.param.text; *p != 0; ++p) {
    switch (*p) {
      case u' ':
        name += "_space_";
        break;
      case u'-':
        name += "_hyphen_";
        break;
      case u'+':
        name += "_plus_";
        break;
      default:
        name += static_cast<char>(*p);
    }
  }
  return name;
}

class JXEncryptionKeyAlgorithmId : public ::testing::TestWithParam<AlgorithmIdCase> {};

// The id starts at 0x77, which no row expects, so a failed read that still wrote to the output
// would show up.
TEST_P(JXEncryptionKeyAlgorithmId, ReadsOnlyTheQlForm) {
  JX_encryption_key key;
  key.set_algorithm(GetParam().text, 256);
  BYTE id = 0x77;
  EXPECT_EQ(key.get_algorithm_id(&id), GetParam().ok);
  EXPECT_EQ(id, GetParam().ok ? GetParam().id : 0x77);
}

// An accepted text is an upper-case "QL" followed by exactly two hex digits in either case: "QL1F"
// gives 0x1F, which is 31. "QL00" succeeds with id 0, so the return value and not the id tells
// success from failure.
INSTANTIATE_TEST_SUITE_P(
    Table, JXEncryptionKeyAlgorithmId,
    ::testing::Values(AlgorithmIdCase{u"QL0A", true, 0x0A}, AlgorithmIdCase{u"QL1F", true, 0x1F},
                      AlgorithmIdCase{u"QLff", true, 0xFF}, AlgorithmIdCase{u"QL00", true, 0x00},
                      AlgorithmIdCase{u"QL0A0", false, 0}, AlgorithmIdCase{u"QL1", false, 0},
                      AlgorithmIdCase{u"XY0A", false, 0}, AlgorithmIdCase{u"ql0a", false, 0},
                      // Loose number forms that a scanf-like reader would take.
                      AlgorithmIdCase{u"QL 1", false, 0}, AlgorithmIdCase{u"QL1G", false, 0},
                      AlgorithmIdCase{u"QL-1", false, 0}, AlgorithmIdCase{u"QL+1", false, 0},
                      AlgorithmIdCase{u"AES-256", false, 0}),
    algorithmCaseName);

// Equality of key ids looks at the GUID and leaves the context out, while differs() also compares
// contexts. Code that must keep a password's and a smartcard's copy of one key apart has to use
// differs().
TEST(JXEncryptionKey, SameIdDifferentContextsAreEqualIdsButDifferentKeys) {
  const JX_key_id by_password(&kGuidA, u"ZPH Auth Provider", u"1");
  const JX_key_id by_smartcard(&kGuidA, u"ZPH Auth Provider", u"2");
  EXPECT_TRUE(by_password == by_smartcard);
  JX_encryption_key a;
  JX_encryption_key b;
  a.set_key_id(by_password);
  b.set_key_id(by_smartcard);
  EXPECT_TRUE(a.differs(b));
  EXPECT_TRUE(b.differs(a));
}

// A row fills two empty keys through its function and states whether they then differ. The text in
// what names the test and also appears in failure messages.
struct DiffersCase {
  const char* what;
  std::function<void(JX_encryption_key&, JX_encryption_key&)> fill;
  bool differs;
};

void PrintTo(const DiffersCase& c, std::ostream* os) { *os << c.what; }

class JXEncryptionKeyDiffers : public ::testing::TestWithParam<DiffersCase> {};

// Asked both ways round, because the answer must not depend on which key is the receiver. That
// matters most where only one side has an id or a context.
TEST_P(JXEncryptionKeyDiffers, ComparesIdsAndContexts) {
  JX_encryption_key a;
  JX_encryption_key b;
  GetParam().fill(a, b);
  EXPECT_EQ(a.differs(b), GetParam().differs) << GetParam().what;
  EXPECT_EQ(b.differs(a), GetParam().differs) << GetParam().what;
}

// The rows go from no ids at all, through equal GUIDs with varying providers and contexts, to
// unequal GUIDs.
INSTANTIATE_TEST_SUITE_P(
    Table, JXEncryptionKeyDiffers,
    ::testing::Values(DiffersCase{"neither has a key id",
                                  [](JX_encryption_key& a, JX_encryption_key& b) {
                                    // The names differ on purpose: without key ids the keys still
                                    // count as the same, so names play no part.
                                    a.set_name(u"a");
                                    b.set_name(u"b");
                                  },
                                  false},
                      DiffersCase{"only one has a key id",
                                  [](JX_encryption_key& a, JX_encryption_key&) {
                                    a.set_key_id(JX_key_id(&kGuidA, nullptr, nullptr));
                                  },
                                  true},
                      DiffersCase{"same GUID, no contexts, other providers",
                                  [](JX_encryption_key& a, JX_encryption_key& b) {
                                    // Two providers under one GUID do not make the keys differ.
                                    a.set_key_id(JX_key_id(&kGuidA, u"x", nullptr));
                                    b.set_key_id(JX_key_id(&kGuidA, u"y", nullptr));
                                  },
                                  false},
                      DiffersCase{"same GUID and context",
                                  [](JX_encryption_key& a, JX_encryption_key& b) {
                                    a.set_key_id(JX_key_id(&kGuidA, nullptr, u"1"));
                                    b.set_key_id(JX_key_id(&kGuidA, nullptr, u"1"));
                                  },
                                  false},
                      DiffersCase{"context on one side only",
                                  [](JX_encryption_key& a, JX_encryption_key& b) {
                                    a.set_key_id(JX_key_id(&kGuidA, nullptr, u"1"));
                                    b.set_key_id(JX_key_id(&kGuidA, nullptr, nullptr));
                                  },
                                  true},
                      DiffersCase{"contexts differ in case only",
                                  [](JX_encryption_key& a, JX_encryption_key& b) {
                                    // Contexts are compared exactly, without folding case.
                                    a.set_key_id(JX_key_id(&kGuidA, nullptr, u"a"));
                                    b.set_key_id(JX_key_id(&kGuidA, nullptr, u"A"));
                                  },
                                  true},
                      DiffersCase{"other GUIDs",
                                  [](JX_encryption_key& a, JX_encryption_key& b) {
                                    a.set_key_id(JX_key_id(&kGuidA, nullptr, u"1"));
                                    b.set_key_id(JX_key_id(&kGuidB, nullptr, u"1"));
                                  },
                                  true}),
    [](const auto& info) { return zph::test::caseName(info.param.what); });

// Sorting needs a strict order, so a key is never less than itself and two unnamed keys are not
// less than each other. Names compare by code unit: "Beta" precedes "alpha" because B is 66 and a
// is 97.
TEST(JXEncryptionKey, OrdersByNameWithUnnamedFirst) {
  JX_encryption_key none;
  JX_encryption_key alpha;
  alpha.set_name(u"Alpha");
  JX_encryption_key upper_b;
  upper_b.set_name(u"Beta");
  JX_encryption_key lower_a;
  lower_a.set_name(u"alpha");
  JX_encryption_key accented;
  accented.set_name(u"\u00c9t\u00e9");

  EXPECT_TRUE(none.is_less(alpha));
  EXPECT_FALSE(alpha.is_less(none));
  EXPECT_FALSE(none.is_less(JX_encryption_key()));
  EXPECT_FALSE(alpha.is_less(alpha));
  EXPECT_TRUE(alpha.is_less(upper_b));
  EXPECT_FALSE(upper_b.is_less(alpha));
  // Code units, not a locale: upper case before lower case, U+00C9 after ASCII.
  EXPECT_TRUE(upper_b.is_less(lower_a));
  EXPECT_TRUE(lower_a.is_less(accented));
}

// The Base64 overload turns 16 characters, one of them padding, into the 11 bytes of kSecret.
// Decoding has to succeed before the stored secret is touched, or a bad text would destroy a good
// key.
TEST(JXEncryptionKey, SecretFromBase64) {
  JX_encryption_key key;
  key.set_secret(QL_string(u"SzC0JSEuK3LpyDE="));
  EXPECT_EQ(secret_of(key), std::vector<uint8_t>(kSecret, kSecret + kSecretLength));

  // A text that does not decode leaves the secret there was.
  key.set_secret(QL_string(static_cast<const WCHAR*>(nullptr)));
  EXPECT_EQ(secret_of(key), std::vector<uint8_t>(kSecret, kSecret + kSecretLength));
}

TEST(JXEncryptionKey, SecretFromBytes) {
  JX_encryption_key key;
  // A null pointer with a length is accepted and gives that many zero bytes.
  key.set_secret(nullptr, 4);
  EXPECT_EQ(secret_of(key), std::vector<uint8_t>(4, 0));

  // A length of zero stores an empty secret that is still present: get_secret() returns true and
  // sets the length to 0. The starting value 99 proves that the length was really written.
  key.set_secret(kSecret, 0);
  unsigned length = 99;
  EXPECT_TRUE(key.get_secret(nullptr, &length));
  EXPECT_EQ(length, 0u);

  // The key keeps its own copy.
  uint8_t bytes[] = {1, 2, 3};
  // The caller's buffer is changed straight after the call, which would show through if the key
  // had kept only the pointer.
  key.set_secret(bytes, 3);
  bytes[0] = 9;
  EXPECT_EQ(secret_of(key), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(JXEncryptionKey, ClearSecretWipesAndForgets) {
  JX_encryption_key key;
  key.set_secret(kSecret, kSecretLength);
  // Created after the secret is stored, so the blocks it counts come from clear_secret().
  FreedMemoryWatch watch(kSecret, kSecretLength);
  key.clear_secret();
  // At least one freed block shows that the watch saw the release; without this the zero on the
  // next line could pass with nothing observed.
  EXPECT_GE(watch.blocksFreed(), 1u);
  EXPECT_EQ(watch.blocksHoldingPattern(), 0u);
  EXPECT_FALSE(key.get_secret(nullptr, nullptr));
  // This kSecret is the class's presence bit, not the byte array at the top with the same name.
  EXPECT_EQ(key.presence() & JX_encryption_key::kSecret, 0u);
}

// Takes a secret through each way a key can drop a buffer: a decoding temporary, replacement,
// copy, assignment, move and destruction. The watch stands outside the inner block, so the counts
// are read after the destructors have run.
TEST(JXEncryptionKey, NoSecretCopyIsLeftUnwiped) {
  FreedMemoryWatch watch(kSecret, kSecretLength);
  {
    JX_encryption_key key = password_key(kGuidA, u"k");
    key.set_secret(QL_string(u"SzC0JSEuK3LpyDE="));  // decoded through a temporary
    key.set_secret(kSecret, kSecretLength);          // replaced
    JX_encryption_key copy(key);
    JX_encryption_key assigned;
    assigned = key;
    // The assigned key has no secret, so the old one is given up with nothing to overwrite it and
    // must be wiped explicitly.
    assigned = JX_encryption_key();  // assignment over a secret
    JX_encryption_key moved(std::move(copy));
  }  // destroyed
  EXPECT_GE(watch.blocksFreed(), 4u);
  EXPECT_EQ(watch.blocksHoldingPattern(), 0u);
}

// Copies must share nothing with their source. Assignment must also remove items the source lacks,
// rather than merge the two keys.
TEST(JXEncryptionKey, CopiesAreDeepAndAssignmentReplacesEverything) {
  JX_encryption_key source = password_key(kGuidA, u"Team");
  source.set_secret(kSecret, kSecretLength);
  source.set_inactivity_timeout(30);
  source.set_user_personal_key(1);

  JX_encryption_key copy(source);
  EXPECT_EQ(copy.presence(), source.presence());
  EXPECT_EQ(copy.is_user_personal_key(), 1);
  EXPECT_FALSE(copy.differs(source));
  // The source now has context 2 and no secret, while the copy must keep context 1 and all its
  // bytes.
  source.set_key_context(u"2");
  source.clear_secret();
  EXPECT_TRUE(copy.differs(source));
  EXPECT_EQ(secret_of(copy), std::vector<uint8_t>(kSecret, kSecret + kSecretLength));

  JX_encryption_key target;
  // Neither item is set in the copy assigned below, so both must vanish: the presence bits become
  // equal and the creation time can no longer be read.
  target.set_creation_time(u"old");
  target.set_algorithm_description(u"old");
  target = copy;
  EXPECT_EQ(target.presence(), copy.presence());
  EXPECT_FALSE(target.get_creation_time(nullptr));
  EXPECT_EQ(secret_of(target), secret_of(copy));

  // Refers to target itself, so the next line is a self-assignment. One that released its own
  // secret before copying would lose it here.
  JX_encryption_key& same = target;
  target = same;
  EXPECT_EQ(target.presence(), copy.presence());
  EXPECT_EQ(secret_of(target), secret_of(copy));
}

// A key with a not-set id still stores its (not-set) clone, and writing it stops there.
TEST(JXEncryptionKey, KeyIdThatIsNotSetStopsTheWriteAfterTheKeyElement) {
  // Both special GUIDs count as not set for writing, though get_key_id() still reports an id. The
  // key element is added before the id is examined, so the failed call leaves an empty element
  // behind and a caller must discard the document.
  for (const GUID* guid : {&JX_key_id::kNoId, &JX_key_id::kNullId}) {
    JX_encryption_key key = password_key(*guid, u"k");
    EXPECT_TRUE(key.get_key_id(nullptr));
    QL_xml_doc_ptr doc = new_document();
    EXPECT_EQ(key.to_xml(root_of(*doc), false), E_UNEXPECTED);
    EXPECT_EQ(serialised_bytes(*doc), expected_document(u"  <key>\r\n  </key>\r\n"));
  }
}

// Keys read from the vault are cloned again when copied: the copy must not become writable.
TEST(JXEncryptionKey, CopyOfAKeyWithANotSetIdStillRefusesToWrite) {
  const JX_encryption_key copy(password_key(JX_key_id::kNoId, u"k"));
  QL_xml_doc_ptr doc = new_document();
  // The mandatory bits are all on, so the refusal below comes from the id's value and not from a
  // missing item.
  EXPECT_EQ(copy.presence() & JX_encryption_key::kMandatory, JX_encryption_key::kMandatory);
  // The copy constructor runs on a named key here, and it is the result of that copy which must
  // refuse.
  EXPECT_EQ(JX_encryption_key(copy).to_xml(root_of(*doc), false), E_UNEXPECTED);
}

// The key itself is complete, so only the null parent can cause the error.
TEST(JXEncryptionKeyXml, NullParentIsAnInvalidArgument) {
  JX_encryption_key key = password_key(kGuidA, u"k");
  EXPECT_EQ(key.to_xml(nullptr, false), E_INVALIDARG);
}

TEST(JXEncryptionKeyXml, EachMandatoryAttributeIsNeeded) {
  const std::function<void(JX_encryption_key&)> setters[] = {
      [](JX_encryption_key& k) { k.set_algorithm(u"QL1F", 256); },
      [](JX_encryption_key& k) { k.set_name(u"k"); },
      [](JX_encryption_key& k) { k.set_key_id(JX_key_id(&kGuidA, nullptr, nullptr)); },
  };
  // Each round leaves out one setter: with skipped at 1 the key has an algorithm and an id but no
  // name. This check comes before the element is added, so the root stays empty, unlike the case
  // of an id that is not set.
  for (size_t skipped = 0; skipped < 3; ++skipped) {
    JX_encryption_key key;
    for (size_t i = 0; i < 3; ++i)
      if (i != skipped) setters[i](key);
    key.set_secret(kSecret, kSecretLength);
    QL_xml_doc_ptr doc = new_document();
    EXPECT_EQ(key.to_xml(root_of(*doc), true), E_UNEXPECTED) << skipped;
    EXPECT_EQ(doc->root()->has_children(), 0) << skipped;
  }
}

// Secrets are asked for but the key has none, so the element is left out and the call still
// succeeds. The personal mark is an empty element, which the serialiser writes as two tags on
// separate lines.
TEST(JXEncryptionKeyXml, PasswordKeyOfThisProvider) {
  JX_encryption_key key = password_key(kGuidA, u"Team key");
  key.set_user_personal_key(1);
  QL_xml_doc_ptr doc = new_document();
  ASSERT_EQ(key.to_xml(root_of(*doc), true), S_OK);
  EXPECT_EQ(
      serialised_bytes(*doc),
      expected_document(u"  <key id=\"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}\" algorithm=\"QL1F\" "
                        u"strength=\"256\">\r\n"
                        u"    <name>Team key</name>\r\n"
                        u"    <provider_id>ZPH Auth Provider</provider_id>\r\n"
                        u"    <key_context>1</key_context>\r\n"
                        u"    <user_personal_key>\r\n    </user_personal_key>\r\n"
                        u"  </key>\r\n"));
}

// The setters run in a mixed order to show that the element order is fixed by to_xml(). No
// provider was given, so provider_id is absent; the strength of -1 becomes 4294967295, which is
// 2^32 - 1.
TEST(JXEncryptionKeyXml, EveryOptionalItemInItsPlace) {
  JX_encryption_key key;
  key.set_creation_time(u"2024-05-18T10:00:00Z");
  key.set_secret(kSecret, kSecretLength);
  key.set_algorithm_description(u"AES <256>");
  key.set_inactivity_timeout(30);
  key.set_name(u"All");
  key.set_key_id(JX_key_id(&kGuidB, nullptr, u"3"));
  key.set_algorithm(u"QL0A", -1);  // written unsigned
  QL_xml_doc_ptr doc = new_document();
  ASSERT_EQ(key.to_xml(root_of(*doc), true), S_OK);
  EXPECT_EQ(
      serialised_bytes(*doc),
      expected_document(u"  <key id=\"{00000001-0002-0003-0405-060708090A0B}\" algorithm=\"QL0A\" "
                        u"strength=\"4294967295\">\r\n"
                        u"    <name>All</name>\r\n"
                        u"    <algorithm_description>AES &lt;256&gt;</algorithm_description>\r\n"
                        u"    <inactivity_timeout>30</inactivity_timeout>\r\n"
                        u"    <creation_time>2024-05-18T10:00:00Z</creation_time>\r\n"
                        u"    <secret>SzC0JSEuK3LpyDE=</secret>\r\n"
                        u"    <key_context>3</key_context>\r\n"
                        u"  </key>\r\n"));
}

// Only -1 and -2 have words of their own. Other values are written as unsigned 32-bit numbers, so
// -3 becomes 4294967293, and 0 is written as "0" instead of being left out.
struct TimeoutCase {
  int minutes;
  const char16_t* text;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.minutes; }

class JXEncryptionKeyTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(JXEncryptionKeyTimeout, IsWrittenAsText) {
  JX_encryption_key key = password_key(kGuidA, u"k");
  key.set_inactivity_timeout(GetParam().minutes);
  QL_xml_doc_ptr doc = new_document();
  ASSERT_EQ(key.to_xml(root_of(*doc), false), S_OK);
  QL_xml_node* timeout = doc->root()->child(0, u"key")->child(0, u"inactivity_timeout");
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(std::u16string(timeout->text()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, JXEncryptionKeyTimeout,
                         ::testing::Values(TimeoutCase{-1, u"infinite"},
                                           TimeoutCase{-2, u"default"}, TimeoutCase{30, u"30"},
                                           TimeoutCase{0, u"0"}, TimeoutCase{-3, u"4294967293"}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) {
                           // A minus sign is not allowed in a test name, so -3 becomes "Minus3".
                           const int minutes = info.param.minutes;
                           return minutes < 0 ? "Minus" + std::to_string(-minutes)
                                              : std::to_string(minutes);
                         });

// One key is written twice into separate documents, so writing must not use up or change its
// secret.
TEST(JXEncryptionKeyXml, SecretOnlyWhenAskedFor) {
  JX_encryption_key key = password_key(kGuidA, u"k");
  key.set_secret(kSecret, kSecretLength);
  for (bool with_secret : {false, true}) {
    QL_xml_doc_ptr doc = new_document();
    ASSERT_EQ(key.to_xml(root_of(*doc), with_secret), S_OK);
    QL_xml_node* secret = doc->root()->child(0, u"key")->child(0, u"secret");
    EXPECT_EQ(secret != nullptr, with_secret);
  }
  // Asked for, but there is none.
  key.clear_secret();
  QL_xml_doc_ptr doc = new_document();
  ASSERT_EQ(key.to_xml(root_of(*doc), true), S_OK);
  EXPECT_EQ(doc->root()->child(0, u"key")->child(0, u"secret"), nullptr);
}

// The number only decides whether the element appears: 7 gives the same empty element as 1, and
// the value itself is not written.
TEST(JXEncryptionKeyXml, UserPersonalKeyElementOnlyWhenNotZero) {
  for (int value : {0, 1, 7}) {
    JX_encryption_key key = password_key(kGuidA, u"k");
    key.set_user_personal_key(value);
    QL_xml_doc_ptr doc = new_document();
    ASSERT_EQ(key.to_xml(root_of(*doc), false), S_OK);
    QL_xml_node* element = doc->root()->child(0, u"key")->child(0, u"user_personal_key");
    EXPECT_EQ(element != nullptr, value != 0) << value;
    if (element != nullptr) {
      EXPECT_EQ(element->has_children(), 0);
      EXPECT_EQ(std::u16string(element->text()), u"");
    }
  }
}

}  // namespace
