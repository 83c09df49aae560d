// The smartcard registration as the server answers it: which cards it seals the user's
// smartcard token to, the envelope as the client's card token takes it apart, and the answers
// zph-admin sets (refusals, silence).
#include "CardRegistration.h"

#include <gtest/gtest.h>

#include <cstring>

#include "CardCertificate.h"
#include "CardEnvelope.h"
#include "CardTestSupport.h"
#include "DataChannel.h"
#include "ServerTestSupport.h"
#include "UserExchange.h"
#include "auth/Smartcard/TokenScHelper.h"
#include "base/SecureBuffer.h"
#include "base/SystemHelpers.h"
#include "proto/NkZqDCBuffer.pb.h"
#include "server/ServerLink.h"

namespace zph::servertest {
namespace {

using server::CardCertificate;
using server::ServerStore;
using server::UserExchange;
using vyr::zph::auth::TokenScHelper;
using vyr::zph::base::SecureBuffer;
using Mode = ServerStore::RegistrationAnswer::Mode;

const std::string kAliceMail = "alice@dom.example";

// The envelope the client's control rebuilds from AuthData: header words at 4..20, the
// chunks from 24, in a buffer of the chunks' length + 28 bytes.
SecureBuffer client_envelope(const records::SmartcardPKIData& data) {
  // The 28 extra bytes are the 24-byte header in front and four zero bytes left after the chunks.
  std::string bytes(data.envelopedata().size() + 28, '\0');
  const uint32_t words[] = {1,
                            static_cast<uint32_t>(data.headerword1()),
                            static_cast<uint32_t>(data.headerword2()),
                            static_cast<uint32_t>(data.headerword3()),
                            static_cast<uint32_t>(data.headerword4()),
                            static_cast<uint32_t>(data.keyreference())};
  // Writes each word low byte first: a first header word of 128 lands at offset 4 as 80 00 00 00.
  for (int w = 0; w < 6; ++w)
    for (int i = 0; i < 4; ++i)
      bytes[static_cast<size_t>(w * 4 + i)] = static_cast<char>(words[w] >> (8 * i));
  std::memcpy(&bytes[24], data.envelopedata().data(), data.envelopedata().size());
  return SecureBuffer(bytes.data(), bytes.size());
}

// What the card token does after the card deciphered the chunks: the data behind a payload
// header that verifies; nullopt when it does not.
std::optional<std::string> client_strip(const std::string& payload) {
  // Built without a card, since checking and removing the header works on bytes that are already
  // deciphered.
  TokenScHelper helper(nullptr);
  SecureBuffer data;
  if (!helper.stripPayloadHeader(SecureBuffer(payload.data(), payload.size()), data))
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

TEST(CardEnvelopeTest, ChunksFollowTheKeySizeAndTheClientOpensThem) {
  // A 1024-bit key has 128 bytes, so a piece holds 117. Data of 222 bytes plus the header is 234,
  // exactly two pieces; 223 gives 235 and needs a third. With 2048 bits a piece holds 245, so 312
  // bytes take two.
  struct Case {
    const char* name;
    int bits;
    size_t data;
    int32_t chunks;
  };
  // Pieces are the key's size less 11; the payload is the data and its 12-byte header.
  const Case cases[] = {
      {"intermediate key, 1024 bits", 1024, 32, 1},
      {"intermediate key, 2048 bits", 2048, 32, 1},
      {"two pieces exactly, 1024 bits", 1024, 2 * 117 - 12, 2},
      {"one byte into a third piece, 1024 bits", 1024, 2 * 117 - 11, 3},
      {"300 bytes, 2048 bits", 2048, 300, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are key size, serial number, mail addresses and a number that selects the key;
    // a size of 0 gives an EC key.
    const TestCard card = make_card({c.bits, 0x77, {}, 0});
    std::string data(c.data, '\0');
    // The pattern repeats only after 256 bytes, so pieces joined in the wrong order would not
    // compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    const std::string auth = server::card_envelope::seal(
        CardCertificate(card.der), server::SecretBytes(data.data(), data.size()));
    records::SmartcardPKIData parsed;
    ASSERT_TRUE(parsed.ParseFromString(auth));
    EXPECT_TRUE(parsed.IsInitialized());
    EXPECT_EQ(parsed.headerword1(), c.bits / 8);
    EXPECT_EQ(parsed.headerword2(), c.chunks);
    EXPECT_EQ(parsed.headerword3(), 11);
    EXPECT_EQ(parsed.headerword4(), static_cast<int32_t>(c.data + 12));
    // Presence is checked apart from the value, because an absent field would also read as 0.
    ASSERT_TRUE(parsed.has_keyreference());
    EXPECT_EQ(parsed.keyreference(), 0);
    // Each piece becomes a full block of the key's size, whatever it holds: three pieces under a
    // 1024-bit key take 384 bytes for a payload of 235.
    EXPECT_EQ(parsed.envelopedata().size(), static_cast<size_t>(c.chunks * c.bits / 8));
    // The client's own check of the rebuilt envelope's header.
    TokenScHelper helper(nullptr);
    const SecureBuffer envelope = client_envelope(parsed);
    // The client's check returns the envelope's size when it accepts the header, so equality means
    // the whole buffer is accounted for.
    EXPECT_EQ(helper.checkEnvelope(envelope), envelope.size());

    const std::string payload = open_with_card(card, auth);
    // An assertion, because opening yields an empty string on failure and the checks below need a
    // full payload.
    ASSERT_EQ(payload.size(), c.data + 12);
    EXPECT_EQ(payload.substr(0, 8), "ZPH_AUTH");
    EXPECT_EQ(client_strip(payload), data);
    // Another card's key opens none of it.
    EXPECT_TRUE(open_with_card(make_card({c.bits, 0x77, {}, 1}), auth).empty());
  }
}

TEST(CardEnvelopeTest, TheCrcIsTheClientsAndGuardsEveryByte) {
  // A known CRC-32 value pins the algorithm itself; the comparison with the client's function
  // further down then shows that both sides agree on longer data.
  EXPECT_EQ(server::card_envelope::crc32(reinterpret_cast<const unsigned char*>("abc"), 3),
            0x352441C2u);
  EXPECT_EQ(server::card_envelope::crc32(nullptr, 0), 0u);
  std::string data(300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 5);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  EXPECT_EQ(server::card_envelope::crc32(bytes, data.size()),
            vyr::zph::base::crc32(0, bytes, static_cast<unsigned>(data.size())));

  const TestCard card = make_card({1024, 0x78, {}, 0});
  const std::string payload = open_with_card(
      card,
      server::card_envelope::seal(CardCertificate(card.der), server::SecretBytes(data.data(), 40)));
  // The unchanged payload has to open first, otherwise the refusals below would prove nothing.
  ASSERT_EQ(client_strip(payload), data.substr(0, 40));
  // One flipped bit at a time: the start of the ZPH_AUTH text, the first and last of the four
  // bytes after it, and the first and last data byte (12 and 51 for 40 bytes of data).
  for (const size_t at : {size_t{0}, size_t{8}, size_t{11}, size_t{12}, payload.size() - 1}) {
    std::string changed = payload;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_FALSE(client_strip(changed)) << "byte " << at;
  }
}

// An EC certificate still parses; the refusal comes from seal, so callers can ask has_rsa_key
// beforehand.
TEST(CardEnvelopeTest, OnlyAnRsaKeyIsSealedTo) {
  const TestCard ec = make_card({0, 0x79, {}, 0});
  const CardCertificate certificate(ec.der);
  EXPECT_FALSE(certificate.has_rsa_key());
  EXPECT_THROW(server::card_envelope::seal(certificate, server::SecretBytes("k", 1)),
               std::invalid_argument);
}

TEST(CardCertificateTest, DerPemAndWhatIsNeither) {
  const TestCard card = make_card({1024, 0xABCDEF, {kAliceMail, "a.other@dom.example"}, 0});
  const CardCertificate from_der(card.der);
  // The flag permits PEM input; the object still holds DER, so both forms of one card compare
  // equal.
  const CardCertificate from_pem(card.pem, true);
  EXPECT_EQ(from_pem.der(), card.der);
  EXPECT_EQ(from_der.issuer(), u16(u"CN=Card Issuer"));
  // The serial number is upper-case hex without a prefix, held as UTF-16LE like the other
  // identifiers.
  EXPECT_EQ(from_der.serial_number(), u16(u"ABCDEF"));
  EXPECT_EQ(from_der.mail_addresses(),
            (std::vector<std::string>{kAliceMail, "a.other@dom.example"}));
  EXPECT_THROW(CardCertificate(card.pem), std::invalid_argument);  // PEM only where allowed
  // The input must be exactly one certificate: a single trailing byte is refused, and so is a
  // truncated one.
  EXPECT_THROW(CardCertificate(card.der + "x"), std::invalid_argument);
  EXPECT_THROW(CardCertificate(card.der.substr(0, card.der.size() - 1)), std::invalid_argument);
  EXPECT_THROW(CardCertificate("", true), std::invalid_argument);
}

// alice has a smartcard token whose key the store holds; bob is another user.
class CardRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.put_user(make_user(u"{id-1}", u"alice", 1000));
    store_.put_user(make_user(u"{id-2}", u"bob", 1000));
    auto token = make_smartcard(u"{id-1}", 12, 0, 4000);
    // Starts without an envelope, so one found later was put there by a registration.
    token.set_authdata("");
    store_.put_smartcard(token);
    // These 32 bytes are what the tests expect to find again after opening an envelope with the
    // card.
    const std::string key(32, '\x6B');
    store_.put_intermediate_key(u16(u"{id-1}"), 2, server::SecretBytes(key.data(), key.size()));
  }

  int32_t register_for(const std::u16string& id, const TestCard& card) {
    const CardCertificate certificate(card.der);
    // Storing the certificate and registering it to a user are separate steps; the row's id links
    // them.
    const int32_t cert_id = server::put_card_certificate(store_, certificate, u16(u"1"));
    store_.register_certificate(u16(id), cert_id);
    return cert_id;
  }

  static std::string request(const TestCard& card, const std::u16string& logon = u"DOM\\alice") {
    records::ZPHInitSmartcardRequest r;
    r.set_logonname(u16(logon));
    r.set_certificate(card.der);
    return r.SerializeAsString();
  }

  records::ZPHInitSmartcardResponse answer(const std::string& payload) {
    // Silence is a test failure here, and the empty response returned then lets the test go on.
    // Tests that expect silence call the exchange directly.
    auto r = exchange_.init_smartcard(payload);
    EXPECT_TRUE(r.has_value());
    return r.value_or(records::ZPHInitSmartcardResponse());
  }

  // Returns a copy, so a token taken before a request stays as a snapshot. Alice must still have
  // her token, since the result is dereferenced unchecked.
  records::ZPHSmartcardPKITokenRecord token() { return *store_.smartcard(u16(u"{id-1}")); }

  TempRoot root_;
  ServerStore store_;
  UserExchange exchange_{store_};
};

TEST_F(CardRegistrationTest, ARegisteredCardGetsTheTokensKeySealedToIt) {
  for (const int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    // The key size goes into the serial number, so the two passes register two different
    // certificates.
    const TestCard card = make_card({bits, 0x2000 + bits, {kAliceMail}, 0});
    const int32_t cert_id = register_for(u"{id-1}", card);
    const auto before = token();
    const auto r = answer(request(card));
    ASSERT_FALSE(r.has_errorcode()) << r.errortext();
    ASSERT_EQ(r.records().items_size(), 1);
    const auto& record = r.records().items(0);
    EXPECT_TRUE(record.IsInitialized());
    EXPECT_EQ(record.directoryid(), u16(u"{id-1}"));
    ASSERT_TRUE(record.has_smartcard() && record.has_certificate() && record.has_user());
    EXPECT_EQ(record.smartcard().autoid(), 12);  // the same token, its envelope new
    EXPECT_EQ(record.smartcard().certid(), cert_id);
    EXPECT_EQ(record.smartcard().state(), 2);
    // The time stamp must grow with a new envelope, while the wrapped keys checked next stay as
    // they were: the same key is sealed again, not replaced.
    EXPECT_GT(record.smartcard().tstamp(), before.tstamp());
    EXPECT_EQ(record.smartcard().wrappedkeys(), before.wrappedkeys());
    EXPECT_EQ(record.certificate().certid(), cert_id);
    EXPECT_EQ(record.certificate().certificate(), card.der);
    EXPECT_EQ(record.certificate().crl(), 1);
    // 44 is the 32-byte key and the 12-byte header.
    EXPECT_EQ(open_with_card(card, record.smartcard().authdata()).size(), 44u);
    EXPECT_EQ(client_strip(open_with_card(card, record.smartcard().authdata())),
              std::string(32, '\x6B'));
    // The answer and the stored token must carry the same envelope.
    EXPECT_EQ(token().authdata(), record.smartcard().authdata());
  }
}

// A card is accepted when it is registered to alice, or when it is unregistered, has an RSA key
// and carries her exact address. A registration to another user outweighs the address, and a
// matching issuer and serial number do not help a different certificate.
TEST_F(CardRegistrationTest, WhichCardsAreSealedTo) {
  const TestCard registered = make_card({1024, 0x3001, {"a.work@dom.example", kAliceMail}, 0});
  register_for(u"{id-1}", registered);
  // Carries alice's address as well as bob's, so the refusal below can come only from the
  // registration to bob.
  const TestCard bobs = make_card({1024, 0x3002, {"bob@dom.example", kAliceMail}, 1});
  register_for(u"{id-2}", bobs);
  struct Case {
    const char* name;
    TestCard card;
    bool sealed;
    int32_t code;
  };
  // Rows repeat the arguments of the cards registered above, which relies on make_card giving the
  // same certificate for the same arguments.
  const Case cases[] = {
      {"unknown card, no address", make_card({1024, 0x3003, {}, 2}), false, 10011},
      {"unknown card, another address", make_card({1024, 0x3004, {"eve@dom.example"}, 2}), false,
       10011},
      {"an address in another case", make_card({1024, 0x3005, {"Alice@dom.example"}, 2}), false,
       10011},
      {"registered for bob", make_card({1024, 0x3002, {"bob@dom.example", kAliceMail}, 1}), false,
       10011},
      // The registered certificate's issuer and serial number with another card's key.
      {"impostor", make_card({1024, 0x3001, {kAliceMail}, 2}), false, 10011},
      {"EC key", make_card({0, 0x3006, {kAliceMail}, 0}), false, 10011},
      {"the registered card", make_card({1024, 0x3001, {"a.work@dom.example", kAliceMail}, 0}),
       true, 0},
      // Listed last: it becomes alice's.
      {"another card with alice's address", make_card({1024, 0x3007, {kAliceMail}, 3}), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = token();
    const auto r = answer(request(c.card));
    if (!c.sealed) {
      EXPECT_EQ(r.errorcode(), c.code);
      EXPECT_EQ(r.records().items_size(), 0);
      // A refusal must leave the stored token byte for byte as it was.
      EXPECT_EQ(token().SerializeAsString(), before.SerializeAsString());
      continue;
    }
    ASSERT_FALSE(r.has_errorcode()) << r.errortext();
    EXPECT_EQ(client_strip(open_with_card(c.card, token().authdata())), std::string(32, '\x6B'));
    EXPECT_EQ(store_.user_certificate(u16(u"{id-1}"))->certificate(), c.card.der);
  }
  // Alice ends with the card registered at the start and the one accepted by address; bob's count
  // shows that the attempts left his registration alone.
  ASSERT_EQ(store_.registered_certificates(u16(u"{id-1}")).size(), 2u);
  EXPECT_EQ(store_.registered_certificates(u16(u"{id-2}")).size(), 1u);
  // The card registered by its address is now registered itself.
  const TestCard mail_card = make_card({1024, 0x3007, {kAliceMail}, 3});
  EXPECT_EQ(server::card_standing(store_, u16(u"{id-1}"), CardCertificate(mail_card.der)),
            server::CardStanding::Registered);
}

TEST_F(CardRegistrationTest, TheStateAfterARegistration) {
  const TestCard card = make_card({1024, 0x4001, {kAliceMail}, 0});
  register_for(u"{id-1}", card);
  // A registration moves state 1 to 2 and keeps the others. The state is stored directly before
  // each pass, so no pass depends on the one before.
  const std::pair<int32_t, int32_t> cases[] = {{1, 2}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    auto t = token();
    t.set_state(before);
    store_.put_smartcard(t);
    ASSERT_FALSE(answer(request(card)).has_errorcode());
    EXPECT_EQ(token().state(), after);
  }
}

// These requests do get a response, one with an error code, a text and no records. Code 9800 goes
// with a logon name that finds no user; 9000 covers unreadable input and tokens that cannot be
// sealed.
TEST_F(CardRegistrationTest, RequestsThatAreNotAnswered) {
  const TestCard card = make_card({1024, 0x5001, {kAliceMail}, 0});
  register_for(u"{id-1}", card);
  store_.put_user(make_user(u"{id-3}", u"carol", 1000));  // no smartcard token
  const TestCard carols = make_card({1024, 0x5002, {"carol@dom.example"}, 1});
  // Carol's and bob's cards are registered, so the card itself is no reason for the refusals
  // below.
  register_for(u"{id-3}", carols);
  auto keyless = make_smartcard(u"{id-2}", 13, 0, 4000);  // bob: a token without its key here
  store_.put_smartcard(keyless);
  const TestCard bobs = make_card({1024, 0x5003, {"bob@dom.example"}, 1});
  register_for(u"{id-2}", bobs);
  struct Case {
    const char* name;
    std::string payload;
    int32_t code;
  };
  const Case cases[] = {
      {"unknown user", request(card, u"DOM\\nobody"), 9800},
      {"no domain", request(card, u"alice"), 9800},
      {"not a request", "\xff\xff", 9000},
      {"not a certificate",
       [] {
         records::ZPHInitSmartcardRequest r;
         r.set_logonname(u16(u"DOM\\alice"));
         r.set_certificate("not der");
         return r.SerializeAsString();
       }(),
       9000},
      {"no smartcard token", request(carols, u"DOM\\carol"), 9000},
      {"no key for the token", request(bobs, u"DOM\\bob"), 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = answer(c.payload);
    EXPECT_EQ(r.errorcode(), c.code);
    EXPECT_FALSE(r.errortext().empty());
    EXPECT_EQ(r.records().items_size(), 0);
  }
}

TEST_F(CardRegistrationTest, TheAnswerZphAdminSetIsTheUsersOnly) {
  const TestCard card = make_card({1024, 0x6001, {kAliceMail}, 0});
  register_for(u"{id-1}", card);
  for (const int32_t code : {9800, 10009, 10010, 10011}) {
    SCOPED_TRACE(code);
    // The chosen code comes back unchanged even though the card is registered and would otherwise
    // be sealed to.
    store_.put_registration_answer(u16(u"{id-1}"), {Mode::Refuse, code});
    const auto before = token();
    const auto r = answer(request(card));
    EXPECT_EQ(r.errorcode(), code);
    EXPECT_EQ(r.records().items_size(), 0);
    EXPECT_EQ(token().SerializeAsString(), before.SerializeAsString());
  }
  store_.put_registration_answer(u16(u"{id-1}"), {Mode::NoAnswer, 0});
  EXPECT_FALSE(exchange_.init_smartcard(request(card)).has_value());
  // Still the initial state, since neither the refusals nor the silence touched the token.
  EXPECT_EQ(token().state(), 1);
  // Bob's setting is not alice's.
  store_.put_registration_answer(u16(u"{id-2}"), {Mode::Refuse, 10010});
  // With bob set to refuse and alice back to normal, her request succeeds and moves the state from
  // 1 to 2.
  store_.put_registration_answer(u16(u"{id-1}"), {Mode::Normal, 0});
  EXPECT_FALSE(answer(request(card)).has_errorcode());
  EXPECT_EQ(token().state(), 2);
}

// Through the data channel: a refusal comes back as the answer's error code, silence as no
// answer at all (what the client's wait times out on).
TEST_F(CardRegistrationTest, TheDataChannelKeepsSilentWhenToldTo) {
  const TestCard card = make_card({1024, 0x7001, {kAliceMail}, 0});
  register_for(u"{id-1}", card);
  server::DataChannel channel(store_);
  // The serial number ties a request to its answer, so each request below uses its own.
  auto send = [&](int64_t serial) {
    return channel.dc_request(server::kProtoBufReqMessageId, request(card), serial,
                              u"InitSmartcardUserReq", u"");
  };
  auto fetched = [&](int64_t serial) {
    NkZqProtoBuf envelope;
    const std::string bytes = channel.get_dc_response(serial);
    // Emptiness is tested before parsing, because an empty string can be a valid message when no
    // field is required.
    if (bytes.empty() || !envelope.ParseFromString(bytes)) return std::optional<NkZqProtoBuf>();
    return std::optional<NkZqProtoBuf>(envelope);
  };

  store_.put_registration_answer(u16(u"{id-1}"), {Mode::NoAnswer, 0});
  // The link reports success even when no answer will follow, so silence shows only in the fetch.
  ASSERT_EQ(send(41), server::kLinkOk);
  EXPECT_FALSE(fetched(41));  // answers are kept before dc_request returns

  store_.put_registration_answer(u16(u"{id-1}"), {Mode::Refuse, 10009});
  ASSERT_EQ(send(42), server::kLinkOk);
  const auto refused = fetched(42);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data_type(), server::kInitSmartcardUserRsp);
  records::ZPHInitSmartcardResponse response;
  ASSERT_TRUE(response.ParseFromString(refused->pb_load()));
  EXPECT_EQ(response.errorcode(), 10009);

  store_.put_registration_answer(u16(u"{id-1}"), {Mode::Normal, 0});
  ASSERT_EQ(send(43), server::kLinkOk);
  const auto sealed = fetched(43);
  ASSERT_TRUE(sealed);
  // Parsing clears the object first, so the error code left from the refusal cannot leak into the
  // checks below.
  ASSERT_TRUE(response.ParseFromString(sealed->pb_load()));
  EXPECT_FALSE(response.has_errorcode());
  EXPECT_EQ(response.records().items_size(), 1);
}

TEST_F(CardRegistrationTest, DeletingAUserDropsItsRegistrationsAndAnswer) {
  const TestCard card = make_card({1024, 0x8001, {kAliceMail}, 0});
  const int32_t cert_id = register_for(u"{id-1}", card);
  store_.put_registration_answer(u16(u"{id-1}"), {Mode::Refuse, 10010});
  ASSERT_TRUE(store_.delete_user(u16(u"{id-1}")));
  EXPECT_FALSE(store_.certificate_owner(cert_id));
  EXPECT_TRUE(store_.certificate(cert_id));  // the row stays, registered to nobody
  // The same identifier is created again to show that the old refusal does not carry over to the
  // new user.
  store_.put_user(make_user(u"{id-1}", u"alice", 2000));
  EXPECT_EQ(store_.registration_answer(u16(u"{id-1}")).mode, Mode::Normal);
}

}  // namespace
}  // namespace zph::servertest
