// The queue the drain benchmarks start from: `sales` recorded sales written
// straight into database.sqlite in one transaction (or, with `per_commit`,
// in transactions of that many sales), each with its stock effect (so its
// first send gets stamped) and its upload row, due now.
// Throws std::runtime_error with the database's text on a failure.
#pragma once

#include "sale_body.h"

#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "http/command_error.hpp"
#include "outbox/queue.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"

#include <optional>
#include <stdexcept>
#include <string>

inline void queue_bench_sales(belmo::db::Connection& c, int sales, int per_commit = 0) {
  using namespace belmo;
  if (per_commit <= 0) per_commit = sales;
  std::optional<db::Transaction> tx;
  auto begin = [&] {
    auto begun = db::Transaction::begin(c, db::TransactionKind::Immediate);
    if (!begun) throw std::runtime_error(begun.error().text());
    tx.emplace(std::move(*begun));
  };
  begin();
  const util::Instant now = util::now();
  const std::string created_at = util::to_rfc3339(now);
  char id[64];
  char body[512];
  for (int n = 0; n < sales; ++n) {
    if (n > 0 && n % per_commit == 0) {
      if (auto done = tx->commit(); !done) throw std::runtime_error(done.error().text());
      tx.reset();
      begin();
    }
    bench_sale_id(id, sizeof id, n);
    bench_sale_json(body, sizeof body, n);
    auto sale = c.execute_with(
        "INSERT INTO sales (id, created_at, payment_method, destination, created_at_utc) VALUES (?, ?, NULL, 'local', ?)",
        std::string(id), created_at, util::comparable_rfc3339(created_at));
    if (!sale) throw std::runtime_error(sale.error().text());
    auto effect = c.execute_with(
        "INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, server_ingredients) VALUES (?, '{}', "
        "'local', ?, '[]')",
        std::string(id), created_at);
    if (!effect) throw std::runtime_error(effect.error().text());
    auto row = outbox::enqueue(c, {"sale", id, "create", body}, {.next_attempt_at = now, .failure_label = "insertar en outbox"});
    if (!row) throw std::runtime_error(http::command_error_debug_fmt(row.error()));
  }
  if (auto done = tx->commit(); !done) throw std::runtime_error(done.error().text());
}
