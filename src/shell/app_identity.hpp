// The application's fixed identity and settings: product, version,
// identifier, the window "main", the deep-link scheme and the updater feed.
// Built into the program; nothing here is read from disk or changes while it
// runs. Constants and plain records; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::shell {

inline constexpr std::string_view kProductName = "Belmo";
inline constexpr std::string_view kVersion = "0.8.11";
inline constexpr std::string_view kIdentifier = "com.belmo.dev";
inline constexpr std::string_view kExecutableName = "Belmo";
inline constexpr std::string_view kPackageName = "belmo-desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
// The one deep-link scheme, the identifier.
inline constexpr std::string_view kDeepLinkScheme = kIdentifier;
// The scheme under which the shell serves the embedded front end, and the
// origin of its pages.
inline constexpr std::string_view kAssetScheme = "belmo";
inline constexpr std::string_view kAssetOrigin = "belmo://localhost";
inline constexpr std::string_view kStartPage = "index.html";
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";
// The update feed, appended to the backend API base URL.
inline constexpr std::string_view kUpdateEndpointTemplate = "app-versions/{{target}}/{{arch}}/{{current_version}}";
inline constexpr std::string_view kWindowsInstallMode = "passive";
inline constexpr std::array<std::string_view, 5> kIconFiles{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/favicon.ico"};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const SemanticVersion&) const = default;
};
inline constexpr SemanticVersion kSemanticVersion{0, 8, 11};

struct PackageInformation {
  std::string_view name = kProductName;
  SemanticVersion version = kSemanticVersion;
  std::string_view authors = "you";
  std::string_view description = "Description";
  std::string_view crate_name = kPackageName;
};

struct WindowSettings {
  std::string_view label = kMainWindowLabel;
  std::string_view title = kProductName;
  std::string_view start_page = kStartPage;
  int width = 800;  // logical pixels, when not maximized
  int height = 600;
  bool create = true;
  bool maximized = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;  // the set-up step switches them off at run time
  bool shadow = true;
  bool drag_drop = true;
  bool fullscreen = false;
  bool always_on_top = false;
  bool transparent = false;
};

// Parses "MAJOR.MINOR.PATCH" (a pre-release or build suffix is ignored);
// nothing for any other text.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace belmo::shell
