#include "support/background_tasks.hpp"

#include "runtime/task_pool.hpp"
#include "support/eventually.hpp"

namespace belmo::support {

bool wait_for_background_tasks(std::chrono::milliseconds limit) {
  runtime::TaskPool& pool = runtime::pool();
  // A task counts as running from its launch (a thread is claimed or started
  // for it then) until its thread is idle again.
  return eventually([&] { return pool.idle_blocking_thread_count() == pool.blocking_thread_count(); }, limit);
}

}  // namespace belmo::support
