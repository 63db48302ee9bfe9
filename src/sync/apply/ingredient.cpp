// Remote ingredient events, written on a connection of their own through the
// inventory functions of the ingredients module. Whether the server's stock
// figure may replace the local one is decided there from the event's
// versioned flag. Every failure is ParseError (the pipeline parks it); the
// database's own error is dropped.
#include "sync/apply/element.hpp"

#include "db/main_database.hpp"
#include "json/read.hpp"
#include "modules/ingredients/remote.hpp"
#include "modules/ingredients/repository.hpp"
#include "records/inventory.hpp"
#include "records/sync_event.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

namespace belmo::sync {
namespace {

using http::CommandError;

}  // namespace

ApplyResult apply_ingredient_event(const records::Event& event) {
  // Opened before the type is looked at: even an unhandled type fails when
  // the database cannot be opened.
  auto connection = db::open_database();
  if (!connection) return parse_error();

  switch (event.type) {
    case records::SyncEventType::CREATE: {
      const bool versioned = ingredients::remote_record_versioned(event.data);
      auto ingredient = json::deserialize_from_value<records::Ingredient>(event.data);
      if (!ingredient) return parse_error();
      if (auto applied = ingredients::apply_remote_ingredient_create(*connection, *ingredient, versioned); !applied) {
        util::log::line(util::log::Stream::Err, util::log::Color::None,
                        fmt::format("sync_ingredients: no se pudo aplicar el CREATE remoto: {}", applied.error()));
        return parse_error();
      }
      return {};
    }
    case records::SyncEventType::UPDATE: {
      const bool versioned = ingredients::remote_record_versioned(event.data);
      auto ingredient = json::deserialize_from_value<records::Ingredient>(event.data);
      if (!ingredient || !ingredient->id) return parse_error();
      if (!ingredients::apply_remote_ingredient_update(*connection, *ingredient->id, *ingredient, versioned)) {
        return parse_error();
      }
      return {};
    }
    case records::SyncEventType::DELETE: {
      if (!event.data.is_string()) return parse_error();
      if (!ingredients::delete_ingredient_row(*connection, event.data.get<std::string>())) return parse_error();
      return {};
    }
    case records::SyncEventType::EXTRA:
    case records::SyncEventType::Unknown: break;
  }
  util::log::plain("Evento no manejado en ingredients");
  return {};
}

}  // namespace belmo::sync
