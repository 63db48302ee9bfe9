/*
 * Turns the settings and their nested records into JSON objects, one overload of `to_json` per
 * record type. The overload for `Config` builds the outer object and reaches the nested ones
 * through two helpers, one for optional values and one for maps. `ordered_json` keeps keys as
 * inserted, so the order of the assignments is the order of the output. The results are new values
 * that share nothing with the record.
 */
#include "config/config_json.hpp"

#include "config/store.hpp"
#include "json/dump.hpp"

#include <nlohmann/json.hpp>

namespace belmo::config {
namespace {

using nlohmann::ordered_json;

// An optional without a value becomes null, so its key still appears in the object. A stored
// false, 0 or empty text is a value and comes out as such. The two record types need their own
// `to_json`; the rest convert to JSON directly.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, TicketConfig> || std::is_same_v<T, BootstrapBackoff>) {
    return to_json(*value);
  } else {
    return *value;
  }
}

// An empty map gives {} and not null. The entries follow the iteration order of the unordered map,
// so the order of the business ids is not fixed.
template <class Record>
ordered_json map_json(const std::unordered_map<std::string, Record>& map) {
  ordered_json object = ordered_json::object();
  for (const auto& [id, record] : map) object[id] = to_json(record);
  return object;
}

}  // namespace

ordered_json to_json(const BusinessSyncCursor& c) {
  ordered_json j = ordered_json::object();
  j["last_sync"] = or_null(c.last_sync);
  j["last_seq"] = or_null(c.last_seq);
  j["sync_seq"] = or_null(c.sync_seq);
  j["bootstrapped"] = or_null(c.bootstrapped);
  j["seq_rewind_done"] = or_null(c.seq_rewind_done);
  j["seq_rewind_ceiling"] = or_null(c.seq_rewind_ceiling);
  j["seq_rewind_retry"] = or_null(c.seq_rewind_retry);
  j["resync_prune_pending"] = or_null(c.resync_prune_pending);
  return j;
}

ordered_json to_json(const BusinessIdentity& i) {
  ordered_json j = ordered_json::object();
  j["enterprise_name"] = i.enterprise_name;
  j["enterprise_address"] = i.enterprise_address;
  j["enterprise_phone"] = i.enterprise_phone;
  j["enterprise_nit"] = i.enterprise_nit;
  j["pin"] = i.pin;
  j["last_reconcile_day"] = or_null(i.last_reconcile_day);
  return j;
}

ordered_json to_json(const TicketConfig& t) {
  ordered_json j = ordered_json::object();
  j["printDeliveryDefault"] = t.print_delivery_default;
  return j;
}

// The camel-case names here and for the ticket are the same as in the field tables of the TOML
// reader; the other records use the member names.
ordered_json to_json(const BootstrapBackoff& b) {
  ordered_json j = ordered_json::object();
  j["businessId"] = b.business_id;
  j["failures"] = b.failures;
  j["nextAttemptAt"] = b.next_attempt_at;
  j["lastError"] = b.last_error;
  return j;
}

// A new settings key needs its line here at its place in the declaration order; nothing checks
// that the list is complete.
ordered_json to_json(const Config& c) {
  ordered_json j = ordered_json::object();
  j["enterprise_name"] = c.enterprise_name;
  j["enterprise_address"] = c.enterprise_address;
  j["enterprise_phone"] = c.enterprise_phone;
  j["enterprise_nit"] = c.enterprise_nit;
  j["printer_name"] = c.printer_name;
  j["kitchen_printer_name"] = c.kitchen_printer_name;
  j["pin"] = c.pin;
  j["order_product"] = c.order_product;
  j["last_sync"] = or_null(c.last_sync);
  j["ticket"] = or_null(c.ticket);
  j["device_id"] = or_null(c.device_id);
  j["last_reconcile_day"] = or_null(c.last_reconcile_day);
  j["last_seq"] = or_null(c.last_seq);
  j["sync_seq"] = or_null(c.sync_seq);
  j["bootstrapped"] = or_null(c.bootstrapped);
  j["seq_rewind_done"] = or_null(c.seq_rewind_done);
  j["seq_rewind_ceiling"] = or_null(c.seq_rewind_ceiling);
  j["seq_rewind_retry"] = or_null(c.seq_rewind_retry);
  j["resync_prune_pending"] = or_null(c.resync_prune_pending);
  j["business_id"] = or_null(c.business_id);
  j["business_sync_cursors"] = map_json(c.business_sync_cursors);
  j["business_identities"] = map_json(c.business_identities);
  j["identities_to_verify"] = c.identities_to_verify;
  j["last_server_time"] = or_null(c.last_server_time);
  j["server_time_offset_ms"] = or_null(c.server_time_offset_ms);
  j["invoicing_businesses"] = c.invoicing_businesses;
  j["bootstrap_backoff"] = or_null(c.bootstrap_backoff);
  return j;
}

std::string config_to_json(const Config& config) {
  // Texts that are not valid UTF-8 are replaced rather than thrown on.
  return json::dump_compact(to_json(config));
}

// Works on a copy, so the settings lock is not held while the JSON is built.
ordered_json get_config() { return to_json(config_snapshot()); }

}  // namespace belmo::config
