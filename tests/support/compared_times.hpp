// Rows a test writes by hand into `sales` or `orders` (of either file), given
// the compared copy of their creation time (created_at_utc) that the tables'
// owners write with every row, so that the day windows see them as they see
// rows the till writes.
#pragma once

#include "db/compared_times.hpp"
#include "db/connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace belmo::support {

// Whether `sql` writes rows or creation times of those tables.
inline bool writes_creation_times(std::string_view sql) {
  for (std::string_view table : {"INTO sales", "INTO orders", "UPDATE sales SET", "UPDATE orders SET"}) {
    if (sql.find(table) != std::string_view::npos) return true;
  }
  return false;
}

// Brings every row's copy up to its created_at; rows whose copy is right are
// left untouched (no trigger of theirs fires).
inline void fill_compared_times(db::Connection& c) {
  const db::ComparableTimeFunction comparable(c);
  ASSERT_TRUE(comparable.registered()) << comparable.registered().error().text();
  for (const char* table : {"sales", "orders"}) {
    auto has_copy = c.query_one("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = 'created_at_utc'",
                                [](const db::Row& r) { return r.int64(0); }, std::string(table));
    if (!has_copy || *has_copy == 0) continue;
    auto done = c.execute(std::string("UPDATE ") + table +
                          " SET created_at_utc = comparable_rfc3339(created_at)"
                          " WHERE created_at_utc IS NOT comparable_rfc3339(created_at)");
    ASSERT_TRUE(done.has_value()) << table << ": " << done.error().text();
  }
}

}  // namespace belmo::support
