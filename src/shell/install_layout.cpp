#include "shell/install_layout.hpp"

#include "shell/window_module.hpp"

#include <system_error>

namespace belmo::shell {

namespace fs = std::filesystem;

fs::path launcher_of(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (folder.parent_path().filename() == kVersionsFolder) {
    const fs::path candidate = folder.parent_path().parent_path() / executable.filename();
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(candidate, ec))) return candidate;
  }
  return executable;
}

void settle_installed_update(const fs::path& running_executable) {
  const fs::path launcher = launcher_of(running_executable);
  std::error_code ec;
  const fs::path versions = launcher.parent_path() / kVersionsFolder;
  if (!fs::is_directory(versions, ec)) return;
  const bool linked = launcher != running_executable;
  if (linked) {
    // Only the pair the launcher starts clears the others: a till started
    // some other way leaves them be.
    const fs::path resolved = fs::canonical(launcher, ec);
    if (ec || resolved != fs::canonical(running_executable, ec) || ec) return;
  }
  const fs::path current = linked ? running_executable.parent_path().filename() : fs::path();
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    const fs::path name = entry.path().filename();
    if (linked && name == current) continue;
    // A flat till only clears what an interrupted download or install left
    // (dot names); a folder of versions/ may be a pair kept for it.
    if (!linked && !name.string().starts_with('.')) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
  if (linked) {
    std::error_code ignored;
    fs::remove(launcher.parent_path() / kWindowModuleFile, ignored);
  }
  // The new link of a switch the till was stopped in the middle of.
  std::error_code ignored;
  std::string switching = ".";
  switching += launcher.filename().string();
  switching += ".switch";
  fs::remove(launcher.parent_path() / switching, ignored);
}

}  // namespace belmo::shell
