/*
 * Keeps the slot on the heap from first use and swaps its connection under the mutex.
 */
#include "db/local_db.hpp"

#include <utility>

namespace belmo::db {

LocalDbSlot& local_db() {
  static LocalDbSlot* slot = new LocalDbSlot;
  return *slot;
}

void LocalDbSlot::store(std::optional<Connection> next) {
  // Outlives the locked block, so borrowers need not wait for the close.
  std::optional<Connection> old;
  {
    std::lock_guard lock(mutex);
    old = std::exchange(connection, std::move(next));
  }
}

namespace testing {
void reset_local_db() {
  LocalDbSlot& slot = local_db();
  slot.store(std::nullopt);
  slot.poisoned.store(false);
}
}  // namespace testing

}  // namespace belmo::db
