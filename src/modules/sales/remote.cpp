/*
 * Sends the sale requests to the backend and turns its day reply into records. Creating has one
 * path: create_sale only makes the upload text and hands it to create_sale_with_body, which a
 * caller holding the queued text can call directly. A void takes its path from void_path, so a
 * path error comes back before a request is made. The functions share no state, and TRY hands a
 * failed step's error to the caller.
 */
#include "modules/sales/remote.hpp"

#include "config/api_base_url.hpp"
#include "http/api_path.hpp"
#include "http/typed_requests.hpp"
#include "modules/sales/void_payload.hpp"
#include "records/entity_kind.hpp"
#include "records/history_records.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace belmo::sales::remote_services {

// The id goes through http::PathPart::id before the query is appended, so an id that cannot be a
// segment ends here as an error.
std::expected<std::string, CommandError> void_path(std::string_view sale_id, std::optional<bool> restore_stock,
                                                   const std::optional<std::string>& voided_at) {
  const std::optional<std::string_view> at = voided_at ? std::optional<std::string_view>(*voided_at) : std::nullopt;
  auto path = TRY(http::api_path({records::path_of(records::SyncModule::Sale), http::PathPart::id(sale_id)}));
  return path + sale_void_query(restore_stock, at);
}

std::expected<records::ReponseServer, CommandError> create_sale(const records::Sale& sale) {
  // The same text the queue holds for the drain: the record in its declared
  // order, plus "orderId" for an order's sale.
  return create_sale_with_body(records::sale_upload_json(sale));
}

std::expected<records::ReponseServer, CommandError> create_sale_with_body(std::string_view body) {
  return http::api_post<records::ReponseServer>(config::api_base_url(), records::path_of(records::SyncModule::Sale),
                                                body, true);
}

std::expected<records::ReponseDeleteServer, CommandError> delete_sale(std::string_view sale_id,
                                                                      const std::optional<std::string>& voided_at,
                                                                      std::optional<bool> restore_stock) {
  const std::optional<std::string_view> at = voided_at ? std::optional<std::string_view>(*voided_at) : std::nullopt;
  auto path = TRY(void_path(sale_id, restore_stock, voided_at));
  // A stated stock choice travels in both the query and the body, made from the same two values so
  // that they agree. With no body the plain DELETE is sent.
  if (auto body = sale_void_body(restore_stock, at)) {
    return http::api_delete_with_body<records::ReponseDeleteServer>(config::api_base_url(), path, *body);
  }
  return http::api_delete<records::ReponseDeleteServer>(config::api_base_url(), path);
}

std::expected<std::vector<records::SaleBootstrap>, CommandError> get_sales_by_day(std::int64_t day_ms) {
  const std::string path = fmt::format("sales-resumen/by-day/{}", day_ms);
  auto reply = TRY(http::api_get<records::DayHistoryResponse>(config::api_base_url(), path, std::nullopt, true,
                                                             http::ReplySize::List));
  std::vector<records::SaleBootstrap> sales;
  // A reply without a result counts as a day with no sales, not as an error.
  if (!reply.result) return sales;
  const auto& values = reply.result->sales;
  std::size_t skipped = 0;
  for (const nlohmann::json& value : values) {
    auto sale = records::read_sale_bootstrap_from_value(value);
    // One unreadable sale does not fail the day: it is counted, logged and left out. Ten values
    // with two unreadable give eight sales and a summary of "2 de 10".
    if (!sale) {
      ++skipped;
      util::log::warn("Venta del historial remoto ignorada por formato inesperado: {}", sale.error().message);
      continue;
    }
    sales.push_back(std::move(*sale));
  }
  if (skipped > 0) {
    util::log::warn("Historial remoto: {} de {} venta(s) no se pudieron interpretar", skipped, values.size());
  }
  return sales;
}

}  // namespace belmo::sales::remote_services
