/*
 * Pins the password messages: golden cases fix their bytes, and the other tests feed hand-written
 * hex to partial parses to show what is left when a field is absent, unknown or cut off.
 * kPasswordDataHex is the encoding of what fillPasswordData sets; it is embedded in the recovery
 * message and shortened in the truncation test, so an edit to one has to be carried through the
 * others. The last test pins the descriptor itself.
 */
#include "proto/PasswordDataProtocolBuffer.pb.h"

#include "ProtoTestSupport.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace zph::prototest;
namespace pb = com::varnok::zph::protocolBuffers;

void fillPasswordData(pb::PasswordData* m) {
  m->set_wrappedpkey(bytesFromHex("01 02"));
  m->set_iv("\x03");
  m->set_salt("\x04");
  m->set_lastchangeddatetime(1000);
  // Encoded as 90 4e: 10000 = 78 * 128 + 16, so 16 goes first with the continuation bit and 78
  // follows.
  m->set_iterations(10000);
  m->set_algorithm(pb::PasswordData::PBKDF);
  // Setting an empty value still marks the field present, which a complete PasswordData needs.
  m->set_history("");
}
// history is present though empty (3a 00).
const std::string kPasswordDataHex = "0a 02 01 02  12 01 03  1a 01 04  20 e8 07  28 90 4e  30 01  3a 00";

const GoldenCase kGolden[] = {
    {"PasswordHistory", "com.varnok.zph.protocolBuffers.PasswordHistory",
     [] {
       return made<pb::PasswordHistory>([](pb::PasswordHistory* m) {
         m->add_passwordhash("\xaa");
         m->add_passwordhash("\xbb");
       });
     },
     "0a 01 aa  0a 01 bb"},
    {"PasswordData", "com.varnok.zph.protocolBuffers.PasswordData",
     [] { return made<pb::PasswordData>(fillPasswordData); }, kPasswordDataHex},
    {"SmartcardRecoveryData", "com.varnok.zph.protocolBuffers.SmartcardRecoveryData",
     [] {
       return made<pb::SmartcardRecoveryData>([](pb::SmartcardRecoveryData* m) {
         // The nested message takes 20 bytes, hence 0a 14 in the hex.
         fillPasswordData(m->mutable_authdata());
         m->set_warndays(7);
         m->set_expdays(30);
         m->set_expattempts(5);
         m->set_recoverytokencreationtime(2000);
         m->set_failedattempts(1);
         m->set_usedattempts(2);
       });
     },
     "0a 14 " + kPasswordDataHex + "  10 07  18 1e  20 05  28 d0 0f  30 01  38 02"},
};

class PasswordDataGolden : public GoldenTest {};

TEST_P(PasswordDataGolden, SerialisesToPinnedBytesAndParsesBack) { checkGolden(GetParam()); }

INSTANTIATE_TEST_SUITE_P(AllTypes, PasswordDataGolden, ::testing::ValuesIn(kGolden), goldenCaseName);

class PasswordDataMessages : public ProtoLogGuard {};

TEST_F(PasswordDataMessages, AbsentIterationsIsStillInitialised) {
  pb::PasswordData m;
  // Empty values count as present, so the zero-length fields satisfy the check. Field 5 is the one
  // left out, and 30 00 selects PKCS5.
  ASSERT_TRUE(m.ParsePartialFromString(bytesFromHex("0a 00  12 00  1a 00  20 01  30 00  3a 00")));
  EXPECT_TRUE(m.IsInitialized());
  EXPECT_FALSE(m.has_iterations());
  EXPECT_EQ(m.algorithm(), pb::PasswordData::PKCS5);
}

// An algorithm value the enum does not know is kept aside, and the field counts as absent.
TEST_F(PasswordDataMessages, UnknownAlgorithmGoesToUnknownFields) {
  // The unknown value 30 02 stands last on purpose: unknown fields are written after the known
  // ones, so in field order the bytes would not come back identical.
  const std::string wire = bytesFromHex("0a 00  12 00  1a 00  20 01  3a 00  30 02");
  pb::PasswordData m;
  ASSERT_TRUE(m.ParsePartialFromString(wire));
  EXPECT_FALSE(m.has_algorithm());
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_EQ(m.unknown_fields().field_count(), 1);
  EXPECT_EQ(hexOf(m.SerializePartialAsString()), hexOf(wire));
}

TEST_F(PasswordDataMessages, RecoveryDataNeedsACompleteAuthData) {
  pb::SmartcardRecoveryData m;
  // authData without history (3a 00), the six numbers all present.
  ASSERT_TRUE(m.ParsePartialFromString(
      bytesFromHex("0a 12 0a 02 01 02 12 01 03 1a 01 04 20 e8 07 28 90 4e 30 01"
                   "  10 07  18 1e  20 05  28 d0 0f  30 01  38 02")));
  // The missing history, two levels down, makes the whole message incomplete. Its length is 12
  // (hex), 18 bytes in place of 20.
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_EQ(m.usedattempts(), 2);
}

// Stored bytes cut short still hand over the fields read before the cut.
TEST_F(PasswordDataMessages, TruncatedBytesKeepTheFieldsRead) {
  std::string wire = bytesFromHex(kPasswordDataHex);
  wire.pop_back();  // "3a 00" becomes "3a"
  pb::PasswordData m;
  // The tag 3a now has no length after it, so the parse returns false, but what was already stored
  // in m is not rolled back.
  EXPECT_FALSE(m.ParsePartialFromString(wire));
  EXPECT_EQ(m.wrappedpkey(), bytesFromHex("01 02"));
  EXPECT_EQ(m.iterations(), 10000);
  EXPECT_EQ(m.lastchangeddatetime(), 1000);
}

TEST_F(PasswordDataMessages, DescriptorIsRegisteredUnderItsFileName) {
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("PasswordDataProtocolBuffer.proto");
  ASSERT_NE(file, nullptr);
  // The same pointer means the pool entry is the very file the class was generated from.
  EXPECT_EQ(file, pb::PasswordData::descriptor()->file());
  EXPECT_EQ(file->package(), "com.varnok.zph.protocolBuffers");
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // Serialised size of the schema; an intended edit to the .proto file will usually change it.
  EXPECT_EQ(proto.ByteSizeLong(), 574u);
}

}  // namespace
