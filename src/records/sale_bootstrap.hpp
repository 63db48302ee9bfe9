// Sale bootstrap records: a sale as the backend lists it (`SaleBootstrap`,
// with its lines `SaleBootstrapItem`), the readers of one listed sale and of
// a whole day's list, and the conversion of listed sales into `Sale` records.
// Only read, never written. Pure functions, any thread (the lenient list
// reader writes its warnings through util/log).
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"
#include "records/destination.hpp"
#include "records/sale_record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::records {

struct SaleBootstrapItem {
  std::string product_id;
  std::string product_name;
  std::uint32_t product_unit_price = 0;
  std::uint16_t quantity = 0;

  friend bool operator==(const SaleBootstrapItem&, const SaleBootstrapItem&) = default;
};

struct SaleBootstrap {
  std::string id;
  std::string created_at;
  std::optional<Destination> destination;
  std::optional<std::string> note;
  std::uint8_t payment_method = 0;
  std::vector<SaleBootstrapItem> items;
  std::optional<std::uint8_t> status;
  std::optional<std::string> electronic_invoice_id;
  std::optional<bool> has_active_electronic_invoice;
  std::optional<std::string> credit_note_status;
  std::optional<std::string> credit_note_error;

  friend bool operator==(const SaleBootstrap&, const SaleBootstrap&) = default;
};

const json::RecordDesc& json_record_of(const SaleBootstrapItem*);
const json::RecordDesc& json_record_of(const SaleBootstrap*);

// An object by key, an array by position (its defaulted tail may be left
// out); any other kind fails expecting "struct SaleBootstrap".
std::expected<SaleBootstrap, json::JsonError> read_sale_bootstrap_from_value(const nlohmann::json& value);
std::expected<SaleBootstrapItem, json::JsonError> sale_bootstrap_item_from_json_value(const nlohmann::json& value);

// One element of the backend's list of sales: the record, or the element's
// identifier (its "id" when that is a text, else empty) with the error text.
std::expected<SaleBootstrap, std::pair<std::string, std::string>> sale_bootstrap_from_map_entry(
    const nlohmann::json& element);

// The records that read, in input order; each value that does not read is
// dropped with the yellow line "Venta del historial remoto ignorada por
// formato inesperado: " and the error text.
std::vector<SaleBootstrap> sale_bootstrap_from_json_value(const std::vector<nlohmann::json>& values);

// The sale of a listed sale: status 0 when voided (0 or 2) else 1, no order
// number, "Llevar" when the destination is none, and no electronic invoice
// when the backend says it is not in force.
Sale sale_from_bootstrap(SaleBootstrap&& bootstrap);
// One `SaleItem` per line: empty id, status 1, the sale's id, and the total
// price × quantity, held at 4294967295 when it does not fit.
std::vector<SaleItem> sale_items_from_bootstrap_items(const std::vector<SaleBootstrapItem>& items,
                                                      std::string_view sale_id);
// The sales of the listed sales that have lines, in input order.
std::vector<Sale> sales_from_bootstraps(std::vector<SaleBootstrap>&& bootstraps);

std::string sale_bootstrap_debug_fmt(const SaleBootstrap& bootstrap);
std::string sale_bootstrap_item_debug_fmt(const SaleBootstrapItem& item);

}  // namespace belmo::records
