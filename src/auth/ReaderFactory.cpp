#include "auth/ReaderFactory.h"

#include "auth/Readers/ReaderPcsc.h"
#include "framework/QL_trace.h"

namespace vyr::zph::auth {

namespace {

class MonitoredPcscReader : public IMonitoredReader {
 public:
  explicit MonitoredPcscReader(const std::u16string& name) : m_reader(name.c_str()) {}
  bool isCardPresent() override { return m_reader.isCardPresent(); }
  void startMonitor(IReaderNotifyTarget* target) override { m_reader.startMonitor(target); }
  void stopMonitor(IReaderNotifyTarget* target) override { m_reader.stopMonitor(target); }

 private:
  ReaderPcsc m_reader;
};

}  // namespace

std::unique_ptr<IMonitoredReader> PcscReaderFactory::makeReader(const std::u16string& readerName) {
  QL_trace(u"vyr::zph::auth::PcscReaderFactory::makeReader", 0);
  if (readerName.empty()) return nullptr;
  return std::make_unique<MonitoredPcscReader>(readerName);
}

}  // namespace vyr::zph::auth
