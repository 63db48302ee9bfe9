// The entity-list steps of a full resynchronisation: categories, products,
// zones, tables and customers. Each asks the backend for the whole list,
// compares it with the local one and creates, with the server's identifier,
// every record only the server has; with `prune` it also rewrites the
// records whose server copy differs (unless the outbox holds a row for them)
// and removes the local records the server no longer lists (unless an
// outbox row or a local reference keeps them, and never when the server
// listed nothing while this till holds some).
//
// Called by the run (run.hpp) inside the pull pass's business scope with
// outbox writes suppressed, so none of these writes is queued for upload.
// Blocking; one request and one write at a time.
#pragma once

#include "http/command_error.hpp"

#include <expected>

namespace belmo::sync::resync {

using StepResult = std::expected<void, http::CommandError>;

StepResult sync_categories(bool prune);
StepResult sync_products(bool prune);
StepResult sync_zones(bool prune);
StepResult sync_tables(bool prune);
StepResult sync_customers(bool prune);

}  // namespace belmo::sync::resync
