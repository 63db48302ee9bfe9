// The ingredient list of the full resynchronisation: the business's whole
// list from GET "ingredients", in the backend's order. Nothing is written.
//
// Called by the full resync run, in its task (inside the business scope, so
// the request carries that business's session). Blocking.
#pragma once

#include "http/command_error.hpp"
#include "records/inventory.hpp"

#include <expected>
#include <vector>

namespace belmo::sync::resync {

// The list, or the request's error (printed first as
// "sync_ingredients: no se pudo leer GET /ingredients: ..."). One ingredient
// that does not read fails the whole reply.
std::expected<std::vector<records::Ingredient>, http::CommandError> fetch_remote_ingredients();

}  // namespace belmo::sync::resync
