/*
 * Describes the company configuration to the json layer and offers typed entry points for reading
 * and writing it. Reply text and already parsed values are both read through the same field table,
 * which also serves the key lookup and the writer. A change to a row therefore changes reading,
 * writing and field numbers together.
 */
#include "records/company_config.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

namespace belmo::config {

// Declared in the namespace of TicketConfig so that an unqualified call with a TicketConfig
// pointer finds it by argument-dependent lookup.
const json::RecordDesc& json_record_of(const TicketConfig*) {
  using namespace belmo::json;
  static const RecordDesc desc{
      "TicketConfig", {field<&TicketConfig::print_delivery_default>("printDeliveryDefault", "print_delivery_default")}};
  return desc;
}

}  // namespace belmo::config

namespace belmo::records {

const json::RecordDesc& json_record_of(const CompanyConfig*) {
  using namespace belmo::json;
  using C = CompanyConfig;
  // The row order fixes the field numbers, from 0 for "id" to 10 for "ticket", as well as the
  // array positions. Insert a row in the middle and every later number shifts.
  static const RecordDesc desc{"CompanyConfig",
                               {
                                   field<&C::id>("id", "id", Optional),
                                   field<&C::last_sync>("lastSync", "last_sync", Optional),
                                   field<&C::name>("name", "name", Optional),
                                   field<&C::address>("address", "address", Optional),
                                   field<&C::phone>("phone", "phone", Optional),
                                   field<&C::nit>("nit", "nit", Optional),
                                   field<&C::printer_name>("printerName", "printer_name", Optional),
                                   field<&C::kitchen_printer_name>("kitchenPrinterName", "kitchen_printer_name", Optional),
                                   masked(field<&C::pin>("pin", "pin", Optional)),
                                   field<&C::order_product>("orderProduct", "order_product", Optional),
                                   field<&C::ticket>("ticket", "ticket", Optional),
                               }};
  return desc;
}

const json::RecordDesc& json_record_of(const ReponseUpdateCompanyServer*) {
  using namespace belmo::json;
  static const RecordDesc desc{"ReponseUpdateCompanyServer",
                               {
                                   field<&ReponseUpdateCompanyServer::result>("result", "result"),
                                   field<&ReponseUpdateCompanyServer::sync>("sync", "sync", Optional),
                               }};
  return desc;
}

std::expected<CompanyConfig, json::JsonError> company_config_from_json_text(std::string_view text) {
  return json::parse_json_reply<CompanyConfig>(text);
}

std::expected<ReponseUpdateCompanyServer, json::JsonError> reponse_update_company_server_from_json_text(
    std::string_view text) {
  return json::parse_json_reply<ReponseUpdateCompanyServer>(text);
}

std::expected<CompanyConfig, json::JsonError> company_config_from_value(const nlohmann::json& value) {
  return json::deserialize_from_value<CompanyConfig>(value);
}

// The null pointer only selects the overload and is never dereferenced. For example, "pin" gives 8
// and an unknown key gives none.
std::optional<std::size_t> company_config_field_from_str(std::string_view key) {
  const int i = json_record_of(static_cast<const CompanyConfig*>(nullptr)).find(key);
  // The negative result must be caught before the cast, which would turn it into a huge index.
  if (i < 0) return std::nullopt;
  return static_cast<std::size_t>(i);
}

// Text already in `out` is kept, so a caller can build a larger message around the record.
void company_config_to_json(const CompanyConfig& config, std::string& out) {
  json::detail::write_text(json::kind_of<CompanyConfig>, &config, out);
}

std::string company_config_to_json_bytes(const CompanyConfig& config) {
  std::string out;
  // Only a starting capacity: longer text makes the string grow.
  out.reserve(128);
  company_config_to_json(config, out);
  return out;
}

}  // namespace belmo::records
