// Creates inside a rewound sequence window: while a pull re-reads a window
// of sequence numbers after a rewind, a create is checked against the
// server again before anything is created here.
//
// Blocking; runs in the task of a sync pass, inside its business scope.
#pragma once

#include "records/sync_event.hpp"

#include <optional>

namespace belmo::sync {

struct RewindDecision {
  enum class Kind { SkipAsApplied, LeaveUnapplied, ApplyReplacement };
  Kind kind = Kind::SkipAsApplied;
  std::optional<records::Event> replacement;  // ApplyReplacement only
};

RewindDecision confirm_rewound_create(const records::Event& event);

}  // namespace belmo::sync
