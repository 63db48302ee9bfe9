// Healing an entity that a remote update names but this till lacks: its
// current state is read from the backend (orders, suppliers, expenses) or
// taken from the event itself (an UPDATE of a category, customer, zone or
// table), and the entity is created here, so that the event can be applied
// after it. A closed order, a 404 and a record marked deleted mean the
// entity is gone; an empty reply is never taken for a deletion.
//
// Blocking; called by the event pipeline with outbox writes suppressed, in
// the task of the pull that applies the event. Nothing is logged and nothing
// retried here: the outcome's text goes into the parked event.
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
