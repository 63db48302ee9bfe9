// Remote stock movements (CREATE events of module STOCK_MOVEMENT): one kardex
// row and one stock change per event. The event's applied_events row is
// written by the kardex operation in the same transaction as the stock
// change, so a replayed page, or the ledger's own record after it, never
// moves the stock a second time; a movement that the backend committed
// before the resync read the ingredient's stock is already part of that
// stock and is only recorded as applied.
//
// Every failure here is ParseError: the pipeline parks the event and the
// next passes try it again.
#include "sync/apply/sale_events.hpp"

#include "db/main_database.hpp"
#include "json/read.hpp"
#include "modules/ingredients/remote.hpp"
#include "modules/stock_movements/kardex.hpp"
#include "records/inventory_movement.hpp"
#include "records/sync_event.hpp"
#include "sync/own_changes.hpp"
#include "util/business_day.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

namespace belmo::sync {
namespace {

using http::CommandError;

stock_movements::KardexType kardex_type(records::RemoteMovementType type) {
  switch (type) {
    case records::RemoteMovementType::In: return stock_movements::KardexType::In;
    case records::RemoteMovementType::Out: return stock_movements::KardexType::Out;
    case records::RemoteMovementType::Waste: return stock_movements::KardexType::Waste;
    case records::RemoteMovementType::Adjust: return stock_movements::KardexType::Adjust;
  }
  return stock_movements::KardexType::In;
}

std::optional<util::Instant> instant_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = util::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The movement's reference: sale, purchase and sale void need their refId
// (none when it is missing); any other refType is no reference.
std::expected<stock_movements::MovementOrigin, CommandError> origin_of(const records::StockMovementEvent& movement) {
  if (!movement.ref_type) return stock_movements::OtherOrigin{};
  const std::string& kind = *movement.ref_type;
  const bool referenced = kind == "sale" || kind == "purchase" || kind == "sale_void";
  if (!referenced) return stock_movements::OtherOrigin{};
  if (!movement.ref_id) return std::unexpected(CommandError::parse_error());
  if (kind == "sale") return stock_movements::SaleOrigin{*movement.ref_id};
  if (kind == "purchase") return stock_movements::PurchaseOrigin{*movement.ref_id};
  return stock_movements::SaleVoidOrigin{*movement.ref_id};
}

// The count details of a movement with "setTo"; none for any other.
std::optional<stock_movements::CountContext> count_context(const records::StockMovementEvent& movement) {
  if (!movement.set_to) return std::nullopt;
  stock_movements::CountContext details;
  details.counted_at = instant_of(movement.counted_at);
  details.received_at = instant_of(movement.received_at);
  if (details.counted_at) details.effective_stock = movement.effective_stock;
  return details;
}

stock_movements::KardexMovement kardex_row(const records::StockMovementEvent& movement) {
  stock_movements::KardexMovement row;
  row.set_to = movement.set_to;
  row.unit_cost = movement.unit_cost;
  row.ingredient_id = movement.ingredient_id;
  row.quantity = stock_movements::movement_quantity_text(movement.quantity);
  row.ref_type = movement.ref_type;
  row.ref_id = movement.ref_id;
  row.note = movement.note;
  row.type = kardex_type(movement.type);
  row.counted_at = movement.counted_at;
  return row;
}

}  // namespace

ApplyResult apply_stock_movement_event(db::Connection& connection, const nlohmann::json& data,
                                       std::string_view event_id, std::optional<std::int64_t> seq,
                                       std::chrono::milliseconds skew, std::vector<std::string> noted) {
  auto movement = json::deserialize_from_value<records::StockMovementEvent>(data);
  if (!movement) return std::unexpected(CommandError::parse_error());

  if (movement->committed_at &&
      ingredients::ingredient_snapshot_read_at(connection, movement->ingredient_id, *movement->committed_at)) {
    // The note first: one without its marker only errs towards stating an
    // own count again.
    if (!stock_movements::note_remote_changes(connection, noted, seq) ||
        !stock_movements::insert_applied_event(connection, event_id, seq)) {
      return std::unexpected(CommandError::unknown());
    }
    util::log::idle("[sync] movimiento de stock del evento {} ({}) ya estaba en el saldo del bootstrap: no se aplica",
                    event_id, movement->ingredient_id);
    return {};
  }

  const std::optional<stock_movements::CountContext> count = count_context(*movement);
  auto origin = TRY(origin_of(*movement));
  const stock_movements::KardexMovement row = kardex_row(*movement);

  auto applied = stock_movements::apply_stock_movement(
      connection, origin, {row}, stock_movements::AppliedEventMarker{std::string(event_id), seq, std::move(noted)},
      count, skew);
  if (!applied) return std::unexpected(CommandError::parse_error());
  if (!*applied) util::log::idle("[sync] movimiento de stock del evento {} ya aplicado: no se repite", event_id);
  return {};
}

ApplyResult apply_stock_movement_event(const records::Event& event) {
  if (event.type != records::SyncEventType::CREATE) {
    util::log::plain("Evento no manejado en stock_movements: {}", records::debug_name(event.type));
    return {};
  }
  auto connection = db::open_database();
  if (!connection) return std::unexpected(CommandError::parse_error());
  // The pull hands on a remote movement: its note goes with its marker.
  return apply_stock_movement_event(*connection, event.data, event.id, event.seq, util::clock_skew(),
                                    remote_change_entities(event));
}

ApplyResult reassert_own_stock_count(const records::Event& event) {
  auto movement = json::deserialize_from_value<records::StockMovementEvent>(event.data);
  if (!movement) return std::unexpected(CommandError::parse_error());
  // Any other own movement is applied as a remote one: its row is here
  // already and only takes its place.
  if (!movement->set_to) return apply_stock_movement_event(event);
  auto connection = db::open_database();
  if (!connection) return std::unexpected(CommandError::parse_error());
  auto stated = stock_movements::reassert_stock_count(*connection, kardex_row(*movement),
                                                      stock_movements::AppliedEventMarker{event.id, event.seq},
                                                      count_context(*movement), util::clock_skew());
  if (!stated) return std::unexpected(CommandError::parse_error());
  return {};
}

}  // namespace belmo::sync
