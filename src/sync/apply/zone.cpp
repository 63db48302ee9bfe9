/*
 * Applies a remote zone event through apply_entity_branches, which receives the event's data and
 * type and three actions that call the zone services. The actions capture the controller by
 * reference, which holds because the call ends before the controller goes out of scope.
 */
#include "sync/apply/element.hpp"

#include "modules/factories.hpp"
#include "modules/zones/services.hpp"
#include "records/floor.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/entity_applier.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

namespace belmo::sync {

using namespace apply_detail;

ApplyResult apply_zone_event(const records::Event& event) {
  // A controller that cannot be built returns its error here, with no zone touched.
  auto controller = TRY(modules::build_zone_controller());
  const auto& c = controller;
  return apply_entity_branches<records::Zone, records::Zone>(
      event.data, event.type, records::path_of(records::SyncModule::Zone),
      [&](const records::Zone& zone) { return done(zones::services::create(c, {.id = zone.id, .name = zone.name})); },
      [&](const records::Zone& zone) { return done(zones::services::update(c, zone.id, zone)); },
      [&](const std::string& id) { return zones::services::delete_(c, id); });
}

}  // namespace belmo::sync
