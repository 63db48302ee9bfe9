#include "sync/apply/element.hpp"

#include "modules/factories.hpp"
#include "records/floor.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/entity_applier.hpp"

namespace belmo::sync {

using namespace apply_detail;

ApplyResult apply_table_event(const records::Event& event) {
  auto controller = modules::build_table_controller();
  if (!controller) return std::unexpected(controller.error());
  const auto& c = *controller;
  using records::SyncEventType;
  switch (event.type) {
    case SyncEventType::DELETE: {
      auto id = delete_id(event.data);
      if (!id) return std::unexpected(id.error());
      return tables::services::delete_(c, *id);
    }
    case SyncEventType::CREATE: {
      auto table = read_record<records::Table>(event.data);
      if (!table) return std::unexpected(table.error());
      return done(tables::services::create(c, {.id = table->id, .name = table->name, .zone_id = table->zone_id}));
    }
    case SyncEventType::UPDATE: {
      auto table = read_record<records::Table>(event.data);
      if (!table) return std::unexpected(table.error());
      return done(tables::services::update(c, table->id, *table));
    }
    case SyncEventType::EXTRA:
    case SyncEventType::Unknown: break;
  }
  print_unhandled("tables");
  return {};
}

}  // namespace belmo::sync
