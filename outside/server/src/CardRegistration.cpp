/*
 * Decides how a card's certificate relates to a user, writes the certificate's row, and ties a
 * token to it. A caller judges the standing first, then stores the certificate, and passes the
 * resulting id on to the binding, which seals the key and saves the token. Rows are matched by
 * issuer and serial number, and a match counts only if the DER bytes agree too.
 */
#include "CardRegistration.h"

#include <algorithm>
#include <stdexcept>

#include "CardCertificate.h"
#include "CardEnvelope.h"

namespace zph::server {

// The checks run from strongest to weakest: a stored certificate with the same names is settled by
// its bytes, then by its owner, then by the user's token. Only a certificate without an owner that
// the token does not name gets as far as the mail comparison.
CardStanding card_standing(ServerStore& store, const std::string& directory_id,
                           const CardCertificate& certificate) {
  const auto token = store.smartcard(directory_id);
  if (const auto existing =
          store.find_certificate(certificate.issuer(), certificate.serial_number())) {
    const auto row = store.certificate(*existing);
    // An id whose row cannot be loaded is treated like differing bytes, since nothing confirms the
    // match.
    if (!row || row->certificate() != certificate.der()) return CardStanding::Impostor;
    const auto owner = store.certificate_owner(*existing);
    if (owner && *owner == directory_id) return CardStanding::Registered;
    if (owner) return CardStanding::OtherUser;
    if (token && token->certid() == *existing) return CardStanding::Registered;
  }
  auto candidates = store.registered_certificates(directory_id);
  if (const auto named = store.user_certificate(directory_id)) candidates.push_back(*named);
  for (const auto& candidate : candidates) {
    // The try block sits inside the loop so that one unreadable row does not keep the remaining
    // candidates from being compared.
    try {
      if (certificate.shares_mail_address(CardCertificate(candidate.certificate())))
        return CardStanding::SharesMail;
    } catch (const std::invalid_argument&) {
      // A stored row that is no certificate vouches for nothing.
    }
  }
  return CardStanding::Unknown;
}

int32_t put_card_certificate(ServerStore& store, const CardCertificate& certificate,
                             const std::string& version) {
  int32_t cert_id = 0;
  // The look-up, the choice of id and the write share one transaction, so the row is written on
  // the basis of what was just read.
  store.in_transaction([&] {
    const int64_t now = now_millis();
    const auto existing = store.find_certificate(certificate.issuer(), certificate.serial_number());
    const auto old = existing ? store.certificate(*existing) : std::nullopt;
    if (old && old->certificate() != certificate.der())
      throw std::invalid_argument(
          "another certificate with this issuer and serial number is stored");
    records::ZPHCertificatesRecord row;
    row.set_certid(existing ? *existing : store.next_id("certificate"));
    row.set_issuer(certificate.issuer());
    row.set_serialnumber(certificate.serial_number());
    row.set_ldapcertdata("");
    row.set_certificate(certificate.der());
    row.set_crl(1);  // revocation flag not set
    // Strictly newer than anything a client holds for this certificate.
    row.set_tstamp(old ? std::max(now, old->tstamp() + 1) : now);
    row.set_version(version);
    row.set_crc(0);
    store.put_certificate(row);
    cert_id = row.certid();
  });
  return cert_id;
}

void bind_card(ServerStore& store, records::ZPHSmartcardPKITokenRecord& token, int32_t cert_id,
               const CardCertificate& certificate, const SecretBytes& intermediate_key) {
  // Sealing comes first because it can throw; the token is then still unchanged and nothing has
  // been stored.
  token.set_authdata(card_envelope::seal(certificate, intermediate_key));
  token.set_certid(cert_id);
  // Only state 1 moves on, so a token in recovery, state 4, keeps its recovery password usable.
  if (token.state() == kSmartcardStateUnregistered) token.set_state(kSmartcardStateRegistered);
  token.set_tstamp(std::max(now_millis(), token.tstamp() + 1));
  store.put_smartcard(token);
}

}  // namespace zph::server
