#include "modules/factories.hpp"

#include "db/pool.hpp"
#include "util/log.hpp"

#include <memory>

namespace belmo::modules {
namespace {

std::expected<db::SharedPool, http::CommandError> main_pool() {
  auto pool = db::get_pool();
  if (!pool) {
    util::log::error(pool.error());
    return std::unexpected(http::CommandError::unknown());
  }
  return std::move(*pool);
}

}  // namespace

std::expected<categories::CategoryController, http::CommandError> build_category_controller() {
  auto pool = main_pool();
  if (!pool) return std::unexpected(pool.error());
  return std::make_shared<categories::CategoryRepository>(std::move(*pool));
}

std::expected<products::ProductController, http::CommandError> build_product_controller() {
  auto pool = main_pool();
  if (!pool) return std::unexpected(pool.error());
  return std::make_shared<products::ProductRepository>(std::move(*pool));
}

}  // namespace belmo::modules
