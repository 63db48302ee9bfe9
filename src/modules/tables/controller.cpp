/*
 * Hands out a repository around the open business's pool; when there is no pool, the cause is
 * logged and the caller sees only Unknown.
 */
#include "modules/tables/controller.hpp"

#include "db/pool.hpp"
#include "util/log.hpp"

namespace belmo::tables {

std::expected<TableController, http::CommandError> build_table_controller() {
  auto pool = db::get_pool();
  if (!pool) {
    util::log::error("{}", pool.error());
    return std::unexpected(http::CommandError::unknown());
  }
  return std::make_shared<const TableRepository>(std::move(*pool));
}

}  // namespace belmo::tables
