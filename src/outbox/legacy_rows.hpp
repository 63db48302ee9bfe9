// How a request of the legacy sync queue (`pending_sync`: action, backend
// path, body) reads as an outbox row (entity, entity id, op): the backend
// paths the legacy queue used and the entity each one wrote. The move of
// that queue into the outbox (outbox/legacy_queue_move.hpp) maps each row
// here, and the dry run (db/legacy_queue_move.hpp) is given `map_legacy_row`
// by its caller, so the database layer never knows the backend's paths.
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace belmo::db {
struct LegacySyncRow;
}
namespace belmo::records {
struct PendingSyncItem;
}

namespace belmo::outbox {

// The entity of a backend path, by exact comparison of the whole path.
std::optional<std::string> entity_for_url(std::string_view url);
// The entity id a legacy row names: for a delete and for
// "orders/sync/finish" the body itself, trimmed of white space and of
// surrounding double quotes; otherwise the text member "id" of the JSON body.
std::optional<std::string> entity_id_for(std::string_view action, std::string_view url, std::string_view data);
// "finish" for "orders/sync/finish", otherwise the action unchanged.
std::string op_for(std::string_view action, std::string_view url);
// The mapping of one row, shared by the run and the dry run.
records::PendingSyncItem map_legacy_row(const db::LegacySyncRow& row);

}  // namespace belmo::outbox
