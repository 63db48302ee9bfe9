// Where the zone commands start the upload of a change: after the local
// write committed, a background task under the business open now runs the
// zone push with what it needs.
#include "modules/zones/push.hpp"

#include "modules/entity_push/members.hpp"
#include "scope/background_task.hpp"

#include <utility>

namespace belmo::zones {

void launch_zone_create_push(records::Zone stored) {
  scope::spawn_background_task([stored = std::move(stored)]() mutable { entity_push::zones::create(std::move(stored)); });
}

void launch_zone_update_push(std::optional<std::int64_t> row_id, records::Zone stored) {
  scope::spawn_background_task(
      [row_id, stored = std::move(stored)]() mutable { entity_push::zones::update(row_id, std::move(stored)); });
}

void launch_zone_delete_push(std::optional<std::int64_t> row_id, std::string id) {
  scope::spawn_background_task([row_id, id = std::move(id)]() mutable { entity_push::zones::remove(row_id, std::move(id)); });
}

}  // namespace belmo::zones
