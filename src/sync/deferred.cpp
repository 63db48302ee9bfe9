/*
 * Stores, reads and clears the markers of held-back remote changes, and the record of kitchen
 * units already printed for them. defer_remote_change is the way in: it works out the entity's
 * name and id, writes the marker and, for an order update, goes on to the kitchen printing. The
 * load and clear functions work on the same two tables, remote_deferred by entity and id,
 * order_printed_deltas by order. Failing to write a marker is returned to the caller, whereas
 * failed loads and clears never are.
 */
#include "sync/deferred.hpp"

#include "db/row_queries.hpp"
#include "http/db_failure.hpp"
#include "json/bounded.hpp"
#include "json/dump.hpp"
#include "records/order_record.hpp"
#include "records/sync_event.hpp"
#include "records/whole_value.hpp"
#include "sync/deferred_kitchen.hpp"
#include "sync/shared.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace belmo::sync {

namespace {

constexpr std::string_view kMarkLabel = "marcar un cambio remoto diferido";

// "[sync] no se pudo marcar un cambio remoto diferido: ".
const std::string kMarkLead = fmt::format("[sync] no se pudo {}: ", kMarkLabel);

}  // namespace

ApplyResult mark_remote_deferred(const db::SharedPool& pool, std::string_view entity, std::string_view entity_id,
                                 std::string_view event_id, const nlohmann::json& payload) {
  const std::string text = json::dump_compact(payload);
  const std::string now = util::to_rfc3339(util::now());
  // An order whose edit was refused as charged keeps that mark: the server's
  // copy it has the till read holds this change too.
  auto done = db::with_connection(pool, [&](db::Connection& c) {
    // When the WHERE does not hold, the upsert changes no row and still succeeds, so the caller
    // sees an ordinary deferral. The conflict branch leaves deferred_at out, which keeps the time
    // of the first deferral.
    return c.execute_with(
        "INSERT INTO remote_deferred (entity, entity_id, event_id, payload, deferred_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(entity, entity_id) DO UPDATE SET event_id = excluded.event_id, payload = excluded.payload "
        "WHERE remote_deferred.event_id <> ?",
        entity, entity_id, event_id, text, now, db::CHARGED_ELSEWHERE_EVENT_ID);
  });
  if (!done) return http::db_failure(kMarkLead, done.error());
  return {};
}

std::optional<DeferredMarker> load_deferred_event(const db::SharedPool& pool, std::string_view entity,
                                                  std::string_view entity_id) {
  auto row = db::with_connection(pool, [&](db::Connection& c) {
    return c.query_optional(
        "SELECT event_id, payload FROM remote_deferred WHERE entity = ? AND entity_id = ?",
        [](const db::Row& r) -> std::expected<DeferredMarker, db::DbError> {
          auto cells = TRY(r.get_all<std::optional<std::string>, std::optional<std::string>>());
          auto& [event_id, payload_text] = cells;
          DeferredMarker marker{std::move(event_id), std::nullopt};
          // A NULL payload and a text that does not parse both leave the payload empty, yet the
          // marker is still returned, so a caller can tell it from no marker at all.
          if (payload_text) {
            auto parsed = json::parse_bounded(*payload_text);
            if (!parsed.is_discarded()) marker.payload = std::move(parsed);
          }
          return marker;
        },
        entity, entity_id);
  });
  // The first test is a failed read, the second a missing row; both give the same answer.
  if (!row || !*row) return std::nullopt;
  return std::move(**row);
}

void clear_deferred_marker(const db::SharedPool& pool, std::string_view entity, std::string_view entity_id) {
  auto done = db::with_connection(pool, [&](db::Connection& c) {
    return c.execute_with("DELETE FROM remote_deferred WHERE entity = ? AND entity_id = ?", entity, entity_id);
  });
  // A marker that could not be deleted stays in the table and is loaded again by the next
  // load_deferred_event.
  if (!done) util::log::error("[sync] no se pudo limpiar la marca de diferido: {}", done.error().pool_text());
}

QuantityMap load_printed_deltas(const db::SharedPool& pool, std::string_view order_id) {
  struct PrintedRow {
    OrderItemKey key;
    std::int64_t quantity = 0;
  };
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    return c.query_all(
        "SELECT product_id, destination, quantity FROM order_printed_deltas WHERE order_id = ?",
        [](const db::Row& r) -> std::expected<PrintedRow, db::DbError> {
          auto cells = TRY(r.get_all<std::string, std::string, std::int64_t>());
          auto& [product, destination, quantity] = cells;
          return PrintedRow{{std::move(product), std::move(destination)}, quantity};
        },
        order_id);
  });
  QuantityMap printed;
  if (!rows) return printed;
  // Plain assignment loses nothing: the table keeps one row per order, product and destination,
  // and units printed later are added inside that row.
  for (auto& row : *rows) printed[std::move(row.key)] = row.quantity;
  return printed;
}

// If the delete fails, the old rows go on counting as printed, and load_printed_deltas returns
// them for this order again.
void clear_printed_deltas(const db::SharedPool& pool, std::string_view order_id) {
  (void)db::with_connection(pool, [&](db::Connection& c) {
    return c.execute_with("DELETE FROM order_printed_deltas WHERE order_id = ?", order_id);
  });
}

ApplyResult defer_remote_change(const records::Event& event) {
  // Name and id are settled before the database is opened, so an event that cannot be keyed leaves
  // no trace.
  const auto entity = module_entity_name(event.module);
  if (!entity) return std::unexpected(http::CommandError::unknown());
  const auto entity_id = records::queued_entity_id(event);
  if (!entity_id) return std::unexpected(http::CommandError::parse_error());

  if (event.module == records::SyncModule::Order && event.type == records::SyncEventType::UPDATE) {
    // Data that does not read as an order falls through to the general path below, where it is
    // stored as it came and nothing is printed.
    if (auto order = records::order_from_json_value(event.data)) {
      auto pool = db::get_pool();
      if (!pool) return http::db_failure(kMarkLead, pool.error());
      nlohmann::json record;
      try {
        record = records::order_to_json_value(*order);
      } catch (const std::exception&) {
        // A record that cannot be built ends the deferral before a marker is stored or a ticket
        // printed.
        return std::unexpected(http::CommandError::parse_error());
      }
      // The marker comes before the printing: if it cannot be stored, the function returns here
      // and the kitchen gets no units for a change that is not held. The row is keyed by the
      // parsed order's own id, the same id the printing uses for its notes.
      if (auto marked = mark_remote_deferred(*pool, records::kinds::order, order->id, event.id, record); !marked) return marked;
      print_deferred_order_delta(*pool, *order);
      return {};
    }
  }

  auto pool = db::get_pool();
  if (!pool) return http::db_failure(kMarkLead, pool.error());
  return mark_remote_deferred(*pool, *entity, *entity_id, event.id, event.data);
}

}  // namespace belmo::sync
