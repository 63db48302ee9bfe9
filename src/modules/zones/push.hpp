// Where the zone commands start the upload of a change, after the local
// write committed and before they reply. Each launcher takes what its push
// carries (a copy of the zone; for updates and deletes the outbox row the
// command noted) and returns at once.
// What the push does not settle the drain uploads later.
#pragma once

#include "records/floor.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace belmo::zones {

void launch_zone_create_push(records::Zone zone);
void launch_zone_update_push(std::optional<std::int64_t> row_id, records::Zone zone);
void launch_zone_delete_push(std::optional<std::int64_t> row_id, std::string id);

}  // namespace belmo::zones
