#include "db/row_queries.hpp"

#include "db/main_database.hpp"
#include "json/dump.hpp"
#include "records/entity_kind.hpp"

#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <system_error>

namespace belmo::db {
namespace {

// Every table of the local databases (database.sqlite, sales.sqlite,
// sync.sqlite, errors.sqlite): the only names a count puts into its SQL.
constexpr std::array<std::string_view, 39> KNOWN_TABLES{
    "addresses",       "applied_events",       "categories",          "count_pending_rededucts",
    "customer_phones", "customers",            "daily_totals",        "dropped_references",
    "dropped_sale_copies",
    "electronic_invoices", "error_log",        "expenses",            "ingredient_snapshot_reads",
    "ingredients",     "ingredients_changes",  "order_details",       "order_items",
    "order_printed_deltas", "orders",          "outbox",              "own_order_sales",
    "parked_events",   "payments_methods",     "payments_order",      "pending_sync",
    "products",        "products_ingredients", "recipe_versions",     "recipes",             "remote_change_notes",
    "remote_deferred",
    "sale_items",      "sale_stock_effects",   "sales",               "stations",
    "stock_movements", "suppliers",            "tables",              "zones",
};

bool is_known_table(std::string_view table) {
  return std::find(KNOWN_TABLES.begin(), KNOWN_TABLES.end(), table) != KNOWN_TABLES.end();
}

}  // namespace

// ---- single-row reads ----

std::expected<ProductNamePrice, DbError> query_product_name_price(Statement& statement,
                                                                  std::string_view product_id) {
  return statement.query_one(
      [](const Row& row) -> std::expected<ProductNamePrice, DbError> {
        auto name = TRY(row.get<std::string>(0));
        auto price = TRY(row.get<std::int64_t>(1));
        return ProductNamePrice{std::move(name), price};
      },
      product_id);
}

std::expected<StockEffectLines, DbError> query_stock_effect_lines(Statement& statement, std::string_view sale_id) {
  return statement.query_one(
      [](const Row& row) -> std::expected<StockEffectLines, DbError> {
        auto lines = TRY(row.get<std::string>(0));
        auto server = TRY(row.get<std::string>(1));
        return StockEffectLines{std::move(lines), std::move(server)};
      },
      sale_id);
}

std::expected<StockEffectInfo, DbError> query_stock_effect(Statement& statement, std::string_view sale_id) {
  return statement.query_one(
      [](const Row& row) -> std::expected<StockEffectInfo, DbError> {
        auto lines = TRY(row.get<std::string>(0));
        auto source = TRY(row.get<std::string>(1));
        auto restored_at = TRY(row.get<std::optional<std::string>>(2));
        auto server = TRY(row.get<std::string>(3));
        return StockEffectInfo{std::move(lines), std::move(source), std::move(restored_at), std::move(server)};
      },
      sale_id);
}

// ---- writes ----

std::expected<std::int64_t, DbError> delete_recipe_by_product(Connection& connection, std::string_view product_id) {
  return connection.execute_with("DELETE FROM recipes WHERE product_id = ?", product_id);
}

std::expected<void, DbError> defer_remote_event(Connection& connection, std::string_view entity,
                                                std::string_view entity_id) {
  const std::string now = util::to_rfc3339(util::now());
  TRY(connection.execute_with(
      "INSERT OR IGNORE INTO remote_deferred (entity, entity_id, event_id, payload, deferred_at) "
      "VALUES (?, ?, ?, ?, ?)",
      entity, entity_id, NEEDS_RECONCILE_EVENT_ID, std::nullopt, now));
  return {};
}

std::expected<void, DbError> mark_settled_delete(Connection& connection, std::string_view entity,
                                                 std::string_view entity_id) {
  const std::string now = util::to_rfc3339(util::now());
  // An id that is not UTF-8 is written with U+FFFD in its place: the mark
  // is still a delete, of the record its row names.
  const std::string gone = json::dump_compact(nlohmann::json(std::string(entity_id)));
  // A record that stands here again (a remote create of it applied while
  // the delete waited) goes whatever change of it was deferred meanwhile,
  // as the upload's follow-up decides: the mark takes that event's place,
  // or a till that ends before the follow-up keeps the record for good. An
  // order the server charged elsewhere keeps its own mark.
  std::int64_t back = 0;
  if (const records::EntityKind* kind = records::entity_kind_by_entity(entity);
      kind && !kind->table.empty() && !kind->id_column.empty()) {
    // Both names come from the fixed table of kinds. A look that fails
    // leaves the mark as before: the deferred event stays.
    const std::string sql = fmt::format("SELECT 1 FROM {} WHERE {} = ?{} LIMIT 1", kind->table, kind->id_column,
                                        kind->soft_deleted ? " AND deleted_at IS NULL" : "");
    back = has_row(connection, sql, entity_id).value_or(false) ? 1 : 0;
  }
  TRY(connection.execute_with(
      "INSERT INTO remote_deferred (entity, entity_id, event_id, payload, deferred_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (entity, entity_id) DO UPDATE SET event_id = excluded.event_id, payload = excluded.payload "
      "WHERE remote_deferred.event_id = excluded.event_id OR (? AND remote_deferred.event_id <> ?)",
      entity, entity_id, NEEDS_RECONCILE_EVENT_ID, gone, now, back, CHARGED_ELSEWHERE_EVENT_ID));
  return {};
}

std::expected<void, DbError> mark_charged_elsewhere(Connection& connection, std::string_view entity,
                                                    std::string_view entity_id) {
  const std::string now = util::to_rfc3339(util::now());
  TRY(connection.execute_with(
      "INSERT INTO remote_deferred (entity, entity_id, event_id, payload, deferred_at) VALUES (?, ?, ?, NULL, ?) "
      "ON CONFLICT (entity, entity_id) DO UPDATE SET event_id = excluded.event_id, payload = NULL",
      entity, entity_id, CHARGED_ELSEWHERE_EVENT_ID, now));
  return {};
}

std::expected<void, DbError> clear_mark(Connection& connection, std::string_view entity, std::string_view entity_id,
                                        std::string_view event_id) {
  TRY(connection.execute_with("DELETE FROM remote_deferred WHERE entity = ? AND entity_id = ? AND event_id = ?", entity,
                              entity_id, event_id));
  return {};
}

// ---- pending changes and pruning ----

bool is_referenced(Connection& connection, records::SyncModule kind, std::string_view entity_id) {
  for (const records::HeldIn& ref : records::kept_by(kind)) {
    // Both names come from the fixed table of kinds.
    const std::string sql = fmt::format("SELECT 1 FROM {} WHERE {} = ? LIMIT 1", ref.table, ref.column);
    auto used = has_row(connection, sql, entity_id);
    if (!used) {
      util::log::warn("[resync] no se pudo comprobar {}.{} para {}: {}; no se borra", ref.table, ref.column,
                      entity_id, used.error().text());
      return true;
    }
    if (*used) return true;
  }
  return false;
}

// ---- row counts ----

std::optional<std::int64_t> count_table_rows(const std::filesystem::path& path, std::string_view table) {
  const std::string shown = path.string();
  auto unknown = [&](std::string_view reason) -> std::optional<std::int64_t> {
    util::log::warn("No se pudo contar {} en {}: {}", table, shown, reason);
    return std::nullopt;
  };

  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return 0;
  if (ec) return unknown(ec.message());
  if (!is_known_table(table)) return unknown("unknown table");

  // Read-only, and without URI names: the path is a plain file name.
  auto connection = Connection::open(shown, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!connection) return unknown(connection.error().text());
  auto count = connection->query_one(fmt::format("SELECT COUNT(*) FROM {}", table),
                                     [](const Row& row) { return row.get<std::int64_t>(0); });
  if (!count) return unknown(count.error().text());
  return *count;
}

// ---- the synchronizer ----

std::shared_ptr<Synchronizer> shared_handle() {
  // Initialised once; concurrent first callers wait for it.
  static const std::shared_ptr<Synchronizer> handle = std::make_shared<Synchronizer>();
  return handle;
}

}  // namespace belmo::db
