// The products' services and controller: plain forwarding to the
// repository, results unchanged.
#pragma once

#include "modules/factories.hpp"
#include "modules/products/repository.hpp"

#include <memory>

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

}  // namespace belmo::products

namespace belmo::modules {
// The controller of one call, around the pool of database.sqlite.
inline Built<products::ProductController> build_product_controller() { return build_on_main_pool<products::ProductRepository>(); }
}  // namespace belmo::modules
