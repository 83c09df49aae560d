#include "UserExchange.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "CardCertificate.h"
#include "CardRegistration.h"
#include "TextBytes.h"

namespace zph::server {

namespace {

// Newer here than the client's time stamp, or the client has none.
bool server_newer(int64_t server, bool client_has, int64_t client) {
  return !client_has || server > client;
}

void set_error(records::ZPHUserDataRecordsResponse& r, int32_t code, const std::string& text) {
  r.set_errorcode(code);
  r.set_errortext(text);
}

void log_line(const std::string& text) { std::fprintf(stderr, "zph-serverd: %s\n", text.c_str()); }

}  // namespace

records::ZPHUserSyncRecord UserExchange::sync_record(const std::string& directory_id, bool user,
                                                     bool password, bool smartcard,
                                                     bool certificate, bool os_token) {
  records::ZPHUserSyncRecord r;
  r.set_directoryid(directory_id);
  for (const auto& a : store_.key_assignments(directory_id)) *r.add_keyassignments() = a;
  if (user)
    if (auto u = store_.user(directory_id)) *r.mutable_user() = *u;
  if (password)
    if (auto p = store_.password(directory_id)) *r.mutable_password() = *p;
  if (smartcard)
    if (auto s = store_.smartcard(directory_id)) *r.mutable_smartcard() = *s;
  if (certificate)
    if (auto c = store_.user_certificate(directory_id)) *r.mutable_certificate() = *c;
  if (os_token)
    if (auto o = store_.os_token(directory_id)) *r.mutable_ostoken() = *o;
  return r;
}

std::optional<std::string> UserExchange::find_user(const records::ZPHUserTimestamps& item) {
  if (!item.directoryid().empty()) {
    if (store_.user(item.directoryid())) return item.directoryid();
    return std::nullopt;
  }
  if (!item.has_searchhints()) return std::nullopt;
  const auto& hints = item.searchhints();
  if (!hints.logonname().empty()) {
    std::string domain, account;
    const auto logon = utf8_to_utf16le(hints.logonname());
    if (logon && split_logon_utf16le(*logon, domain, account))
      if (auto id = store_.find_by_logon(domain, account)) return id;
  }
  if (hints.has_userdn())
    if (auto dn = utf8_to_utf16le(hints.userdn()))
      if (auto id = store_.find_by_dn(*dn)) return id;
  if (hints.has_mail())
    if (auto mail = utf8_to_utf16le(hints.mail()))
      if (auto id = store_.find_by_mail(*mail)) return id;
  return std::nullopt;
}

records::ZPHUserDataRecordsResponse UserExchange::answer_user_list(const std::string& payload) {
  records::ZPHUserDataRecordsResponse response;
  response.mutable_records();
  response.mutable_requests();
  records::ZPHUserTimestampsList list;
  if (!list.ParsePartialFromString(payload)) {
    set_error(response, kServerErrorBase, "The user list request does not parse.");
    return response;
  }
  // One view of the store for the whole answer, and one lock for its reads.
  store_.in_read_transaction([&] { answer_items(list, response); });
  return response;
}

void UserExchange::answer_items(const records::ZPHUserTimestampsList& list,
                                records::ZPHUserDataRecordsResponse& response) {
  for (const auto& item : list.items()) {
    const auto id = find_user(item);
    if (!id) {
      set_error(response, kServerNoSuchUser, "The user is not known to the server.");
      continue;
    }
    const auto user = store_.user(*id);
    if (!user) {  // deleted meanwhile by another process
      set_error(response, kServerNoSuchUser, "The user is not known to the server.");
      continue;
    }
    const auto password = store_.password(*id);
    const auto smartcard = store_.smartcard(*id);
    const auto certificate = store_.user_certificate(*id);
    const auto os_token = store_.os_token(*id);

    // A client that reported no identifier does not hold the user at all.
    const bool client_has_user = !item.directoryid().empty() && item.usertstamp() != 0;
    const bool send_user = server_newer(user->tstamp(), client_has_user, item.usertstamp());
    const bool want_user = !send_user && item.usertstamp() > user->tstamp();
    const bool send_password =
        password && server_newer(password->tstamp(), item.has_passwordtstamp(), item.passwordtstamp());
    const bool want_password = password && !send_password && item.passwordtstamp() > password->tstamp();
    const bool send_smartcard = smartcard && server_newer(smartcard->tstamp(), item.has_smartcardtstamp(),
                                                          item.smartcardtstamp());
    const bool want_smartcard =
        smartcard && !send_smartcard && item.smartcardtstamp() > smartcard->tstamp();
    const bool send_certificate = certificate && server_newer(certificate->tstamp(),
                                                              item.has_certificatetstamp(),
                                                              item.certificatetstamp());
    const bool want_certificate =
        certificate && !send_certificate && item.certificatetstamp() > certificate->tstamp();
    // The client never sends OS tokens back: they only travel from here.
    const bool send_os_token =
        os_token && server_newer(os_token->tstamp(), item.has_ostokentstamp(), item.ostokentstamp());

    if (send_user || send_password || send_smartcard || send_certificate || send_os_token)
      *response.mutable_records()->add_items() =
          sync_record(*id, send_user, send_password, send_smartcard, send_certificate, send_os_token);
    if (want_user || want_password || want_smartcard || want_certificate) {
      auto* request = response.mutable_requests()->add_items();
      request->set_directoryid(*id);
      if (want_user) request->set_user(true);
      if (want_password) request->set_password(true);
      if (want_smartcard) request->set_smartcard(true);
      if (want_certificate) request->set_certificate(true);
    }
  }
}

int UserExchange::accept_updates(const std::string& payload) {
  records::ZPHUserSyncRecordList list;
  if (!list.ParsePartialFromString(payload)) {
    log_line("an update of users does not parse; ignored");
    return 0;
  }
  int written = 0;
  for (const auto& r : list.items()) {
    const std::string& id = r.directoryid();
    const auto user = store_.user(id);
    if (!user) {
      log_line("an update for a user the server does not know; ignored");
      continue;
    }
    store_.in_transaction([&] {
      if (r.has_user() && r.user().directoryid() == id && r.user().tstamp() > user->tstamp()) {
        store_.put_user(r.user());
        ++written;
      }
      if (r.has_password()) {
        const auto here = store_.password(id);
        if (here && r.password().autoid() == here->autoid() && r.password().tstamp() > here->tstamp()) {
          auto merged = r.password();
          merged.set_directoryid(id);
          // The client never sends the wrapped keys: they stay the server's.
          if (here->has_wrappedkeys()) merged.set_wrappedkeys(here->wrappedkeys());
          else merged.clear_wrappedkeys();
          store_.put_password(merged);
          ++written;
        }
      }
      if (r.has_smartcard()) {
        const auto here = store_.smartcard(id);
        if (here && r.smartcard().autoid() == here->autoid() &&
            r.smartcard().tstamp() > here->tstamp()) {
          auto merged = r.smartcard();
          merged.set_directoryid(id);
          merged.set_certid(here->certid());
          if (here->has_wrappedkeys()) merged.set_wrappedkeys(here->wrappedkeys());
          else merged.clear_wrappedkeys();
          if (here->has_rwrappedkeys()) merged.set_rwrappedkeys(here->rwrappedkeys());
          else merged.clear_rwrappedkeys();
          store_.put_smartcard(merged);
          ++written;
        }
      }
      if (r.has_certificate()) {
        const auto here = store_.user_certificate(id);
        if (here && r.certificate().certid() == here->certid() &&
            r.certificate().tstamp() > here->tstamp()) {
          store_.put_certificate(r.certificate());
          ++written;
        }
      }
    });
  }
  return written;
}

records::ZPHInitSmartcardResponse UserExchange::refusal(int32_t code, const std::string& text) {
  records::ZPHInitSmartcardResponse response;
  response.mutable_records();
  response.set_errorcode(code);
  response.set_errortext(text);
  return response;
}

std::optional<records::ZPHInitSmartcardResponse> UserExchange::init_smartcard(
    const std::string& payload) {
  records::ZPHInitSmartcardRequest request;
  if (!request.ParsePartialFromString(payload) || !request.has_logonname() ||
      !request.has_certificate())
    return refusal(kServerErrorBase, "The smartcard registration request does not parse.");
  std::string domain, account;
  if (!split_logon_utf16le(request.logonname(), domain, account))
    return refusal(kServerNoSuchUser, "The logon name has no domain.");
  const auto id = store_.find_by_logon(domain, account);
  if (!id) return refusal(kServerNoSuchUser, "The user is not known to the server.");

  const auto answer = store_.registration_answer(*id);
  if (answer.mode == ServerStore::RegistrationAnswer::Mode::NoAnswer) {
    log_line("a smartcard registration left unanswered, as set for the user");
    return std::nullopt;
  }
  if (answer.mode == ServerStore::RegistrationAnswer::Mode::Refuse)
    return refusal(answer.code, "The server refuses the card's registration.");

  std::unique_ptr<CardCertificate> certificate;
  try {
    certificate = std::make_unique<CardCertificate>(request.certificate());
  } catch (const std::invalid_argument&) {
    return refusal(kServerErrorBase, "The card's certificate does not parse.");
  }
  auto token = store_.smartcard(*id);
  if (!token) return refusal(kServerErrorBase, "No smartcard token is provisioned for the user.");
  const auto key = store_.intermediate_key(*id, kSmartcardTokenType);
  if (!key) return refusal(kServerErrorBase, "The smartcard token's key is not held here.");
  if (!certificate->has_rsa_key())
    return refusal(kServerRefused, "The card's certificate holds no RSA key.");

  // The check and the binding in one transaction: zph-admin may register cards meanwhile.
  const char* refused = nullptr;
  int32_t refused_code = kServerRefused;
  store_.in_transaction([&] {
    token = store_.smartcard(*id);
    if (!token) {
      refused = "No smartcard token is provisioned for the user.";
      refused_code = kServerErrorBase;
      return;
    }
    const CardStanding standing = card_standing(store_, *id, *certificate);
    switch (standing) {
      case CardStanding::Registered:
      case CardStanding::SharesMail:
        break;
      case CardStanding::OtherUser:
        refused = "The card is registered for another user.";
        return;
      case CardStanding::Impostor:
        refused = "The card's certificate is not the registered one.";
        return;
      case CardStanding::Unknown:
        refused = "The card is not registered for the user.";
        return;
    }
    const int32_t cert_id = put_card_certificate(store_, *certificate, token->version());
    // Another card of the user's: from now on it is registered for the user too.
    if (standing == CardStanding::SharesMail) store_.register_certificate(*id, cert_id);
    bind_card(store_, *token, cert_id, *certificate, *key);
  });
  if (refused != nullptr) return refusal(refused_code, refused);
  records::ZPHInitSmartcardResponse response;
  *response.mutable_records()->add_items() = sync_record(*id, true, true, true, true, true);
  return response;
}

}  // namespace zph::server
