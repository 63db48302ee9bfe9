#include "sync/apply/element.hpp"

#include "modules/factories.hpp"
#include "records/floor.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/entity_applier.hpp"

namespace belmo::sync {

using namespace apply_detail;

ApplyResult apply_zone_event(const records::Event& event) {
  auto controller = modules::build_zone_controller();
  if (!controller) return std::unexpected(controller.error());
  const auto& c = *controller;
  using records::SyncEventType;
  switch (event.type) {
    case SyncEventType::DELETE: {
      auto id = delete_id(event.data);
      if (!id) return std::unexpected(id.error());
      return zones::services::delete_(c, *id);
    }
    case SyncEventType::CREATE: {
      auto zone = read_record<records::Zone>(event.data);
      if (!zone) return std::unexpected(zone.error());
      return done(zones::services::create(c, {.id = zone->id, .name = zone->name}));
    }
    case SyncEventType::UPDATE: {
      auto zone = read_record<records::Zone>(event.data);
      if (!zone) return std::unexpected(zone.error());
      return done(zones::services::update(c, zone->id, *zone));
    }
    case SyncEventType::EXTRA:
    case SyncEventType::Unknown: break;
  }
  print_unhandled("zones");
  return {};
}

}  // namespace belmo::sync
