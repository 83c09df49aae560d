#include "auth/Smartcard/CardOs/CardOsOperation.h"

#include "auth/Readers/IReader.h"
#include "framework/QL_trace.h"

namespace vyr::zph::auth {

CardOsOperation::CardOsOperation(std::unique_ptr<TokenScIso7816>& files, IReader* reader,
                                 base::Context* context)
    : m_files(files), m_reader(reader) {
  m_files = std::make_unique<TokenScIso7816>(reader, context);
  try {
    m_reader->beginTransaction();
  } catch (...) {
    m_files.reset();
    throw;
  }
}

CardOsOperation::~CardOsOperation() {
  try {
    m_reader->endTransaction();
  } catch (...) {
    // The reader's end raises nothing by its contract; a reader that does must not take the
    // operation's own outcome with it.
    QL_trace_message(u"vyr::zph::auth::CardOsOperation::~CardOsOperation",
                     u"ending the transaction failed, ignoring.\n");
  }
  m_files.reset();
}

}  // namespace vyr::zph::auth
