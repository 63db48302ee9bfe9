// Relaxed durability for bookkeeping commits on one connection (see below).
// Callers: the background push of a sale, for the steps that settle it.
#pragma once

#include "db/connection.hpp"

#include <cstdint>

namespace belmo::db {

// While it lives, the commits of `connection` go to the write-ahead log
// without waiting for the disk (PRAGMA synchronous = NORMAL; the level in
// force before is put back when it ends). They reach the disk with the next
// commit of the file that does wait (the next sale, for instance) or the
// next checkpoint. A process that dies keeps them; only a power loss or a
// crash of the system can lose the last of them. For bookkeeping that is
// redone when lost (the settlement of an upload the server answers again as
// its own), never for a record itself. Same thread as the connection; no
// transaction may be open when it begins or ends.
class RelaxedDurability {
 public:
  explicit RelaxedDurability(Connection& connection);
  RelaxedDurability(const RelaxedDurability&) = delete;
  RelaxedDurability& operator=(const RelaxedDurability&) = delete;
  ~RelaxedDurability();

 private:
  Connection* connection_;
  std::int64_t previous_ = -1;  // none read: nothing to put back
};

}  // namespace belmo::db
