// The zone controller of one command call: a shared handle on a
// ZoneRepository over the open business's database.sqlite pool, built fresh
// for each call by `build_zone_controller` and dropped when the call ends.
// Any thread.
#pragma once

#include "http/command_error.hpp"
#include "modules/zones/repository.hpp"

#include <expected>
#include <memory>

namespace belmo::zones {

using ZoneController = std::shared_ptr<const ZoneRepository>;

// Unknown only when the pool of the open business cannot be had.
std::expected<ZoneController, http::CommandError> build_zone_controller();

}  // namespace belmo::zones
