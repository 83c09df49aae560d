#include "db/RecordSet.h"

#include "base/Exceptions.h"

namespace vyr::zph::db {

RecordSet::~RecordSet() = default;

void RecordSet::setColumns(int count, const char* const* names) {
  if (count <= 0 || names == nullptr || names[0] == nullptr)
    throw base::InvalidParameter("Data parameters are null", ZPH_FILE, __LINE__);
  m_columns.clear();
  m_rows.clear();
  m_width = static_cast<size_t>(count);
  for (int i = 0; i < count; ++i)
    if (names[i] != nullptr) m_columns[names[i]] = i;
}

void RecordSet::addRow(int count, const char* const* values) {
  if (count <= 0 || values == nullptr || values[0] == nullptr)
    throw base::InvalidParameter("Data parameters are null", ZPH_FILE, __LINE__);
  auto row = std::make_shared<Row>(m_width);
  size_t given = std::min(m_width, static_cast<size_t>(count));
  for (size_t i = 0; i < given; ++i)
    if (values[i] != nullptr) (*row)[i] = values[i];
  m_rows.push_back(std::move(row));
}

std::shared_ptr<RecordSet::Row> RecordSet::next() {
  if (m_cursor >= m_rows.size()) return nullptr;
  return m_rows[m_cursor++];
}

const std::string& RecordSet::getColumn(const std::string& name,
                                        const std::shared_ptr<Row>& row) const {
  auto found = m_columns.find(name);
  if (found == m_columns.end() || row == nullptr ||
      static_cast<size_t>(found->second) >= row->size())
    throw ColumnNotFound("Column " + name + " not found", ZPH_FILE, __LINE__);
  return (*row)[static_cast<size_t>(found->second)];
}

const std::string& RecordSet::getColumn(int index, const std::shared_ptr<Row>& row) const {
  if (index < 0 || row == nullptr || static_cast<size_t>(index) >= row->size())
    throw ColumnNotFound("Column number " + std::to_string(index) + " not found", ZPH_FILE,
                         __LINE__);
  return (*row)[static_cast<size_t>(index)];
}

}  // namespace vyr::zph::db
