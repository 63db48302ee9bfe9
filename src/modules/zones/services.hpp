// The zones' services and controller: plain forwarding to the repository,
// results unchanged. The command bodies, the resync and the remote event
// application call these; `modules::build_zone_controller` makes the
// controller of one call.
#pragma once

#include "modules/factories.hpp"
#include "modules/zones/repository.hpp"

#include <memory>

namespace belmo::zones {

using ZoneController = std::shared_ptr<const ZoneRepository>;

namespace services {
inline Result<records::Zone> create(const ZoneController& c, const records::ZoneCreate& form) { return c->create(form); }
inline Result<records::Zone> update(const ZoneController& c, std::string_view id, const records::Zone& zone) {
  return c->update(id, zone);
}
inline Result<void> delete_(const ZoneController& c, std::string_view id) { return c->remove(id); }
}  // namespace services

}  // namespace belmo::zones

namespace belmo::modules {
// The controller of one call, around the pool of database.sqlite.
inline Built<zones::ZoneController> build_zone_controller() { return build_on_main_pool<const zones::ZoneRepository>(); }
}  // namespace belmo::modules
