/*
 * Turns the void of a sale into JSON text and, later, that text into the query and body of a
 * request. The reading side parses the stored payload, picks out the flag and the time, and hands
 * both to the query and body builders. A value that is absent stays absent along the whole path,
 * so an undecided flag is never sent as false. No state is kept between calls.
 */
#include "modules/sales/void_payload.hpp"

#include "json/bounded.hpp"
#include "json/dump.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

#include <nlohmann/json.hpp>

namespace belmo::sales {
namespace {

// Keeps the members in the order they were added.
using OrderedJson = nlohmann::ordered_json;

}  // namespace

std::string sale_void_payload(std::string_view sale_id, std::optional<bool> restore_stock,
                              std::optional<std::string_view> voided_at) {
  OrderedJson payload = OrderedJson::object();
  payload["id"] = std::string(sale_id);
  if (restore_stock) payload["restoreStock"] = *restore_stock;
  if (voided_at) payload["voidedAt"] = std::string(*voided_at);
  return json::dump_compact(payload);
}

std::optional<std::string> payload_voided_at(std::string_view payload) {
  auto parsed = json::parse_bounded(payload);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find("voidedAt");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  // Trimming serves only the blank test; the returned text keeps its surrounding spaces.
  if (util::trim_white_space(value).empty()) return std::nullopt;
  return value;
}

std::string sale_void_query(std::optional<bool> restore_stock, std::optional<std::string_view> voided_at) {
  std::string query;
  auto add = [&](std::string part) {
    // The first part gets "?" and later ones "&", so a time without a flag still gives a
    // well-formed "?voidedAt=…".
    query += query.empty() ? "?" : "&";
    query += part;
  };
  if (restore_stock) add(std::string("restoreStock=") + (*restore_stock ? "true" : "false"));
  if (voided_at) add("voidedAt=" + util::percent_encode_unreserved(*voided_at));
  return query;
}

std::optional<std::string> sale_void_body(std::optional<bool> restore_stock, std::optional<std::string_view> voided_at) {
  // A time without a flag yields no body at all; it then travels in the query alone.
  if (!restore_stock) return std::nullopt;
  OrderedJson body = OrderedJson::object();
  body["restoreStock"] = *restore_stock;
  if (voided_at) body["voidedAt"] = std::string(*voided_at);
  return json::dump_compact(body);
}

VoidRequestText sale_void_request_from_payload(std::string_view payload) {
  std::optional<bool> restore;
  auto parsed = json::parse_bounded(payload);
  if (!parsed.is_discarded() && parsed.is_object()) {
    // A flag of another type, such as the string "true", counts as not given and is not converted.
    if (auto it = parsed.find("restoreStock"); it != parsed.end() && it->is_boolean()) restore = it->get<bool>();
  }
  const auto voided_at = payload_voided_at(payload);
  std::optional<std::string_view> at;
  // This is a view into voided_at, which has to stay alive until both builders have run.
  if (voided_at) at = *voided_at;
  return {sale_void_query(restore, at), sale_void_body(restore, at)};
}

}  // namespace belmo::sales
