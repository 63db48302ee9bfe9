// After an upload: brings an entity whose remote changes waited behind its
// local ones into line with the server, and settles the deferred markers
// that no outbox row keeps any more.
//
// - `resolve_deferred_after_upload` is the outbox's follow-up of one settled
//   upload (start-up registers it): it reports the fields the server kept,
//   picks the server's side of the entity and reconciles it at once when the
//   apply lock is free, else in a background task for the business open now.
// - `settle_orphan_deferred_markers` runs at the start of a pull pass, before
//   the pull takes the apply lock.
//
// Call from a task thread; blocking. Nothing here queues an upload.
#pragma once

namespace belmo::outbox::hooks {
struct UploadFollowUp;
}

namespace belmo::sync {

void resolve_deferred_after_upload(const outbox::hooks::UploadFollowUp& follow_up);
void settle_orphan_deferred_markers();

}  // namespace belmo::sync
