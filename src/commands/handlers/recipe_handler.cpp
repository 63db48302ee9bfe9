// Failures answer the CommandError ("Unknown").
#include "commands/handlers/recipe_handler.hpp"

#include "commands/dispatcher.hpp"
#include "modules/ingredients/with_db.hpp"
#include "modules/recipes/repository.hpp"
#include "runtime/drain_signal.hpp"

#include <nlohmann/json.hpp>

namespace belmo::commands {
namespace {

// Shared by the read and the save, so both answer the same shape; no components give [] rather
// than null.
Reply components_reply(const std::vector<records::RecipeComponent>& components) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const records::RecipeComponent& component : components) {
    out.push_back(json::to_json_value<records::RecipeComponent, nlohmann::ordered_json>(component));
  }
  return out;
}

Reply get_recipe(const Arguments& args) {
  auto product_id = args.text("productId");
  if (!product_id) return reply_argument_error(product_id.error());
  auto lines = inventory::with_db([&](db::Connection& c) { return recipes::load_recipe(c, *product_id); });
  if (!lines) return reply_error(lines.error());
  return components_reply(*lines);
}

// Takes the whole component list for one product. Both arguments are read before the database is
// used, so a bad "components" leaves the stored recipe as it was.
Reply save_recipe(const Arguments& args) {
  auto product_id = args.text("productId");
  if (!product_id) return reply_argument_error(product_id.error());
  auto components = args.records<records::RecipeComponent>("components");
  if (!components) return reply_argument_error(components.error());
  auto saved = inventory::with_db(
      [&](db::Connection& c) { return recipes::save_recipe_with_outbox(c, *product_id, *components); });
  if (!saved) return reply_error(saved.error());
  // The save can succeed without giving a row; there is then nothing new for the drain and it is
  // left asleep.
  if (saved->row) runtime::signal_drain();
  // Answers the components as they were sent, in that order, without reading the recipe back from
  // the database.
  return components_reply(*components);
}

// Success is answered with null, also when the delete gave no row; that case only skips the
// wake-up.
Reply delete_recipe(const Arguments& args) {
  auto product_id = args.text("productId");
  if (!product_id) return reply_argument_error(product_id.error());
  auto deleted = inventory::with_db([&](db::Connection& c) { return recipes::delete_recipe_with_outbox(c, *product_id); });
  if (!deleted) return reply_error(deleted.error());
  if (deleted->row) runtime::signal_drain();
  return reply_null();
}

}  // namespace

void register_recipe_commands() {
  register_command("get_recipe", get_recipe);
  register_command("save_recipe", save_recipe);
  register_command("delete_recipe", delete_recipe);
}

}  // namespace belmo::commands
