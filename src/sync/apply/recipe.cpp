// Remote recipe events, written on a connection of their own. A recipe is
// written whole by an UPDATE (the product's lines become exactly the event's
// components, in one transaction) and removed by a DELETE; a CREATE carries
// nothing to write. Every failure is ParseError (the pipeline parks it).
#include "sync/apply/element.hpp"

#include "db/main_database.hpp"
#include "json/read.hpp"
#include "modules/recipes/repository.hpp"
#include "records/inventory.hpp"
#include "records/sync_event.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

namespace belmo::sync {
namespace {

using http::CommandError;

}  // namespace

ApplyResult apply_recipe_event(const records::Event& event) {
  auto connection = db::open_database();
  if (!connection) return parse_error();

  switch (event.type) {
    case records::SyncEventType::UPDATE: {
      auto recipe = json::deserialize_from_value<records::RemoteRecipe>(event.data);
      if (!recipe) return parse_error();
      if (!recipes::replace_recipe(*connection, recipe->product_id, recipe->components)) return parse_error();
      return {};
    }
    case records::SyncEventType::DELETE: {
      if (!event.data.is_string()) return parse_error();
      if (!recipes::delete_recipe_rows(*connection, event.data.get<std::string>())) return parse_error();
      return {};
    }
    case records::SyncEventType::CREATE:
    case records::SyncEventType::EXTRA:
    case records::SyncEventType::Unknown: break;
  }
  util::log::plain("Evento no manejado en recipes");
  return {};
}

}  // namespace belmo::sync
