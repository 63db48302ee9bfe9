// Entity versions and the version guard: a remote event whose data carries
// a version not newer than the one stored with the local entity is ignored
// as stale; an applied event raises the stored version.
//
// Blocking; runs in the task of a sync pass, inside its business scope.
#pragma once

#include "sync/apply/element.hpp"

namespace belmo::sync {

// Runs `apply_element_event` with outbox writes suppressed unless the event
// is stale (then success, nothing written), and stores the event's version
// after a successful application.
ApplyResult apply_with_version_guard(const records::Event& event);

}  // namespace belmo::sync
