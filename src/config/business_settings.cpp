/*
 * Changes stored settings and keeps a copy of each business's own part of them. `Config` holds one
 * flat identity and one flat sync cursor for the business in use, beside maps of both filed by
 * business id; a switch files the flat values under the business being left and loads those of the
 * next. Changes are made inside `update_config` callbacks, which return false when they have
 * altered nothing.
 */
#include "config/business_settings.hpp"

#include "config/store.hpp"
#include "util/backoff.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace belmo::config {
namespace {

// The identity kept while no business is open.
constexpr std::string_view kDefaultIdentity = "_default";

// Blank text means no business: "  " gives an empty result, while " b1 " gives "b1".
std::optional<std::string> trimmed_business_id(std::string_view text) {
  std::string id = util::trim_white_space(text);
  if (id.empty()) return std::nullopt;
  return id;
}

// Fields missing from the update keep their values. The two flags record whether the identity or
// the cursor must also be filed under the business.
void apply_update(Config& c, const ConfigUpdate& u) {
  bool identity_changed = false;
  bool cursor_changed = false;
  // The flag is raised whenever a field is present, even if its new value equals the old one.
  auto set = [](auto& key, const auto& field, bool& changed) {
    if (!field) return;
    key = *field;
    changed = true;
  };
  // Takes the flag of settings that are not filed per business, such as the printer names.
  bool unused = false;
  set(c.enterprise_name, u.enterprise_name, identity_changed);
  set(c.enterprise_address, u.enterprise_address, identity_changed);
  set(c.enterprise_phone, u.enterprise_phone, identity_changed);
  set(c.enterprise_nit, u.enterprise_nit, identity_changed);
  set(c.pin, u.pin, identity_changed);
  set(c.printer_name, u.printer_name, unused);
  set(c.kitchen_printer_name, u.kitchen_printer_name, unused);
  set(c.order_product, u.order_product, unused);
  set(c.last_reconcile_day, u.last_reconcile_day, identity_changed);
  set(c.last_sync, u.last_sync, cursor_changed);
  set(c.last_seq, u.last_seq, cursor_changed);
  set(c.sync_seq, u.sync_seq, cursor_changed);
  set(c.bootstrapped, u.bootstrapped, cursor_changed);
  set(c.ticket, u.ticket, unused);
  // Sets the id only: the filed cursor and identity of the named business are not loaded here, as
  // `exchange_business` would do. A blank id leaves no business open.
  if (u.business_id) c.business_id = trimmed_business_id(*u.business_id);

  // Filed under the business open after the update, so an update that
  // names a business and its identity files the identity under it.
  if (identity_changed && c.business_id) c.business_identities.insert_or_assign(*c.business_id, c.flat_identity());
  if (cursor_changed) c.store_business_cursor();
}

// Leaves `business_id` to the caller. The flat values are filed before the next ones are looked
// up, so when both ids are the same they are read straight back.
void exchange_business(Config& c, const std::optional<std::string>& previous, const std::optional<std::string>& next) {
  c.bootstrap_backoff.reset();

  if (previous) c.business_sync_cursors.insert_or_assign(*previous, c.flat_cursor());
  // A business without a filed cursor starts from this default one and does not inherit the
  // position of the business just left.
  BusinessSyncCursor restored;
  if (next) {
    if (auto it = c.business_sync_cursors.find(*next); it != c.business_sync_cursors.end()) restored = it->second;
  }
  c.set_flat_cursor(restored);

  const BusinessIdentity leaving = c.flat_identity();
  c.business_identities.insert_or_assign(previous ? *previous : std::string(kDefaultIdentity), leaving);

  BusinessIdentity chosen;
  if (next) {
    if (auto it = c.business_identities.find(*next); it != c.business_identities.end()) {
      chosen = it->second;
    } else if (!previous) {
      // What was entered before any business was open passes to the first
      // business opened.
      chosen = leaving;
      c.business_identities.insert_or_assign(*next, chosen);
      // Opening "A" with nothing open and nothing filed for it moves the flat identity to "A" and
      // blanks the default entry. Closing "A" later therefore loads a blank identity, not a second
      // copy of A's.
      c.business_identities.insert_or_assign(std::string(kDefaultIdentity), BusinessIdentity{});
    } else {
      // A business new to this till keeps only the PIN.
      chosen.pin = leaving.pin;
      c.business_identities.insert_or_assign(*next, chosen);
    }
  } else if (auto it = c.business_identities.find(std::string(kDefaultIdentity)); it != c.business_identities.end()) {
    chosen = it->second;
  }
  // With no entry found on closing, `chosen` is still blank, so the flat identity is cleared.
  c.set_flat_identity(chosen);
}

}  // namespace

void apply_settings_update(const ConfigUpdate& update) {
  update_config([&](Config& c) {
    apply_update(c, update);
    return true;
  });
}

// For a caller that knows both ids; unlike `switch_business_settings`, it does not change which
// business is open.
void store_business_in_config(const std::optional<std::string>& previous, const std::optional<std::string>& next) {
  update_config([&](Config& c) {
    exchange_business(c, previous, next);
    return true;
  });
}

BusinessSwitch switch_business_settings(std::optional<std::string_view> next_business) {
  BusinessSwitch result;
  // The old id is read and the new one set in the same callback, so the pair returned describes
  // this very switch. `next` holds the trimmed id and is empty if the text was blank.
  update_config([&](Config& c) {
    result.previous = c.business_id;
    c.business_id = next_business ? trimmed_business_id(*next_business) : std::nullopt;
    result.next = c.business_id;
    exchange_business(c, result.previous, result.next);
    return true;
  });
  return result;
}

void remove_identity_to_verify(std::string_view business_id) {
  update_config([&](Config& c) {
    return std::erase(c.identities_to_verify, business_id) > 0;
  });
}

bool is_invoicing_business() {
  // The id and the list are read from one snapshot, so they belong together; with no business open
  // the answer is false.
  const Config c = config_snapshot();
  return c.business_id && std::ranges::find(c.invoicing_businesses, *c.business_id) != c.invoicing_businesses.end();
}

void mark_invoicing_business() {
  update_config([](Config& c) {
    // Guards against duplicates: a business already listed, or none open, leaves the list as it
    // is.
    if (!c.business_id || std::ranges::find(c.invoicing_businesses, *c.business_id) != c.invoicing_businesses.end()) {
      return false;
    }
    c.invoicing_businesses.push_back(*c.business_id);
    return true;
  });
}

void set_server_time(std::string_view server_time, std::int64_t offset_ms) {
  update_config([&](Config& c) {
    c.last_server_time = std::string(server_time);
    c.server_time_offset_ms = offset_ms;
    return true;
  });
}

std::optional<util::Instant> bootstrap_backoff_until() { return bootstrap_backoff_until(util::now()); }

std::optional<util::Instant> bootstrap_backoff_until(util::Instant now) {
  std::optional<BootstrapBackoff> backoff;
  std::optional<std::string> business;
  // Used here to read: the callback copies both fields in one go and returns false.
  update_config([&](Config& c) {
    backoff = c.bootstrap_backoff;
    business = c.business_id;
    return false;
  });
  // A back-off left by another business does not hold this one back.
  if (!business || !backoff || backoff->business_id != *business) return std::nullopt;
  // A stored time that cannot be parsed counts as no back-off, and one equal to `now` has already
  // ended.
  auto until = util::parse_rfc3339(backoff->next_attempt_at);
  if (!until || *until <= now) return std::nullopt;
  return *until;
}

void clear_bootstrap_backoff() {
  update_config([](Config& c) {
    if (!c.bootstrap_backoff) return false;
    c.bootstrap_backoff.reset();
    return true;
  });
}

std::optional<util::Instant> set_bootstrap_backoff(std::string_view error_text) {
  constexpr util::BackoffPolicy kPolicy{.first = std::chrono::seconds(30), .longest = std::chrono::seconds(1800)};
  std::optional<util::Instant> next;
  update_config([&](Config& c) {
    const util::Instant now = util::now();
    // With no business open nothing is recorded and `next` stays empty, which the caller receives
    // as no back-off.
    if (!c.business_id) return true;
    // A record of another business starts the count again.
    const bool same_business = c.bootstrap_backoff && c.bootstrap_backoff->business_id == *c.business_id;
    const std::uint32_t before = same_business ? c.bootstrap_backoff->failures : 0;
    // Stays at the highest count instead of wrapping to 0, which would give the next line a step
    // of -1.
    const std::uint32_t failures = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
    // The step counts from zero: a first failure passes 0, a third in a row passes 2. The policy's
    // bounds are 30 and 1800 seconds.
    next = now + util::backoff_delay(kPolicy, std::int64_t{failures} - 1);
    c.bootstrap_backoff = BootstrapBackoff{*c.business_id, failures, util::to_rfc3339(*next), std::string(error_text)};
    return true;
  });
  return next;
}

}  // namespace belmo::config
