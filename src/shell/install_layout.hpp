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
// into versions/<its version>/) until the new pair has started once with its
// window module loaded; then `settle_installed_update` removes every other
// folder of versions/ and what an interrupted update left there.
#pragma once

#include <filesystem>
#include <string_view>

namespace belmo::shell {

inline constexpr std::string_view kVersionsFolder = "versions";

// The launcher of the till whose executable is `executable`: for an
// executable at <root>/versions/<v>/<name> whose <root>/<name> is a
// symbolic link, that link; otherwise `executable` itself.
std::filesystem::path launcher_of(const std::filesystem::path& executable);

// Run by the till at start once its window module loaded: when the launcher
// of `running_executable` (the resolved /proc/self/exe) leads to it, removes
// the other folders and leftovers of versions/ and, when the launcher is a
// link, a flat pair's module left beside it. Failures are ignored: what
// stays is removed at a later start.
void settle_installed_update(const std::filesystem::path& running_executable);

}  // namespace belmo::shell
