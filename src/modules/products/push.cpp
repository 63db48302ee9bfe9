// Where the product commands start the upload of a change: after the local
// write committed, a background task under the business open now runs the
// product push with what it needs.
#include "modules/products/services.hpp"

#include "modules/entity_push/members.hpp"
#include "scope/background_task.hpp"

#include <utility>

namespace belmo::products {

void launch_product_create_push(records::Product stored) {
  scope::spawn_background_task([stored = std::move(stored)]() mutable { entity_push::products::create(std::move(stored)); });
}

void launch_product_update_push(std::optional<std::int64_t> row_id, records::Product stored) {
  scope::spawn_background_task(
      [row_id, stored = std::move(stored)]() mutable { entity_push::products::update(row_id, std::move(stored)); });
}

void launch_product_delete_push(std::string id, std::optional<std::int64_t> row_id) {
  scope::spawn_background_task([row_id, id = std::move(id)]() mutable { entity_push::products::remove(row_id, std::move(id)); });
}

}  // namespace belmo::products
