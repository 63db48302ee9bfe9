// The launcher of the background jobs that commands start right after their
// local write (the upload of one change, or a sync pass). A job is fixed to
// its origin business: the settings' `business_id` (untrimmed) at the moment
// of the launch, or none when none is open or the shell handle is not set
// yet. It runs on a blocking thread of the pool under
// `run_with_origin_business`, so it holds the read side of the switch lock
// for its whole run and carries the origin (and, when there is one, the
// scope business) in its task context. Nothing else of the launcher's task
// context reaches it.
//
// Any thread; returns at once. Nobody waits for the job, reads its result or
// can cancel it: the job handles and logs its own errors. An exception that
// escapes a job ends that job only (the pool logs it at the task's edge).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace belmo::scope {

// The origin a job launched now would carry.
std::optional<std::string> launch_origin();

// Runs `job` on a blocking thread under `origin`.
void spawn_with_origin(std::optional<std::string> origin, std::function<void()> job);

// Captures the origin and hands the job over; the job's result is dropped.
// The job may be move-only; it is called once.
template <class Job>
void spawn_background_task(Job job) {
  auto owned = std::make_shared<Job>(std::move(job));
  spawn_with_origin(launch_origin(), [owned] { (void)(*owned)(); });
}

// Whether a create's direct upload launched now has anything to do: a session
// for the open business. Without one the upload would end at its first step
// and its row waits for the drain, which runs once a session begins; waking a
// thread for that costs a sale about a sixth of its CPU.
bool create_upload_can_start();

// Launches a create's direct upload (a job whose first step ends it when the
// open business has no session) only when it has anything to do.
template <class Job>
void spawn_create_upload(Job job) {
  if (create_upload_can_start()) spawn_background_task(std::move(job));
}

}  // namespace belmo::scope
