/*
 * Carries a void through the hot table, the history and, for invoiced sales, the backend. The
 * local path stops at the first table that knows the sale; if neither does, it still settles stock
 * and queues the void. The online path checks the server's capability, asks for the void there and
 * then runs the local path with the outbox suppressed. Changes to the history also reopen or mark
 * the business day concerned, so that its totals can be brought up to date.
 */
#include "modules/sales/void_sale.hpp"

#include "db/sale_rows.hpp"

#include "modules/sales/remote.hpp"
#include "modules/sales/void_days.hpp"
#include "modules/sales/void_guards.hpp"
#include "modules/sales/void_row.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/queue.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

namespace belmo::sales {
std::expected<std::string, http::CommandError> void_sale_locally(std::string_view sale_id, StockAction action,
                                                                 std::optional<bool> restore_stock,
                                                                 std::optional<std::string_view> created_at_hint,
                                                                 const VoidPools& pools) {
  auto hot = TRY(void_sale_row(pools.main, sale_id, action, restore_stock));
  if (hot == VoidRowOutcome::Voided) return std::string(kOutcomeVoided);
  // A sale known to the hot table ends the search, even if it was voided before; the history is
  // not read.
  if (hot == VoidRowOutcome::AlreadyVoided) return std::string(kOutcomeAlreadyVoided);

  std::optional<db::sale_rows::StatusAndTime> history_row;
  {
    auto connection = pools.history->acquire();
    if (!connection) return void_step_failure("buscar en el histórico", connection.error());
    auto found = db::sale_rows::status_and_time(**connection, sale_id);
    if (!found) return void_step_failure("buscar en el histórico", found.error());
    history_row = std::move(*found);
  }

  // A history row without a creation time is handled like a sale that was not found, further down.
  if (history_row && history_row->created_at) {
    // Both 0 and 2 count as voided here.
    if (history_row->status == 0 || history_row->status == 2) return std::string(kOutcomeAlreadyVoided);
    // Stock and outbox row are committed before the history is flipped. If the flip fails, a
    // repeat finds the history row still active and runs again; the closed snapshot then returns
    // no stock twice, and an outbox row that is still live is not doubled.
    TRY(void_transaction(pools.main, sale_id, action, restore_stock));
    auto connection = pools.history->acquire();
    if (!connection) return void_step_failure("anular en el histórico", connection.error());
    auto changed = db::sale_rows::void_active(**connection, sale_id);
    if (!changed) return void_step_failure("anular en el histórico", changed.error());
    // Zero means that another void changed the row since it was read, so this call leaves the day
    // alone.
    if (*changed > 0) {
      if (auto day = sale_business_day(*history_row->created_at)) {
        TRY(reopen_day_for_reconcile(pools.history, *day));
      }
    }
    return std::string(kOutcomeVoided);
  }

  // No sale row exists to flip, yet a snapshot may still be open and the backend may still hold
  // the sale.
  TRY(void_transaction(pools.main, sale_id, action, restore_stock));
  // With no row to read, the caller's hint is the only source for the day. A recompute starts only
  // when marking the day reports true.
  if (created_at_hint) {
    if (auto day = sale_business_day(*created_at_hint)) {
      auto marked = TRY(mark_compacted_day(pools.history, *day));
      if (marked) spawn_recompute_compacted_days(pools.history);
    }
  }
  return std::string(kOutcomeNotFoundLocally);
}

std::expected<records::DeleteSaleResponse, http::CommandError> void_sale_online(
    std::string_view sale_id, bool keep_stock, std::optional<std::string_view> created_at_hint, const VoidPools& pools) {
  // Both refusals return before the backend or the local databases have been changed.
  switch (check_credit_note_capability()) {
    case CreditNoteCapability::Undetermined:
      return std::unexpected(http::CommandError::api_error(std::string(kInvoiceNeedsConnectionText)));
    case CreditNoteCapability::Unsupported:
      return std::unexpected(http::CommandError::api_error(
          "Para anular una venta facturada se necesita actualizar el servidor; por ahora anúlala desde la web."));
    case CreditNoteCapability::Supported: break;
  }
  const std::optional<std::string> voided_at = util::to_rfc3339_millis_z(util::now());
  const bool restore_stock = !keep_stock;
  std::optional<records::ReponseDeleteServer> reply;
  auto answer = remote_services::delete_sale(sale_id, voided_at, restore_stock);
  if (answer) {
    reply = std::move(*answer);
  } else if (!answer.error().is(http::CommandError::Kind::Conflict)) {
    return std::unexpected(http::CommandError::api_error(credit_note_void_error_text(answer.error())));
  }
  // The backend holds the void already: the local one queues nothing.
  auto outcome = TRY(outbox::with_outbox_suppressed([&] {
    // Keep closes the snapshot without a return. Leave does not touch it, so it is still open when
    // the backend's own stock return arrives and settles it.
    return void_sale_locally(sale_id, keep_stock ? StockAction::Keep : StockAction::Leave, restore_stock,
                             created_at_hint, pools);
  }));
  records::DeleteSaleResponse response{outcome, std::nullopt};
  // The backend accepted the void but gave no result, so the user is warned that the credit note
  // is not confirmed.
  if (reply && (!reply->result || reply->result->is_null())) response.warning = std::string(records::kCreditNoteNotConfirmed);
  if (reply && reply->sync) outbox::request_pull_after_piggyback(*reply->sync);
  return response;
}

}  // namespace belmo::sales
