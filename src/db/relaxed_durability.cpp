#include "db/relaxed_durability.hpp"

namespace belmo::db {

namespace {
constexpr int RELAXED_SYNCHRONOUS_LEVEL = 1;
}  // namespace

RelaxedDurability::RelaxedDurability(Connection& connection) : connection_(&connection) {
  // The level is the one the connection remembers: read once per
  // connection, so that a use costs the switch and the way back only.
  auto level = connection.synchronous_level();
  if (!level || *level <= RELAXED_SYNCHRONOUS_LEVEL) return;  // unreadable, or already NORMAL or OFF
  if (connection.set_synchronous_level(RELAXED_SYNCHRONOUS_LEVEL)) previous_ = *level;
}

RelaxedDurability::~RelaxedDurability() {
  if (previous_ < 0) return;
  // A connection that cannot be put back is closed rather than kept with
  // commits that no longer wait for the disk.
  if (!connection_->set_synchronous_level(static_cast<int>(previous_))) (void)connection_->close();
}

}  // namespace belmo::db
