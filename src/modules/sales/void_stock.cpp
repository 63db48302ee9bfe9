/*
 * Settles the stock of a voided sale and queues the void for the backend. Giving back first claims
 * the sale's snapshot and then writes one kardex row for each nonzero line; keeping closes the
 * snapshot with no rows, and leaving changes nothing. The same return serves local voids and the
 * backend's stock movement, which differ only in the error type they need. These helpers work on
 * the caller's open transaction, while void_transaction opens and commits its own around stock and
 * queue.
 */
#include "modules/sales/void_stock.hpp"

#include "db/sale_effects.hpp"
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"
#include "modules/sales/stock_effects.hpp"
#include "modules/sales/void_guards.hpp"
#include "modules/sales/void_payload.hpp"
#include "outbox/queue.hpp"
#include "outbox/rows.hpp"
#include "records/entity_kind.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <utility>

namespace belmo::sales {
namespace {

constexpr std::string_view kVoidNote = "Anulación de venta";

// Keeps the name of the failed step beside the database error. return_void_stock puts both into
// its command error; return_local_snapshot passes on the error alone.
struct StepError {
  std::string_view label;
  db::DbError error;
};

std::expected<bool, StepError> give_back(db::Connection& tx, std::string_view sale_id, std::string_view at) {
  // Claiming comes before any row is written. A count of zero means there was no open snapshot to
  // close, so a second return for the sale ends here without adding stock.
  auto claimed = db::sale_effects::close_local_restored(tx, sale_id, at);
  if (!claimed) return std::unexpected(StepError{"marcar devuelta", std::move(claimed.error())});
  if (*claimed == 0) return false;
  auto lines_text = tx.query_one("SELECT lines FROM sale_stock_effects WHERE sale_id = ?",
                                 [](const db::Row& row) { return row.text(0); }, sale_id);
  if (!lines_text) return std::unexpected(StepError{"leer líneas", std::move(lines_text.error())});
  // Lines that cannot be parsed count as none; the snapshot stays claimed and the result is still
  // true.
  const auto lines = parse_effect_lines(*lines_text).value_or(std::map<std::string, double>{});
  for (const auto& [ingredient, quantity] : lines) {
    if (quantity == 0) continue;
    auto kardex = db::stock::record_kardex_row(tx, void_return_row(sale_id, ingredient, quantity, at, std::nullopt));
    if (!kardex) return std::unexpected(StepError{"kardex de la devolución", std::move(kardex.error())});
  }
  return true;
}

}  // namespace

// Local and server returns both build their rows here, so one sale and ingredient give one id
// whichever side comes first: sale "7" and ingredient "a" give "void_7_a". The text quantity is
// rounded, while change keeps the exact value.
db::stock::KardexRow void_return_row(std::string_view sale_id, std::string_view ingredient_id, double quantity,
                                     std::string_view at, std::optional<std::int64_t> seq) {
  db::stock::KardexRow row;
  row.id = fmt::format("void_{}_{}", sale_id, ingredient_id);
  row.ingredient_id = std::string(ingredient_id);
  row.type = "IN";
  row.quantity = kardex_quantity_text(quantity);
  row.ref_type = "sale_void";
  row.ref_id = std::string(sale_id);
  row.note = std::string(kVoidNote);
  row.created_at = std::string(at);
  row.seq = seq;
  row.change = quantity;
  return row;
}

// A value other than 0 or 1 becomes Leave, so an unknown number moves no stock.
StockAction stock_action_from(std::uint8_t value) {
  if (value == 0) return StockAction::GiveBack;
  if (value == 1) return StockAction::Keep;
  return StockAction::Leave;
}

// Rounds to six decimals, which drops floating-point residue: 0.30000000000000004 is written as
// "0.3". A tiny negative such as -0.0000001 rounds to negative zero, which compares equal to 0 and
// is therefore replaced by plain zero.
std::string kardex_quantity_text(double quantity) {
  double rounded = std::round(quantity * 1e6) / 1e6;
  if (rounded == 0) rounded = 0;  // no "-0"
  return fmt::format("{}", rounded);
}

// True only when this call itself returned the snapshot; keeping, leaving and an already closed
// snapshot all give false.
std::expected<bool, http::CommandError> return_void_stock(db::Connection& tx, std::string_view sale_id,
                                                          std::string_view operation_time, StockAction action) {
  switch (action) {
    case StockAction::Keep: {
      auto kept = db::sale_effects::close_kept(tx, sale_id, operation_time);
      if (!kept) return void_step_failure("cerrar sin devolver", kept.error());
      return false;
    }
    case StockAction::GiveBack: {
      auto given = give_back(tx, sale_id, operation_time);
      if (!given) return void_step_failure(given.error().label, given.error().error);
      return *given;
    }
    case StockAction::Leave: break;
  }
  return false;
}

std::expected<bool, db::DbError> return_local_snapshot(db::Connection& tx, std::string_view sale_id,
                                                       std::string_view operation_time) {
  auto given = give_back(tx, sale_id, operation_time);
  if (!given) return std::unexpected(std::move(given.error().error));
  return *given;
}

std::expected<void, http::CommandError> queue_void_row(db::Connection& tx, std::string_view sale_id,
                                                       std::optional<bool> restore_stock) {
  auto queued = outbox::has_live_row_of(tx, records::kinds::sale, sale_id, "delete");
  if (!queued) return void_step_failure("buscar la anulación en cola", queued.error());
  // One live void row per sale is enough. The earlier row keeps its own time and flag, and the
  // restore_stock given now is not merged into it.
  if (*queued) return {};
  const std::string voided_at = util::to_rfc3339_millis_z(util::now());
  const std::string payload = sale_void_payload(sale_id, restore_stock, voided_at);
  // The gate ties queueing to a command scope, which is how the same call can run without adding a
  // row.
  TRY(outbox::enqueue(tx, {records::kinds::sale, sale_id, "delete", payload}, {.gate = outbox::QueueGate::CommandScope}));
  return {};
}

// For sales that are not in the hot table: it changes no sale status, which stays with the caller.
// Stock and outbox row are committed together, and an error in either returns before the commit.
std::expected<void, http::CommandError> void_transaction(const db::SharedPool& pool, std::string_view sale_id,
                                                         StockAction action, std::optional<bool> restore_stock) {
  const std::string operation_time = util::to_rfc3339(util::now());
  auto connection = pool->acquire();
  if (!connection) return void_step_failure("abrir transacción", connection.error());
  auto tx = db::Transaction::begin(**connection, db::TransactionKind::Immediate);
  if (!tx) return void_step_failure("abrir transacción", tx.error());
  TRY(return_void_stock(**connection, sale_id, operation_time, action));
  if (auto queued = queue_void_row(**connection, sale_id, restore_stock); !queued) return queued;
  if (auto committed = tx->commit(); !committed) return void_step_failure("commit", committed.error());
  return {};
}

}  // namespace belmo::sales
