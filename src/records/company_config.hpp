// CompanyConfig: the company's configuration as the backend, the front end
// and this back end exchange it (name, address, phone, tax number, printers,
// PIN and order-product settings, last sync time, ticket options), read from
// the "company" replies, from remote COMPANY events and from the `data`
// argument of `update_company`, and written for the update request, the
// queued change and the commands' replies. ReponseUpdateCompanyServer is the
// backend's reply to an update (read only).
//
// Plain data and pure functions: any thread.
#pragma once

#include "config/config.hpp"
#include "json/describe.hpp"
#include "json/error.hpp"
#include "records/sync_reply.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::config {
// The ticket options' record: {"printDeliveryDefault": bool}, or [bool].
const json::RecordDesc& json_record_of(const TicketConfig*);
}  // namespace belmo::config

namespace belmo::records {

// No field is required: a missing key and null both give none. Every key is
// always written, in this order, none as null. The debug text shows the PIN
// as ***.
struct CompanyConfig {
  std::optional<std::string> id;
  std::optional<std::string> last_sync;
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::string> phone;
  std::optional<std::string> nit;
  std::optional<std::string> printer_name;
  std::optional<std::string> kitchen_printer_name;
  std::optional<std::string> pin;
  std::optional<std::string> order_product;
  std::optional<config::TicketConfig> ticket;

  friend bool operator==(const CompanyConfig&, const CompanyConfig&) = default;
};

struct ReponseUpdateCompanyServer {
  CompanyConfig result;
  std::optional<SyncResponse> sync;

  friend bool operator==(const ReponseUpdateCompanyServer&, const ReponseUpdateCompanyServer&) = default;
};

const json::RecordDesc& json_record_of(const CompanyConfig*);
const json::RecordDesc& json_record_of(const ReponseUpdateCompanyServer*);

// A reply body (GET "company"): object or array form, whitespace after it only.
std::expected<CompanyConfig, json::JsonError> company_config_from_json_text(std::string_view text);
// The reply to PUT "company".
std::expected<ReponseUpdateCompanyServer, json::JsonError> reponse_update_company_server_from_json_text(
    std::string_view text);
// A parsed value: the data of a COMPANY event, or the `data` argument of
// `update_company` (left as it was). An object by key, an array by position
// (all eleven present, at most eleven); any other kind fails expecting
// "struct CompanyConfig".
std::expected<CompanyConfig, json::JsonError> company_config_from_value(const nlohmann::json& value);

// The field number (0 to 10) of a wire key, matched exactly; none otherwise.
std::optional<std::size_t> company_config_field_from_str(std::string_view key);

// Appends the compact JSON of the record to `out`.
void company_config_to_json(const CompanyConfig& config, std::string& out);
// The compact JSON in a new buffer.
std::string company_config_to_json_bytes(const CompanyConfig& config);

}  // namespace belmo::records
