/*
 * Asks the backend for the sales list as raw JSON and takes each element through one chain: read
 * its re-deduction data, parse it, filter it, turn it into a creation request, store it, mark it
 * synced. The small helpers convert one piece or log one failure, and sync_sales decides what a
 * failure costs. A failed request or a database that cannot be opened ends the step at once, while
 * trouble with a single element lets the loop go on. Nothing is kept here between calls.
 */
#include "sync/resync/sales_bootstrap.hpp"

#include "config/api_base_url.hpp"
#include "db/error_log.hpp"
#include "db/pool.hpp"
#include "http/db_failure.hpp"
#include "http/typed_requests.hpp"
#include "json/debug.hpp"
#include "modules/sales/repository.hpp"
#include "records/sale_bootstrap.hpp"
#include "records/stock_quantities.hpp"
#include "records/sync_write_reply.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace belmo::sync::resync {
namespace {

constexpr std::string_view kSource = "sincronizer::elements::sales::sync_sales";

using SaleList = records::GetAllResponse<nlohmann::json>;

// A missing key, a null and a value that is not text all give nullopt, so a "receivedAt" sent as
// the number 5 counts as not sent and does not spoil the element.
std::optional<std::string> text_member(const nlohmann::json& element, std::string_view key) {
  if (!element.is_object()) return std::nullopt;
  const auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An element that is not an object, or that lacks the key, gives an empty map.
records::QuantityMap skipped_by_count_of(const nlohmann::json& element) {
  if (!element.is_object()) return {};
  const auto it = element.find("stockSkippedByCount");
  if (it == element.end()) return {};
  return records::quantity_map_from_json(*it);
}

void log_download_error(std::string message, const std::string& sale_id, std::string details) {
  db::log_error(db::ErrorCategory::Sync, db::ErrorSeverity::Error, db::ErrorOperation::Download, std::move(message),
                db::ErrorContext{.source = std::string(kSource),
                                 .entity = "Sale",
                                 .entity_id = sale_id,
                                 .details = std::move(details)});
}

// Only the fields copied here reach the store. The status is not among them, which works because
// sync_sales drops voided sales before it calls this.
records::SaleCreate sale_create_of(const records::SaleBootstrap& sale) {
  records::SaleCreate create;
  create.id = sale.id;
  create.items.reserve(sale.items.size());
  for (const auto& item : sale.items) {
    create.items.push_back(records::SaleItemCreate{.product_id = item.product_id,
                                                   .quantity = item.quantity,
                                                   .product_unit_price = item.product_unit_price,
                                                   .product_name = item.product_name});
  }
  // A sale sent without a destination is stored as Llevar.
  create.destination = sale.destination.value_or(records::Destination::Llevar);
  create.note = sale.note;
  create.payment_method = sale.payment_method;
  create.created_at = sale.created_at;
  return create;
}

sales::SkippedByCount skipped_for_store(const records::QuantityMap& skipped) {
  sales::SkippedByCount out;
  for (const auto& [ingredient, quantity] : skipped) out.emplace(ingredient, quantity);
  return out;
}

}  // namespace

std::expected<std::vector<BootstrappedSale>, http::CommandError> sync_sales() {
  const std::string date = util::to_rfc3339(util::now());
  // The list is typed as raw JSON elements so that one malformed sale fails in its own parse below
  // and does not fail the whole reply.
  auto reply = TRY(http::api_get<SaleList>(config::api_base_url(), records::path_of(records::SyncModule::Sale),
                                       std::vector<http::QueryPair>{{"date", date}}, true, http::ReplySize::List));

  auto pool = db::get_pool();
  if (!pool) return http::db_failure("Full resync: no se pudo abrir la base local para las ventas: ", pool.error());
  const sales::SaleRepository repository(*pool);

  std::vector<BootstrappedSale> stored_sales;
  // Only the first store error becomes the step's result; later ones reach the error log alone.
  std::optional<http::CommandError> first_store_error;
  for (const nlohmann::json& element : reply.result) {
    // Read from the raw element, independently of the sale's own parse. The id stays empty until
    // the sale has been stored.
    BootstrappedSale listed{.id = {},
                            .received_at = text_member(element, "receivedAt"),
                            .committed_at = text_member(element, "committedAt"),
                            .stock_skipped_by_count = skipped_by_count_of(element)};

    auto sale = records::sale_bootstrap_from_map_entry(element);
    if (!sale) {
      // An unreadable element is logged but does not set first_store_error, so it cannot make the
      // step fail.
      const auto& [id, reason] = sale.error();
      log_download_error(fmt::format("Venta {} del bootstrap ilegible: se omite y el bootstrap sigue", id), id,
                         reason);
      continue;
    }
    if (sale->id.empty()) {
      util::log::error("Venta del bootstrap sin id, se omite (no se puede deduplicar): {}",
                       records::sale_bootstrap_debug_fmt(*sale));
      continue;
    }
    // A sale without a status passes this test.
    if (sale->status && (*sale->status == sales::SALE_STATUS_VOIDED_LOCALLY ||
                         *sale->status == sales::SALE_STATUS_VOIDED_BY_BACKEND)) {
      continue;
    }
    if (sale->items.empty()) continue;

    // The quantities skipped by a count go in with the sale, and `listed` keeps its own copy for
    // the re-deduction.
    auto stored = sales::store_sale(repository, sale_create_of(*sale), false, false,
                                    skipped_for_store(listed.stock_skipped_by_count));
    if (!stored) {
      log_download_error(fmt::format("Venta {} del bootstrap no se pudo guardar; se sigue con las demás", sale->id),
                         sale->id, http::command_error_debug_fmt(stored.error()));
      if (!first_store_error) first_store_error = std::move(stored.error());
      continue;
    }
    // A failed mark costs only a warning: the sale is already stored, so it still joins the list.
    if (auto marked = sales::mark_sale_synced(repository, sale->id); !marked) {
      util::log::warn("Venta {} traída por bootstrap pero no se pudo marcar synced_at: {}", sale->id,
                      http::command_error_debug_fmt(marked.error()));
    }
    listed.id = sale->id;
    stored_sales.push_back(std::move(listed));
  }
  // If A and C are stored but B fails, the caller gets B's error and no list, although A and C
  // stay in the database.
  if (first_store_error) return std::unexpected(std::move(*first_store_error));
  return stored_sales;
}

}  // namespace belmo::sync::resync
