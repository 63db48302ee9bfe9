// A fresh application folder for database tests: normal run mode, empty
// process cells and settings, and a temporary folder bound as APP_DIR.
// Call from a test's SetUp, on the test's own thread.
#pragma once

#include "config/store.hpp"
#include "db/run_mode.hpp"
#include "shell/globals.hpp"
#include "support/temp_app_dir.hpp"

#include <cstdlib>
#include <optional>

namespace belmo::db::test {

inline void open_fresh_app_folder(std::optional<support::TempAppDir>& app) {
  unsetenv(RUN_MODE_VARIABLE);
  shell::testing::reset_globals();
  config::testing::reset_config();
  app.emplace(support::TempAppDir::Options{.init_globals = true});
}

}  // namespace belmo::db::test
