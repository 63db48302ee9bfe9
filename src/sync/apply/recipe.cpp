// Remote recipe events, written on a connection of their own. A recipe is
// written whole by an UPDATE (the product's lines become exactly the event's
// components, in one transaction) and removed by a DELETE; a CREATE carries
// nothing to write. Every failure is ParseError (the pipeline parks it).
#include "sync/apply/element.hpp"

#include "db/main_database.hpp"
#include "db/stock_ledger.hpp"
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

void note_recipe_place(db::Connection& connection, const records::Event& event) {
  if (!event.seq) return;
  std::string product;
  db::stock::RecipeComponents components;
  if (event.type == records::SyncEventType::UPDATE) {
    auto recipe = json::deserialize_from_value<records::RemoteRecipe>(event.data);
    if (!recipe) return;
    product = recipe->product_id;
    components = records::recipe_quantities(recipe->components);
  } else if (event.type == records::SyncEventType::DELETE && event.data.is_string()) {
    product = event.data.get<std::string>();
  } else {
    return;
  }
  if (auto noted = db::stock::note_recipe_version(connection, product, *event.seq, components); !noted) {
    util::log::error("No se pudo anotar la receta del producto {} en el orden del servidor: {}", product,
                     noted.error().text());
  }
}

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
