// Which entity an event of the sync feed names, as this till's queue names
// it. Pure functions on the kind table: any thread.
#pragma once

#include <optional>
#include <string>

namespace belmo::records {

struct Event;

// The entity whose whole value `event` states (see `WholeValue` in
// entity_kind.hpp): a record's id, the keyed record's id for a keyed value
// (a recipe's product: the DELETE's text, the UPDATE's product member), the
// single id for the business's one record. None when the event states no
// whole value or names no entity.
std::optional<std::string> whole_value_entity_id(const Event& event);

// The id under which the queue keeps this till's changes of the entity the
// event names: `whole_value_entity_id` when there is one, else the event's
// id (`json_entity_id`).
std::optional<std::string> queued_entity_id(const Event& event);

}  // namespace belmo::records
