// The identifier of the entity that a sync event's data refers to, shared by
// the application of remote events, the outbox's matching of remote events
// against local changes and the diagnosis of failed server changes.
// Pure function; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace belmo::util {

// A text is its own identifier. An object gives its member "id" when that is
// a text and nothing when "id" is anything else, without looking further; an
// object without "id" gives its member "orderId" when that is a text.
// Everything else (numbers, booleans, null, arrays, other objects) gives
// nothing.
std::optional<std::string> json_entity_id(const nlohmann::json& data);

}  // namespace belmo::util
