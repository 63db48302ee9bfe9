#include "scope/background_task.hpp"

#include "db/business_files.hpp"
#include "http/business_identity.hpp"
#include "runtime/background.hpp"
#include "runtime/task_pool.hpp"
#include "scope/switch_lock.hpp"

namespace belmo::scope {

std::optional<std::string> launch_origin() {
  // None before the shell handle is set: the settings are not read then.
  return db::current_business_id();
}

bool create_upload_can_start() { return http::session_business_for_open().has_value(); }

void spawn_with_origin(std::optional<std::string> origin, std::function<void()> job) {
  // Run once: the origin goes on into the job's context, not copied.
  runtime::pool().spawn_blocking([origin = std::move(origin), job = std::move(job)]() mutable {
    // Nobody waits for the job: a command's commit (the next sale) leaves
    // the log's checkpoint to it. At the write gate it keeps its place in
    // order of arrival with the commands.
    const runtime::JobWorkScope job_mark;
    run_with_origin_business(std::move(origin), [&] {
      if (job) job();
    });
  });
}

}  // namespace belmo::scope
