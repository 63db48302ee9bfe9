#include "sync/resync/recipes_step.hpp"

#include "config/api_base_url.hpp"
#include "db/main_database.hpp"
#include "http/typed_requests.hpp"
#include "modules/recipes/repository.hpp"
#include "records/inventory.hpp"
#include "records/sync_write_reply.hpp"
#include "sync/resync/run.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

namespace belmo::sync::resync {

std::expected<void, http::CommandError> sync_recipes() {
  auto reply = http::api_get<records::RecipeList>(config::api_base_url(), "inventory/recipes", std::nullopt, true);
  if (!reply) {
    step_line(fmt::format("sync_recipes: no se pudo leer GET /inventory/recipes: {}",
                          http::command_error_debug_fmt(reply.error())));
    return std::unexpected(std::move(reply.error()));
  }
  auto connection = db::open_database();
  if (!connection) {
    step_line(fmt::format("sync_recipes: no se pudo abrir la base local: {}", connection.error().text()));
    return std::unexpected(http::CommandError::parse_error());
  }
  for (const records::RemoteRecipe& recipe : reply->result) {
    auto replaced = recipes::replace_recipe(*connection, recipe.product_id, recipe.components);
    if (!replaced) {
      step_line(fmt::format("sync_recipes: no se pudo guardar la receta del producto {}: {}", recipe.product_id,
                            http::command_error_debug_fmt(replaced.error())));
      return std::unexpected(http::CommandError::parse_error());
    }
  }
  return {};
}

}  // namespace belmo::sync::resync
