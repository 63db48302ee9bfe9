/*
 * Gives each call its own zone repository over the open business's pool, or logs why there is no
 * pool and returns Unknown.
 */
#include "modules/zones/controller.hpp"

#include "db/pool.hpp"
#include "util/log.hpp"

namespace belmo::zones {

std::expected<ZoneController, http::CommandError> build_zone_controller() {
  auto pool = db::get_pool();
  if (!pool) {
    util::log::error("{}", pool.error());
    return std::unexpected(http::CommandError::unknown());
  }
  return std::make_shared<const ZoneRepository>(std::move(*pool));
}

}  // namespace belmo::zones
