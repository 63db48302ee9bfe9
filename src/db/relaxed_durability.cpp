#include "db/relaxed_durability.hpp"

#include <fmt/format.h>

namespace belmo::db {

RelaxedDurability::RelaxedDurability(Connection& connection) : connection_(&connection) {
  auto level = connection.query_one("PRAGMA synchronous", [](const Row& r) { return r.int64(0); });
  if (!level || *level <= 1) return;  // unreadable, or already NORMAL or OFF
  if (connection.execute("PRAGMA synchronous = NORMAL")) previous_ = *level;
}

RelaxedDurability::~RelaxedDurability() {
  if (previous_ < 0) return;
  // A connection that cannot be put back is closed rather than kept with
  // commits that no longer wait for the disk.
  if (!connection_->execute(fmt::format("PRAGMA synchronous = {}", previous_))) (void)connection_->close();
}

}  // namespace belmo::db
