// The event ledger: which remote change events already took effect on this
// device (applied_events), which entities they touched (remote_change_notes)
// and which failed and wait for another try (parked_events), all in the open
// business's database.sqlite. It keeps
// the application of remote events exactly-once per event id across pages,
// passes and restarts.
//
// A sync pass creates one `EventLedger` and hands it to every operation of
// the pass; the daily prune makes its own. Each operation takes the ledger's
// lock for its whole run, so one ledger may be shared by threads, although a
// pass uses it from one task at a time. The ledger never fails its caller:
// database trouble is printed in red and gives the empty answer (false,
// nothing, an empty list). Blocking.
#pragma once

#include "outbox/parked_events.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::records {
struct Event;
}
namespace belmo::db {
class Connection;
}

namespace belmo::sync {

struct ApplyContext;
struct LedgerAccess;

// One parked row read back: the event, the last park text, when it was
// first parked, its rowid and its counted attempts.
using ParkedEvent = outbox::ParkedEvent;

// Applied entries older than this are pruned.
inline constexpr std::chrono::seconds kAppliedRetention{3'888'000};  // 45 days
// The daily prune runs at most once in this span (and on the first pass of
// every run of the program).
inline constexpr std::chrono::seconds kLedgerPruneEvery{86'400};

class EventLedger {
 public:
  // Works on the open business's database.sqlite, opened on first use.
  EventLedger();
  // Works on the database file at `database` (migrated on open).
  explicit EventLedger(std::filesystem::path database);
  ~EventLedger();
  EventLedger(const EventLedger&) = delete;
  EventLedger& operator=(const EventLedger&) = delete;

  struct State;

 private:
  friend struct LedgerAccess;
  std::unique_ptr<State> state_;
};

// Whether applied_events holds the event id. A failed read counts as false.
bool ledger_is_applied(EventLedger& ledger, std::string_view event_id);

// Whether parked_events holds the event id. A failed read counts as false.
bool ledger_is_parked(EventLedger& ledger, std::string_view event_id);

// Records the event as applied (an id recorded before keeps its first seq
// and time), deletes its own parked row, drops the parked creates and
// updates of the same entity with a lower seq, which it supersedes, and,
// for a create or an update, wakes the parked events that name its record.
void ledger_mark_applied(EventLedger& ledger, const records::Event& event);

// ---- the notes of remote changes ----
//
// remote_change_notes, in the same database: the entities a remote change
// touched, each with the highest seq applied (see own_changes.hpp).

// `ledger_mark_applied` and, in the same transaction (the page's when one
// is open), each entity of `noted` at the event's seq; a higher seq noted
// before stays.
void ledger_mark_applied(EventLedger& ledger, const records::Event& event, const std::vector<std::string>& noted);

// The seq the entity is noted at; none when it is not (or cannot be read).
std::optional<std::int64_t> ledger_noted_seq(EventLedger& ledger, std::string_view entity);

// Every note (empty when they cannot be read).
std::vector<std::pair<std::string, std::int64_t>> ledger_notes(EventLedger& ledger);

// Deletes each note that still stands at the seq given.
void ledger_forget_notes(EventLedger& ledger, const std::vector<std::pair<std::string, std::int64_t>>& notes);

// Parks the event with its failure text. A first park stores attempts 1
// when `counted`, else 0; a later park of the same id changes the row only
// when counted or when the text differs, and then stores the text and adds
// the count. A counted park also sets when the next attempt is due and
// clears the event's wake. True when the row is stored.
bool ledger_park(EventLedger& ledger, const records::Event& event, std::string_view error, bool counted);

// The parked events to try again, events with a seq first by ascending seq,
// then those without, each group in parking order: fewer than 20 counted
// attempts, parked under 30 days ago (or at a time that does not read) and
// due by the back-off of their counted attempts; or, whatever their count
// or next time, woken by the arrival of a record they name (see
// outbox::parked_event_due).
std::vector<ParkedEvent> ledger_load_parked(EventLedger& ledger);

// Wakes every parked event: a full resync may have brought any record one
// lacks.
void wake_parked_events(EventLedger& ledger);

// Whether parked events were woken since the last call (process-wide): the
// pull then retries them before its pass ends.
bool take_parked_wakes();

// Deletes the applied entries older than 45 days.
void ledger_prune(EventLedger& ledger);

// Runs `ledger_prune` on a ledger of its own when no prune ran in this run
// of the program yet or the last one is at least a day old. The pull pass
// calls it once per pass.
void prune_ledger_if_due();

// Hands every parked event that is due for a retry to `apply`, in retry
// order; an event that the ledger already holds as applied only has its
// parked row removed. Stops when a business switch is waiting. Answers how
// many were done (applied, skipped or deferred).
std::size_t retry_parked_events(EventLedger& ledger, const ApplyContext& context);

// ---- the page transaction ----
//
// The pull applies a page of events in write transactions on the ledger's
// connection: the appliers that can write on a connection they are handed
// write there, and the ledger's own rows (applied, parked) go into the same
// transaction, so that an event's effects and its ledger row commit
// together or not at all.

// The connection of the open page transaction, beginning one (BEGIN
// IMMEDIATE) when none is open; null (after the red line) when it cannot be
// begun or when the last one failed and was not yet cleared by
// `ledger_commit_page`.
db::Connection* ledger_page_connection(EventLedger& ledger);

// Commits the open page transaction (nothing open: true). False when it or
// any ledger write inside it failed: then it is rolled back whole, every
// event since the last commit is left unapplied and unrecorded, and the
// ledger opens a fresh connection for its next operation.
//
// A page transaction commits without waiting for the disk; this commit then
// waits for it once, for itself and for every page transaction committed
// early since, so that what it answers true for is durable. False also when
// that wait fails, or when the connection of an early commit is gone before
// it: those commits are then not to be counted on (their rows are in the
// file, but may not survive a crash of the system).
bool ledger_commit_page(EventLedger& ledger);

// Commits the open page transaction without waiting for the disk (nothing
// open: true), as ledger_commit_page otherwise: for a page transaction ended
// before the page's last event (to let a waiting writer in, or at its size).
// Its events are durable once a later ledger_commit_page answers true.
bool ledger_commit_page_early(EventLedger& ledger);

// Whether a page transaction is open.
bool ledger_page_open(EventLedger& ledger);

namespace testing {
// Forgets the last prune, as a new run of the program does.
void reset_ledger_prune();
// Replaces the monotonic clock the daily prune reads; empty restores it.
void set_ledger_prune_clock(std::function<std::chrono::steady_clock::time_point()> clock);
}  // namespace testing

}  // namespace belmo::sync
