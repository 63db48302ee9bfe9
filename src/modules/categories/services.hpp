// The categories' services and controller: plain forwarding to the
// repository, results unchanged. The command bodies, the resync and the
// remote event application call these.
#pragma once

#include "modules/categories/repository.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace belmo::categories {

using CategoryController = std::shared_ptr<CategoryRepository>;

namespace services {
inline Result<records::Category> create(const CategoryController& c, const records::CategoryCreate& form) {
  return c->create(form);
}
inline Result<records::Category> update(const CategoryController& c, std::string_view id,
                                        const records::CategoryCreate& form) {
  return c->update(id, form);
}
inline Result<void> delete_(const CategoryController& c, std::string_view id) { return c->delete_(id); }
}  // namespace services

// The background upload after a command, on a task under the business open
// now; what it does not settle the drain uploads later.
void launch_category_create_push(records::Category stored);
void launch_category_update_push(std::optional<std::int64_t> row_id, records::Category stored);
void launch_category_delete_push(std::string id, std::optional<std::int64_t> row_id);

}  // namespace belmo::categories
