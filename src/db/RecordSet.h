// The complete result of one SQL run: every value as text, columns by name or by number.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vyr::zph::db {

class RecordSet {
 public:
  using Row = std::vector<std::string>;

  RecordSet() = default;
  RecordSet(const RecordSet&) = delete;
  RecordSet& operator=(const RecordSet&) = delete;
  virtual ~RecordSet();

  // Resets the record set to these columns; a name given twice keeps its later index.
  void setColumns(int count, const char* const* names);
  // count is the row's own number of values: nothing beyond it is read, and a row narrower
  // than the columns is padded with "". SQL NULL is held as "".
  void addRow(int count, const char* const* values);

  bool hasColumns() const { return !m_columns.empty(); }
  size_t size() const { return m_rows.size(); }
  // The row at the cursor, or null past the last row.
  std::shared_ptr<Row> next();

  const std::string& getColumn(const std::string& name, const std::shared_ptr<Row>& row) const;
  const std::string& getColumn(int index, const std::shared_ptr<Row>& row) const;

 private:
  std::vector<std::shared_ptr<Row>> m_rows;
  std::map<std::string, int32_t> m_columns;
  size_t m_width = 0;
  size_t m_cursor = 0;
};

}  // namespace vyr::zph::db
