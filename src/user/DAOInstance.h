// The common base of every stored user record: the version text, time stamp and CRC that
// travel with a row between the server, the database and memory.
#pragma once

#include <cstdint>
#include <string>

namespace vyr::zph::user {

class DAOInstance {
 public:
  virtual std::u16string getVersion() const = 0;
  virtual void setVersion(const std::u16string& version) = 0;
  // Milliseconds since 1970-01-01 00:00 UTC.
  virtual int64_t getTStamp() const = 0;
  virtual void setTStamp(int64_t stamp) = 0;
  // Carried as the server sent it; nothing here computes or checks it.
  virtual int64_t getCRC() const = 0;
  virtual void setCRC(int64_t crc) = 0;
  virtual ~DAOInstance();

 protected:
  DAOInstance() = default;
  DAOInstance(const DAOInstance&) = default;
  DAOInstance& operator=(const DAOInstance&) = default;
};

// The records that do carry the three values hold them here.
class VersionedRecord : public DAOInstance {
 public:
  std::u16string getVersion() const override { return m_version; }
  void setVersion(const std::u16string& version) override { m_version = version; }
  int64_t getTStamp() const override { return m_tstamp; }
  void setTStamp(int64_t stamp) override { m_tstamp = stamp; }
  int64_t getCRC() const override { return m_crc; }
  void setCRC(int64_t crc) override { m_crc = crc; }

 private:
  std::u16string m_version;
  int64_t m_tstamp = 0;
  int64_t m_crc = 0;
};

}  // namespace vyr::zph::user
