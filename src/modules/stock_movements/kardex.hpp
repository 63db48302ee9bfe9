// The kardex: the table stock_movements of database.sqlite, the history of
// every stock movement (entries, removals, waste and counts recorded here,
// purchases, the stock sale voids return, and every movement that arrives
// from the server), with the running stock kept in ingredients.stock.
//
// A kardex row is idempotent by its id, which is derived from where the
// movement comes from, so a movement applied twice moves the stock once.
// `apply_stock_movement` writes the rows of one call and the stock they move
// in one transaction; a remote event's marker in applied_events makes the
// same event apply once, and the rows it writes keep the event's id.
//
// Synchronous, on the caller's connection and thread (the command's guarded
// connection, or the event applier's). Failures print their red line and are
// CommandError::Unknown; on any failure the call leaves nothing behind.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "http/command_error.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace belmo::stock_movements {

using http::CommandError;

// The kardex spelling of a movement's kind: "IN", "OUT", "WASTE", "ADJUST".
enum class KardexType { In, Out, Waste, Adjust };
std::string_view kardex_type_text(KardexType type);

// One movement handed to `apply_stock_movement`. `quantity` is the signed
// change as decimal text (see movement_quantity_text).
struct KardexMovement {
  std::optional<double> set_to;
  std::optional<double> unit_cost;
  std::string ingredient_id;
  std::string quantity;
  std::optional<std::string> ref_type;
  std::optional<std::string> ref_id;
  std::optional<std::string> note;
  KardexType type = KardexType::In;
  // A count's moment (RFC 3339), as the server is told or tells it.
  std::optional<std::string> counted_at;
};

// Where the movements of one call come from; it decides each row's id,
// ref_type and ref_id. For Other they come from each movement.
struct SaleOrigin {
  std::string sale_id;
};
struct PurchaseOrigin {
  std::string expense_id;
};
struct SaleVoidOrigin {
  std::string sale_id;
};
struct OtherOrigin {};
using MovementOrigin = std::variant<SaleOrigin, PurchaseOrigin, SaleVoidOrigin, OtherOrigin>;

// The remote event that carries the movements, and the entities it notes
// in remote_change_notes at its seq with its applied_events row.
struct AppliedEventMarker {
  std::string event_id;
  std::optional<std::int64_t> seq;
  std::vector<std::string> noted;
};

// The seq a note of an event without one stands at: before every other.
inline constexpr std::int64_t kUnnumberedNote = std::numeric_limits<std::int64_t>::min();

// What a remote count says besides its setTo (server clock).
struct CountContext {
  std::optional<double> effective_stock;
  std::optional<util::Instant> counted_at;
  std::optional<util::Instant> received_at;
};

// The row identity of one movement under `origin`.
struct KardexRowKey {
  std::string id;
  std::optional<std::string> ref_type;
  std::optional<std::string> ref_id;
};
KardexRowKey kardex_row_key(const MovementOrigin& origin, const KardexMovement& movement);

// The shortest decimal text that reads back as the same number, without
// exponent, without a fractional part for whole numbers, and never "-0":
// 2, 2.5, -3, 0.0000004.
std::string movement_quantity_text(double quantity);

// A decimal text (white space around it ignored) as a number; 0 when it is
// not one.
double quantity_from_text(std::string_view text);

// The stock of `ingredient_id` as it stands after a change made on `tx`:
// nothing when it is a finite number (or the ingredient is missing), else
// ApiError kStockNotFiniteText, and the caller rolls back what it wrote.
inline constexpr std::string_view kStockNotFiniteText =
    "La cantidad es demasiado grande: el stock del insumo no sería un número válido.";
std::expected<void, CommandError> check_stock_finite(db::Connection& tx, std::string_view ingredient_id);

// The ledger of remote events already applied.
std::expected<bool, db::DbError> is_event_applied(db::Connection& connection, std::string_view event_id);
std::expected<void, db::DbError> insert_applied_event(db::Connection& connection, std::string_view event_id,
                                                      std::optional<std::int64_t> seq);
// Notes each entity at `seq` (an entity noted at a higher seq keeps it).
std::expected<void, db::DbError> note_remote_changes(db::Connection& connection, const std::vector<std::string>& entities,
                                                     std::optional<std::int64_t> seq);

// In one transaction: the marker (an event already applied answers false and
// writes nothing), then every movement's row once and, for a new row, its
// stock change; with a count context, a count re-evaluates the local sales.
// `skew` moves local sale times onto the server's clock (zero for manual
// movements).
std::expected<bool, CommandError> apply_stock_movement(db::Connection& connection, const MovementOrigin& origin,
                                                       const std::vector<KardexMovement>& movements,
                                                       const std::optional<AppliedEventMarker>& marker,
                                                       const std::optional<CountContext>& count,
                                                       std::chrono::milliseconds skew);

// The same inside a transaction the caller opened on `tx` (and commits or
// rolls back), with the rows' created_at text given.
std::expected<bool, CommandError> apply_movements_in_transaction(db::Connection& tx, const MovementOrigin& origin,
                                                                 const std::vector<KardexMovement>& movements,
                                                                 const std::optional<AppliedEventMarker>& marker,
                                                                 const std::optional<CountContext>& count,
                                                                 std::chrono::milliseconds skew,
                                                                 const std::string& created_at);

// This till's own count, met again as its event: in one transaction the
// marker (an event already applied answers false), the count's row takes
// its place in the server's order with the effective stock the server
// stated, the stock is derived again from the rows, and the local sales are
// re-evaluated as for a remote count. The count's kardex row is already
// here: none is written.
std::expected<bool, CommandError> reassert_stock_count(db::Connection& connection, const KardexMovement& movement,
                                                       const AppliedEventMarker& marker,
                                                       const std::optional<CountContext>& count,
                                                       std::chrono::milliseconds skew);

}  // namespace belmo::stock_movements
