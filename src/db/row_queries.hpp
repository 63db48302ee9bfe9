// The small shared statements on database.sqlite: single-row reads of a
// product's name and price and a sale's stock effect; the delete of a
// product's recipe; whether other rows still refer to an id a full resync
// may delete locally (`is_referenced`); the deferral marker of an entity to
// reconcile; the row count of a table in a database file that
// may not exist; and the process-wide synchronizer object.
//
// The reads and writes that take a statement or a connection run on the
// calling thread, which holds that connection for their duration. The
// routines that open connections of their own share nothing and may run on
// any thread; `shared_handle` may be called from any thread.
//
// Every doubt resolves toward keeping local data: an id whose references
// cannot be read counts as referenced, and a count that
// cannot be taken is unknown, never zero.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/statement.hpp"
#include "util/try.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {
enum class SyncModule : std::uint8_t;
}  // namespace belmo::records

namespace belmo::db {

// Whether the statement (a cached one of `connection`) yields a row; the
// error when it fails.
template <class... A>
std::expected<bool, DbError> has_row(Connection& connection, std::string_view sql, const A&... values) {
  auto found = TRY(connection.query_optional(
      sql, [](const Row&) { return 1; }, values...));
  return found.has_value();
}

// ---- single-row reads ----
//
// Each binds its parameter to the caller's statement (prepared from the SQL
// text beside it), maps the first row by column position with the strict
// reads, and fails with the no-rows error when there is none. A statement
// whose parameter count is not 1 fails before running.

inline constexpr std::string_view QUERY_PRODUCT_NAME_PRICE_SQL = "SELECT name, price FROM products WHERE id = ?";
inline constexpr std::string_view QUERY_STOCK_EFFECT_LINES_SQL =
    "SELECT lines, server_ingredients FROM sale_stock_effects WHERE sale_id = ?";
inline constexpr std::string_view QUERY_STOCK_EFFECT_SQL =
    "SELECT lines, source, restored_at, server_ingredients FROM sale_stock_effects WHERE sale_id = ?";

struct ProductNamePrice {
  std::string name;
  std::int64_t price = 0;  // a price stored as REAL is a column-type error

  friend bool operator==(const ProductNamePrice&, const ProductNamePrice&) = default;
};

struct StockEffectLines {
  std::string lines;               // JSON object text
  std::string server_ingredients;  // JSON array text

  friend bool operator==(const StockEffectLines&, const StockEffectLines&) = default;
};

struct StockEffectInfo {
  std::string lines;
  std::string source;
  std::optional<std::string> restored_at;
  std::string server_ingredients;

  friend bool operator==(const StockEffectInfo&, const StockEffectInfo&) = default;
};

std::expected<ProductNamePrice, DbError> query_product_name_price(Statement& statement, std::string_view product_id);
std::expected<StockEffectLines, DbError> query_stock_effect_lines(Statement& statement, std::string_view sale_id);
std::expected<StockEffectInfo, DbError> query_stock_effect(Statement& statement, std::string_view sale_id);

// ---- writes ----

// Deletes the recipe lines of a product; gives the number of rows deleted.
std::expected<std::int64_t, DbError> delete_recipe_by_product(Connection& connection, std::string_view product_id);

// Marks an entity for reconciliation with the server: a `remote_deferred`
// row with the event id "needs-reconcile", no payload and the current time.
// An entity that already has a deferral keeps it unchanged.
std::expected<void, DbError> defer_remote_event(Connection& connection, std::string_view entity,
                                                std::string_view entity_id);

// The same mark, left by a delete the server has settled: its payload is
// the entity id as a JSON string (the value that, reconciled, removes the
// record), so that a till that has no way to ask the server for the record
// still knows what the server holds of it. A mark to look again that is
// already there takes the payload; a deferred event stays as it is, unless
// the record stands here again (the mark then takes its place), and an
// order's mark of a charge elsewhere always stays.
std::expected<void, DbError> mark_settled_delete(Connection& connection, std::string_view entity,
                                                 std::string_view entity_id);

inline constexpr std::string_view NEEDS_RECONCILE_EVENT_ID = "needs-reconcile";

// The mark an edit of an order refused because the server charged the order
// leaves: the event id "charged-elsewhere", no payload. It takes the place
// of whatever the order had deferred, since the server's copy, which the
// mark has the till read, holds every change the server took before the
// charge, and counts as a deferred event: it is dealt with once no row of
// the order is live, dead rows or not.
inline constexpr std::string_view CHARGED_ELSEWHERE_EVENT_ID = "charged-elsewhere";
std::expected<void, DbError> mark_charged_elsewhere(Connection& connection, std::string_view entity,
                                                    std::string_view entity_id);

// One of the marks above dealt with: the entity's row whose event id is
// `event_id` goes; a deferral of another kind that has taken its place
// stays.
std::expected<void, DbError> clear_mark(Connection& connection, std::string_view entity, std::string_view entity_id,
                                        std::string_view event_id);

// ---- pending changes and pruning ----

// True when a row of the columns that keep a record of its kind
// (records::kept_by, in that order) still refers to the id, and also when a
// check fails (with a yellow line): an id that cannot be checked is kept.
// (The queue's part of the prune check is outbox::is_prunable_id.)
bool is_referenced(Connection& connection, records::SyncModule kind, std::string_view entity_id);

// ---- row counts of a file that may not exist ----

// The rows of `table` in the database file at `path`, opened read-only. A
// file that does not exist counts 0 and is not created. When the count
// cannot be taken (the file's metadata cannot be read, it cannot be opened,
// the statement fails, or `table` is not one of the tables of the local
// databases) the count is unknown: none, with a yellow line.
std::optional<std::int64_t> count_table_rows(const std::filesystem::path& path, std::string_view table);

// ---- the process-wide synchronizer ----

// The object the sync runner and the pushes share. `permit` is its single
// permit: whoever holds it may run a sync step, and may hold it across
// blocking calls on its own thread.
struct Synchronizer {
  std::mutex permit;
};

// A new shared reference to the process's one Synchronizer, created at the
// first call (concurrent first callers wait for it); it lives until the
// process ends.
std::shared_ptr<Synchronizer> shared_handle();

}  // namespace belmo::db
