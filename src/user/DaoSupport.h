// What the data-access objects share: the operation's connection, the record-class check,
// the growing time stamp of token rows and the literal forms of values in statements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Exceptions.h"
#include "db/DbConnection.h"
#include "db/RecordSet.h"
#include "user/DAOInstance.h"

namespace vyr::zph::user {

// The connection one data-access object runs its statements on.
class DaoConnection {
 public:
  void set(std::shared_ptr<db::DbConnection> connection) { m_connection = std::move(connection); }
  const std::shared_ptr<db::DbConnection>& get() const { return m_connection; }
  // Raises InvalidParameter when no connection was given.
  std::shared_ptr<db::RecordSet> exec(const std::string& sql) const;

 private:
  std::shared_ptr<db::DbConnection> m_connection;
};

// The record as the class the object handles, or InvalidParameter "Invalid instance passed".
template <typename Record>
Record& recordAs(DAOInstance& record) {
  auto* typed = dynamic_cast<Record*>(&record);
  if (typed == nullptr) throw base::InvalidParameter("Invalid instance passed", ZPH_FILE, __LINE__);
  return *typed;
}
template <typename Record>
const Record& recordAs(const DAOInstance& record) {
  auto* typed = dynamic_cast<const Record*>(&record);
  if (typed == nullptr) throw base::InvalidParameter("Invalid instance passed", ZPH_FILE, __LINE__);
  return *typed;
}

// The stamp a store writes over a stored row: one more than the stored one while the clock
// has not passed it, the clock otherwise. Never wraps past the largest value.
int64_t nextTStamp(int64_t stored, int64_t now);

// The stamp for a store whose select gave rows: the new row's (the clock) when there is none,
// else nextTStamp over the first row's TStamp.
int64_t storeTStamp(db::RecordSet& rows, int64_t now);

// Reads the row's TStamp, Version and CRC columns into the record.
void readCarriedValues(const db::RecordSet& rows, const std::shared_ptr<db::RecordSet::Row>& row,
                       DAOInstance& record);

// 'Base64 of the UTF-16LE bytes' and 'Base64 of the bytes'.
std::string quotedBase64(const std::u16string& text);
std::string quotedBase64(const std::string& bytes);
// The text as UTF-8 with its quotes doubled, for a name column (not quoted).
std::string sqlUtf8(const std::u16string& text);

}  // namespace vyr::zph::user
