// The open business, its identity and the company values in the settings,
// and the small accessors for invoicing, the server clock and the
// first-download back-off. Each operation is one holding of the settings
// lock, saving (when it does) before releasing it. Any thread; never fails
// (a failed save is only reported on the error stream).
#pragma once

#include "config/config.hpp"
#include "util/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::config {

// A batch update: every field that holds a value sets the `Config` key of
// the same name; the others leave their key alone. `business_id` is trimmed
// of white space at both ends, and a blank text closes the open business.
struct ConfigUpdate {
  std::optional<std::string> enterprise_name;
  std::optional<std::string> enterprise_address;
  std::optional<std::string> enterprise_phone;
  std::optional<std::string> enterprise_nit;
  std::optional<std::string> pin;
  std::optional<std::string> printer_name;
  std::optional<std::string> kitchen_printer_name;
  std::optional<std::string> order_product;
  std::optional<std::string> last_reconcile_day;
  std::optional<std::string> last_sync;
  std::optional<std::int64_t> last_seq;
  std::optional<std::int64_t> sync_seq;
  std::optional<bool> bootstrapped;
  std::optional<TicketConfig> ticket;
  std::optional<std::string> business_id;
};

// Applies the update; identity and cursor changes are also filed under the
// (new) open business. Always saves, also for an empty update.
void apply_settings_update(const ConfigUpdate& update);

// The exchange of the flat cursor and identity keys when the open business
// changes from `previous` to `next` (either may be none): the flat keys are
// filed under `previous` ("_default" for the identity when none) and those
// saved for `next` are restored. Clears the back-off. Always saves.
void store_business_in_config(const std::optional<std::string>& previous, const std::optional<std::string>& next);

struct BusinessSwitch {
  std::optional<std::string> previous;  // the business open before
  std::optional<std::string> next;      // the business open now
};

// The whole business switch in one holding of the lock: `business_id` set
// to `next_business` (trimmed; none or blank for no business), then the
// exchange above from the business that was open, then one save. Nothing
// can file one business's cursor under another in between.
BusinessSwitch switch_business_settings(std::optional<std::string_view> next_business);

// Removes every occurrence of `business_id`; saves only when one was there.
void remove_identity_to_verify(std::string_view business_id);

// Whether the open business is listed in `invoicing_businesses` (exact text).
bool is_invoicing_business();
// Lists the open business once; saves only when it was added.
void mark_invoicing_business();

// Stores the server's time (RFC 3339 text, kept as given) and the offset
// server minus local clock in milliseconds. Always saves.
void set_server_time(std::string_view server_time, std::int64_t offset_ms);

// The time before which the open business's full download must not be tried
// again, when a back-off of this business is set and lies ahead of
// `util::now()`; none otherwise (also for an unreadable time).
std::optional<util::Instant> bootstrap_backoff_until();
std::optional<util::Instant> bootstrap_backoff_until(util::Instant now);

// Clears the back-off; saves only when one was set.
void clear_bootstrap_backoff();

// Records one more failed full download of the open business: its count of
// consecutive failures (back to 1 when the record was another business's)
// and the next allowed attempt, now + 30 s doubled per earlier failure and
// held at 1800 s, with `error_text` as the last error. Gives that time; none,
// with the record unchanged, when no business is open. Always saves.
std::optional<util::Instant> set_bootstrap_backoff(std::string_view error_text);

}  // namespace belmo::config
