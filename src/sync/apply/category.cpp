/*
 * Applies a synced category change by giving apply_entity_branches one action per kind of change,
 * each ending in a category service call on a controller built for this event.
 */
#include "sync/apply/element.hpp"

#include "modules/factories.hpp"
#include "modules/categories/services.hpp"
#include "records/catalog.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/entity_applier.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

namespace belmo::sync {

using namespace apply_detail;

ApplyResult apply_category_event(const records::Event& event) {
  auto controller = TRY(modules::build_category_controller());
  const auto& c = controller;
  return apply_entity_branches<records::Category, records::CategoryCreate>(
      event.data, event.type, records::path_of(records::SyncModule::Category),
      [&](const records::Category& category) {
        // The event holds a whole category but the service takes a creation form, so the record is
        // converted first.
        return done(categories::services::create(c, records::creation_of(category)));
      },
      // An update carries the creation form; it must name the category.
      [&](const records::CategoryCreate& form) -> ApplyResult {
        // The form's id is optional: without one the event fails as a parse error before the
        // service is reached.
        if (!form.id) return std::unexpected(http::CommandError::parse_error());
        return done(categories::services::update(c, *form.id, form));
      },
      [&](const std::string& id) { return categories::services::delete_(c, id); });
}

}  // namespace belmo::sync
