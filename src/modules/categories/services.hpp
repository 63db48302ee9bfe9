// The categories' services and controller: plain forwarding to the
// repository, results unchanged. The command bodies, the resync and the
// remote event application call these.
#pragma once

#include "modules/factories.hpp"
#include "modules/categories/repository.hpp"

#include <memory>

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

}  // namespace belmo::categories

namespace belmo::modules {
// The controller of one call, around the pool of database.sqlite.
inline Built<categories::CategoryController> build_category_controller() { return build_on_main_pool<categories::CategoryRepository>(); }
}  // namespace belmo::modules
