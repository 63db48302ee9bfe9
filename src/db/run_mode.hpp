// The run mode of the process, read from the environment variable BELMO_ENV.
// Its value "test" (exactly: not "Test", not "test ") keeps the main database
// in memory: every connection of the process to it opens the same in-memory
// database (`test_database_uri`), which lives while one of them is open.
// Any thread; the variable is read at every call.
#pragma once

#include <string>

namespace belmo::db {

inline constexpr const char* RUN_MODE_VARIABLE = "BELMO_ENV";

bool is_test_mode();

// The URI of the process's in-memory main database, to open with URI file
// names allowed (DEFAULT_OPEN_FLAGS has them).
std::string test_database_uri();

}  // namespace belmo::db
