// Healing an entity that a remote update names but this till lacks: the
// entity is read from the backend and created here, so the update can be
// applied after it.
//
// Blocking; called by the event pipeline with outbox writes suppressed.
#pragma once

#include <string>

namespace belmo::records {
struct Event;
}

namespace belmo::sync {

struct MissingEntityOutcome {
  enum class Kind { Created, Gone, Failed, NoNetwork };
  Kind kind = Kind::Failed;
  std::string text;  // Failed and NoNetwork: why, for the park text
};

MissingEntityOutcome fetch_and_apply_missing_entity(const records::Event& event);

}  // namespace belmo::sync
