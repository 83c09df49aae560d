/*
 * Pins the wire format of the data channel messages: golden cases go through checkGolden, which
 * compares built bytes with hand-written hex and parses that hex back. Partial messages then show
 * what a reader sees when required fields are missing, at the top level or inside a nested
 * message. One test packs a request into a token and the token into an envelope, then unpacks all
 * three. The last tests query the generated descriptors, so a schema change can show up even when
 * no wire byte moves.
 */
#include "proto/InitializeToken.pb.h"
#include "proto/NkZqDCBuffer.pb.h"

#include "ProtoTestSupport.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace zph::prototest;
namespace pb = com::varnok::zph::protocolBuffers;

// Sets enough for EncryptedData to count as initialised and leaves iv out. kRsaPasswordHex is the
// encoding of this same message, so the two change together.
void fillRsaPassword(pb::EncryptedData* m) {
  m->set_data("\x01");
  m->set_originaldatasize(1);
  m->set_algorithm(pb::EncryptedData::RSA);
  m->set_keysize(2048);
}
// Ten bytes long, hence the length 0a in front of it in the messages that embed it. It has to stay
// above kGolden, which concatenates it at start-up: objects in one source file are initialised in
// order of definition.
const std::string kRsaPasswordHex = "0a 01 01  10 01  18 01  28 80 10";

const GoldenCase kGolden[] = {
    // RSA is the varint 1, keySize 2048 two bytes.
    {"EncryptedData", "com.varnok.zph.protocolBuffers.EncryptedData",
     [] {
       return made<pb::EncryptedData>([](pb::EncryptedData* m) {
         m->set_data(bytesFromHex("01 02"));
         m->set_originaldatasize(8);
         m->set_algorithm(pb::EncryptedData::RSA);
         // Built with an explicit length, as a literal holding just a zero byte would be taken for
         // an empty C string, and the golden 22 01 00 needs that byte.
         m->set_iv(std::string(1, '\0'));
         m->set_keysize(2048);
       });
     },
     "0a 02 01 02  10 08  18 01  22 01 00  28 80 10"},
    {"InitTokenProtobuf", "com.varnok.zph.protocolBuffers.InitTokenProtobuf",
     [] {
       return made<pb::InitTokenProtobuf>([](pb::InitTokenProtobuf* m) {
         m->set_version(utf16le(u"E"));
         m->set_payload(bytesFromHex("0a 00"));
         // Zero is still written, as 18 00: a proto2 field that was set is present whatever its
         // value.
         m->set_serialnumber(0);
         m->set_leaf_node_guid("g");
       });
     },
     "0a 02 45 00  12 02 0a 00  18 00  22 01 67"},
    {"InitOsTokenRequest", "com.varnok.zph.protocolBuffers.InitOsTokenRequest",
     [] {
       return made<pb::InitOsTokenRequest>([](pb::InitOsTokenRequest* m) {
         m->set_username("D\\a");
         m->set_directoryid(utf16le(u"d"));
         fillRsaPassword(m->mutable_encrypteddata());
         m->set_localpublickey(bytesFromHex("30 82"));
       });
     },
     "0a 03 44 5c 61  12 02 64 00  1a 0a " + kRsaPasswordHex + "  22 02 30 82"},
    {"InitOsTokenResponse", "com.varnok.zph.protocolBuffers.InitOsTokenResponse",
     [] {
       return made<pb::InitOsTokenResponse>([](pb::InitOsTokenResponse* m) {
         m->set_isauthsuccess(true);
         fillRsaPassword(m->mutable_protectedoskey());
         m->set_statusmessage("ok");
         m->set_directoryid(utf16le(u"d"));
       });
     },
     "08 01  12 0a " + kRsaPasswordHex + "  1a 02 6f 6b  22 02 64 00"},
    {"NkZqProtoBuf", "NkZqProtoBuf",
     [] {
       return made<::NkZqProtoBuf>([](::NkZqProtoBuf* m) {
         m->set_data_type("GetUserListRsp");
         m->set_version("1");
         m->set_pb_load(bytesFromHex("0a 00"));
         m->set_serial_number(3);
       });
     },
     "0a 0e 47 65 74 55 73 65 72 4c 69 73 74 52 73 70  12 01 31  1a 02 0a 00  20 03"},
};

// A TEST_P body runs with every instantiation of its suite name, so a subclass of its own keeps
// this table apart from those of other tests.
class DataChannelGolden : public GoldenTest {};

TEST_P(DataChannelGolden, SerialisesToPinnedBytesAndParsesBack) { checkGolden(GetParam()); }

INSTANTIATE_TEST_SUITE_P(AllTypes, DataChannelGolden, ::testing::ValuesIn(kGolden), goldenCaseName);

class DataChannel : public ProtoLogGuard {};

// The answer reader never tests the parse result; the fields it needs must still be there.
TEST_F(DataChannel, EnvelopeWithoutSerialNumberStillYieldsTypeAndLoad) {
  ::NkZqProtoBuf m;
  // Tags for fields 1 to 3 are here and the one for field 4 is not. A partial parse accepts that;
  // a full one would fail and log.
  ASSERT_TRUE(m.ParsePartialFromString(bytesFromHex("0a 02 4f 4b  12 01 31  1a 02 0a 00")));
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_EQ(m.data_type(), "OK");
  EXPECT_EQ(m.pb_load(), bytesFromHex("0a 00"));
  // An absent number reads as 0, just like a sent 0, so the value alone cannot show that it was
  // missing.
  EXPECT_EQ(m.serial_number(), 0);
}

TEST_F(DataChannel, RequestInitialisationFollowsItsEncryptedData) {
  pb::InitOsTokenRequest request;
  request.set_username("D\\a");
  request.set_directoryid(utf16le(u"d"));
  request.set_localpublickey("k");
  // The nested message is optional as a whole, so its own required fields do not count until it
  // exists.
  EXPECT_TRUE(request.IsInitialized());

  fillRsaPassword(request.mutable_encrypteddata());
  EXPECT_TRUE(request.IsInitialized());

  // One required field missing in the child is enough, because the check descends into nested
  // messages that are present.
  request.mutable_encrypteddata()->clear_keysize();
  EXPECT_FALSE(request.IsInitialized());

  pb::InitOsTokenRequest parsed;
  ASSERT_TRUE(parsed.ParsePartialFromString(request.SerializePartialAsString()));
  EXPECT_FALSE(parsed.IsInitialized());
  EXPECT_TRUE(parsed.has_encrypteddata());
}

TEST_F(DataChannel, ResponseWithIncompleteKeyIsNotInitialised) {
  pb::InitOsTokenResponse response;
  // Here 12 03 0a 01 05 is a key with data alone, the single byte 05. The fields on both sides of
  // it are still read.
  ASSERT_TRUE(response.ParsePartialFromString(bytesFromHex("08 01  12 03 0a 01 05  22 02 64 00")));
  EXPECT_FALSE(response.IsInitialized());
  EXPECT_TRUE(response.isauthsuccess());
  EXPECT_EQ(response.protectedoskey().data(), "\x05");
}

// UTF-16LE with zero bytes and a lone surrogate is not UTF-8; the full runtime
// must keep it and, the fields being bytes, stay silent about it.
TEST_F(DataChannel, Utf16TextsSurviveWithoutLogging) {
  // Gives the units 0100, 0041 and d800, so the bytes 00 01 41 00 00 d8. The silence is checked by
  // the fixture's TearDown, which fails on a log nobody announced.
  const std::string id = utf16le(u"\u0100A\xd800");
  pb::InitTokenProtobuf token;
  token.set_version(id);
  pb::InitOsTokenRequest request;
  request.set_username("D\\a");
  request.set_directoryid(id);
  request.set_localpublickey("k");
  token.set_payload(request.SerializeAsString());

  ::NkZqProtoBuf envelope;
  envelope.set_data_type(id);
  envelope.set_version(id);
  envelope.set_pb_load(token.SerializeAsString());
  envelope.set_serial_number(0);

  ::NkZqProtoBuf parsedEnvelope;
  ASSERT_TRUE(parsedEnvelope.ParseFromString(envelope.SerializeAsString()));
  EXPECT_EQ(parsedEnvelope.data_type(), id);
  pb::InitTokenProtobuf parsedToken;
  ASSERT_TRUE(parsedToken.ParseFromString(parsedEnvelope.pb_load()));
  EXPECT_EQ(parsedToken.version(), id);
  pb::InitOsTokenRequest parsedRequest;
  ASSERT_TRUE(parsedRequest.ParseFromString(parsedToken.payload()));
  EXPECT_EQ(parsedRequest.directoryid(), id);
}

// The descriptors are registered under the files' own names when the module loads.
struct FileCase {
  const char* file;
  const char* package;
  // Size of the serialised FileDescriptorProto. Adding a field or lengthening a name or option
  // changes it, so an intended schema edit needs a new number here.
  size_t descriptor_size;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.file; }

class DescriptorRegistration : public ProtoLogGuard, public ::testing::WithParamInterface<FileCase> {};

TEST_P(DescriptorRegistration, FileIsInTheGeneratedPool) {
  const FileCase& c = GetParam();
  // Touch one class of each file so the linker keeps its registration.
  (void)pb::EncryptedData::descriptor();
  (void)::NkZqProtoBuf::descriptor();
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(c.file);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), c.package);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_EQ(proto.ByteSizeLong(), c.descriptor_size);
}

// Test names may not contain the dot of a file name, so they are chosen by index. A third file
// needs its own branch, or it would share the second name.
INSTANTIATE_TEST_SUITE_P(Files, DescriptorRegistration,
                         ::testing::Values(FileCase{"InitializeToken.proto", "com.varnok.zph.protocolBuffers", 677},
                                           FileCase{"NkZqDCBuffer.proto", "", 146}),
                         [](const ::testing::TestParamInfo<FileCase>& i) { return i.index == 0 ? std::string("InitializeToken") : std::string("NkZqDCBuffer"); });

TEST_F(DataChannel, EnvelopeNamesThePackageOnlyForOtherLanguages) {
  // The java_package option leaves C++ alone: without a package statement the class sits in the
  // global namespace, hence the leading colons wherever it is used.
  const google::protobuf::FileDescriptor* file = ::NkZqProtoBuf::descriptor()->file();
  EXPECT_EQ(file->options().java_package(), "com.varnok.zph.protocolBuffers");
  EXPECT_EQ(::NkZqProtoBuf::descriptor()->full_name(), "NkZqProtoBuf");
}

}  // namespace
