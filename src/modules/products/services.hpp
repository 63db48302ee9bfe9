// The products' services and controller: plain forwarding to the
// repository, results unchanged.
#pragma once

#include "modules/products/repository.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace belmo::products {

using ProductController = std::shared_ptr<ProductRepository>;

namespace services {
inline Result<records::Product> create(const ProductController& c, const records::ProductCreate& form) {
  return c->create(form);
}
inline Result<records::Product> update(const ProductController& c, std::string_view id, const records::Product& data) {
  return c->update(id, data);
}
inline Result<void> delete_(const ProductController& c, std::string_view id) { return c->delete_(id); }
}  // namespace services

// The background upload after a command, on a task under the business open
// now; what it does not settle the drain uploads later.
void launch_product_create_push(records::Product stored);
void launch_product_update_push(std::optional<std::int64_t> row_id, records::Product stored);
void launch_product_delete_push(std::string id, std::optional<std::int64_t> row_id);

}  // namespace belmo::products
