/*
 * Pins the key messages in three ways. Golden cases compare built messages with hand-written hex
 * and parse it back; partial and full parses show which absent fields leave Keys uninitialised and
 * how invalid UTF-8 is treated; a table checks field numbers, types and labels against the
 * generated descriptors. The fill functions and the hex constants describe the same messages and
 * are shared between tests, so they have to change together. Fixtures built on ProtoLogGuard also
 * fail on a runtime log that was not announced through expectLog.
 */
#include "proto/KeyProtocolBuffer.pb.h"

#include "ProtoTestSupport.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>

namespace {

using namespace zph::prototest;
namespace pb = com::varnok::zph::protocolBuffers;

// AES has the value 0, yet the hex shows 10 00, because proto2 writes a field that was set even
// when it holds zero.
void fillAesEnvelope(pb::Envelope* e) {
  e->set_originalsize(16);
  e->set_algorithm(pb::Envelope::AES);
  e->set_wrappedkey(bytesFromHex("aa bb"));
}
// Eight bytes long, which is the 08 after tag 32 wherever a key embeds it.
const char* const kAesEnvelopeHex = "08 10  10 00  1a 02 aa bb";

// Sets the required fields and none of the optional ones, so removing a single field is enough to
// make the key incomplete.
void fillMinimalKey(pb::Key* k) {
  k->set_guid("G");
  k->set_keyid(1);
  k->set_assignmentid(2);
  k->set_status("S");
  fillAesEnvelope(k->mutable_envelope());
}
// Twelve bytes up to and including the envelope's length, plus eight of envelope, make 20. That is
// the 14 (hex) written before it inside Keys. The std::string is needed because two char pointers
// cannot be added.
const std::string kMinimalKeyHex =
    std::string("0a 01 47  10 01  18 02  22 01 53  32 08 ") + kAesEnvelopeHex;

const GoldenCase kGolden[] = {
    {"WrappedKey", "com.varnok.zph.protocolBuffers.WrappedKey",
     [] {
       auto m = std::make_unique<pb::WrappedKey>();
       m->set_user("u");
       m->set_algorithm("QL01");
       // Takes two varint bytes: the low seven bits of 256 are zero, giving 80 with the
       // continuation bit, and the remaining 2 gives 02.
       m->set_strength(256);
       m->set_keytype(1);
       m->set_secret(bytesFromHex("01 02 03"));
       m->set_istopsecret(true);
       return m;
     },
     "0a 01 75  12 04 51 4c 30 31  18 80 02  20 01  2a 03 01 02 03  30 01"},
    {"Envelope", "com.varnok.zph.protocolBuffers.Envelope",
     [] {
       auto m = std::make_unique<pb::Envelope>();
       fillAesEnvelope(m.get());
       return m;
     },
     kAesEnvelopeHex},
    {"WrappedKeys", "com.varnok.zph.protocolBuffers.WrappedKeys",
     [] {
       auto m = std::make_unique<pb::WrappedKeys>();
       m->set_iv(bytesFromHex("00 01"));
       // The returned envelope belongs to m and is filled in place. Its seven bytes give the
       // length 07 in the hex.
       pb::Envelope* e = m->add_wrappedkey();
       e->set_originalsize(1);
       e->set_algorithm(pb::Envelope::RSA);
       e->set_wrappedkey("\xcc");
       return m;
     },
     "0a 02 00 01  12 07 08 01 10 01 1a 01 cc"},
    {"Key", "com.varnok.zph.protocolBuffers.Key",
     [] {
       auto m = std::make_unique<pb::Key>();
       m->set_guid("G1");
       // A negative int32 is sign-extended to 64 bits before encoding, so -1 takes ten bytes, nine
       // ff and a final 01.
       m->set_keyid(-1);
       m->set_assignmentid(7);
       m->set_status("OK");
       m->set_version("1");
       fillAesEnvelope(m->mutable_envelope());
       // One more than 32 bits can hold, so a narrower field would lose it. Four groups of seven
       // zero bits give 80 80 80 80, and the bit left over, 2^32 / 2^28 = 16, gives 10.
       m->set_expirydate(int64_t{1} << 32);
       m->set_name("K");
       m->set_userkey(true);
       return m;
     },
     std::string("0a 02 47 31  10 ff ff ff ff ff ff ff ff ff 01  18 07  22 02 4f 4b  2a 01 31 "
                 " 32 08 ") +
         kAesEnvelopeHex + "  38 80 80 80 80 10  42 01 4b  48 01"},
    {"Keys", "com.varnok.zph.protocolBuffers.Keys",
     [] {
       auto m = std::make_unique<pb::Keys>();
       m->set_iv(bytesFromHex("01 02"));
       fillMinimalKey(m->add_key());
       return m;
     },
     "0a 02 01 02  12 14 " + kMinimalKeyHex},
};

class KeyMessagesGolden : public GoldenTest {};

TEST_P(KeyMessagesGolden, SerialisesToPinnedBytesAndParsesBack) { checkGolden(GetParam()); }

INSTANTIATE_TEST_SUITE_P(AllTypes, KeyMessagesGolden, ::testing::ValuesIn(kGolden), goldenCaseName);

class KeyMessages : public ProtoLogGuard {};

// The key list is repeated and may be empty, so a full parse succeeds with the IV alone.
TEST_F(KeyMessages, KeysWithOnlyAnIvListsNothing) {
  pb::Keys keys;
  ASSERT_TRUE(keys.ParseFromString(bytesFromHex("0a 02 01 02")));
  EXPECT_EQ(keys.iv(), bytesFromHex("01 02"));
  EXPECT_EQ(keys.key_size(), 0);
}

TEST_F(KeyMessages, KeyWithoutOptionalFieldsParses) {
  pb::Key key;
  ASSERT_TRUE(key.ParseFromString(bytesFromHex(kMinimalKeyHex)));
  EXPECT_FALSE(key.has_version());
  // The getter returns 0 for a missing date, so a reader has to ask has_expirydate() to tell no
  // date from a date of 0.
  EXPECT_FALSE(key.has_expirydate());
  EXPECT_EQ(key.expirydate(), 0);
  EXPECT_FALSE(key.has_name());
  EXPECT_FALSE(key.has_userkey());
  EXPECT_EQ(key.guid(), "G");
}

TEST_F(KeyMessages, RsaEnvelopeParses) {
  pb::Keys keys;
  // Differs from the minimal key in one byte, 10 01 in place of 10 00, so the lengths 14 and 08
  // still hold.
  ASSERT_TRUE(keys.ParseFromString(
      bytesFromHex("0a 02 01 02  12 14 0a 01 47 10 01 18 02 22 01 53 32 08 08 10 10 01 1a 02 aa bb")));
  ASSERT_EQ(keys.key_size(), 1);
  EXPECT_EQ(keys.key(0).envelope().algorithm(), pb::Envelope::RSA);
}

// Each required field of a listed key or its envelope, left out, fails the whole Keys.
struct MissingField {
  // Also becomes the test's name suffix, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // Removes one field, in place, from a key that was complete before.
  std::function<void(pb::Key*)> drop;
};

void PrintTo(const MissingField& c, std::ostream* os) { *os << c.name; }

class KeysMissingRequired : public ProtoLogGuard, public ::testing::WithParamInterface<MissingField> {};

TEST_P(KeysMissingRequired, LeavesKeysUninitialised) {
  pb::Keys full;
  full.set_iv(bytesFromHex("01 02"));
  fillMinimalKey(full.add_key());
  GetParam().drop(full.mutable_key(0));
  // The message is incomplete by now, and the normal serialise call expects required fields to be
  // set.
  const std::string wire = full.SerializePartialAsString();

  pb::Keys parsed;
  ASSERT_TRUE(parsed.ParsePartialFromString(wire));
  EXPECT_FALSE(parsed.IsInitialized());
  // The incomplete key is still listed. A reader that looks at the count and skips IsInitialized()
  // would take it for a real one.
  EXPECT_EQ(parsed.key_size(), 1);
}

// The first five entries act on the key and the last three on its envelope, which shows that the
// check reaches two levels below Keys. A new required field needs an entry here and a value in the
// fill functions.
const MissingField kMissing[] = {
    {"GUID", [](pb::Key* k) { k->clear_guid(); }},
    {"keyID", [](pb::Key* k) { k->clear_keyid(); }},
    {"assignmentID", [](pb::Key* k) { k->clear_assignmentid(); }},
    {"status", [](pb::Key* k) { k->clear_status(); }},
    {"envelope", [](pb::Key* k) { k->clear_envelope(); }},
    {"originalSize", [](pb::Key* k) { k->mutable_envelope()->clear_originalsize(); }},
    {"algorithm", [](pb::Key* k) { k->mutable_envelope()->clear_algorithm(); }},
    {"WrappedKey", [](pb::Key* k) { k->mutable_envelope()->clear_wrappedkey(); }},
};

INSTANTIATE_TEST_SUITE_P(EachField, KeysMissingRequired, ::testing::ValuesIn(kMissing),
                         [](const ::testing::TestParamInfo<MissingField>& i) { return std::string(i.param.name); });

TEST_F(KeyMessages, KeysWithoutIvIsUninitialised) {
  pb::Keys parsed;
  // The key itself is complete, so the missing IV is the sole cause of the failure.
  ASSERT_TRUE(parsed.ParsePartialFromString(bytesFromHex("12 14 " + kMinimalKeyHex)));
  EXPECT_FALSE(parsed.IsInitialized());
}

// The full parse refuses the same bytes, and says so through the runtime's log.
TEST_F(KeyMessages, FullParseFailsOnKeyWithoutStatus) {
  // Registered before the parse, though the match is made in TearDown. The path in the text names
  // the field through its list index.
  expectLog("missing required fields: key[0].status");
  pb::Keys parsed;
  // Without the three status bytes 22 01 53 the key shrinks from 20 to 17 bytes, hence the length
  // 11.
  EXPECT_FALSE(parsed.ParseFromString(
      bytesFromHex("0a 02 01 02  12 11 0a 01 47 10 01 18 02 32 08 08 10 10 00 1a 02 aa bb")));
}

TEST_F(KeyMessages, NonUtf8TextsSurviveWithoutLogging) {
  // Invalid in several ways: ff and fe never occur in UTF-8, c3 wants a continuation byte and gets
  // 28, and 80 continues nothing. The zero byte would cut the text short if it passed through a C
  // string.
  const std::string odd = bytesFromHex("ff fe 00 c3 28 80");
  pb::Keys keys;
  keys.set_iv(odd);
  pb::Key* key = keys.add_key();
  // Goes first, because it sets guid and status too and would overwrite the odd values.
  fillMinimalKey(key);
  key->set_guid(odd);
  key->set_status(odd);
  key->set_version(odd);

  pb::Keys parsed;
  ASSERT_TRUE(parsed.ParseFromString(keys.SerializeAsString()));
  EXPECT_EQ(parsed.key(0).guid(), odd);
  EXPECT_EQ(parsed.key(0).status(), odd);
  EXPECT_EQ(parsed.key(0).version(), odd);
}

// The one UTF-8 text of the file is a checked string: debug builds report bad
// bytes in it, which is why every other text field is bytes.
TEST_F(KeyMessages, NameIsCheckedAsUtf8InDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the runtime checks UTF-8 only in debug builds";
#else
  // Here c3 opens a two-byte sequence that 28 cannot finish. The runtime reports this but does not
  // reject it: the parse succeeds and the bytes are kept.
  expectLog("invalid UTF-8");
  pb::Key key;
  // Partial, as name is the one field present and the required ones are missing.
  ASSERT_TRUE(key.ParsePartialFromString(bytesFromHex("42 02 c3 28")));
  EXPECT_EQ(key.name(), bytesFromHex("c3 28"));
#endif
}

}  // namespace

namespace {

using google::protobuf::FieldDescriptor;

// The wire bytes cannot tell int32 from int64 or bool for small values; the declarations can.
// Texts the server does not promise as UTF-8 are bytes, the same wire type as string.
struct FieldCase {
  // Message name without its package, as FindMessageTypeByName expects when asked on a file.
  const char* message;
  int number;
  const char* name;
  FieldDescriptor::Type type;
  FieldDescriptor::Label label;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.message << '.' << c.name; }

constexpr FieldDescriptor::Label R = FieldDescriptor::LABEL_REQUIRED;
constexpr FieldDescriptor::Label O = FieldDescriptor::LABEL_OPTIONAL;
constexpr FieldDescriptor::Label Rep = FieldDescriptor::LABEL_REPEATED;

// One row per declared field. MessagesHaveNoOtherFields compares the row count with the schema, so
// a field added there fails until it is listed here.
const FieldCase kFields[] = {
    {"WrappedKey", 1, "user", FieldDescriptor::TYPE_BYTES, O},
    {"WrappedKey", 2, "algorithm", FieldDescriptor::TYPE_BYTES, O},
    {"WrappedKey", 3, "strength", FieldDescriptor::TYPE_INT32, O},
    {"WrappedKey", 4, "keytype", FieldDescriptor::TYPE_INT32, O},
    {"WrappedKey", 5, "secret", FieldDescriptor::TYPE_BYTES, O},
    {"WrappedKey", 6, "isTopSecret", FieldDescriptor::TYPE_BOOL, O},
    {"Envelope", 1, "originalSize", FieldDescriptor::TYPE_INT32, R},
    {"Envelope", 2, "algorithm", FieldDescriptor::TYPE_ENUM, R},
    {"Envelope", 3, "WrappedKey", FieldDescriptor::TYPE_BYTES, R},
    {"WrappedKeys", 1, "IV", FieldDescriptor::TYPE_BYTES, R},
    {"WrappedKeys", 2, "WrappedKey", FieldDescriptor::TYPE_MESSAGE, Rep},
    {"Key", 1, "GUID", FieldDescriptor::TYPE_BYTES, R},
    {"Key", 2, "keyID", FieldDescriptor::TYPE_INT32, R},
    {"Key", 3, "assignmentID", FieldDescriptor::TYPE_INT32, R},
    {"Key", 4, "status", FieldDescriptor::TYPE_BYTES, R},
    {"Key", 5, "version", FieldDescriptor::TYPE_BYTES, O},
    {"Key", 6, "envelope", FieldDescriptor::TYPE_MESSAGE, R},
    {"Key", 7, "expirydate", FieldDescriptor::TYPE_INT64, O},
    {"Key", 8, "name", FieldDescriptor::TYPE_STRING, O},
    {"Key", 9, "userkey", FieldDescriptor::TYPE_BOOL, O},
    {"Keys", 1, "IV", FieldDescriptor::TYPE_BYTES, R},
    {"Keys", 2, "key", FieldDescriptor::TYPE_MESSAGE, Rep},
};

// Works on descriptors alone and parses nothing, so it does without the log guard.
class KeyMessageFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(KeyMessageFields, AreDeclaredWithTheirNumberTypeAndLabel) {
  const FieldCase& c = GetParam();
  const auto* message = pb::Keys::descriptor()->file()->FindMessageTypeByName(c.message);
  ASSERT_NE(message, nullptr);
  // Looked up by number, the part that goes on the wire; the name is compared afterwards, so a
  // renumbered field fails as well as a renamed one.
  const FieldDescriptor* field = message->FindFieldByNumber(c.number);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->name(), c.name);
  EXPECT_EQ(field->type(), c.type);
  EXPECT_EQ(field->label(), c.label);
  // With no declared default, an absent field reads as zero, empty or, for the enum, its first
  // value.
  EXPECT_FALSE(field->has_default_value());
}

INSTANTIATE_TEST_SUITE_P(EachField, KeyMessageFields, ::testing::ValuesIn(kFields),
                         [](const ::testing::TestParamInfo<FieldCase>& i) {
                           // The message name is part of the suffix because field names repeat:
                           // algorithm, for one, is in both WrappedKey and Envelope, and duplicate
                           // test names are refused.
                           return std::string(i.param.message) + "_" + i.param.name;
                         });

// Nothing beyond the fields above, and the envelope's three algorithms.
TEST(KeyMessageFields, MessagesHaveNoOtherFields) {
  const auto* file = pb::Keys::descriptor()->file();
  EXPECT_EQ(file->message_type_count(), 5);
  // The rows prove that the listed fields exist; equal totals then prove there are no more.
  int declared = 0;
  for (int i = 0; i < file->message_type_count(); ++i)
    declared += file->message_type(i)->field_count();
  EXPECT_EQ(declared, static_cast<int>(std::size(kFields)));
  // The table says only that these fields are messages, so the kind is checked here. Note that the
  // WrappedKey field of WrappedKeys holds Envelope, not the message called WrappedKey.
  EXPECT_EQ(pb::Key::descriptor()->FindFieldByName("envelope")->message_type(),
            pb::Envelope::descriptor());
  EXPECT_EQ(pb::WrappedKeys::descriptor()->FindFieldByName("WrappedKey")->message_type(),
            pb::Envelope::descriptor());
  EXPECT_EQ(pb::Keys::descriptor()->FindFieldByName("key")->message_type(), pb::Key::descriptor());

  const auto* algorithm = pb::Envelope::Algorithm_descriptor();
  ASSERT_EQ(algorithm->value_count(), 3);
  // The numbers are what is sent, so reordering the names in the enum must not change them.
  EXPECT_EQ(algorithm->FindValueByName("AES")->number(), 0);
  EXPECT_EQ(algorithm->FindValueByName("RSA")->number(), 1);
  EXPECT_EQ(algorithm->FindValueByName("DES")->number(), 2);
}

}  // namespace
