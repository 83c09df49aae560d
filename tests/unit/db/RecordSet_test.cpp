/*
 * Checks the in-memory result table: columns are set first, rows are added as arrays of C strings,
 * and next() hands the rows out one by one as shared pointers. Values are then looked up through
 * the set by column name or number, or read directly from the row. The tests fix what happens at
 * the edges: an empty set, null input, rows of another width than the columns, and rows kept
 * longer than their set.
 */
#include "db/RecordSet.h"

#include <gtest/gtest.h>

#include "base/Exceptions.h"

using vyr::zph::db::RecordSet;

TEST(RecordSet, EmptyUntilFilled) {
  RecordSet records;
  EXPECT_FALSE(records.hasColumns());
  EXPECT_EQ(records.size(), 0u);
  EXPECT_EQ(records.next(), nullptr);
}

TEST(RecordSet, ColumnsByNameAreCaseSensitiveAndByNumber) {
  RecordSet records;
  const char* names[] = {"AutoID", "Data", "State"};
  records.setColumns(3, names);
  const char* values[] = {"7", nullptr, "1"};
  records.addRow(3, values);
  auto row = records.next();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(records.getColumn("AutoID", row), "7");
  EXPECT_EQ(records.getColumn("Data", row), "");  // NULL reads as ""
  EXPECT_EQ(records.getColumn(2, row), "1");
  // The name differs from "AutoID" in the case of its last letter alone.
  try {
    records.getColumn("AutoId", row);
    FAIL();
  } catch (const vyr::zph::db::ColumnNotFound& e) {
    EXPECT_STREQ(e.what(), "Column AutoId not found");
    EXPECT_EQ(e.getErrorCode(), 9900u);
  }
  try {
    records.getColumn(7, row);
    FAIL();
  } catch (const vyr::zph::db::ColumnNotFound& e) {
    EXPECT_STREQ(e.what(), "Column number 7 not found");
  }
  // Asked twice, because the end has to be a lasting state and not a wrap back to the first row.
  EXPECT_EQ(records.next(), nullptr);
  EXPECT_EQ(records.next(), nullptr);
  // Rows stay valid after the record set is gone.
}

TEST(RecordSet, RowsOutliveTheRecordSet) {
  std::shared_ptr<RecordSet::Row> row;
  {
    // The inner block destroys the set, so the row below is kept alive by the shared pointer
    // alone.
    RecordSet records;
    const char* names[] = {"a"};
    records.setColumns(1, names);
    const char* values[] = {"kept"};
    records.addRow(1, values);
    row = records.next();
  }
  EXPECT_EQ((*row)[0], "kept");
}

TEST(RecordSet, NullInputIsRefused) {
  RecordSet records;
  const char* nullFirst[] = {nullptr, "b"};
  const char* names[] = {"a", "b"};
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one list.
  for (auto call : {+[](RecordSet&r, const char**v) { r.setColumns(2, v); },
                    +[](RecordSet&r, const char**v) { r.addRow(2, v); }}) {
    try {
      call(records, nullFirst);
      FAIL();
    } catch (const vyr::zph::base::InvalidParameter& e) {
      EXPECT_STREQ(e.what(), "Data parameters are null");
      EXPECT_EQ(e.getErrorCode(), 9002u);
    }
  }
  // A count of zero is refused even with a valid array, and a null array even with a valid count.
  EXPECT_THROW(records.setColumns(0, names), vyr::zph::base::InvalidParameter);
  EXPECT_THROW(records.addRow(2, nullptr), vyr::zph::base::InvalidParameter);
}

// A row is never read past its own length: a narrower row (a later statement of the same
// text) is padded, and duplicate names do not shorten rows.
TEST(RecordSet, RowWidthComesFromTheRowItself) {
  RecordSet records;
  const char* names[] = {"a", "b", "a"};
  records.setColumns(3, names);
  const char* narrow[] = {"only", "beyond the row", "beyond the row"};
  // The count of 1 decides, not the array: the second and third entries must not show up, and the
  // row is filled with "" to the three columns.
  records.addRow(1, narrow);
  const char* wide[] = {"1", "2", "3", "4", "5"};
  records.addRow(5, wide);
  auto first = records.next();
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(records.getColumn(0, first), "only");
  EXPECT_EQ(records.getColumn("b", first), "");
  auto second = records.next();
  EXPECT_EQ(records.getColumn("a", second), "3");  // the later index of a repeated name
  EXPECT_EQ(records.getColumn("b", second), "2");
  // Five values were passed, but with three columns the highest valid number is 2.
  EXPECT_THROW(records.getColumn(3, second), vyr::zph::db::ColumnNotFound);
}
