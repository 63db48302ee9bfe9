#include "db/run_mode.hpp"

#include <cstdlib>
#include <string_view>

namespace belmo::db {

bool is_test_mode() {
  const char* value = std::getenv(RUN_MODE_VARIABLE);
  return value != nullptr && std::string_view(value) == "test";
}

// The memdb file system keeps a named database that every connection of the
// process shares, with ordinary file locking: a writer that meets another
// waits for the busy time-out. (A shared-cache ":memory:" database would
// answer "database table is locked" at once, without waiting.)
std::string test_database_uri() { return "file:/belmo-test-database.sqlite?vfs=memdb"; }

}  // namespace belmo::db
