// The single-sign-on record that an earlier logon step may have left in the vault: the secret
// as UTF-16 with its terminating zero, and four further texts.
#pragma once

#include "base/SecureBuffer.h"
#include "framework/QL_string.h"

class NK_sso_data {
 public:
  static constexpr int kTextCount = 4;

  NK_sso_data() = default;
  NK_sso_data(const NK_sso_data&) = delete;
  NK_sso_data& operator=(const NK_sso_data&) = delete;
  // Wipes the secret; the texts wipe themselves.
  ~NK_sso_data() { m_secret.clear(); }

  vyr::zph::base::SecureBuffer& secret() { return m_secret; }
  const vyr::zph::base::SecureBuffer& secret() const { return m_secret; }
  // Texts 0 to 3: fields 18 to 21 of the record.
  QL_string& text(int index) { return m_texts[index]; }
  const QL_string& text(int index) const { return m_texts[index]; }

 private:
  vyr::zph::base::SecureBuffer m_secret;
  QL_string m_texts[kTextCount];
};
