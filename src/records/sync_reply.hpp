// The backend's sync reports: `SyncResponse` (the body of a sync pull and the
// "sync" member of write replies: flags, cursors and a page of events) and
// `SyncHealth` (the body of the sync health reply: the current sequence and
// how far the change log is pruned). Read only; neither is ever written or
// stored. Plain data and pure functions: any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"
#include "records/sync_event.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

struct SyncResponse {
  bool is_synced = false;
  std::optional<std::string> last_sync;  // legacy timestamp cursor, as sent
  std::optional<std::vector<Event>> data;  // an empty page differs from none
  bool stale_version = false;
  std::optional<std::string> since_seq;  // a text, as sent
  std::optional<bool> has_more;
  std::optional<std::int64_t> seq_cursor;  // read leniently, never fails the reply
  std::optional<bool> resync_required;

  friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

struct SyncHealth {
  std::int64_t current_seq = 0;
  std::optional<std::int64_t> pruned_through_seq;
  // Other members of the reply (such as "capabilities") are skipped here; the
  // outbox reads them from the raw reply.

  friend bool operator==(const SyncHealth&, const SyncHealth&) = default;
};

const json::RecordDesc& json_record_of(const SyncResponse*);
const json::RecordDesc& json_record_of(const SyncHealth*);

// The sequence cursor of a page, taken from whatever the member held: an
// integer within the signed 64-bit range, or a text that is an optional sign
// and decimal digits only, within that range. Everything else is none; it
// never fails.
std::expected<std::optional<std::int64_t>, std::string> lenient_seq_from_json(const nlohmann::json& value);

// Body of a sync pull.
std::expected<SyncResponse, json::JsonError> sync_response_from_json(std::string_view text);
// The "sync" member of a reply already held as a JSON value: an object or an
// array; null and every other kind fail ("expected struct SyncResponse").
std::expected<SyncResponse, json::JsonError> sync_response_from_value(const nlohmann::json& value);
// Body of the sync health reply.
std::expected<SyncHealth, json::JsonError> sync_health_from_json(std::string_view text);

// `SyncResponse { is_synced: true, last_sync: None, data: Some([...]), ... }`.
std::string sync_response_debug(const SyncResponse& response);

}  // namespace belmo::records
