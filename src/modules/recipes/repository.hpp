// The recipes of the open business (table `recipes` of database.sqlite): how
// much of each ingredient one unit of a product uses. A recipe is always
// written whole. `replace_recipe` is the write that remote recipe events and
// the full resync use; the commands' own writes queue the "recipe" outbox
// row (due at once: the drain uploads it) in the same transaction, so the
// change and its upload are kept or lost together; while the outbox is
// suppressed they queue nothing. After a commit that queued a row the caller
// wakes the drain.
//
// Every function runs on the given connection, on the caller's thread.
// Failures are CommandError::Unknown and leave the previous lines in place.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "http/command_error.hpp"
#include "records/inventory.hpp"

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace belmo::recipes {

template <class T>
using Result = std::expected<T, http::CommandError>;

// The product's lines in the order the database gives them; an unknown
// product has none.
Result<std::vector<records::RecipeComponent>> load_recipe(db::Connection& connection, std::string_view product_id);

// Every line of the product goes; the count deleted.
std::expected<std::int64_t, db::DbError> delete_recipe_rows(db::Connection& connection, std::string_view product_id);

// In one transaction, the product's lines become `components`, in order (an
// empty list leaves it without a recipe). A repeated or unknown ingredient,
// or an unknown product, fails the whole write.
Result<std::vector<records::RecipeComponent>> replace_recipe(db::Connection& connection, std::string_view product_id,
                                                             const std::vector<records::RecipeComponent>& components);

// What a command's write queued: whether a row went into the outbox.
struct Queued {
  bool row = false;
};

// replace_recipe with the "update" row {"productId", "components"}.
Result<Queued> save_recipe_with_outbox(db::Connection& connection, std::string_view product_id,
                                       const std::vector<records::RecipeComponent>& components);

// delete_recipe_rows with the "delete" row whose payload is the bare product
// id (queued even when the product had no lines).
Result<Queued> delete_recipe_with_outbox(db::Connection& connection, std::string_view product_id);

}  // namespace belmo::recipes
