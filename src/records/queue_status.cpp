/*
 * Describes the upload queue's status records for JSON output and turns them into reply text. The
 * descriptors fix the keys and their order, and the writers at the end hand a whole record or list
 * to `to_json_text`, which works from them. Only two functions compute anything beyond that: one
 * looks up the text of a diagnosis kind, the other counts legacy queue items while building their
 * mapping. The functions keep no state besides the descriptors, which are built on first use.
 */
#include "records/queue_status.hpp"

#include "json/write.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace belmo::records {

// Each row pairs an enumerator with its C++ name and the text used in JSON. A new enumerator needs
// a row here too: the enum alone compiles without one, and `diagnosis_kind_text` would then answer
// "unknown" for it.
const json::EnumDesc& json_enum_of(const DiagnosisKind*) {
  using K = DiagnosisKind;
  static const json::EnumDesc desc{"DiagnosisKind",
                                   {{K::MissingReference, "MissingReference", "missing_reference"},
                                    {K::InvalidData, "InvalidData", "invalid_data"},
                                    {K::Auth, "Auth", "auth"},
                                    {K::Transient, "Transient", "transient"},
                                    {K::Unknown, "Unknown", "unknown"},
                                    {K::Stuck, "Stuck", "stuck"},
                                    {K::ServerChangeNotApplied, "ServerChangeNotApplied", "server_change_not_applied"}}};
  return desc;
}

// The address of the parameter serves only to choose the overload; the value itself goes through
// `by_value`. A number outside the table, as a cast could produce, yields a null entry and falls
// back to "unknown", the same text as `DiagnosisKind::Unknown`.
std::string_view diagnosis_kind_text(DiagnosisKind kind) {
  const json::EnumEntry* entry = json_enum_of(&kind).by_value(static_cast<std::int64_t>(kind));
  return entry ? entry->wire : std::string_view("unknown");
}

// `diagnosis` and `kind` are separate fields: the first is free text that may be null, the second
// is always present and starts as `Unknown`. Nothing here derives one from the other, so whoever
// fills the item sets both.
const json::RecordDesc& json_record_of(const DeadItem*) {
  using namespace belmo::json;
  static const RecordDesc desc{"DeadItem",
                               {
                                   field<&DeadItem::id>("id", "id"),
                                   field<&DeadItem::entity>("entity", "entity"),
                                   field<&DeadItem::entity_id>("entityId", "entity_id"),
                                   field<&DeadItem::op>("op", "op"),
                                   field<&DeadItem::dead_at>("deadAt", "dead_at", Optional),
                                   field<&DeadItem::attempts>("attempts", "attempts"),
                                   field<&DeadItem::last_error>("lastError", "last_error", Optional),
                                   field<&DeadItem::diagnosis>("diagnosis", "diagnosis", Optional),
                                   field<&DeadItem::kind>("kind", "kind"),
                               }};
  return desc;
}

// The count is a plain number even when it is zero; only the error can be null.
const json::RecordDesc& json_record_of(const OutboxCountStatus*) {
  using namespace belmo::json;
  static const RecordDesc desc{"OutboxCountStatus",
                               {
                                   field<&OutboxCountStatus::count>("count", "count"),
                                   field<&OutboxCountStatus::last_error>("lastError", "last_error", Optional),
                               }};
  return desc;
}

// The two counts are independent numbers, and this code does not relate them. The three texts
// between them are null when there is nothing to report, so a reader tells "not paused" from
// "paused" by null, not by a missing key.
const json::RecordDesc& json_record_of(const PendingSyncStatus*) {
  using namespace belmo::json;
  static const RecordDesc desc{
      "PendingSyncStatus",
      {
          field<&PendingSyncStatus::count>("count", "count"),
          field<&PendingSyncStatus::oldest_created_at>("oldestCreatedAt", "oldest_created_at", Optional),
          field<&PendingSyncStatus::bootstrap_issue>("bootstrapIssue", "bootstrap_issue", Optional),
          field<&PendingSyncStatus::uploads_paused_reason>("uploadsPausedReason", "uploads_paused_reason", Optional),
          field<&PendingSyncStatus::dead_creates>("deadCreates", "dead_creates"),
      }};
  return desc;
}

// The target triple `entity`, `entityId` and `op` may be null, as may `reason`, while `mappable`
// is always written. The descriptor does not check that these agree, so the code that builds an
// item must keep the flag and the texts consistent.
const json::RecordDesc& json_record_of(const PendingSyncItem*) {
  using namespace belmo::json;
  static const RecordDesc desc{"PendingSyncItem",
                               {
                                   field<&PendingSyncItem::pending_sync_id>("pendingSyncId", "pending_sync_id"),
                                   field<&PendingSyncItem::action>("action", "action"),
                                   field<&PendingSyncItem::url>("url", "url"),
                                   field<&PendingSyncItem::entity>("entity", "entity", Optional),
                                   field<&PendingSyncItem::entity_id>("entityId", "entity_id", Optional),
                                   field<&PendingSyncItem::op>("op", "op", Optional),
                                   field<&PendingSyncItem::mappable>("mappable", "mappable"),
                                   field<&PendingSyncItem::reason>("reason", "reason", Optional),
                                   field<&PendingSyncItem::created_at>("createdAt", "created_at"),
                               }};
  return desc;
}

// The items are written through their own descriptor, so a key changed in `PendingSyncItem`
// changes this reply as well.
const json::RecordDesc& json_record_of(const PendingSyncMapping*) {
  using namespace belmo::json;
  static const RecordDesc desc{"PendingSyncMapping",
                               {
                                   field<&PendingSyncMapping::total>("total", "total"),
                                   field<&PendingSyncMapping::mappable>("mappable", "mappable"),
                                   field<&PendingSyncMapping::unmappable>("unmappable", "unmappable"),
                                   field<&PendingSyncMapping::items>("items", "items"),
                               }};
  return desc;
}

// The URL is appended unaltered, neither shortened nor escaped; escaping for JSON is left to the
// writer.
std::string unmapped_url_reason(std::string_view url) {
  std::string out = "url sin mapeo conocido: ";
  out += url;
  return out;
}

// Taking the vector by value lets a caller move its list in, and the list is then moved on into
// the result without copying the items.
PendingSyncMapping pending_sync_mapping_of(std::vector<PendingSyncItem> items) {
  PendingSyncMapping m;
  // The conditional yields the counter itself, not a copy, so the increment lands in `m`. Items
  // flagged true, false, true give 2 mappable and 1 unmappable, hence a total of 3. The counting
  // must come before the move below, which takes the items away; an empty list leaves all three
  // counts at zero.
  for (const auto& item : items) ++(item.mappable ? m.mappable : m.unmappable);
  m.total = m.mappable + m.unmappable;
  m.items = std::move(items);
  return m;
}

std::string dead_items_to_json(const std::vector<DeadItem>& items) { return json::to_json_text(items); }
std::string outbox_count_status_to_json(const OutboxCountStatus& status) { return json::to_json_text(status); }
std::string pending_sync_status_to_json(const PendingSyncStatus& status) { return json::to_json_text(status); }
std::string pending_sync_mapping_to_json(const PendingSyncMapping& mapping) { return json::to_json_text(mapping); }

}  // namespace belmo::records
