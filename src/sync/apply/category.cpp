#include "sync/apply/element.hpp"

#include "modules/factories.hpp"
#include "records/catalog.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/entity_applier.hpp"

namespace belmo::sync {

using namespace apply_detail;

ApplyResult apply_category_event(const records::Event& event) {
  auto controller = modules::build_category_controller();
  if (!controller) return std::unexpected(controller.error());
  const auto& c = *controller;
  using records::SyncEventType;
  switch (event.type) {
    case SyncEventType::DELETE: {
      auto id = delete_id(event.data);
      if (!id) return std::unexpected(id.error());
      return categories::services::delete_(c, *id);
    }
    case SyncEventType::CREATE: {
      auto category = read_record<records::Category>(event.data);
      if (!category) return std::unexpected(category.error());
      const records::CategoryCreate form{
          .id = category->id, .name = category->name, .orden_index = category->orden_index};
      return done(categories::services::create(c, form));
    }
    case SyncEventType::UPDATE: {
      // An update carries the creation form; it must name the category.
      auto form = read_record<records::CategoryCreate>(event.data);
      if (!form) return std::unexpected(form.error());
      if (!form->id) return std::unexpected(http::CommandError::parse_error());
      return done(categories::services::update(c, *form->id, *form));
    }
    case SyncEventType::EXTRA:
    case SyncEventType::Unknown: break;
  }
  print_unhandled("categories");
  return {};
}

}  // namespace belmo::sync
