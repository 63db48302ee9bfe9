// The folder that holds one business's local data (its databases and error
// log): the application folder, then "businesses", then one folder named
// after the business identifier, or "_default" while no business is open.
// Nothing here creates folders; the code that writes into one creates it.
// Any thread, once the process globals are set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::db {

// The folder name used while no business is open.
inline constexpr std::string_view kDefaultBusinessFolder = "_default";

// The folder name for a business identifier: "_default" for none, for an
// empty one and for white space only; otherwise the identifier trimmed of
// Unicode white space, with NUL, "/", "\" and ":" each replaced by "_" and
// every ".." (left to right, not overlapping) by a single "_". The few
// identifiers whose name would still not be a usable folder get a hashed
// name instead (see the .cpp). The result is always exactly one folder name,
// never "." or "..", at most 255 bytes. Pure; any thread.
std::string business_folder_name(std::optional<std::string_view> business_id);

// app_dir() / "businesses" / business_folder_name(business_id). Fatal
// "App dir not set" before the process globals are set.
std::filesystem::path business_dir(std::optional<std::string_view> business_id);

// The path with `suffix` appended to its last component, as text:
// ("…/database.sqlite", "-wal") gives "…/database.sqlite-wal".
std::filesystem::path side_file_path(const std::filesystem::path& path, std::string_view suffix);

}  // namespace belmo::db
