/*
 * Gives `Event` its JSON form, used both for reading the backend's events and for storing parked
 * ones. Reading, writing and the debug text all work from the single table below, so a changed key
 * also affects event texts that are already stored.
 */
#include "records/sync_event.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "util/json_entity_id.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

const json::RecordDesc& json_record_of(const Event*) {
  using namespace belmo::json;
  // "seq" has no default: in the array form its position must be there (it
  // may be null); only "createdBy" may be left off the end.
  static const RecordDesc desc{"Event",
                               {
                                   field<&Event::id>("id", "id"),
                                   field<&Event::module>("module", "module"),
                                   field<&Event::type>("type", "type"),
                                   field<&Event::created_at>("createdAt", "created_at"),
                                   field<&Event::data>("data", "data"),
                                   field<&Event::seq>("seq", "seq", Optional, NullWhenNone),
                                   field<&Event::created_by>("createdBy", "created_by", Defaulted, OmitWhenNone),
                               }};
  return desc;
}

// Accepts what `event_to_json` writes: an event with neither cursor nor author is stored with
// "seq":null and no "createdBy", and both come back as none.
std::expected<Event, json::JsonError> event_from_json(std::string_view text) {
  return json::parse_json_reply<Event>(text);
}

std::string event_to_json(const Event& event) { return json::to_json_text(event); }

std::string event_debug(const Event& event) { return json::debug_text(event); }

// The `util::` prefix is needed: the bare name would find this function itself, which takes an
// `Event` and not its data.
std::optional<std::string> json_entity_id(const Event& event) { return util::json_entity_id(event.data); }

}  // namespace belmo::records
