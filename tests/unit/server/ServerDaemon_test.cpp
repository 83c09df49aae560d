// zph-serverd as the host meets it: a child process under a fresh root, reached only through
// the server link.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CardCertificate.h"
#include "CardRegistration.h"
#include "CardTestSupport.h"
#include "ServerTestSupport.h"
#include "platform/handles.h"
#include "platform/synch.h"
#include "proto/InitializeToken.pb.h"
#include "proto/NkZqDCBuffer.pb.h"
#include "server/ServerLink.h"
#include "server/ServerStore.h"

namespace zph::servertest {
namespace {

using server::AnswerMode;
using server::ServerLink;
namespace channel = com::varnok::zph::protocolBuffers;

// Event name for requests whose tests fetch the answer directly; no test here creates an event of
// this name.
constexpr char16_t kAnswerEvent[] = u"{7D8F3A02-E55A-409D-A09B-4FFF5A40A537}";
constexpr uint32_t kPatienceMs = 20000;  // only ever waited out when the daemon is broken

// Used as 32 raw bytes, not decoded as hex, which is why the token test expects an original size
// of 32.
const std::string kOsKey = "0123456789abcdef0123456789abcdef";

// Gives each test a root of its own, a store seeded with one user and a daemon over it. Tests talk
// to the daemon through link_, and some open a second ServerStore to change or read records while
// the daemon runs.
class ServerDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The inner scope ends this store before the daemon starts, so the seeded records are in
      // place when it comes up.
      server::ServerStore store;
      store.put_user(make_user(u"{id-1}", u"alice", 1000));
      store.put_password(make_password(u"{id-1}", 11, 2000));
      store.put_key_assignment(make_assignment(u"{id-1}", 21, u"{KEY-A}"));
      store.put_os_token(make_os_token(u"{id-1}", 13, 5000),
                         server::SecretBytes(kOsKey.data(), kOsKey.size()));
    }
    daemon_ = std::make_unique<Daemon>();
    ASSERT_TRUE(daemon_->running());
  }

  // A clean exit: the daemon stops on SIGTERM and a sanitizer finding fails the test.
  void TearDown() override {
    // Skipped when SetUp failed before a daemon was running, or when a test has stopped it and
    // started no other.
    if (daemon_ && daemon_->running()) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
  }

  // A GetUserListReq for alice as a machine that holds nothing of hers.
  static std::string user_list_payload() {
    records::ZPHUserTimestampsList list;
    auto* item = list.add_items();
    item->set_directoryid(u16(u"{id-1}"));
    item->set_usertstamp(0);
    return list.SerializeAsString();
  }

  // Only sends the request; the answer stays in the daemon under the serial until fetch or
  // has_answer takes it.
  static int32_t ask_user_list(ServerLink& link, int64_t serial) {
    return link.dc_request(server::kProtoBufReqMessageId, user_list_payload(), serial,
                           u"GetUserListReq", kAnswerEvent);
  }

  // Takes the oldest answer kept under the serial. The checks inside are not fatal: with no answer
  // the test goes on with an empty envelope. The partial parse accepts absent required fields, so
  // tests can look at envelopes that lack a type or a payload.
  static NkZqProtoBuf fetch(ServerLink& link, int64_t serial) {
    std::string bytes;
    EXPECT_EQ(link.get_dc_response(serial, bytes), server::kLinkOk);
    NkZqProtoBuf envelope;
    EXPECT_FALSE(bytes.empty()) << "no answer for serial " << serial;
    envelope.ParsePartialFromString(bytes);
    return envelope;
  }

  // Looks by fetching, so a true result has also removed the answer from the daemon. Call it only
  // when the content is no longer needed.
  static bool has_answer(ServerLink& link, int64_t serial) {
    std::string bytes;
    EXPECT_EQ(link.get_dc_response(serial, bytes), server::kLinkOk);
    return !bytes.empty();
  }

  // Declaration order matters: members are destroyed in reverse, so the link goes first, then the
  // daemon, and the root only after both.
  TempRoot root_;
  std::unique_ptr<Daemon> daemon_;
  ServerLink link_;
};

TEST_F(ServerDaemonTest, AUserListIsAnsweredOnceUnderItsCorrelationId) {
  ASSERT_EQ(ask_user_list(link_, 4242), server::kLinkOk);
  // A neighbouring serial finds nothing, and asking for it must not disturb the answer waiting
  // under 4242.
  EXPECT_FALSE(has_answer(link_, 4243));
  const auto envelope = fetch(link_, 4242);
  EXPECT_EQ(envelope.data_type(), "GetUserListRsp");
  EXPECT_EQ(envelope.serial_number(), 4242);
  records::ZPHUserDataRecordsResponse response;
  ASSERT_TRUE(response.ParseFromString(envelope.pb_load()));
  ASSERT_EQ(response.records().items_size(), 1);
  EXPECT_EQ(response.records().items(0).user().samaccountname(), u16(u"alice"));
  EXPECT_EQ(response.records().items(0).keyassignments_size(), 1);
  EXPECT_FALSE(has_answer(link_, 4242));  // taken
}

TEST_F(ServerDaemonTest, AnswersOfOneCorrelationIdComeInOrder) {
  ASSERT_EQ(ask_user_list(link_, 7), server::kLinkOk);
  // Pushed between two requests with the same serial, so only the second takes the error. That
  // mark tells the two answers apart when they are fetched.
  ASSERT_EQ(link_.push_answer_mode(AnswerMode::Error, 9800), server::kLinkOk);
  ASSERT_EQ(ask_user_list(link_, 7), server::kLinkOk);
  records::ZPHUserDataRecordsResponse first, second;
  first.ParseFromString(fetch(link_, 7).pb_load());
  second.ParsePartialFromString(fetch(link_, 7).pb_load());
  EXPECT_FALSE(first.has_errorcode());
  EXPECT_EQ(second.errorcode(), 9800);
}

TEST_F(ServerDaemonTest, ServerErrorCodesReachTheAnswer) {
  for (int32_t code : {9000, 9800, 10009, 10010, 10011}) {
    SCOPED_TRACE(code);
    // The code doubles as the serial, so each round has an answer slot of its own and a leftover
    // from an earlier round cannot pass for this one.
    ASSERT_EQ(link_.push_answer_mode(AnswerMode::Error, code), server::kLinkOk);
    ASSERT_EQ(ask_user_list(link_, code), server::kLinkOk);
    const auto envelope = fetch(link_, code);
    EXPECT_EQ(envelope.data_type(), "GetUserListRsp");
    records::ZPHUserDataRecordsResponse response;
    ASSERT_TRUE(response.ParseFromString(envelope.pb_load()));  // required fields present
    EXPECT_EQ(response.errorcode(), code);
    EXPECT_FALSE(response.errortext().empty());
    EXPECT_EQ(response.records().items_size(), 0);
  }
}

TEST_F(ServerDaemonTest, ChannelFailureIsReportedWithItsOwnType) {
  // The codes in the test above keep the type GetUserListRsp; 10101 replaces the type itself,
  // while a payload is still sent.
  ASSERT_EQ(link_.push_answer_mode(AnswerMode::Error, 10101), server::kLinkOk);
  ASSERT_EQ(ask_user_list(link_, 1), server::kLinkOk);
  const auto envelope = fetch(link_, 1);
  EXPECT_EQ(envelope.data_type(), "Sending data failed. Cease and return error.");
  EXPECT_FALSE(envelope.pb_load().empty());
}

TEST_F(ServerDaemonTest, EnvelopesWithoutTypeOrPayload) {
  // Modes queue up and each request takes the oldest: serial 1 gets NoType and serial 2 gets
  // NoPayload.
  ASSERT_EQ(link_.push_answer_mode(AnswerMode::NoType), server::kLinkOk);
  ASSERT_EQ(link_.push_answer_mode(AnswerMode::NoPayload), server::kLinkOk);
  ASSERT_EQ(ask_user_list(link_, 1), server::kLinkOk);
  ASSERT_EQ(ask_user_list(link_, 2), server::kLinkOk);
  const auto no_type = fetch(link_, 1);
  // Tests presence rather than an empty value, since a field that is set but empty is a different
  // envelope on the wire.
  EXPECT_FALSE(no_type.has_data_type());
  EXPECT_FALSE(no_type.pb_load().empty());
  const auto no_payload = fetch(link_, 2);
  EXPECT_EQ(no_payload.data_type(), "GetUserListRsp");
  EXPECT_FALSE(no_payload.has_pb_load());
  // The modes were used up: the next answer is whole again.
  ASSERT_EQ(ask_user_list(link_, 3), server::kLinkOk);
  EXPECT_TRUE(fetch(link_, 3).has_pb_load());
}

TEST_F(ServerDaemonTest, NeverAnsweredRequestsLeaveNothing) {
  ASSERT_EQ(link_.push_answer_mode(AnswerMode::Never), server::kLinkOk);
  // Takes the one Never mode. Request 2 finds the queue empty, is answered normally and serves as
  // the marker for the wait below.
  ASSERT_EQ(ask_user_list(link_, 1), server::kLinkOk);
  ASSERT_EQ(ask_user_list(link_, 2), server::kLinkOk);
  // Requests are served in order, so once the second is answered the first never will be.
  ASSERT_EQ(link_.await_answer(2, kPatienceMs), server::kLinkOk);
  EXPECT_FALSE(has_answer(link_, 1));
}

// A test knows that the request it made silent has reached the server.
TEST_F(ServerDaemonTest, APushedModeIsPendingUntilARequestTakesIt) {
  // Starts at -1, so the 0 expected below can only have been written by the call.
  int64_t pending = -1;
  ASSERT_EQ(link_.pending_modes(pending), server::kLinkOk);
  EXPECT_EQ(pending, 0);
  ASSERT_EQ(link_.push_answer_mode(AnswerMode::Never), server::kLinkOk);
  ASSERT_EQ(link_.push_answer_mode(AnswerMode::Late, 10), server::kLinkOk);
  ASSERT_EQ(link_.pending_modes(pending), server::kLinkOk);
  EXPECT_EQ(pending, 2);
  // One request takes one mode, the Never pushed first; the Late one stays, so the count falls
  // from 2 to 1.
  ASSERT_EQ(ask_user_list(link_, 1), server::kLinkOk);
  ASSERT_EQ(link_.pending_modes(pending), server::kLinkOk);
  EXPECT_EQ(pending, 1);
}

TEST_F(ServerDaemonTest, ALateAnswerDoesNotHoldUpAnotherCorrelationId) {
  // Request 1 takes the 400 ms delay and request 2 none. The two checks after the requests have to
  // run within that delay, because the second expects answer 1 to be still outstanding.
  ASSERT_EQ(link_.push_answer_mode(AnswerMode::Late, 400), server::kLinkOk);
  ASSERT_EQ(ask_user_list(link_, 1), server::kLinkOk);
  ASSERT_EQ(ask_user_list(link_, 2), server::kLinkOk);
  EXPECT_TRUE(has_answer(link_, 2));
  EXPECT_FALSE(has_answer(link_, 1));
  // Waiting leaves the answer in place, so the fetch that follows can still take it.
  ASSERT_EQ(link_.await_answer(1, kPatienceMs), server::kLinkOk);
  EXPECT_EQ(fetch(link_, 1).data_type(), "GetUserListRsp");
}

TEST_F(ServerDaemonTest, SeveralClientsAtOnceEachGetTheirOwnAnswers) {
  constexpr int kClients = 6;
  constexpr int kRequests = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([c, &good] {
      // Each thread opens its own link, so the requests reach the daemon over separate clients and
      // not through the fixture's link_.
      ServerLink link;
      for (int i = 0; i < kRequests; ++i) {
        // The ranges do not overlap: client 0 uses 1000 to 1014 and client 5 uses 6000 to 6014. An
        // answer delivered to the wrong client would carry a serial that fails the comparison
        // below.
        const int64_t serial = 1000 * (c + 1) + i;
        std::string bytes;
        // A failed call is not asserted in the thread; it skips the increment, and the total then
        // falls short of 90.
        if (ask_user_list(link, serial) != server::kLinkOk ||
            link.get_dc_response(serial, bytes) != server::kLinkOk)
          continue;
        NkZqProtoBuf envelope;
        if (envelope.ParseFromString(bytes) && envelope.serial_number() == serial) ++good;
      }
    });
  }
  // The threads hold a reference to good, so they must all end before it is read and before it
  // goes out of scope.
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
}

TEST_F(ServerDaemonTest, UploadedUsersReachTheStoreAndAreNotAnswered) {
  records::ZPHUserSyncRecordList list;
  auto* r = list.add_items();
  r->set_directoryid(u16(u"{id-1}"));
  auto password = make_password(u"{id-1}", 11, 2600);
  // The upload carries no wrapped keys. The last check expects the seeded value to remain, so an
  // absent field must not erase what the store holds.
  password.clear_wrappedkeys();
  password.set_failedattempts(3);
  *r->mutable_password() = password;
  ASSERT_EQ(link_.dc_request(server::kProtoBufReqMessageId, list.SerializeAsString(), 9,
                             u"UpdateUsersRequest", kAnswerEvent),
            server::kLinkOk);
  EXPECT_FALSE(has_answer(link_, 9));
  // Opened after the request has returned; reading through a separate store shows that the change
  // reached the shared records and not just the daemon's memory.
  server::ServerStore store;
  EXPECT_EQ(store.password(u16(u"{id-1}"))->failedattempts(), 3);
  EXPECT_EQ(store.password(u16(u"{id-1}"))->wrappedkeys(), "server-wrapped-keys");
}

TEST_F(ServerDaemonTest, UnknownRequestsAreRefused) {
  // Each call here breaks one rule; this one names a message id the server does not know.
  EXPECT_EQ(link_.dc_request(u"QOLM____4000_Other", "", 1, u"GetUserListReq", kAnswerEvent),
            server::kLinkInvalidArg);
  // The type differs from the known one only in case, so names are matched exactly.
  EXPECT_EQ(link_.dc_request(server::kProtoBufReqMessageId, "", 1, u"getuserlistreq", kAnswerEvent),
            server::kLinkInvalidArg);
  // Both the message id and the type are known, but they do not belong together.
  EXPECT_EQ(link_.dc_request(server::kOsTokenInitMessageId, "", 0, u"GetUserListReq", kAnswerEvent),
            server::kLinkInvalidArg);
  EXPECT_EQ(link_.push_answer_mode(static_cast<AnswerMode>(77)), server::kLinkInvalidArg);
  // Two of the refused calls used serial 1; a refusal must not leave an answer behind.
  EXPECT_FALSE(has_answer(link_, 1));
}

TEST_F(ServerDaemonTest, ASecondDaemonOnTheSameSocketRefusesToStart) {
  Daemon second;
  EXPECT_FALSE(second.running());
  // The failed start must not have taken the socket away from the first daemon.
  EXPECT_EQ(ask_user_list(link_, 1), server::kLinkOk);
}

TEST_F(ServerDaemonTest, ALinkOutlivesARestartOfTheDaemon) {
  ASSERT_EQ(ask_user_list(link_, 1), server::kLinkOk);
  // The old daemon has to be gone first, since a second one refuses to start on a socket in use.
  // link_ is kept on purpose: the calls below must find the new daemon through the same object.
  ASSERT_EQ(daemon_->stop(), 0);
  daemon_ = std::make_unique<Daemon>();
  ASSERT_TRUE(daemon_->running());
  EXPECT_FALSE(has_answer(link_, 1));  // answers live in the daemon, records in the store
  EXPECT_EQ(ask_user_list(link_, 2), server::kLinkOk);
  EXPECT_TRUE(has_answer(link_, 2));
}

TEST(ServerLinkTest, WithoutADaemonTheLinkIsUnavailable) {
  // A root in which no daemon was started, so nobody listens at the socket. The link must report
  // that as a status of its own, distinct from kLinkOk with an empty answer.
  TempRoot root;
  ServerLink link;
  std::string answer;
  EXPECT_EQ(link.get_dc_response(1, answer), server::kLinkUnavailable);
  EXPECT_EQ(link.dc_request(server::kProtoBufReqMessageId, "", 1, u"GetUserListReq", u"e"),
            server::kLinkUnavailable);
}

// A peer at the daemon's socket that answers the first request of each connection with
// status 0 and hangs up on the second one unanswered; it counts the requests it received.
class HangingUpPeer {
 public:
  // The socket path is read here, so the test's TempRoot has to be in place before the peer is
  // made. A failure of any step shows only in ready(), which the test must check before using the
  // peer.
  HangingUpPeer() {
    const std::string path = ServerLink::default_socket_path();
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminator; the path together with it has to fit into sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ready_ = listen_fd_ >= 0 &&
             ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(listen_fd_, 4) == 0;
    // Started last, because serve reads listen_fd_ from the new thread.
    if (ready_) thread_ = std::thread([this] { serve(); });
  }
  // The order is needed: the shutdown wakes a blocked accept4 so that serve can return, the join
  // waits for that, and only then is the descriptor closed, so its number cannot be reused while
  // the thread still accepts on it.
  ~HangingUpPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  bool ready() const { return ready_; }
  int requests() const { return requests_; }

 private:
  // A stream socket may deliver fewer bytes than asked for, so this loops until size is used up. A
  // closed connection (0) and an error (-1) both give false, and a size of zero succeeds without
  // reading.
  static bool read_exact(int fd, char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // A frame is a 4-byte length in the host's byte order followed by that many bytes. The body is
  // read to keep the stream in step and then dropped.
  static bool read_request(int fd) {
    uint32_t length = 0;
    if (!read_exact(fd, reinterpret_cast<char*>(&length), sizeof length)) return false;
    std::string body(length, '\0');
    return read_exact(fd, body.data(), body.size());
  }
  // Serves one connection at a time: read, reply, read again, close. A further client waits in the
  // listen backlog until the current connection ends.
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (read_request(fd)) {
        // Counted before the reply goes out, so a client that has its answer already finds its
        // request in requests().
        ++requests_;
        const char reply[8] = {4, 0, 0, 0, 0, 0, 0, 0};  // length 4, status 0
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. The second request is counted before the close below,
        // which is all the client gets for it.
        if (::send(fd, reply, sizeof reply, MSG_NOSIGNAL) == sizeof reply && read_request(fd))
          ++requests_;
      }
      ::close(fd);
    }
  }

  int listen_fd_ = -1;
  bool ready_ = false;
  // Written by the serving thread and read by the test, hence atomic.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(ServerLinkTest, ARequestLostAfterItWasSentIsNotSentAgain) {
  TempRoot root;
  HangingUpPeer peer;
  ASSERT_TRUE(peer.ready());
  // Declared after the peer so that it is destroyed first. After the third request serve is
  // blocked reading from this connection, and the shutdown in the peer's destructor touches only
  // the listening socket; the join needs the client's end to be closed.
  ServerLink link;
  ASSERT_EQ(link.dc_request(server::kProtoBufReqMessageId, "", 1, u"GetUserListReq", u"e"),
            server::kLinkOk);
  // Goes out on the connection that answered request 1 and is lost there. The link has to report
  // the failure, as it cannot know whether the server acted on the request.
  EXPECT_EQ(link.dc_request(server::kProtoBufReqMessageId, "", 2, u"GetUserListReq", u"e"),
            server::kLinkUnavailable);
  // One answered and one lost; a silent resend would have made it 3.
  EXPECT_EQ(peer.requests(), 2);
  // The closed connection is replaced for the next request.
  EXPECT_EQ(link.dc_request(server::kProtoBufReqMessageId, "", 3, u"GetUserListReq", u"e"),
            server::kLinkOk);
  EXPECT_EQ(peer.requests(), 3);
}

// OS-token initialisation.

struct KeyPair {
  // Generated anew for each object, unlike the cached card keys, so two KeyPairs in one test hold
  // different keys.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};
  std::string public_der() const {
    unsigned char* der = nullptr;
    const int n = i2d_PublicKey(key.get(), &der);  // PKCS #1 RSAPublicKey
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
  }
  // Decrypts in two calls: with a null output the first reports an upper bound for the size, and
  // the second writes the data and its real length. The resize matters because a 32-byte key comes
  // out of a 256-byte cipher block.
  std::string decrypt(const std::string& cipher) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    size_t size = 0;
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in, cipher.size()) != 1) return {};
    std::string out(size, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in,
                         cipher.size()) != 1)
      return {};
    out.resize(size);
    return out;
  }
};

std::string os_token_request(const std::string& username, const std::u16string& id,
                             const std::string& public_key, bool with_password) {
  channel::InitOsTokenRequest request;
  request.set_username(username);
  request.set_directoryid(u16(id));
  request.set_localpublickey(public_key);
  if (with_password) {
    // Six literal bytes stand where a ciphertext belongs, so this branch only serves requests that
    // are meant to be refused.
    auto* data = request.mutable_encrypteddata();
    data->set_data("cipher");
    data->set_originaldatasize(6);
    data->set_algorithm(channel::EncryptedData::RSA);
    data->set_keysize(2048);
  }
  channel::InitTokenProtobuf envelope;
  // os_token_answer sends this same string as the event name, and 0 as the serial there too.
  envelope.set_version(u16(u"OSToken_S-1-5-21-1"));
  envelope.set_serialnumber(0);
  envelope.set_payload(request.SerializeAsString());
  return envelope.SerializeAsString();
}

// Sends the request and unwraps the answer in three layers: the link's envelope, the token
// envelope in its pb_load, and the response in that one's payload. Every call uses serial 0, which
// works because each takes its own answer before the next request is sent.
channel::InitOsTokenResponse os_token_answer(ServerLink& link, const std::string& payload) {
  EXPECT_EQ(link.dc_request(server::kOsTokenInitMessageId, payload, 0, u"InitOStokenUserReq",
                            u"OSToken_S-1-5-21-1"),
            server::kLinkOk);
  std::string bytes;
  EXPECT_EQ(link.get_dc_response(0, bytes), server::kLinkOk);
  NkZqProtoBuf envelope;
  envelope.ParsePartialFromString(bytes);
  EXPECT_EQ(envelope.data_type(), "InitOStokenUserRsp");
  channel::InitTokenProtobuf token;
  EXPECT_TRUE(token.ParseFromString(envelope.pb_load()));
  channel::InitOsTokenResponse response;
  // Accepts a response with required fields absent; a caller that needs a complete one checks
  // IsInitialized itself.
  EXPECT_TRUE(response.ParsePartialFromString(token.payload()));
  return response;
}

TEST_F(ServerDaemonTest, OsTokenKeyComesBackEncryptedUnderTheLocalPublicKey) {
  KeyPair pair;
  const auto response =
      os_token_answer(link_, os_token_request("DOM\\alice", u"{id-1}", pair.public_der(), false));
  ASSERT_TRUE(response.isauthsuccess()) << response.statusmessage();
  EXPECT_TRUE(response.IsInitialized());
  EXPECT_EQ(response.directoryid(), u16(u"{id-1}"));
  const auto& key = response.protectedoskey();
  EXPECT_EQ(key.algorithm(), channel::EncryptedData::RSA);
  EXPECT_EQ(key.keysize(), 2048);
  // The size of the key before encryption, not that of the 256-byte ciphertext.
  EXPECT_EQ(key.originaldatasize(), 32);
  EXPECT_EQ(pair.decrypt(key.data()), kOsKey);
}

TEST_F(ServerDaemonTest, OsTokenRefusals) {
  KeyPair pair;
  struct Case {
    const char* name;
    std::string username;
    std::u16string id;
    std::string public_key;
    bool with_password;
  };
  // Each row departs in one point from the request accepted in the test above, so the refusal can
  // be put down to that point.
  const Case cases[] = {
      {"unknown user", "DOM\\alice", u"{nobody}", pair.public_der(), false},
      {"name of another user", "DOM\\bob", u"{id-1}", pair.public_der(), false},
      {"no RSA key", "DOM\\alice", u"{id-1}", "not a key", false},
      {"directory password", "DOM\\alice", u"{id-1}", pair.public_der(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response =
        os_token_answer(link_, os_token_request(c.username, c.id, c.public_key, c.with_password));
    EXPECT_FALSE(response.isauthsuccess());
    EXPECT_FALSE(response.has_protectedoskey());
    EXPECT_FALSE(response.statusmessage().empty());
    // A refusal still names the id that was asked for, even one no user has.
    EXPECT_EQ(response.directoryid(), u16(c.id));
  }
}

// The directory password under the server's public key, as the client sends it.
std::string os_token_request_with_password(const std::string& server_public_der,
                                           const std::u16string& password, int32_t units,
                                           const std::string& local_public_der) {
  const std::string plain = u16(password);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, EVP_PKEY_free);
  // d2i_PublicKey moves the pointer it is given, so it gets this local one. It reads the same PKCS
  // #1 form that public_der writes.
  const auto* p = reinterpret_cast<const unsigned char*>(server_public_der.data());
  key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(server_public_der.size())));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  size_t size = 0;
  EVP_PKEY_encrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  // The null output only asks for the size; the second call encrypts, and the resize keeps the
  // length it reports.
  EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, plain.size());
  std::string cipher(size, '\0');
  EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &size, in,
                   plain.size());
  cipher.resize(size);

  channel::InitOsTokenRequest request;
  request.set_username("DOM\\alice");
  request.set_directoryid(u16(u"{id-1}"));
  request.set_localpublickey(local_public_der);
  auto* data = request.mutable_encrypteddata();
  data->set_data(cipher);
  // Passed in by the caller and not derived from the password, so a test can state a size that
  // does not fit.
  data->set_originaldatasize(units);
  data->set_algorithm(channel::EncryptedData::RSA);
  data->set_keysize(2048);
  channel::InitTokenProtobuf envelope;
  envelope.set_version(u16(u"OSToken_S-1-5-21-1"));
  envelope.set_serialnumber(0);
  envelope.set_payload(request.SerializeAsString());
  return envelope.SerializeAsString();
}

TEST_F(ServerDaemonTest, ADirectoryPasswordIsCheckedAgainstTheOneSetForTheUser) {
  std::string server_key;
  {
    server::ServerStore store;
    server_key = store.server_public_key();
    const std::string password = u16(u"Dir#Pass1");
    // The daemon is already running, so the accepted case below shows that it finds a password put
    // into the store after its start.
    store.put_directory_password(u16(u"{id-1}"),
                                 server::SecretBytes(password.data(), password.size()));
  }
  KeyPair pair;
  struct Case {
    const char* name;
    std::u16string password;
    int32_t units;
    bool accepted;
  };
  // "Dir#Pass1" has 9 UTF-16 units. The last row sends the right password but claims 8, and must
  // be refused just like a wrong one.
  const Case cases[] = {
      {"the password", u"Dir#Pass1", 9, true},
      {"another password", u"Dir#Pass2", 9, false},
      {"a prefix of it", u"Dir#Pass", 8, false},
      {"a size that does not match", u"Dir#Pass1", 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = os_token_answer(
        link_, os_token_request_with_password(server_key, c.password, c.units, pair.public_der()));
    EXPECT_EQ(response.isauthsuccess(), c.accepted) << response.statusmessage();
    if (c.accepted) {
      EXPECT_EQ(pair.decrypt(response.protectedoskey().data()), kOsKey);
    }
  }
  // Under another key than the server's, the password does not open.
  KeyPair stranger;
  // Password and size are the accepted ones; only the key they are encrypted under differs.
  EXPECT_FALSE(
      os_token_answer(link_, os_token_request_with_password(stranger.public_der(), u"Dir#Pass1", 9,
                                                            pair.public_der()))
          .isauthsuccess());
}

TEST_F(ServerDaemonTest, ADirectoryPasswordForAUserWithoutOneIsRefused) {
  std::string server_key;
  {
    server::ServerStore store;
    server_key = store.server_public_key();
    // Makes sure the precondition holds: the password is properly encrypted under the server's
    // key, so the missing record is what must cause the refusal.
    EXPECT_FALSE(store.has_directory_password(u16(u"{id-1}")));
  }
  KeyPair pair;
  EXPECT_FALSE(os_token_answer(link_, os_token_request_with_password(server_key, u"Dir#Pass1", 9,
                                                                     pair.public_der()))
                   .isauthsuccess());
}

TEST_F(ServerDaemonTest, OsTokenWithoutProvisionedKeyIsRefused) {
  {
    server::ServerStore store;
    // Removes the record SetUp seeded while the daemon runs. The request below is otherwise the
    // one that succeeds in the first token test.
    store.delete_os_token(u16(u"{id-1}"));
  }
  KeyPair pair;
  const auto response =
      os_token_answer(link_, os_token_request("DOM\\alice", u"{id-1}", pair.public_der(), false));
  EXPECT_FALSE(response.isauthsuccess());
}

TEST_F(ServerDaemonTest, TheRequestsEventIsSignalledWhenTheAnswerIsKept) {
  const std::u16string name = u"Global\\ServerTestEvent";
  // Auto-reset and unsignalled at first. It is made before the request, so the daemon's signal
  // finds an event to set. The request itself carries the name without the "Global\" prefix.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  // The delay keeps the answer back past the return of dc_request, so the wait below really
  // depends on the signal.
  ASSERT_EQ(link_.push_answer_mode(AnswerMode::Late, 100), server::kLinkOk);
  ASSERT_EQ(link_.dc_request(server::kProtoBufReqMessageId, user_list_payload(), 5,
                             u"GetUserListReq", u"ServerTestEvent"),
            server::kLinkOk);
  EXPECT_EQ(WaitForSingleObject(event, kPatienceMs), WAIT_OBJECT_0);
  // Needs no further wait: the answer has to be kept before the event is set, or a woken client
  // would find nothing.
  EXPECT_TRUE(has_answer(link_, 5));
  int64_t count = 0;
  EXPECT_EQ(link_.signal_count(u"ServerTestEvent", count), server::kLinkOk);
  EXPECT_EQ(count, 1);
  CloseHandle(event);
}

// The registration answer as zph-admin sets it in the store the running daemon shares: a
// refusal is answered and signalled, silence keeps both the answer and the signal back.
TEST_F(ServerDaemonTest, TheRegistrationAnswerSetInTheStoreIsTheDaemons) {
  // The same DER bytes are registered in the store and sent in the request, which is how the
  // daemon can match the card to the user.
  const TestCard card = make_card({1024, 0x9001, {"alice@dom.example"}, 0});
  {
    server::ServerStore store;
    auto token = make_smartcard(u"{id-1}", 12, 0, 4000);
    store.put_smartcard(token);
    const std::string key(32, '\x3D');
    store.put_intermediate_key(u16(u"{id-1}"), 2, server::SecretBytes(key.data(), key.size()));
    // The certificate goes into the store first, because the registration takes what
    // put_card_certificate returns.
    store.register_certificate(
        u16(u"{id-1}"),
        server::put_card_certificate(store, server::CardCertificate(card.der), u16(u"1")));
  }
  records::ZPHInitSmartcardRequest request;
  request.set_logonname(u16(u"DOM\\alice"));
  request.set_certificate(card.der);
  const std::u16string name = u"Global\\ServerCardEvent";
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  auto ask = [&](int64_t serial) {
    return link_.dc_request(server::kProtoBufReqMessageId, request.SerializeAsString(), serial,
                            u"InitSmartcardUserReq", u"ServerCardEvent");
  };
  // The count runs on over the whole test, so the steps below expect 0, then 1, then 2.
  auto signals = [&] {
    int64_t count = -1;
    EXPECT_EQ(link_.signal_count(u"ServerCardEvent", count), server::kLinkOk);
    return count;
  };
  using Mode = server::ServerStore::RegistrationAnswer::Mode;
  // Writes through a store opened for the call, while the daemon runs. Each setting must hold for
  // the next request without a restart.
  auto set = [](Mode mode, int32_t code) {
    server::ServerStore store;
    store.put_registration_answer(u16(u"{id-1}"), {mode, code});
  };

  set(Mode::NoAnswer, 0);
  ASSERT_EQ(ask(31), server::kLinkOk);  // answers are kept before the request returns
  EXPECT_FALSE(has_answer(link_, 31));
  EXPECT_EQ(signals(), 0);

  set(Mode::Refuse, 10010);
  ASSERT_EQ(ask(32), server::kLinkOk);
  // The wait also resets the event, so a later signal would have to set it again.
  EXPECT_EQ(WaitForSingleObject(event, kPatienceMs), WAIT_OBJECT_0);
  EXPECT_EQ(signals(), 1);
  const auto refused = fetch(link_, 32);
  EXPECT_EQ(refused.data_type(), "InitSmartcardUserRsp");
  records::ZPHInitSmartcardResponse response;
  ASSERT_TRUE(response.ParseFromString(refused.pb_load()));
  EXPECT_EQ(response.errorcode(), 10010);

  set(Mode::Normal, 0);
  ASSERT_EQ(ask(33), server::kLinkOk);
  // ParseFromString clears the message first, so the 10010 read from the refusal cannot linger in
  // the reused object.
  ASSERT_TRUE(response.ParseFromString(fetch(link_, 33).pb_load()));
  EXPECT_FALSE(response.has_errorcode());
  ASSERT_EQ(response.records().items_size(), 1);
  EXPECT_EQ(response.records().items(0).smartcard().state(), 2);
  // The refused and the normal request signalled once each; the silent one added nothing.
  EXPECT_EQ(signals(), 2);
  CloseHandle(event);
}

}  // namespace
}  // namespace zph::servertest
