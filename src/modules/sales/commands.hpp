// The bodies of the sale commands of the front end:
// - "create_sale": records one sale made at this till (with its stock, its
//   own-order mark and its outbox row) and starts its direct push;
// - "get_sales": the sales of the current business day, newest first, with
//   their credit-note members refreshed; starts one pull;
// - "delete_sale": decides how a sale may be voided (age, e-invoice lookup,
//   connectivity, the business's invoicing) and voids it locally, with its
//   void queued and pushed in the background, or through the backend first.
//
// Blocking; each runs on the task of its invocation. Background work is
// started with `spawn_background_task` and never awaited.
#pragma once

#include "http/command_error.hpp"
#include "records/history_records.hpp"
#include "records/sale_create.hpp"
#include "records/sale_record.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace belmo::sales {

// The stored sale, and the JSON text it is answered with when that text was
// written already (the sale's upload payload, when the sale read back is
// the one written and its payload is its plain JSON text).
struct CreatedSale {
  records::Sale sale;
  std::optional<std::string> text;
};
std::expected<CreatedSale, http::CommandError> create_sale_command(const records::SaleCreate& sale);

std::expected<std::vector<records::Sale>, http::CommandError> get_sales_command();

struct DeleteSaleArgs {
  std::string sale_id;
  std::optional<bool> restore_stock;  // none: not given
  std::optional<bool> invoiced;
  std::optional<std::string> created_at;
};

// The error is the user's text.
std::expected<records::DeleteSaleResponse, std::string> delete_sale_command(const DeleteSaleArgs& args);

// The user text of a void whose e-invoice could not be checked in a business
// that invoices.
inline constexpr std::string_view kInvoiceUnknownOfflineText =
    "No se pudo confirmar si esta venta tiene factura electrónica. Como el negocio factura electrónicamente, "
    "anularla requiere conexión (si tiene factura se genera una nota crédito). Conéctate e intenta de nuevo.";

}  // namespace belmo::sales
