#include "auth/Readers/ReaderManager.h"

#include "base/Exceptions.h"
#include "framework/QL_trace.h"
#include "platform/winscard.h"

namespace vyr::zph::auth {

namespace {

// Releases the listing's own context on every path.
class ContextHolder {
 public:
  ContextHolder() = default;
  ContextHolder(const ContextHolder&) = delete;
  ContextHolder& operator=(const ContextHolder&) = delete;
  ~ContextHolder() {
    if (m_context != 0) SCardReleaseContext(m_context);
  }
  SCARDCONTEXT* out() { return &m_context; }
  SCARDCONTEXT get() const { return m_context; }

 private:
  SCARDCONTEXT m_context = 0;
};

}  // namespace

int ReaderManager::listReaders() {
  QL_trace(u"vyr::zph::auth::ReaderManager::listReaders", 0);
  m_readers.clear();
  ContextHolder context;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context.out()) != SCARD_S_SUCCESS)
    throw ReaderFailure("Reader not found", ZPH_FILE, __LINE__);
  DWORD length = 0;
  if (SCardListReadersW(context.get(), nullptr, nullptr, &length) != SCARD_S_SUCCESS)
    throw ReaderFailure("Reader not found", ZPH_FILE, __LINE__);
  if (length == 0) return 0;
  std::u16string list(length, u'\0');
  if (SCardListReadersW(context.get(), nullptr, list.data(), &length) != SCARD_S_SUCCESS)
    throw ReaderFailure("Reader not found", ZPH_FILE, __LINE__);
  list.resize(length);
  m_readers = list;
  return 0;
}

ReaderPcsc* ReaderManager::firstReaderWithCard() {
  QL_trace(u"vyr::zph::auth::ReaderManager::firstReaderWithCard", 0);
  listReaders();
  bool anyReader = false;
  for (size_t at = 0; at < m_readers.size() && m_readers[at] != u'\0';) {
    const size_t end = m_readers.find(u'\0', at);
    const std::u16string name = m_readers.substr(at, end - at);
    at = end + 1;
    anyReader = true;
    auto reader = std::make_unique<ReaderPcsc>(name.c_str());
    if (reader->isCardPresent()) return reader.release();
  }
  if (!anyReader) throw ReaderFailure("Reader not found", ZPH_FILE, __LINE__);
  throw ReaderCardNotPresent("Card not found in reader", ZPH_FILE, __LINE__);
}

}  // namespace vyr::zph::auth
