// The ingredients of the open business (table `ingredients` of
// database.sqlite): the row operations that the ingredient commands share
// with the remote side, and the commands' own operations, which write the
// row and its outbox row ("ingredient", due 20 s later so that the direct
// upload goes first) in one transaction. Stock is written at creation only;
// afterwards the kardex and the remote side move it.
//
// Every function runs on the given connection, on the caller's thread; the
// commands hand over the shared connection under its guard (with_db.hpp).
// Row operations give the database's message as their error text; the
// command operations give CommandError::Unknown (or the outbox's error) and
// leave nothing behind when they fail.
#pragma once

#include "db/connection.hpp"
#include "http/command_error.hpp"
#include "records/inventory.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::ingredients {

template <class T>
using RowResult = std::expected<T, std::string>;
template <class T>
using Result = std::expected<T, http::CommandError>;

// ---- row operations ----

// Inserts every field (a new UUID v4 when the record has no id); an id
// already stored is an error. Answers the record with its id.
RowResult<records::Ingredient> insert_ingredient_row(db::Connection& connection, const records::Ingredient& ingredient);

// Sets name, critical stock, stokeable and unit of `id` (the record's id and
// stock are ignored); "El insumo {id} no existe" when no row has the id.
// Answers the record under `id` with the stock as stored.
RowResult<records::Ingredient> update_ingredient_row(db::Connection& connection, std::string_view id,
                                                     const records::Ingredient& ingredient);

// Deletes the row, its recipe lines and its kardex rows (foreign keys); an
// unknown id is no error.
RowResult<void> delete_ingredient_row(db::Connection& connection, std::string_view id);

// Every row in table order; a row that cannot be read fails the listing
// (the database's text; Unknown for the command).
RowResult<std::vector<records::Ingredient>> read_ingredient_rows(db::Connection& connection);
Result<std::vector<records::Ingredient>> list_ingredients(db::Connection& connection);

// ---- the commands' operations (the row and its outbox row together) ----

Result<records::Ingredient> create_ingredient_with_outbox(db::Connection& connection,
                                                          const records::Ingredient& ingredient);

// The stored ingredient and the outbox row queued (none while the outbox is
// suppressed).
struct UpdatedIngredient {
  records::Ingredient ingredient;
  std::optional<std::int64_t> row_id;
};
Result<UpdatedIngredient> update_ingredient_with_outbox(db::Connection& connection, std::string_view id,
                                                        const records::Ingredient& ingredient);

// The "delete" row's id (its payload the bare id), none while suppressed.
Result<std::optional<std::int64_t>> delete_ingredient_with_outbox(db::Connection& connection, std::string_view id);

}  // namespace belmo::ingredients
