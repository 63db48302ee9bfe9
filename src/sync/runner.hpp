// The sync runner as the rest of the application reaches it: the pull pass
// of the open business (what the drain loop, the delayed pull after the
// anti-bounce window and the notice channel run) and the one-time start-up
// registration of the runner's work in the layers below.
#pragma once

#include <expected>
#include <string>

namespace belmo::sync {

// One sync pass: the pull in the session's business under the read side of
// the business-switch lock. Skipped with its yellow line (and success) when
// no session exists for the open business; a failure comes back as the
// error's display text. Blocking; call from a task thread.
std::expected<void, std::string> sync_now();

// Registers the delayed pull, the background pull job of the lists, the full
// resynchronisation gate, the settling of orphan deferred markers, the
// follow-up of uploads and the company pass's pull. Start-up calls it once, before the jobs start.
void install_sync_runner();

}  // namespace belmo::sync
