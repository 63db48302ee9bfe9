#include "shell/install_layout.hpp"

#include "shell/app_identity.hpp"
#include "shell/window_module.hpp"
#include "util/error_text.hpp"
#include "util/private_files.hpp"
#include "util/synced_files.hpp"
#include "util/try.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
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

std::vector<std::string> refused_update_versions(const fs::path& file) {
  std::vector<std::string> versions;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return versions;
  // Only the list's last kRefusedUpdatesReadCap bytes are read: the newest
  // entries are at its end, and a list grown huge (by hand, or a fault) must
  // not cost its size in memory at every check.
  std::string text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t from = size > kRefusedUpdatesReadCap ? size - kRefusedUpdatesReadCap : 0;
    text.resize(static_cast<std::size_t>(size - from));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // A line cut by the cap is not a version.
    if (from > 0) {
      const auto first_end = text.find('\n');
      text.erase(0, first_end == std::string::npos ? text.size() : first_end + 1);
    }
  }
  ::close(fd);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.size() <= kVersionTextCap) versions.emplace_back(line);
  }
  return versions;
}

std::expected<void, std::string> remember_refused_update(const fs::path& file, std::string_view version) {
  auto versions = refused_update_versions(file);
  if (std::find(versions.begin(), versions.end(), version) != versions.end()) return {};
  versions.emplace_back(version);
  std::string text;
  for (const auto& v : versions) text += v + "\n";
  const fs::path folder = file.parent_path();
  if (const auto ec = util::create_private_directories(folder)) {
    return std::unexpected(fmt::format("no se pudo crear {}: {}", folder.string(), util::errno_text(ec.value())));
  }
  // The whole list goes to a new file renamed over the old one: a power cut
  // leaves either list, never half of one.
  std::string pattern = (folder / ("." + std::string(kRefusedUpdatesFile) + "-XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(fmt::format("no se pudo escribir en {}: {}", folder.string(), util::errno_text(errno)));
  }
  const int error = util::write_all_and_sync(fd, text);
  ::close(fd);
  if (error != 0 || ::rename(pattern.c_str(), file.c_str()) != 0) {
    const int cause = error != 0 ? error : errno;
    ::unlink(pattern.c_str());
    return std::unexpected(fmt::format("no se pudo escribir {}: {}", file.string(), util::errno_text(cause)));
  }
  util::sync_folder(folder);
  return {};
}

std::optional<std::string> kept_pair_to_go_back_to(const fs::path& running_executable, const fs::path& refused_file) {
  const fs::path launcher = launcher_of(running_executable);
  if (launcher == running_executable) return std::nullopt;  // a flat till keeps no other pair
  std::error_code ec;
  const fs::path resolved = fs::canonical(launcher, ec);
  if (ec || resolved != fs::canonical(running_executable, ec) || ec) return std::nullopt;

  const std::string from = running_executable.parent_path().filename().string();
  const auto refused = refused_update_versions(refused_file);
  const fs::path name = launcher.filename();
  const fs::path versions = launcher.parent_path() / kVersionsFolder;
  std::optional<SemanticVersion> best;
  std::string to;
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    const std::string version = entry.path().filename().string();
    if (version == from || version.starts_with('.')) continue;
    if (std::find(refused.begin(), refused.end(), version) != refused.end()) continue;
    const auto parsed = parse_semantic_version(version);
    std::error_code missing;
    if (!parsed || !fs::is_regular_file(entry.path() / name, missing) ||
        !fs::is_regular_file(entry.path() / kWindowModuleFile, missing)) {
      continue;
    }
    if (!best || *parsed > *best || (*parsed == *best && version > to)) {
      best = parsed;
      to = version;
    }
  }
  if (!best) return std::nullopt;
  return to;
}

std::expected<std::optional<PairFallBack>, std::string> fall_back_to_kept_pair(const fs::path& running_executable,
                                                                                const fs::path& refused_file) {
  const auto kept = kept_pair_to_go_back_to(running_executable, refused_file);
  if (!kept) return std::nullopt;
  const std::string from = running_executable.parent_path().filename().string();
  const std::string& to = *kept;
  const fs::path launcher = launcher_of(running_executable);
  const fs::path name = launcher.filename();
  std::error_code ec;

  // Refused first: a till stopped between the two steps starts the failing
  // pair once more and comes back here, and a later check does not offer
  // that version again either way.
  TRY(remember_refused_update(refused_file, from));
  const fs::path root = launcher.parent_path();
  std::string link_name = ".";  // appended: g++ 12 misreads "." + string&& as an overlapping copy
  link_name += name.string();
  link_name += ".switch";
  const fs::path link = root / link_name;
  fs::remove(link, ec);
  const fs::path target = fs::path(kVersionsFolder) / to / name;
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return std::unexpected(fmt::format("no se pudo crear {}: {}", link.string(), util::errno_text(errno)));
  }
  if (::rename(link.c_str(), launcher.c_str()) != 0) {
    const int error = errno;
    fs::remove(link, ec);
    return std::unexpected(fmt::format("no se pudo reemplazar {}: {}", launcher.string(), util::errno_text(error)));
  }
  util::sync_folder(root);
  return PairFallBack{from, to};
}

namespace {

// Every descriptor from 3 up closes at the next exec; where the kernel has
// no close_range, each open one is marked by itself.
void mark_descriptors_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd < 3) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::string restart_executable(const fs::path& running, const std::vector<std::string>& args) {
  // The launcher, not the file this process runs: after an update it leads
  // to the new pair.
  const fs::path executable = launcher_of(running);
  std::vector<std::string> all;
  all.push_back(executable.string());
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program opens its own files and connections: none of this
  // process's descriptors but 0–2 passes to it.
  mark_descriptors_close_on_exec();
  ::execv(executable.c_str(), argv.data());
  return fmt::format("no se pudo reiniciar {}: {}", executable.string(), util::errno_text(errno));
}

}  // namespace belmo::shell
