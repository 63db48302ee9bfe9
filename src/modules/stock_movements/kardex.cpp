/*
 * Writes stock movements into the kardex together with what hangs on them: the event marker, the
 * remote change notes and the re-evaluation of local sales after a count. apply_stock_movement
 * opens and commits the transaction; apply_movements_in_transaction checks the marker, then sends
 * sale voids to apply_sale_void and other origins to apply_one, movement by movement.
 * reassert_stock_count has its own path but shares ledger_row, the finite check and the
 * re-evaluation. Marker and rows must share one transaction, or a failure between them could leave
 * an event marked whose stock never moved.
 */
#include "modules/stock_movements/kardex.hpp"

#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "json/debug.hpp"
#include "modules/sales/count_effects.hpp"
#include "modules/sales/stock_effects.hpp"
#include "modules/sales/void_guards.hpp"
#include "modules/sales/void_server_return.hpp"
#include "modules/store/entity_store.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <system_error>

namespace belmo::stock_movements {
namespace {


// The sale-void lines of the server: each goes through the sale's stock
// effect, which writes its "void_" row and returns the stock.
std::expected<void, CommandError> apply_sale_void(db::Connection& tx, const std::string& sale_id,
                                                  const std::vector<KardexMovement>& movements,
                                                  const std::string& created_at, std::optional<std::int64_t> seq) {
  // Read once before the loop, so all lines of the void are applied under the same answer,
  // whatever the earlier lines wrote.
  const bool known = sales::sale_known_locally(tx, sale_id);
  for (const KardexMovement& movement : movements) {
    auto applied = sales::apply_void_stock_line(tx, sale_id, movement.ingredient_id,
                                                quantity_from_text(movement.quantity), created_at, known, seq);
    // The first failing line ends the void; the lines before it stay in the transaction until the
    // caller rolls back.
    if (!applied) {
      return http::db_failure(fmt::format("No se pudo aplicar el sale_void de {}: ", sale_id), applied.error(),
                              http::DbText::Plain);
    }
  }
  return {};
}

// A count's re-evaluation of the local sales, with its cyan line when any
// sale was deducted again or absorbed.
std::expected<void, CommandError> reevaluate_sales(db::Connection& tx, const KardexMovement& movement,
                                                   const CountContext& count, std::chrono::milliseconds skew) {
  // Only the presence of the effective stock is passed on here; its value reaches the ledger
  // through ledger_row.
  const sales::StockCountInfo info{count.effective_stock.has_value(), count.counted_at, count.received_at};
  auto outcome = sales::apply_count_to_local_sales(tx, movement.ingredient_id, info, skew);
  if (!outcome) return std::unexpected(sales::log_count_apply_failure(movement.ingredient_id, outcome.error().text()));
  if (outcome->sales_rededucted > 0 || outcome->sales_absorbed > 0) {
    util::log::notice(
        "[conteo] {}: fijado en {}; {} venta(s) posteriores se vuelven a descontar ({}), {} anterior(es) sin subir "
        "quedan absorbidas",
        movement.ingredient_id, json::debug_text(movement.set_to), outcome->sales_rededucted,
        movement_quantity_text(outcome->quantity_rededucted), outcome->sales_absorbed);
  }
  return {};
}

// The effective stock a count states: the server's, given with a counted
// time; none for any other.
std::optional<double> stated_effective(const KardexMovement& movement, const std::optional<CountContext>& count) {
  // All three are needed: a count of 12 with an effective stock of 9 but no counted time gives
  // none, and its row is written without a server-stated stock.
  if (!movement.set_to || !count || !count->counted_at) return std::nullopt;
  return count->effective_stock;
}

db::stock::KardexRow ledger_row(const MovementOrigin& origin, const KardexMovement& movement,
                                const std::optional<AppliedEventMarker>& marker,
                                const std::optional<CountContext>& count, const std::string& created_at) {
  // The key also settles ref_type and ref_id, so for sales and purchases the movement's own
  // references are not used.
  KardexRowKey key = kardex_row_key(origin, movement);
  db::stock::KardexRow row;
  row.id = std::move(key.id);
  row.ingredient_id = movement.ingredient_id;
  row.type = std::string(kardex_type_text(movement.type));
  row.quantity = movement.quantity;
  row.unit_cost = movement.unit_cost;
  row.ref_type = std::move(key.ref_type);
  row.ref_id = std::move(key.ref_id);
  row.note = movement.note;
  row.created_at = created_at;
  // A movement without an event leaves event_id and seq at the row's defaults.
  if (marker) {
    row.event_id = marker->event_id;
    row.seq = marker->seq;
  }
  row.set_to = movement.set_to;
  row.counted_at = movement.counted_at;
  // The moment the server gave the count, when the movement does not say it.
  if (movement.set_to && !row.counted_at && count && count->counted_at) {
    row.counted_at = util::to_rfc3339(*count->counted_at);
  }
  row.effective_stock = stated_effective(movement, count);
  return row;
}

std::expected<void, CommandError> apply_one(db::Connection& tx, const MovementOrigin& origin,
                                            const KardexMovement& movement, const std::optional<AppliedEventMarker>& marker,
                                            const std::optional<CountContext>& count, std::chrono::milliseconds skew,
                                            const std::string& created_at) {
  auto inserted = db::stock::record_kardex_row(tx, ledger_row(origin, movement, marker, count, created_at));
  if (!inserted) return http::db_failure("Insert stock movement error: ", inserted.error());
  // A row applied before moved the stock then; it may only have taken its
  // place in the server's order now.
  if (auto finite = check_stock_finite(tx, movement.ingredient_id); !finite) return finite;
  // A row that was already there ends here, so a repeated count does not go over the local sales a
  // second time.
  if (!*inserted) return {};
  if (count && movement.set_to) return reevaluate_sales(tx, movement, *count, skew);
  return {};
}

}  // namespace

std::string_view kardex_type_text(KardexType type) {
  switch (type) {
    case KardexType::In: return "IN";
    case KardexType::Out: return "OUT";
    case KardexType::Waste: return "WASTE";
    case KardexType::Adjust: return "ADJUST";
  }
  // Reached only by a value outside the four enumerators, which a cast could produce.
  return "IN";
}

// An id built from origin and ingredient comes out the same on each call, which is how a repeated
// movement is recognised. It also means that two movements of one ingredient in the same sale
// share an id: sale S1 and ingredient I7 give "sale_S1_I7" both times, so a caller has to bring
// them as one movement.
KardexRowKey kardex_row_key(const MovementOrigin& origin, const KardexMovement& movement) {
  const std::string& ingredient = movement.ingredient_id;
  if (const auto* sale = std::get_if<SaleOrigin>(&origin)) {
    return {fmt::format("sale_{}_{}", sale->sale_id, ingredient), "sale", sale->sale_id};
  }
  if (const auto* purchase = std::get_if<PurchaseOrigin>(&origin)) {
    std::string id = fmt::format("pur_{}_{}", purchase->expense_id, ingredient);
    // A reversal needs a row of its own beside the purchase it undoes: for expense E1 and
    // ingredient I7, quantity "5" gives "pur_E1_I7" and "-5" gives "rev_pur_E1_I7". Text that is
    // not a number counts as 0 and keeps the plain id.
    if (quantity_from_text(movement.quantity) < 0) id = "rev_" + id;
    return {std::move(id), "purchase", purchase->expense_id};
  }
  if (const auto* void_ = std::get_if<SaleVoidOrigin>(&origin)) {
    return {fmt::format("void_{}_{}", void_->sale_id, ingredient), "sale_void", void_->sale_id};
  }
  if (movement.ref_id) {
    return {fmt::format("adj_{}_{}", *movement.ref_id, ingredient), movement.ref_type, movement.ref_id};
  }
  // Nothing identifies this movement, so it gets a new id on each call and a repeat cannot be
  // recognised by its row; for a remote event, the marker has to stop it.
  return {util::new_uuid_v4(), movement.ref_type, std::nullopt};
}

std::string movement_quantity_text(double quantity) {
  // The comparison with 0 also catches negative zero, which would print as "-0". Infinity and NaN
  // have no decimal form and become "0" too.
  if (quantity == 0 || !std::isfinite(quantity)) return "0";
  // Fixed notation without a precision is the shortest text that reads back
  // as the same number.
  char buffer[512];
  // The buffer holds any finite double in fixed notation: the largest take 309 digits, the
  // smallest about 324 places after the point.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, quantity, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", quantity);
  return std::string(buffer, end);
}

double quantity_from_text(std::string_view text) { return util::number_or_zero(text); }

std::expected<void, CommandError> check_stock_finite(db::Connection& tx, std::string_view ingredient_id) {
  // An overflow stores inf, and inf minus inf stores NULL.
  auto stock = tx.query_optional("SELECT stock FROM ingredients WHERE id = ?",
                                 [](const db::Row& row) -> std::optional<double> {
                                   if (row.is_null(0)) return std::nullopt;
                                   return row.real(0);
                                 },
                                 ingredient_id);
  if (!stock) return http::db_failure("Read ingredient stock error: ", stock.error());
  // Two empty cases are told apart: no row means the ingredient is missing, which is accepted,
  // while a row whose stock is NULL falls through to the error below, as infinity does. For
  // example, 1e308 plus 1e308 overflows to infinity and is refused.
  if (!stock->has_value()) return {};
  const std::optional<double>& value = **stock;
  if (value && std::isfinite(*value)) return {};
  return std::unexpected(CommandError::api_error(std::string(kStockNotFiniteText)));
}

std::expected<bool, db::DbError> is_event_applied(db::Connection& connection, std::string_view event_id) {
  auto found = TRY(connection.query_optional("SELECT 1 FROM applied_events WHERE event_id = ?",
                                         [](const db::Row&) { return true; }, event_id));
  // The row's existence is the whole answer; its seq and time are not looked at.
  return found.has_value();
}

std::expected<void, db::DbError> insert_applied_event(db::Connection& connection, std::string_view event_id,
                                                      std::optional<std::int64_t> seq) {
  // A conflict with an existing row is skipped without an error, so that row keeps its first seq
  // and time.
  TRY(connection.execute_with("INSERT OR IGNORE INTO applied_events (event_id, seq, applied_at) VALUES (?, ?, ?)",
                                      event_id, seq, util::to_rfc3339(util::now())));
  return {};
}

std::expected<void, db::DbError> note_remote_changes(db::Connection& connection, const std::vector<std::string>& entities,
                                                     std::optional<std::int64_t> seq) {
  const std::int64_t at = seq.value_or(kUnnumberedNote);
  for (const std::string& entity : entities) {
    // In the update, the bare seq is the stored value and excluded.seq the incoming one: with 8
    // stored, an incoming 5 leaves 8 and an incoming 11 makes it 11. An event without a seq brings
    // the lowest 64-bit integer, so it can create a note but not move an existing one.
    TRY(connection.execute_with(
        "INSERT INTO remote_change_notes (entity, seq) VALUES (?, ?) "
        "ON CONFLICT(entity) DO UPDATE SET seq = MAX(seq, excluded.seq)",
        entity, at));
  }
  return {};
}

std::expected<bool, CommandError> apply_movements_in_transaction(db::Connection& tx, const MovementOrigin& origin,
                                                                 const std::vector<KardexMovement>& movements,
                                                                 const std::optional<AppliedEventMarker>& marker,
                                                                 const std::optional<CountContext>& count,
                                                                 std::chrono::milliseconds skew,
                                                                 const std::string& created_at) {
  // The marker is written before the movements, and both last or vanish with the caller's
  // transaction. An event with an empty movement list is still recorded, so it is not taken up
  // again.
  if (marker) {
    auto applied = is_event_applied(tx, marker->event_id);
    if (!applied) return http::db_failure("Read applied event error: ", applied.error());
    if (*applied) return false;
    if (auto noted = insert_applied_event(tx, marker->event_id, marker->seq); !noted) {
      return http::db_failure("Insert applied event error: ", noted.error());
    }
    if (auto noted = note_remote_changes(tx, marker->noted, marker->seq); !noted) {
      return http::db_failure("Insert remote change note error: ", noted.error());
    }
  }
  if (const auto* void_ = std::get_if<SaleVoidOrigin>(&origin)) {
    // Voids leave the common path here: count and skew play no part, and of the marker only the
    // seq is passed on.
    TRY(apply_sale_void(tx, void_->sale_id, movements, created_at, marker ? marker->seq : std::nullopt));
    return true;
  }
  for (const KardexMovement& movement : movements) {
    TRY(apply_one(tx, origin, movement, marker, count, skew, created_at));
  }
  // This says the call was carried through, not that its rows were new; it is also the answer when
  // they were all there before.
  return true;
}

std::expected<bool, CommandError> apply_stock_movement(db::Connection& connection, const MovementOrigin& origin,
                                                       const std::vector<KardexMovement>& movements,
                                                       const std::optional<AppliedEventMarker>& marker,
                                                       const std::optional<CountContext>& count,
                                                       std::chrono::milliseconds skew) {
  // Immediate takes SQLite's write lock at the start, so no other connection can apply the same
  // event between the marker check and its insert.
  auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
  if (!tx) return http::db_failure("Transaction begin error: ", tx.error());
  // The work runs on `connection` itself, where `tx` is open. The clock is read once, so the rows
  // of one call share their created_at.
  auto applied = apply_movements_in_transaction(connection, origin, movements, marker, count, skew,
                                                util::to_rfc3339(util::now()));
  if (!applied || !*applied) return applied;  // the transaction rolls back as it goes
  if (auto done = tx->commit(); !done) return http::db_failure("Transaction commit error: ", done.error());
  return true;
}

std::expected<bool, CommandError> reassert_stock_count(db::Connection& connection, const KardexMovement& movement,
                                                       const AppliedEventMarker& marker,
                                                       const std::optional<CountContext>& count,
                                                       std::chrono::milliseconds skew) {
  // A movement without set_to is no count. It is turned away before the transaction, so its event
  // is not marked as applied.
  if (!movement.set_to) return false;
  auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
  if (!tx) return http::db_failure("Transaction begin error: ", tx.error());
  auto applied = is_event_applied(connection, marker.event_id);
  if (!applied) return http::db_failure("Read applied event error: ", applied.error());
  if (*applied) return false;
  if (auto noted = insert_applied_event(connection, marker.event_id, marker.seq); !noted) {
    return http::db_failure("Insert applied event error: ", noted.error());
  }
  // OtherOrigin builds the id from the movement's ref_id ("adj_", ref_id, "_", ingredient). That
  // is how the existing row is met again, so the movement must carry the ref_id the count was
  // first recorded with.
  auto placed = db::stock::record_kardex_row(
      connection, ledger_row(OtherOrigin{}, movement, marker, count, util::to_rfc3339(util::now())));
  if (!placed) return http::db_failure("Update ingredient stock error: ", placed.error());
  TRY(check_stock_finite(connection, movement.ingredient_id));
  // Unlike in apply_one, this does not depend on what record_kardex_row answered: the row is
  // expected to exist already, and the sales still have to be weighed against the count as the
  // server gave it.
  if (count) {
    TRY(reevaluate_sales(connection, movement, *count, skew));
  }
  if (auto done = tx->commit(); !done) return http::db_failure("Transaction commit error: ", done.error());
  return true;
}

}  // namespace belmo::stock_movements
