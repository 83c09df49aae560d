#include "user/DaoSupport.h"

#include <limits>

#include "user/SqlHelpers.h"

namespace vyr::zph::user {

std::shared_ptr<db::RecordSet> DaoConnection::exec(const std::string& sql) const {
  if (m_connection == nullptr)
    throw base::InvalidParameter("No database connection set", ZPH_FILE, __LINE__);
  return m_connection->exec(sql);
}

int64_t nextTStamp(int64_t stored, int64_t now) {
  // Stamps from the server arrive unchecked; stay at the largest rather than wrap negative.
  int64_t next = stored == std::numeric_limits<int64_t>::max() ? stored : stored + 1;
  return next >= now ? next : now;
}

int64_t storeTStamp(db::RecordSet& rows, int64_t now) {
  auto row = rows.next();
  if (row == nullptr) return now;
  return nextTStamp(getColumnAs<int64_t>(rows, "TStamp", row), now);
}

void readCarriedValues(const db::RecordSet& rows, const std::shared_ptr<db::RecordSet::Row>& row,
                       DAOInstance& record) {
  record.setTStamp(getColumnAs<int64_t>(rows, "TStamp", row));
  record.setVersion(base64DecodeWide(rows.getColumn("Version", row)));
  record.setCRC(getColumnAs<int64_t>(rows, "CRC", row));
}

std::string quotedBase64(const std::u16string& text) { return "'" + base64Encode(text) + "'"; }

std::string quotedBase64(const std::string& bytes) { return "'" + base64Encode(bytes) + "'"; }

std::string sqlUtf8(const std::u16string& text) { return escapeSqlQuotes(wide_to_utf8(text)); }

}  // namespace vyr::zph::user
