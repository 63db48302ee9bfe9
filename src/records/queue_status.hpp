// The upload machinery's state as the queue commands show it to the front
// end: dead items and their diagnosis, the dead-letter summary, the pending
// upload status, and the plan or outcome of moving the legacy sync queue into
// the outbox. Written only, never read: every key always present, in the
// declared order, an absent value as null.
//
// Plain data and pure functions: any thread.
#pragma once

#include "json/describe.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

// Why a dead item is dead, as the outbox's diagnosis classifies it.
enum class DiagnosisKind : std::uint8_t {
  MissingReference,
  InvalidData,
  Auth,
  Transient,
  Unknown,
  Stuck,
  ServerChangeNotApplied,
};

const json::EnumDesc& json_enum_of(const DiagnosisKind*);

// "missing_reference", "invalid_data", "auth", "transient", "unknown",
// "stuck", "server_change_not_applied".
std::string_view diagnosis_kind_text(DiagnosisKind kind);

// A dead outbox row, or a server change parked on this device.
struct DeadItem {
  std::int64_t id = 0;
  std::string entity;
  std::string entity_id;
  std::string op;
  std::optional<std::string> dead_at;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> diagnosis;
  DiagnosisKind kind = DiagnosisKind::Unknown;

  friend bool operator==(const DeadItem&, const DeadItem&) = default;
};

struct OutboxCountStatus {
  std::int64_t count = 0;
  std::optional<std::string> last_error;

  friend bool operator==(const OutboxCountStatus&, const OutboxCountStatus&) = default;
};

// Why uploads are paused while something waits.
inline constexpr std::string_view kPausedLoggedOut = "logged_out";
inline constexpr std::string_view kPausedSessionExpired = "session_expired";
inline constexpr std::string_view kPausedBusinessMismatch = "business_mismatch";
inline constexpr std::string_view kPausedBusinessPending = "business_pending";

struct PendingSyncStatus {
  std::int64_t count = 0;
  std::optional<std::string> oldest_created_at;
  std::optional<std::string> bootstrap_issue;
  std::optional<std::string> uploads_paused_reason;
  std::int64_t dead_creates = 0;

  friend bool operator==(const PendingSyncStatus&, const PendingSyncStatus&) = default;
};

// One legacy sync-queue row and how it maps onto the outbox.
struct PendingSyncItem {
  std::int64_t pending_sync_id = 0;
  std::string action;
  std::string url;
  std::optional<std::string> entity;
  std::optional<std::string> entity_id;
  std::optional<std::string> op;
  bool mappable = false;
  std::optional<std::string> reason;
  std::string created_at;

  friend bool operator==(const PendingSyncItem&, const PendingSyncItem&) = default;
};

// Reasons a legacy row cannot be moved into the outbox.
std::string unmapped_url_reason(std::string_view url);  // "url sin mapeo conocido: " + url
inline constexpr std::string_view kReasonNoEntityId = "no se pudo extraer el id desde `data`";

struct PendingSyncMapping {
  std::uint64_t total = 0;
  std::uint64_t mappable = 0;
  std::uint64_t unmappable = 0;
  std::vector<PendingSyncItem> items;

  friend bool operator==(const PendingSyncMapping&, const PendingSyncMapping&) = default;
};

// The mapping of these items, in their order, with the counts taken from
// them (so total is always mappable plus unmappable).
PendingSyncMapping pending_sync_mapping_of(std::vector<PendingSyncItem> items);

const json::RecordDesc& json_record_of(const DeadItem*);
const json::RecordDesc& json_record_of(const OutboxCountStatus*);
const json::RecordDesc& json_record_of(const PendingSyncStatus*);
const json::RecordDesc& json_record_of(const PendingSyncItem*);
const json::RecordDesc& json_record_of(const PendingSyncMapping*);

// The replies of the queue commands, as compact JSON text.
std::string dead_items_to_json(const std::vector<DeadItem>& items);  // an array, in the given order
std::string outbox_count_status_to_json(const OutboxCountStatus& status);
std::string pending_sync_status_to_json(const PendingSyncStatus& status);
std::string pending_sync_mapping_to_json(const PendingSyncMapping& mapping);

}  // namespace belmo::records
