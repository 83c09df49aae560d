// One card operation's hold on the card: the file access object made on the operation's reader
// and the transaction begun on it. Leaving the scope, on failure too, ends the transaction and
// destroys the file access object, before any handler reports what went wrong.
#pragma once

#include <memory>

#include "auth/Smartcard/TokenScIso7816.h"

namespace vyr::zph::base {
class Context;
}

namespace vyr::zph::auth {

class IReader;

class CardOsOperation {
 public:
  // files receives the new file access object for the operation's length.
  CardOsOperation(std::unique_ptr<TokenScIso7816>& files, IReader* reader, base::Context* context);
  CardOsOperation(const CardOsOperation&) = delete;
  CardOsOperation& operator=(const CardOsOperation&) = delete;
  ~CardOsOperation();

 private:
  std::unique_ptr<TokenScIso7816>& m_files;
  IReader* m_reader;
};

}  // namespace vyr::zph::auth
