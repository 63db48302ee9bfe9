/*
 * Works out which entity id a sync event names. The event's module selects a kind, and that kind's
 * whole_value decides which event types count and where the id is read: the event's JSON, a keyed
 * member, or the kind itself. An event that fits no case yields nullopt, and queued_entity_id then
 * falls back to json_entity_id.
 */
#include "records/whole_value.hpp"

#include "records/entity_kind.hpp"
#include "records/sync_event.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {
namespace {

// The text at the top of `data` under one of the kind's member names for
// the record its values are keyed by.
std::optional<std::string> keyed_member(const EntityKind& kind, const nlohmann::json& data) {
  if (!kind.keyed_by || !data.is_object()) return std::nullopt;
  for (const KindReference& reference : kind.references) {
    if (reference.target != *kind.keyed_by) continue;
    // The first string found wins; a member that is missing or not a string is passed over, so a
    // later key can still supply the id.
    for (std::string_view key : reference.keys) {
      const auto member = data.find(std::string(key));
      if (member != data.end() && member->is_string()) return member->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> whole_value_entity_id(const Event& event) {
  const EntityKind* kind = entity_kind(event.module);
  if (kind == nullptr) return std::nullopt;
  switch (kind->whole_value) {
    case WholeValue::None: return std::nullopt;
    case WholeValue::Records:
      if (event.type != SyncEventType::CREATE && event.type != SyncEventType::UPDATE &&
          event.type != SyncEventType::DELETE) {
        return std::nullopt;
      }
      return json_entity_id(event);
    case WholeValue::Keyed:
      // A keyed DELETE carries the id as its bare data, not inside an object.
      if (event.type == SyncEventType::DELETE) {
        if (!event.data.is_string()) return std::nullopt;
        return event.data.get<std::string>();
      }
      if (event.type != SyncEventType::UPDATE) return std::nullopt;
      return keyed_member(*kind, event.data);
    case WholeValue::Single:
      if (event.type != SyncEventType::UPDATE || kind->single_id.empty()) return std::nullopt;
      return std::string(kind->single_id);
  }
  return std::nullopt;
}

std::optional<std::string> queued_entity_id(const Event& event) {
  // A CREATE of a Keyed kind, for example, gets no id here and takes the fallback.
  if (auto id = whole_value_entity_id(event)) return id;
  return json_entity_id(event);
}

}  // namespace belmo::records
