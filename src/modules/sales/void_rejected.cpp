/*
 * Reverses a local void after the backend's refusal, then clears the outbox row, writes the error
 * log and notifies the front end. The entry point fetches both pools and passes them on; the
 * databases are changed first, and the later steps run only if that succeeded. The hot table is
 * tried before the history, and the history is touched only when the hot table had nothing to
 * reactivate. Failures end in the log and are not handed to the caller. The text built from the
 * refusal goes both to the log entry and to the event.
 */
#include "modules/sales/void_rejected.hpp"

#include "db/sale_effects.hpp"
#include "db/sale_rows.hpp"

#include "db/db_error.hpp"
#include "db/error_log.hpp"
#include "db/sales_database.hpp"
#include "db/transaction.hpp"
#include "http/api_path.hpp"
#include "modules/sales/void_days.hpp"
#include "modules/sales/void_guards.hpp"
#include "modules/sales/void_row.hpp"
#include "outbox/direct_outcome.hpp"
#include "outbox/neighbours.hpp"
#include "records/entity_kind.hpp"
#include "shell/globals.hpp"
#include "shell/shell.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <optional>

namespace belmo::sales {
namespace {

// Tells a machine code from ordinary words before a colon. Besides the listed codes and the
// CREDIT_NOTE prefix, it accepts three or more characters that start with a capital and hold only
// capitals, digits and underscores: "SALE_LOCKED" passes, "Error" fails at its second letter and
// "NO" is too short.
bool is_server_code(std::string_view part) {
  if (part == "VOID_TOO_OLD" || part == "VOID_IN_PROGRESS" || part == "INVALID_RESTORE_STOCK") return true;
  if (part.starts_with("CREDIT_NOTE")) return true;
  if (part.size() < 3 || part.front() < 'A' || part.front() > 'Z') return false;
  for (char c : part) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Steps 2 to 7; a failure has been printed and is returned.
std::expected<void, http::CommandError> reactivate(const db::SharedPool& main_pool, const db::SharedPool& history_pool,
                                                   std::string_view sale_id) {
  // Carries the result out of the block below, whose end gives up the main connection before the
  // history pool is used.
  bool hot_changed = false;
  {
    auto connection = main_pool->acquire();
    if (!connection) return void_step_failure("abrir transacción", connection.error());
    db::Connection& tx = **connection;
    auto transaction = db::Transaction::begin(tx, db::TransactionKind::Immediate);
    if (!transaction) return void_step_failure("abrir transacción", transaction.error());
    auto changed = db::sale_rows::reactivate(tx, sale_id);
    if (!changed) return void_step_failure("reactivar en la tabla caliente", changed.error());
    hot_changed = *changed > 0;
    // The snapshot and the server wait change under the same commit as the sale's status, so an
    // active sale is not left with a snapshot still settled as voided.
    auto reopened = db::sale_effects::reopen_kept_local(tx, sale_id);
    if (!reopened) return void_step_failure("reabrir la foto de efectos", reopened.error());
    auto forgotten = db::sale_effects::forget_awaiting_server(tx, sale_id);
    if (!forgotten) return void_step_failure("olvidar la espera del servidor", forgotten.error());
    if (auto committed = transaction->commit(); !committed) {
      return void_step_failure("commit", committed.error());
    }
  }
  // The sale was in the hot table, so the history needs no change.
  if (hot_changed) return {};

  auto connection = history_pool->acquire();
  if (!connection) return void_step_failure("buscar en el histórico", connection.error());
  auto created_at = db::sale_rows::voided_created_at(**connection, sale_id);
  if (!created_at) return void_step_failure("buscar en el histórico", created_at.error());
  // Finding nothing here counts as success, so the caller still clears the outbox row and sends
  // the notice.
  if (!*created_at) return {};
  auto changed = db::sale_rows::reactivate(**connection, sale_id);
  if (!changed) return void_step_failure("reactivar en el histórico", changed.error());
  // The sale counts again in its business day, so that day is reopened for reconciling. A creation
  // time that yields no day skips this step.
  if (auto day = sale_business_day(**created_at)) {
    TRY(reopen_day_for_reconcile(history_pool, *day));
  }
  return {};
}

}  // namespace

std::string rejected_void_message(const http::CommandError& refusal) {
  // Refused here, before any request: the backend never saw the void.
  if (http::is_unsendable_id_error(refusal)) {
    return "La anulación de esta venta no se envió al servidor: su identificador no se puede usar en la ruta del "
           "servidor. La venta vuelve a estar activa.";
  }
  std::string raw;
  // For other kinds of refusal raw stays empty, which leads to the general message at the end.
  if (refusal.is(http::CommandError::Kind::ApiError) ||
      (refusal.is(http::CommandError::Kind::HttpStatus) && refusal.has_text())) {
    raw = refusal.text();
  }
  // This code gets the fixed age text in place of whatever the server wrote after it.
  if (raw.size() >= 12 && raw.starts_with("VOID_TOO_OLD")) {
    return fmt::format("{} La venta vuelve a estar activa.", kVoidAgeText);
  }
  std::string detail = raw;
  // Cuts a leading code and the two characters of ": ". "VOID_IN_PROGRESS: espera" becomes
  // "espera", while "Error: espera" stays whole because "Error" is not a code.
  if (auto split = raw.find(": "); split != std::string::npos && is_server_code(std::string_view(raw).substr(0, split))) {
    detail = raw.substr(split + 2);
  }
  detail = util::trim_white_space(detail);
  if (detail.empty()) return "El servidor rechazó la anulación de esta venta: la venta vuelve a estar activa.";
  return fmt::format("El servidor rechazó la anulación de esta venta ({}). La venta vuelve a estar activa.", detail);
}

void handle_rejected_void_on(const db::SharedPool& main_pool, const db::SharedPool& history_pool,
                             std::string_view sale_id, const http::CommandError& refusal) {
  // Stopping here keeps the outbox row and sends no notice, since the message would claim that the
  // sale is active again.
  if (auto undone = reactivate(main_pool, history_pool, sale_id); !undone) {
    util::log::error("No se pudo revertir la anulación rechazada de {}: {}", sale_id, undone.error());
    return;
  }
  // The sale is already active by now, so a failure here is only logged and the user is still
  // told.
  if (auto cleared = outbox::clear_after_direct_upload(records::kinds::sale, sale_id, "delete"); !cleared) {
    util::log::error("No se pudo quitar la anulación rechazada de {}: {}", sale_id, cleared.error());
  }
  const std::string message = rejected_void_message(refusal);
  db::ErrorContext context;
  context.source = "sales::void::handle_rejected_void";
  context.entity = records::kinds::sale;
  context.entity_id = std::string(sale_id);
  context.details = message;
  db::log_error(db::ErrorCategory::Outbox, db::ErrorSeverity::Warning, db::ErrorOperation::Upload,
                http::is_unsendable_id_error(refusal)
                    ? fmt::format("Anulación de la venta {} no se envió al servidor (identificador no válido para la "
                                  "ruta): se revirtió en local",
                                  sale_id)
                    : fmt::format("Anulación de la venta {} rechazada por el servidor: se revirtió en local", sale_id),
                std::move(context));
  // Without an application handle there is no front end to tell, and the event is skipped.
  if (auto handle = shell::try_app_handle()) {
    const nlohmann::ordered_json payload = {{"saleId", std::string(sale_id)}, {"message", message}};
    if (auto emitted = handle->emit(kSaleVoidRevertedEvent, payload); !emitted) {
      util::log::error("No se pudo avisar a la UI de la anulación revertida: {}", emitted.error());
    }
  }
}

// Both pools must be at hand before anything is changed, because the sale may be in either
// database.
void handle_rejected_void(std::string_view sale_id, const http::CommandError& refusal) {
  auto main_pool = db::get_pool();
  if (!main_pool) {
    util::log::error("No se pudo revertir la anulación rechazada de {}: {}", sale_id, main_pool.error());
    return;
  }
  auto history_pool = db::get_sales_pool();
  if (!history_pool) {
    util::log::error("No se pudo revertir la anulación rechazada de {}: {}", sale_id, history_pool.error());
    return;
  }
  handle_rejected_void_on(*main_pool, *history_pool, sale_id, refusal);
}

void install_void_hooks() {
  // The lambda captures nothing; the pools are looked up anew at each refusal.
  outbox::hooks::set_handle_rejected_void(
      [](const std::string& sale_id, const http::CommandError& refusal) { handle_rejected_void(sale_id, refusal); });
}

}  // namespace belmo::sales
