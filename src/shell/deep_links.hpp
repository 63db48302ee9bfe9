// The set-up step's two window duties: the main window loses its system
// frame, and URLs of the application's own scheme reach the front end as
// "deep-link-url" events. Neither can stop the start: failures are printed
// in yellow and the set-up goes on. Call from the shell's main thread
// during set-up; `forward_deep_links` from wherever the shell delivers URLs.
#pragma once

#include "shell/shell.hpp"

#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::shell {

void remove_main_window_decorations(Shell& shell);

// Registers the deep-link scheme for the current user and makes
// forward_deep_links the shell's listener of handed URLs.
void install_deep_link_forwarding(Shell& shell, const std::filesystem::path& executable);

// One "deep-link-url" event per URL of the application's scheme in the JSON
// array `payload`, in order; nothing at all when the payload is not an array
// of absolute URLs.
void forward_deep_links(Shell& shell, std::string_view payload);

// The URLs of the JSON array `payload` that belong to the application's own
// scheme, normalised, in order; each URL of another scheme is dropped with a
// yellow console line. Nothing when the payload is not an array of absolute
// URLs.
std::optional<std::vector<std::string>> own_scheme_links(std::string_view payload);

// The URL in normalised form (scheme lower-cased), or nothing when `text` is
// not an absolute URL.
std::optional<std::string> normalise_absolute_url(std::string_view text);

// Writes the desktop entry that opens `executable` for URLs of `scheme`
// (x-scheme-handler) under `data_home`/applications and makes it the
// scheme's default in `config_home`/mimeapps.list. Each file is replaced
// whole through replace_file; the first that cannot be written ends the
// registration with its error, and that file keeps its old content.
std::expected<void, std::string> register_url_scheme(std::string_view scheme, const std::filesystem::path& executable,
                                                     const std::filesystem::path& data_home,
                                                     const std::filesystem::path& config_home);

// Makes `text` the whole content of `path`, or leaves the old file as it
// was: the text goes to a new file in the same folder, which is synced and
// then renamed over `path` (over the file a link at `path` names). The old
// file's mode is kept. On failure ("no se pudo escribir <path>: <reason>")
// nothing of the new file is left behind.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace belmo::shell
