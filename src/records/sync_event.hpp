// `Event`: one change that the backend recorded for the business, as it comes
// in the pages of the sync reply and as a parked event is stored (its JSON
// text, written by `event_to_json` and read back by `event_from_json`).
// Plain data and pure functions: read and written on whatever thread handles
// the reply or the parked row.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"
#include "records/sync_enums.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace belmo::records {

struct Event {
  std::string id;
  SyncModule module = SyncModule::Unknown;
  SyncEventType type = SyncEventType::Unknown;
  std::string created_at;  // the backend's timestamp as sent, never parsed
  nlohmann::json data;     // the entity's payload, any kind, null included
  std::optional<std::int64_t> seq;
  std::optional<std::string> created_by;

  friend bool operator==(const Event&, const Event&) = default;
};

const json::RecordDesc& json_record_of(const Event*);

// Reads a stored event text: one event and only whitespace after it.
std::expected<Event, json::JsonError> event_from_json(std::string_view text);

// Compact text for storing: "id", "module", "type", "createdAt", "data",
// "seq" (null when none), then "createdBy" only when present; the keys inside
// "data" sorted.
std::string event_to_json(const Event& event);

// `Event { id: "e1", module: Sale, type: CREATE, ... }`. Nothing is masked.
std::string event_debug(const Event& event);

// The id of the entity that the event's data refers to (see
// util::json_entity_id).
std::optional<std::string> json_entity_id(const Event& event);

}  // namespace belmo::records
