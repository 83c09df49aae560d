// The settings object handed to the services and tokens of one operation: crypto settings
// and database path, a policy reader of its own, the crypto-module client and the name of
// the smartcard reader last used. Made with new and shared; one thread at a time.
#pragma once

#include <string>

#include "base/ContextDefaults.h"
#include "base/Policy.h"
#include "clients/Crypto_lib.h"

namespace vyr::zph::base {

class Context {
 public:
  Context();
  explicit Context(const ContextDefaults& settings);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  virtual ~Context();

  ContextDefaults& getSettings() { return m_settings; }
  const ContextDefaults& getSettings() const { return m_settings; }
  Policy& getPolicy() { return m_policy; }
  Crypto_lib* getCryptoLib() { return &m_cryptoLib; }

  // The smartcard tokens record the reader in which the card was used.
  const std::u16string& getReaderName() const { return m_readerName; }
  void setReaderName(const std::u16string& name) { m_readerName = name; }

 private:
  ContextDefaults m_settings;
  Policy m_policy;
  // Holds no data: the module's state is process-wide; this only reaches its operations.
  Crypto_lib m_cryptoLib;
  std::u16string m_readerName;
};

}  // namespace vyr::zph::base
