// The functions every part of the event application and of the sync runner
// shares: the map between sync modules and outbox entity names, the
// reduction of a server reply to its record, the conflict report to the
// front end ("sync:conflicts"), and the small judgements on remote records
// (a closed order, a time before the current business day, a sale after a
// snapshot).
//
// Pure functions, except `report_conflicts` (emits an event); any thread.
#pragma once

#include "records/sync_enums.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace belmo::sync {

// The outbox entity name of a module ("product", "order", ...); none for
// COMPANY, STOCK_MOVEMENT, INGREDIENT_YIELD and UNKNOWN.
std::optional<std::string_view> module_entity_name(records::SyncModule module);
std::optional<records::SyncModule> outbox_entity_to_module(std::string_view entity);

}  // namespace belmo::sync
