// The one long-lived connection to the open business's database.sqlite that
// the synchronous commands borrow (stations, history, recipes, ingredients,
// stock movements), behind its guard. Empty until set-up opens it, and after
// a reopening on a business switch that failed.
//
// The guard is poisoned for the life of the process when an exception escapes
// while it is held; every later attempt to take it then fails. Any thread;
// nothing is awaited while the guard is held.
#pragma once

#include "db/connection.hpp"

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>

namespace belmo::db {

struct LocalDbSlot {
  std::mutex mutex;
  std::optional<Connection> connection;
  std::atomic<bool> poisoned{false};

  // Stores a connection (or none), closing the one the slot held after the
  // guard is released.
  void store(std::optional<Connection> next);
};

// The process's slot; never destroyed (detached tasks may use it at exit).
LocalDbSlot& local_db();

enum class LocalDbFailure { Poisoned, Absent };

// Runs `work(Connection&)` under the guard. Poisoned when an earlier holder
// ended abnormally, Absent when no connection is open; an exception from
// `work` poisons the guard and goes on.
template <class F>
auto lock_local_db(F&& work) -> std::expected<std::invoke_result_t<F&, Connection&>, LocalDbFailure> {
  LocalDbSlot& slot = local_db();
  std::lock_guard lock(slot.mutex);
  if (slot.poisoned.load()) return std::unexpected(LocalDbFailure::Poisoned);
  if (!slot.connection) return std::unexpected(LocalDbFailure::Absent);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
      work(*slot.connection);
      return {};
    } else {
      return work(*slot.connection);
    }
  } catch (...) {
    slot.poisoned.store(true);
    throw;
  }
}

namespace testing {
// Empties the slot and clears the poisoned mark. Tests only.
void reset_local_db();
}  // namespace testing

}  // namespace belmo::db
