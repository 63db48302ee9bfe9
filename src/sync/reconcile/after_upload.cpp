#include "sync/reconcile/after_upload.hpp"

#include "outbox/neighbours.hpp"

namespace belmo::sync {

void resolve_deferred_after_upload(const outbox::hooks::UploadFollowUp&) {}
void settle_orphan_deferred_markers() {}

}  // namespace belmo::sync
