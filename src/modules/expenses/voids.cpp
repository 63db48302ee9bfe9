/*
 * Keeps the void time of expenses in a column that older databases may lack. Marking a void picks
 * the time and hands it to the setter, which makes sure of the column before its UPDATE. The check
 * and the write are separate reads of the pool, so neither relies on the other's connection.
 */
#include "modules/expenses/voids.hpp"

#include "http/db_failure.hpp"
#include "modules/store/entity_store.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"

namespace belmo::expenses {
namespace {

namespace store = modules::store;

// A COUNT(*) without grouping yields exactly one row, 0 when nothing matches, so an error here is
// a real failure and not an empty result.
std::expected<std::int64_t, db::DbError> count(db::Connection& c, std::string_view sql) {
  return c.query_one(sql, [](const db::Row& r) { return r.get<std::int64_t>(0); });
}

}  // namespace

std::expected<void, http::CommandError> ensure_expenses_voided_at(const db::SharedPool& pool) {
  return store::read(pool, [](db::Connection& c) -> std::expected<void, http::CommandError> {
    auto tables = count(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'expenses'");
    if (!tables) return http::db_failure("No se pudo leer el catálogo de expenses: ", tables.error());
    // Without the table there is nothing to alter; a later UPDATE by the setter would still fail
    // and be reported.
    if (*tables == 0) return {};
    auto columns = count(c, "SELECT COUNT(*) FROM pragma_table_info('expenses') WHERE name = 'voided_at'");
    if (!columns) return http::db_failure("No se pudo leer las columnas de expenses: ", columns.error());
    if (*columns >= 1) return {};
    // Rows already stored read as NULL afterwards, so existing expenses stay in force.
    auto added = c.execute("ALTER TABLE expenses ADD COLUMN voided_at TEXT DEFAULT NULL;");
    if (added) return {};
    const std::string text = added.error().pool_text();
    // Another caller added it between the check and the ALTER.
    if (text.find("duplicate column name") != std::string::npos) return {};
    return http::db_failure("No se pudo agregar expenses.voided_at: ", text);
  });
}

std::expected<void, http::CommandError> set_expense_voided_at(const db::SharedPool& pool, std::string_view expense_id,
                                                              const std::optional<std::string>& voided_at) {
  if (auto ensured = ensure_expenses_voided_at(pool); !ensured) return ensured;
  return store::read(pool, [&](db::Connection& c) -> std::expected<void, http::CommandError> {
    auto written = c.execute_with("UPDATE expenses SET voided_at = ? WHERE id = ?", voided_at, expense_id);
    if (!written) {
      return http::db_failure("No se pudo marcar la anulación del gasto " + std::string(expense_id) + ": ",
                           written.error());
    }
    return {};
  });
}

std::expected<void, http::CommandError> mark_expense_voided(const db::SharedPool& pool, std::string_view expense_id,
                                                            const std::optional<std::string>& voided_at) {
  // An absent time and "" both become the current time, so this path cannot lift a void; that
  // takes `set_expense_voided_at` with no value.
  const std::string at = voided_at && !voided_at->empty() ? *voided_at : util::to_rfc3339(util::now());
  return set_expense_voided_at(pool, expense_id, at);
}

}  // namespace belmo::expenses
