// The company step of a full resynchronisation: `business::sync_company`.
// The business's name, address, phone and NIT are taken from the backend's
// company record into the settings; a key the server leaves out or sends as
// null keeps its local value, and the rest stays this till's (printer names,
// PIN, product order, ticket options and the last sync time).
//
// Called by the run (run.hpp) inside the pull pass's business scope.
// Blocking (one request).
#pragma once

#include "http/command_error.hpp"

#include <expected>

namespace belmo::sync::resync {

// A failed request or an unreadable record leaves the settings untouched.
std::expected<void, http::CommandError> sync_company_identity();

}  // namespace belmo::sync::resync
