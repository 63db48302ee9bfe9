// A till that has been used for a long time, as the plan tests of the
// background passes need it: a long upload queue held back by the network in
// database.sqlite and a long archive in sales.sqlite. Seeded with one
// statement per table inside one transaction, not through the program, so
// that the seeding takes a second and not the test's whole budget.
#pragma once

#include "db/connection.hpp"
#include "util/time.hpp"

#include <chrono>
#include <string>

namespace belmo::support {

// `queued` outbox rows (customer updates waiting for their next attempt, half
// an hour away), on the till's own database.
inline bool seed_long_queue(db::Connection& main, int queued = 20000) {
  const std::string later = util::to_rfc3339(util::now() + std::chrono::minutes(30));
  return main
      .execute_with("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                    "INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, last_error, next_attempt_at, "
                    "created_at) SELECT 'customer', 'held-' || i, 'update', '{}', i, 1, 'Network', ?, ? FROM n",
                    queued, later, util::to_rfc3339(util::now()))
      .has_value();
}

// 200,000 archived sales with a line each of product "p1", two minutes
// apart from 2025-01-01, on the history's database.
inline bool seed_long_history(db::Connection& history) {
  return history
      .execute("BEGIN;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
               "INSERT INTO sales (id, created_at, status, payment_method, total, destination) "
               "SELECT 'arch-' || i, strftime('%Y-%m-%dT%H:%M:%S+00:00', '2025-01-01', '+' || (i * 120) || "
               "' seconds'), 1, 0, 1000, 'Mesa' FROM n;"
               "UPDATE sales SET created_at_utc = created_at;"  // canonical times: their own compared copies
               "INSERT INTO sale_items (id, product_id, product_name, product_unit_price, total_price, "
               "quantity, sale_id) SELECT 'item-' || id, 'p1', 'Café', 1000, 1000, 1, id FROM sales;"
               "COMMIT")
      .has_value();
}

}  // namespace belmo::support
