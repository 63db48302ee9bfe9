// The pending upload status the front end shows: how much local work waits in
// the two upload queues (the legacy pending_sync of sync.sqlite and the
// outbox), since when, why uploads are paused, whether the first download of
// sales keeps failing, and how many refused creations lie among the dead rows.
//
// Runs on the calling thread with connections of its own; changes nothing,
// except that a session still waiting for its business confirmation asks for
// one (without waiting for it).
#pragma once

#include "http/command_error.hpp"
#include "records/queue_status.hpp"

#include <expected>
#include <optional>
#include <string>

namespace belmo::outbox {

// The body of "get_pending_sync_status".
std::expected<records::PendingSyncStatus, http::CommandError> pending_sync_status();

// Why uploads cannot run now for the signed-in user and the open business
// ("logged_out", "session_expired", "business_mismatch",
// "business_pending"); none when they can.
std::optional<std::string> uploads_paused_reason();

// "La descarga inicial de ventas está fallando (…)" while the settings hold a
// back-off of the first sales download for the open business; else none.
std::optional<std::string> bootstrap_issue_text();

}  // namespace belmo::outbox
