// Where the category commands start the upload of a change: after the local
// write committed, a background task under the business open now runs the
// category push with what it needs.
#include "modules/categories/services.hpp"

#include "modules/entity_push/members.hpp"
#include "scope/background_task.hpp"

#include <utility>

namespace belmo::categories {

void launch_category_create_push(records::Category stored) {
  scope::spawn_background_task([stored = std::move(stored)]() mutable { entity_push::categories::create(std::move(stored)); });
}

void launch_category_update_push(std::optional<std::int64_t> row_id, records::Category stored) {
  scope::spawn_background_task(
      [row_id, stored = std::move(stored)]() mutable { entity_push::categories::update(row_id, std::move(stored)); });
}

void launch_category_delete_push(std::string id, std::optional<std::int64_t> row_id) {
  scope::spawn_background_task([row_id, id = std::move(id)]() mutable { entity_push::categories::remove(row_id, std::move(id)); });
}

}  // namespace belmo::categories
