// The pull pass: brings the open business up to date with the backend's
// change events. It checks that the session still belongs to its business,
// makes the one-time rewind of the sequence cursor when it is due, prunes the
// applied-event ledger once a day, retries the parked events, then fetches
// and applies pages of the sync list until the list has no more, the cursor
// stops moving, fifty pages were taken, the business changes or a GET fails.
//
// `pull_in_scope` is the block of a sync pass (handed to
// `scope::run_sync_pass_locked`): it settles orphan deferred markers, then
// runs `pull` holding APPLY_LOCK for the whole pull, parked retry and pages
// included. Call from a task thread inside the business scope of the pass,
// holding the read side of the business-switch lock. Blocking.
#pragma once

#include "http/command_error.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace belmo::records {
struct SyncResponse;
}

namespace belmo::sync {

struct SyncRunner;

using PullResult = std::expected<void, http::CommandError>;

// At most this many pages per pass.
inline constexpr std::uint32_t kMaxPagesPerPass = 50;

PullResult pull(const std::string& business, SyncRunner& runner);
PullResult pull_in_scope(const std::string& business);

// The one-time rewind of the sequence cursor, or its repeat when asked for.
void rewind_seq_once();

// One GET of the sync list from the stored cursor (`followup`: not the
// first page of the pass). The first page within one second of the last GET
// is not fetched: a delayed pull is scheduled instead and an empty in-sync
// page answered.
std::expected<records::SyncResponse, http::CommandError> fetch_sync_page(SyncRunner& runner, bool followup);

// `apply_sync_page` for one page in the session's business, under APPLY_LOCK;
// false when no session exists for the open business (the page is dropped).
// `whole`, when given, tells whether every event of the page was taken in.
bool apply_sync_page_in_scope(const records::SyncResponse& page, const std::string& business, SyncRunner& runner,
                              bool* whole = nullptr);

}  // namespace belmo::sync
