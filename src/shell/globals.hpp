// The set-once process cells: the application folder and the shell handle.
// `init_globals` fills both at the start of set-up, before any other thread
// reads them; afterwards they never change and need no lock.
//
// Code that cannot do without a cell reads it through `app_dir` /
// `app_handle` (fatal before set-up); code that may run earlier, or can do
// without the shell, uses the `try_` forms and skips its work. The runtime,
// which sits below the shell, reaches the front end through the notice that
// `init_globals` installs with the handle (runtime/front_end.hpp).
#pragma once

#include "shell/shell.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace belmo::shell {

using AppHandle = std::shared_ptr<Shell>;

// Fills APP_DIR and APP_HANDLE. A folder that cannot be resolved ends the
// process with "Failed to get app data dir"; a second call with "Failed to set
// app dir" (or "Failed to set app handle").
void init_globals(std::optional<std::filesystem::path> app_data_dir, AppHandle handle);

// Fatal "App dir not set" / "App handle not set" before init_globals.
const std::filesystem::path& app_dir();
AppHandle app_handle();

const std::filesystem::path* try_app_dir();
AppHandle try_app_handle();

// The per-user application folder on Linux: $XDG_DATA_HOME/com.belmo.dev,
// or ~/.local/share/com.belmo.dev; nothing when neither can be resolved.
std::optional<std::filesystem::path> resolve_app_data_dir();

namespace testing {
// Empties both cells so a test can set them again. Tests only; never while
// another thread may read them.
void reset_globals();
}  // namespace testing

}  // namespace belmo::shell
