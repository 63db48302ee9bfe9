#include "sync/apply/element.hpp"

#include "records/sync_event.hpp"

namespace belmo::sync {

// Not written yet: the event counts as applied and nothing changes.
ApplyResult apply_customer_event(const records::Event&) { return {}; }

}  // namespace belmo::sync
