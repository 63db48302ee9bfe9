// The sale requests to the backend: the POST of one new sale, the DELETE that
// voids a sale (its stock choice and void time in the query and, when the
// choice is stated, in a JSON body), and the read of the sales the backend
// holds for one business day. Sale ids go into paths as one encoded segment.
//
// Blocking, no state of their own; call from a task thread (the API client's
// business guard judges the calling task's scope). Errors are the API
// client's, returned unchanged.
#pragma once

#include "http/command_error.hpp"
#include "records/sale_bootstrap.hpp"
#include "records/sale_record.hpp"
#include "records/sync_write_reply.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::sales::remote_services {

using http::CommandError;

// "sales/{id}" followed by the void query; the path-segment error for an id
// that cannot be one.
std::expected<std::string, CommandError> void_path(std::string_view sale_id, std::optional<bool> restore_stock,
                      const std::optional<std::string>& voided_at);

// POST "sales" with the sale (never a list) as the body; an order's sale
// carries its "orderId".
std::expected<records::ReponseServer, CommandError> create_sale(const records::Sale& sale);
// The same POST with the sale's upload text as it was written for its queue
// row (`records::sale_upload_json` of the sale), not written again.
std::expected<records::ReponseServer, CommandError> create_sale_with_body(std::string_view body);

// DELETE "sales/{id}" with the void's query, and its body when the stock
// choice is stated.
std::expected<records::ReponseDeleteServer, CommandError> delete_sale(std::string_view sale_id,
                                                                      const std::optional<std::string>& voided_at,
                                                                      std::optional<bool> restore_stock);

// GET "sales-resumen/by-day/{ms}": the day's sales that read as
// `SaleBootstrap`, in the backend's order; the others are left out with a
// yellow line each and one summary line.
std::expected<std::vector<records::SaleBootstrap>, CommandError> get_sales_by_day(std::int64_t day_ms);

}  // namespace belmo::sales::remote_services
