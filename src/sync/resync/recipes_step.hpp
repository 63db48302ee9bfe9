// The recipes step of the full resynchronisation: every recipe the backend
// lists (GET "inventory/recipes") replaces the local recipe of its product,
// in reply order, one product per transaction on one connection of its own.
// Products the reply does not name keep their recipe; a recipe with no
// component leaves its product without one.
//
// Called by the full resync run, in its task (outbox writes suppressed).
// Blocking.
#pragma once

#include "http/command_error.hpp"

#include <expected>

namespace belmo::sync::resync {

// Success, or the error that ended the step (each failure printed with its
// detail first): the request's error; ParseError when the database cannot be
// opened or a recipe cannot be replaced (the later ones are then not
// replaced; the earlier ones stay).
std::expected<void, http::CommandError> sync_recipes();

}  // namespace belmo::sync::resync
