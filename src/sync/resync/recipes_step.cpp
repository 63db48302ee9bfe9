/*
 * Replaces local recipes with the server's and then notes at which point of the server's order
 * they were read. The request comes first, the database is opened only once there is a reply, and
 * the note is written last, after every recipe is stored. A failure before the note ends the step,
 * while a failure of the note itself is only printed.
 */
#include "sync/resync/recipes_step.hpp"

#include "config/api_base_url.hpp"
#include "config/store.hpp"
#include "db/main_database.hpp"
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"
#include "http/typed_requests.hpp"
#include "modules/recipes/repository.hpp"
#include "records/inventory.hpp"
#include "records/sync_write_reply.hpp"
#include "sync/resync/run.hpp"
#include "util/log.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

#include <fmt/format.h>

namespace belmo::sync::resync {
namespace {

// The recipes read stand in the server's order where the feed's cursor is:
// what the sales placed after it deduct by. Without a cursor no sale is
// placed, and nothing is noted.
void note_recipes_read(db::Connection& connection, const std::vector<records::RemoteRecipe>& recipes) {
  // An unset cursor differs from zero: zero is still a position and gets noted.
  const std::optional<std::int64_t> cursor = config::config_snapshot().sync_seq;
  if (!cursor) return;
  std::vector<std::pair<std::string, db::stock::RecipeComponents>> read;
  read.reserve(recipes.size());
  for (const records::RemoteRecipe& recipe : recipes) {
    read.emplace_back(recipe.product_id, records::recipe_quantities(recipe.components));
  }
  // An immediate transaction takes SQLite's write lock at the start, so waiting for another writer
  // happens here and not halfway through the notes.
  auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
  // When the transaction could not begin, its error takes the place of the result, so one check
  // below covers begin, note and commit.
  std::expected<void, db::DbError> noted = tx ? db::stock::note_recipes_read_at(connection, *cursor, read)
                                              : std::expected<void, db::DbError>(std::unexpected(tx.error()));
  // Commits only after the notes were written; a failed commit replaces the success and is printed
  // below.
  if (noted && tx) noted = tx->commit();
  // The recipes are already stored by now, so a missing note does not turn the step into a
  // failure.
  if (!noted) step_line(fmt::format("sync_recipes: no se pudo anotar el orden de las recetas: {}", noted.error().text()));
}

}  // namespace

std::expected<void, http::CommandError> sync_recipes() {
  auto reply = http::api_get<records::RecipeList>(config::api_base_url(), records::path_of(records::SyncModule::Recipe), std::nullopt, true,
                                                      http::ReplySize::List);
  if (!reply) {
    step_line(fmt::format("sync_recipes: no se pudo leer GET /{}: {}", records::path_of(records::SyncModule::Recipe),
                          http::command_error_debug_fmt(reply.error())));
    return std::unexpected(std::move(reply.error()));
  }
  auto connection = db::open_database();
  if (!connection) {
    step_line(fmt::format("sync_recipes: no se pudo abrir la base local: {}", connection.error().text()));
    return std::unexpected(http::CommandError::parse_error());
  }
  // If the second of three recipes fails, the first stays replaced, the third is not tried and no
  // read is noted.
  for (const records::RemoteRecipe& recipe : reply->result) {
    auto replaced = recipes::replace_recipe(*connection, recipe.product_id, recipe.components);
    if (!replaced) {
      step_line(fmt::format("sync_recipes: no se pudo guardar la receta del producto {}: {}", recipe.product_id,
                            http::command_error_debug_fmt(replaced.error())));
      return std::unexpected(http::CommandError::parse_error());
    }
  }
  // Must follow the whole loop: noted earlier, the cursor would vouch for recipes that might still
  // fail to be stored.
  note_recipes_read(*connection, reply->result);
  return {};
}

}  // namespace belmo::sync::resync
