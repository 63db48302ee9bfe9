/*
 * Loads the whole of pending_sync into memory, passes each row through the caller's mapper and
 * tallies the answers into one reply. A failed open or read ends the dry run with a printed reason
 * instead of a partial reply. The JSON functions render an item or the whole reply.
 */
#include "db/legacy_queue_move.hpp"

#include "json/write.hpp"

#include "db/business_files.hpp"
#include "db/main_database.hpp"
#include "db/sync_database.hpp"
#include "db/transaction.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace belmo::db {

nlohmann::ordered_json to_json(const PendingSyncItem& item) {
  // Parsing into the ordered type keeps the keys as the text has them; plain nlohmann::json would
  // sort them.
  return nlohmann::ordered_json::parse(json::to_json_text(item));
}

nlohmann::ordered_json to_json(const PendingSyncMapping& mapping) {
  return nlohmann::ordered_json::parse(records::pending_sync_mapping_to_json(mapping));
}

std::expected<std::vector<LegacySyncRow>, DbError> read_pending_sync_rows(Connection& sync) {
  return sync.query_all("SELECT id, action, url, data, created_at FROM pending_sync ORDER BY id ASC",
                        [](const Row& r) -> std::expected<LegacySyncRow, DbError> {
                          LegacySyncRow row;
                          auto id = TRY(r.get<std::int64_t>(0));
                          row.id = id;
                          // Same order as the SELECT: text i comes from column i + 1, so
                          // created_at (i = 3) is read from column 4.
                          std::string* texts[] = {&row.action, &row.url, &row.data, &row.created_at};
                          for (int i = 0; i < 4; ++i) {
                            auto text = TRY(r.get<std::string>(i + 1));
                            *texts[i] = std::move(text);
                          }
                          return row;
                        });
}

std::expected<PendingSyncMapping, std::string> dry_run_outbox_migration(const LegacyRowMapper& map) {
  auto fail = [](std::string text) -> std::expected<PendingSyncMapping, std::string> {
    // Logged first, because the move below empties the string.
    util::log::error(std::string_view(text));
    return std::unexpected(std::move(text));
  };
  auto sync = open_sync_db();
  if (!sync) return fail("No se pudo abrir sync.sqlite para el dry-run: " + sync.error().text());
  auto rows = read_pending_sync_rows(*sync);
  if (!rows) return fail("No se pudo leer pending_sync para el dry-run: " + rows.error().text());

  PendingSyncMapping result;
  for (const LegacySyncRow& row : *rows) {
    PendingSyncItem item = map(row);
    if (item.mappable) {
      ++result.mappable;
    } else {
      ++result.unmappable;
    }
    result.items.push_back(std::move(item));
  }
  // Each row adds one item, so an empty queue gives 0, not an error.
  result.total = result.items.size();
  return result;
}

}  // namespace belmo::db
