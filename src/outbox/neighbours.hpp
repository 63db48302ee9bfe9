// The calls the outbox makes into subsystems built above it (the sync
// runner, the sales void, the business confirmation),
// and the pull request flag it shares with the drain loop. Those subsystems
// register their function once at start-up; while a hook is unset the outbox
// does what is written next to it.
//
// Register and call from any thread. A hook is copied out under a short lock
// and called without it; a hook must not throw.
#pragma once

#include "http/command_error.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace belmo::records {
struct SyncResponse;
}

namespace belmo::outbox {

// PULL_REQUESTED: other parts ask the drain loop for a pull; the loop takes
// (resets) it after each drain pass.
std::atomic<bool>& pull_requested();
bool take_pull_requested();

// A pull at the drain loop's next turn, as a reply showing another till's
// write asks for: PULL_REQUESTED set and the drain loop woken (its next pass
// takes the request). Returns at once.
void request_pull();

// One pull of remote changes as a background job of its own, as a successful
// list asks for: the job runs the sync pass for the business open now, which
// prints its own lines (the skipped line when no session of the open business
// exists); the drain loop and its flag are left alone. Returns at once.
void start_pull_job();

// When the write reply carried events, asks for a pull: the magenta line,
// PULL_REQUESTED set, the drain loop woken and "sync-queue-changed".
void request_pull_after_piggyback(const records::SyncResponse& sync);

// The "sync" member of a write reply as it came: none does nothing, one goes
// to request_pull_after_piggyback. Its events are never applied here; the
// pull that follows fetches them from the cursor.
void handle_write_piggyback(const std::optional<records::SyncResponse>& sync);

namespace hooks {

// Sync runner: launches the background pull job of `start_pull_job`.
// Unset: nothing.
void set_start_pull_job(std::function<void()> hook);

// Sync runner: the follow-up of an upload of one entity, after its row was
// settled (conflicts of the reply, the server changes deferred meanwhile).
// Unset: nothing.
struct UploadFollowUp {
  bool rejected = false;
  std::optional<nlohmann::json> reply;
  std::string entity;
  std::string entity_id;
  std::string op;
  std::string payload;  // as queued, edit marker included
  // The server's place of the write's events, when its reply said.
  std::optional<std::int64_t> placed_at;
};
void set_resolve_deferred_after_upload(std::function<void(const UploadFollowUp&)> hook);
void resolve_deferred_after_upload(const UploadFollowUp& follow_up);

// Sales: undoes the local void of a sale whose void the server rejected.
// Unset: nothing.
void set_handle_rejected_void(std::function<void(const std::string& sale_id, const http::CommandError&)> hook);
void handle_rejected_void(const std::string& sale_id, const http::CommandError& error);

// Business: the recorded failure of the last background confirmation
// ("session_expired" or "business_mismatch") for the signed-in user and the
// open business. Unset: none.
void set_recorded_business_confirmation_failure(std::function<std::optional<std::string>()> hook);
std::optional<std::string> recorded_business_confirmation_failure();

// Business: starts the background confirmation of the open business unless
// one runs or a failure is recorded; returns at once. Unset: nothing.
void set_request_business_confirmation(std::function<void()> hook);
void request_business_confirmation();

namespace testing {
// Unsets every hook above and the replacement below.
void reset_hooks();
// The "sync" command's replay of the legacy queue, replaced (a failure no
// backend can be made to give); empty: the real one
// (`scope::drain_pending_sync_entry`).
void replace_legacy_drain(std::function<std::expected<void, std::string>(const std::string& base_url)> drain);
std::function<std::expected<void, std::string>(const std::string& base_url)> legacy_drain_replacement();
}

}  // namespace hooks
}  // namespace belmo::outbox
