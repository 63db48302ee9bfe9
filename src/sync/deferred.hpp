// Deferred remote changes: a remote change to an entity that still has
// local edits waiting for upload is held back in remote_deferred (one
// marker per entity, the newest event wins) until the local change is on
// the server; for orders, the kitchen quantities printed meanwhile are
// kept in order_printed_deltas.
//
// Blocking; runs in the task of a sync pass, inside its business scope.
#pragma once

#include "sync/apply/element.hpp"

namespace belmo::sync {

ApplyResult defer_remote_change(const records::Event& event);

}  // namespace belmo::sync
