/*
 * Carries a sale changed by the backend into the two sales databases, the hot one first and the
 * archive second. The header goes through the repository, and the credit note and the invoice id
 * through statements on a connection leased here. The order matters: a failed header returns
 * before anything else is written, while a failed credit-note write only logs and lets the next
 * step run.
 */
#include "modules/sales/remote_update.hpp"

#include "db/connection.hpp"
#include "db/sale_rows.hpp"
#include "db/sales_database.hpp"
#include "http/db_failure.hpp"
#include "modules/sales/repository.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <string>

namespace belmo::sales {
namespace {

using OpenedPool = std::expected<db::SharedPool, std::string>;

// The credit-note state on one file; a failure is a warning only.
void write_remote_credit_note(const OpenedPool& pool, std::string_view sale_id, const CreditNoteState& state) {
  // The pool, the lease and the statement all fail into this one warning, and the function returns
  // nothing, so the caller cannot stop on it.
  auto report = [&](const std::string& error) {
    util::log::warn("[ventas] no se pudo guardar el estado de la nota crédito de {}: {}", sale_id, error);
  };
  if (!pool) return report(pool.error());
  auto lease = (*pool)->acquire();
  if (!lease) return report(lease.error().pool_text());
  auto done = store_credit_note_state(lease->connection(), sale_id, state);
  if (!done) report(done.error().pool_text());
}

// Unlike the credit note, a failure at any of the three steps here is returned, and it becomes the
// result of the whole update.
std::expected<void, http::CommandError> write_archive_invoice(const OpenedPool& pool, const std::string& sale_id,
                                                              const std::string& invoice_id) {
  constexpr std::string_view kLead = "Anular venta (anotar la factura en el histórico): ";
  if (!pool) return http::db_failure(kLead, pool.error());
  auto lease = (*pool)->acquire();
  if (!lease) return http::db_failure(kLead, lease.error());
  auto done = db::sale_rows::set_invoice(lease->connection(), sale_id, invoice_id);
  if (!done) return http::db_failure(kLead, done.error());
  return {};
}

}  // namespace

std::expected<std::int64_t, db::DbError> store_credit_note_state(db::Connection& connection,
                                                                 std::string_view sale_id,
                                                                 const CreditNoteState& state) {
  return db::sale_rows::set_credit_note(connection, sale_id, state.status, state.error);
}

std::expected<void, http::CommandError> write_remote_sale_update(const SaleRepository& repository,
                                                                 const records::Sale& sale,
                                                                 const std::optional<CreditNoteState>& credit_note) {
  // database.sqlite.
  TRY(repository.update_sale(sale.id, sale));
  if (credit_note) write_remote_credit_note(repository.pool(), sale.id, *credit_note);

  // sales.sqlite, which holds the sale once it is archived.
  if (!credit_note && !sale.electronic_invoice_id) return {};
  // The archive is opened only when there is something to write in it. A pool that did not open is
  // passed on as its error text, and the writer that receives it decides: a warning for the credit
  // note, a failure for the invoice.
  const OpenedPool archive = db::get_sales_pool();
  if (credit_note) write_remote_credit_note(archive, sale.id, *credit_note);
  if (sale.electronic_invoice_id) return write_archive_invoice(archive, sale.id, *sale.electronic_invoice_id);
  return {};
}

}  // namespace belmo::sales
