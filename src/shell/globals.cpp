#include "shell/globals.hpp"

#include "runtime/front_end.hpp"
#include "util/fatal.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace belmo::shell {
namespace {

// Written once before readers exist; the atomics publish the values to
// threads started afterwards and make a late racing reader see either
// nothing or the whole value.
std::atomic<const std::filesystem::path*> g_app_dir{nullptr};
std::atomic<std::shared_ptr<Shell>*> g_app_handle{nullptr};

}  // namespace

void init_globals(std::optional<std::filesystem::path> app_data_dir, AppHandle handle) {
  if (!app_data_dir) util::fatal("Failed to get app data dir");
  if (g_app_dir.load() != nullptr) util::fatal("Failed to set app dir");
  g_app_dir.store(new std::filesystem::path(std::move(*app_data_dir)));
  if (g_app_handle.load() != nullptr) util::fatal("Failed to set app handle");
  // The runtime's notices reach the front end through this same handle.
  if (handle) {
    runtime::install_front_end(
        [handle](std::string_view event) { return handle->emit(event, nlohmann::ordered_json(nullptr)); });
  }
  g_app_handle.store(new std::shared_ptr<Shell>(std::move(handle)));
}

const std::filesystem::path& app_dir() {
  const auto* dir = g_app_dir.load();
  if (dir == nullptr) util::fatal("App dir not set");
  return *dir;
}

AppHandle app_handle() {
  auto* handle = g_app_handle.load();
  if (handle == nullptr) util::fatal("App handle not set");
  return *handle;
}

const std::filesystem::path* try_app_dir() { return g_app_dir.load(); }

AppHandle try_app_handle() {
  auto* handle = g_app_handle.load();
  return handle == nullptr ? nullptr : *handle;
}

std::optional<std::filesystem::path> resolve_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / "com.belmo.dev";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::filesystem::path(home) / ".local" / "share" / "com.belmo.dev";
  return std::nullopt;
}

namespace testing {
void reset_globals() {
  // The old values are kept, never freed, in a list of their own: a reader may
  // still hold a reference, and they stay reachable (no leak checker counts
  // them).
  struct Retired {
    std::vector<const std::filesystem::path*> dirs;
    std::vector<std::shared_ptr<Shell>*> handles;
  };
  static auto* retired = new Retired();
  static std::mutex retired_mutex;
  std::lock_guard lock(retired_mutex);
  if (const auto* dir = g_app_dir.exchange(nullptr)) retired->dirs.push_back(dir);
  if (auto* handle = g_app_handle.exchange(nullptr)) retired->handles.push_back(handle);
  runtime::testing::remove_front_end();
}
}  // namespace testing

}  // namespace belmo::shell
