// Binding a card to a user's smartcard token: whether the card's certificate may be bound,
// its certificate row, and the token's new envelope sealed to it. The smartcard
// registration (InitSmartcardUserReq) and zph-admin share these steps.
#pragma once

#include <cstdint>
#include <string>

#include "server/ServerStore.h"

namespace zph::server {

class CardCertificate;

// The smartcard token's TokenType.
constexpr int32_t kSmartcardTokenType = 2;

// Smartcard token states as the server sets them: 1 issued, the card not yet registered;
// 2 the card registered; 4 recovery (the recovery password is usable; a registration keeps
// the state, the client sets 2 after a card logon).
constexpr int32_t kSmartcardStateUnregistered = 1;
constexpr int32_t kSmartcardStateRegistered = 2;
constexpr int32_t kSmartcardStateRecovery = 4;

enum class CardStanding {
  Registered,  // registered for the user, or the certificate the user's token names
  SharesMail,  // registered to nobody, but shares an e-mail address with one of the user's
  OtherUser,   // registered for another user
  Unknown,     // registered to nobody and sharing no address with the user's certificates
  Impostor,    // the issuer and serial number of a stored certificate with other bytes
};

CardStanding card_standing(ServerStore& store, const std::string& directory_id,
                           const CardCertificate& certificate);

// The certificate's row, found by issuer and serial number or made, written with a time stamp
// newer than the stored one; its CertId. Throws std::invalid_argument when a row of that
// issuer and serial number holds other bytes.
int32_t put_card_certificate(ServerStore& store, const CardCertificate& certificate,
                             const std::string& version);

// Seals the intermediate key to the certificate into the token's AuthData (key reference 0),
// names the certificate row in the token, moves State 1 to 2 (others stay), and stores the
// token with a newer time stamp.
void bind_card(ServerStore& store, records::ZPHSmartcardPKITokenRecord& token, int32_t cert_id,
               const CardCertificate& certificate, const SecretBytes& intermediate_key);

}  // namespace zph::server
