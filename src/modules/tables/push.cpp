// Where the table commands start the upload of a change: after the local
// write committed, a background task under the business open now runs the
// table push with what it needs.
#include "modules/tables/push.hpp"

#include "modules/entity_push/members.hpp"
#include "scope/background_task.hpp"

#include <utility>

namespace belmo::tables {

void launch_table_create_push(records::Table stored) {
  scope::spawn_background_task([stored = std::move(stored)]() mutable { entity_push::tables::create(std::move(stored)); });
}

void launch_table_update_push(std::optional<std::int64_t> row_id, records::Table stored) {
  scope::spawn_background_task(
      [row_id, stored = std::move(stored)]() mutable { entity_push::tables::update(row_id, std::move(stored)); });
}

void launch_table_delete_push(std::optional<std::int64_t> row_id, std::string id) {
  scope::spawn_background_task([row_id, id = std::move(id)]() mutable { entity_push::tables::remove(row_id, std::move(id)); });
}

}  // namespace belmo::tables
