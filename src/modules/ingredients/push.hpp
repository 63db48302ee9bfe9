// The direct uploads of one ingredient change, launched by the ingredient
// commands right after the change and its outbox row were committed:
//
// - create: the ingredient as stored. Takes the outbox's create ticket, so
//   the drain never posts the same create while the POST runs; when the
//   server answers another id, the ingredient, its recipe lines, its kardex
//   rows and the queued rows that name it take the server's id in the
//   transaction that also removes the create row (a failed adoption leaves
//   the create row for the drain, which posts again and adopts);
// - update: the queued row's id (none: the change is queued now) and the
//   ingredient as stored; PUT "ingredients/{id}";
// - remove: the queued row's id (or none) and the id; DELETE
//   "ingredients/{id}", the reply's sync part dropped.
//
// Blocking; run on a background task inside the origin business's scope
// (scope/background_task.hpp). Nothing is reported: what the push does not
// settle stays queued for the drain.
#pragma once

#include "records/inventory.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace belmo::ingredients::try_sync {

void push_ingredient_create(records::Ingredient ingredient);
void push_ingredient_update(std::optional<std::int64_t> row_id, records::Ingredient ingredient);
void push_ingredient_delete(std::optional<std::int64_t> row_id, std::string id);

}  // namespace belmo::ingredients::try_sync
