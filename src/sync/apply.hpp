// The application of one remote change event: `apply` decides what happens
// to it (applied, held back behind local edits, skipped, healed and
// applied, or parked for a later pass), records the finished event in the
// ledger and answers the outcome that the sync runner counts. It never
// fails its caller: every failure ends parked, or as NotParked when even
// the park failed.
//
// Called by the sync runner's page application and its retry of parked
// events, inside the business scope of a sync pass, one event at a time.
// Blocking.
#pragma once

#include "sync/apply/element.hpp"
#include "sync/outcome.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace belmo::records {
struct Event;
}
namespace belmo::db {
class Connection;
}

namespace belmo::sync {

class EventLedger;

// What the running pass hands to every application: the ceiling of the
// sequence window it re-reads after a rewind (none outside a rewind) and
// this installation's device id (not read by the pipeline).
struct ApplyContext {
  std::optional<std::int64_t> rewind_ceiling;
  std::optional<std::string> device_id;
};

// Whether this installation (the context's device) wrote `event`.
bool own_event(const records::Event& event, const ApplyContext& context);

ApplyOutcome apply(const records::Event& event, EventLedger& ledger, const ApplyContext& context);

// The application of an event inside the pull page's transaction on
// `page` (the ledger's connection), for the events that need nothing but
// local writes: a handled event of a module that `applies_on_connection`,
// outside the rewound window, whose entity has no local edits waiting.
// Applied: its writes and its ledger row are in the page's transaction.
// Failed: the applier failed, nothing of it was written (its savepoint is
// undone); the caller commits the page, then settles the failure with
// `settle_failed_application`. Full: nothing was written; the caller commits
// the page and hands the event to `apply`.
struct PageApplication {
  enum class Kind { Applied, Failed, Full };
  Kind kind = Kind::Full;
  std::optional<http::CommandError> error;  // Failed
};
PageApplication apply_in_page(const records::Event& event, EventLedger& ledger, const ApplyContext& context,
                              db::Connection& page);

// What `apply` does after a failed application outside the rewound window:
// the missing entity healed from the server, or the event recorded or
// parked. Runs outside any page transaction (it may fetch).
ApplyOutcome settle_failed_application(const records::Event& event, EventLedger& ledger,
                                       const http::CommandError& error, const ApplyContext& context);

// Whether the event's entity has a live outbox row that edits it (update,
// delete or finish). For orders only once the backend is known to speak the
// sequence protocol. True when the question cannot be answered; false for
// modules without an outbox entity and events without an entity id.
bool event_has_local_edits(const records::Event& event);

// Whether the event's entity has any live outbox row, whatever its op. True
// when the question cannot be answered; false as above.
bool event_has_local_pending(const records::Event& event);

namespace testing {
// Puts `applier` in the place of the version-guarded application of an
// event (the first application and the one after a healed entity); empty
// restores it.
void set_element_applier_for_tests(std::function<ApplyResult(const records::Event&)> applier);
}  // namespace testing

}  // namespace belmo::sync
