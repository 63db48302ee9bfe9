// Where an installed till keeps its executable and window module, and how a
// self-update leaves them. The till is started through one path, the
// launcher (say /opt/belmo/belmo). A till never updated is a flat pair: the
// launcher is the executable itself, belmo-window.so beside it. An update
// installs the new pair complete in a folder of its own,
// versions/<version>/ beside the launcher, and then turns the launcher into
// a symbolic link to versions/<version>/<launcher's name> with one rename:
// at every instant the launcher starts either the old pair or the new one,
// and the window loader, which looks beside /proc/self/exe (the link
// resolved), finds the module of the same pair.
//
// The pair the update replaced stays on disk (a flat pair is first linked
// into versions/<its version>/) until the new pair has really started once:
// set-up done, the databases migrated, the window shown
// (shell/first_start.hpp); then `settle_installed_update` removes every other
// folder of versions/ and what an interrupted update left there.
//
// A new pair that does not get that far is not left in place: the start
// whose module the loader refused, or that ended before that point, turns
// the launcher back to the kept pair and starts that one, and the version
// that failed goes on the list of refused updates in the application folder,
// which the updater skips from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::shell {

inline constexpr std::string_view kVersionsFolder = "versions";

// The launcher of the till whose executable is `executable`: for an
// executable at <root>/versions/<v>/<name> whose <root>/<name> is a
// symbolic link, that link; otherwise `executable` itself.
std::filesystem::path launcher_of(const std::filesystem::path& executable);

// Run by the till once it has really started: when the launcher
// of `running_executable` (the resolved /proc/self/exe) leads to it, removes
// the other folders and leftovers of versions/ and, when the launcher is a
// link, a flat pair's module left beside it. Failures are ignored: what
// stays is removed at a later start.
void settle_installed_update(const std::filesystem::path& running_executable);

// The list of update versions that did not start on this till, in the
// application folder (shell/globals.hpp): one version a line.
inline constexpr std::string_view kRefusedUpdatesFile = "refused-updates";

// How much of the list is read: its last 64 KiB, a thousand versions and more.
// A longer list keeps its newest entries, and the next write keeps only those.
inline constexpr std::uint64_t kRefusedUpdatesReadCap = 64 * 1024;
// A longer line is no version, and is skipped.
inline constexpr std::size_t kVersionTextCap = 256;

// The versions on the list at `file`, from the last kRefusedUpdatesReadCap
// bytes of it; none when it cannot be read.
std::vector<std::string> refused_update_versions(const std::filesystem::path& file);

// Adds `version` to the list at `file` (creating its folder privately) and
// makes it durable; an error text when it could not.
std::expected<void, std::string> remember_refused_update(const std::filesystem::path& file,
                                                         std::string_view version);

// The newest pair versions/ keeps beside the one `running_executable` runs,
// complete and not on the list at `refused_file`, when the launcher leads to
// the running one: the version to go back to. Nothing otherwise.
std::optional<std::string> kept_pair_to_go_back_to(const std::filesystem::path& running_executable,
                                                   const std::filesystem::path& refused_file);

struct PairFallBack {
  std::string from;  // the version whose module did not load
  std::string to;    // the kept version the launcher now starts
};

// Run by the till at start when its window module was refused: when the
// launcher of `running_executable` leads to it and versions/ keeps another
// complete pair whose version is not on the list at `refused_file`, puts
// the running version on that list, then turns the launcher to the newest
// such pair with one rename. Nothing when there is no pair to go back to
// (a flat till, a till started some other way); an error text when a step
// failed, the launcher then as it was.
std::expected<std::optional<PairFallBack>, std::string> fall_back_to_kept_pair(
    const std::filesystem::path& running_executable, const std::filesystem::path& refused_file);

// Starts the till anew in place of this process, with `args` (argv[1..]):
// the launcher of `executable` (launcher_of), so that an installed update,
// or the pair a start went back to, runs. Returns only on failure.
std::string restart_executable(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace belmo::shell
