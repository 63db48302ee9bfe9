// The settings record: everything config.toml holds, as plain values. One
// live instance sits in the settings store (config/store.hpp) behind its
// lock; everybody else works on copies taken with `config_snapshot`, so these
// types carry no locking of their own. Any thread may use a copy.
//
// The flat cursor and identity keys always describe the open business
// (`business_id`); the maps keep a copy per business, exchanged with the flat
// keys when the open business changes (config/business_settings.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace belmo::config {

// A business's saved sync cursor: the eight flat cursor keys as they were
// for that business. None and false are different values.
struct BusinessSyncCursor {
  std::optional<std::string> last_sync;
  std::optional<std::int64_t> last_seq;
  std::optional<std::int64_t> sync_seq;
  std::optional<bool> bootstrapped;
  std::optional<bool> seq_rewind_done;
  std::optional<std::int64_t> seq_rewind_ceiling;
  std::optional<bool> seq_rewind_retry;
  std::optional<bool> resync_prune_pending;

  bool operator==(const BusinessSyncCursor&) const = default;
};

// A business's saved identity as printed on its tickets, and the business
// day ("2025-03-07") of its last reconciliation with the backend.
struct BusinessIdentity {
  std::string enterprise_name;
  std::string enterprise_address;
  std::string enterprise_phone;
  std::string enterprise_nit;
  std::string pin;
  std::optional<std::string> last_reconcile_day;

  bool operator==(const BusinessIdentity&) const = default;
};

// Ticket preferences of the company ("printDeliveryDefault" in files and
// JSON): print delivery orders that arrive from other tills through the sync.
struct TicketConfig {
  bool print_delivery_default = false;

  bool operator==(const TicketConfig&) const = default;
};

// Waiting state after the full download of a business failed
// ("businessId", "failures", "nextAttemptAt", "lastError").
struct BootstrapBackoff {
  std::string business_id;
  std::uint32_t failures = 0;
  std::string next_attempt_at;  // RFC 3339 text, kept as written
  std::string last_error;

  bool operator==(const BootstrapBackoff&) const = default;
};

// The keys in their declaration order, which is also their order in
// config.toml and in the JSON of "get_config". A default-constructed Config
// is the fresh record: empty texts, no optional values, empty lists and maps.
struct Config {
  std::string enterprise_name;
  std::string enterprise_address;
  std::string enterprise_phone;
  std::string enterprise_nit;
  std::string printer_name;
  std::string kitchen_printer_name;
  std::string pin;
  std::string order_product;
  std::optional<std::string> last_sync;
  std::optional<TicketConfig> ticket;
  std::optional<std::string> device_id;
  std::optional<std::string> last_reconcile_day;
  std::optional<std::int64_t> last_seq;
  std::optional<std::int64_t> sync_seq;
  std::optional<bool> bootstrapped;
  std::optional<bool> seq_rewind_done;
  std::optional<std::int64_t> seq_rewind_ceiling;
  std::optional<bool> seq_rewind_retry;
  std::optional<bool> resync_prune_pending;
  std::optional<std::string> business_id;
  std::unordered_map<std::string, BusinessSyncCursor> business_sync_cursors;
  std::unordered_map<std::string, BusinessIdentity> business_identities;
  std::vector<std::string> identities_to_verify;
  std::optional<std::string> last_server_time;
  std::optional<std::int64_t> server_time_offset_ms;
  std::vector<std::string> invoicing_businesses;
  std::optional<BootstrapBackoff> bootstrap_backoff;

  bool operator==(const Config&) const = default;

  // The eight flat cursor keys, and the six flat identity keys, as records.
  BusinessSyncCursor flat_cursor() const;
  void set_flat_cursor(const BusinessSyncCursor& cursor);
  BusinessIdentity flat_identity() const;
  void set_flat_identity(const BusinessIdentity& identity);

  // Files the flat cursor keys under the open business, replacing its entry;
  // does nothing when no business is open. Called by the cursor setters with
  // the settings lock held, just before they save.
  void store_business_cursor();
};

}  // namespace belmo::config
