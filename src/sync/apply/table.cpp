/*
 * Applies a remote table event by handing its type and data to apply_entity_branches, along with
 * one action each for create, update and delete. The three actions share one controller, which is
 * built first, so a failure there returns before the event's data is looked at.
 */
#include "sync/apply/element.hpp"

#include "modules/factories.hpp"
#include "modules/tables/services.hpp"
#include "records/floor.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/entity_applier.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

namespace belmo::sync {

using namespace apply_detail;

ApplyResult apply_table_event(const records::Event& event) {
  auto controller = TRY(modules::build_table_controller());
  const auto& c = controller;
  return apply_entity_branches<records::Table, records::Table>(
      event.data, event.type, records::path_of(records::SyncModule::Table),
      [&](const records::Table& table) {
        // Creation passes on just these three fields, while the update below hands over the whole
        // record.
        return done(tables::services::create(c, {.id = table.id, .name = table.name, .zone_id = table.zone_id}));
      },
      [&](const records::Table& table) { return done(tables::services::update(c, table.id, table)); },
      [&](const std::string& id) { return tables::services::delete_(c, id); });
}

}  // namespace belmo::sync
