// The database files of the open business: where each lies (its business
// folder) and the move of copies that older installations left in the
// application folder or in the "_default" business folder. The openers of
// database.sqlite and sales.sqlite ask `business_db_path`; the opener of
// sync.sqlite calls `move_legacy_database` itself.
//
// Any thread, once the process globals are set (before that the functions
// that need the application folder stop with "App dir not set"). Moves and
// the look for a leftover copy take one process-wide lock, so a second
// caller waits for a move in progress and then finds the file in place.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::db {

// The identifier of the open business as the settings hold it (not
// trimmed), or none when no business is selected or the shell handle is not
// registered yet.
std::optional<std::string> current_business_id();

// The business folder of the open business joined with `file_name`, after
// moving a legacy copy into it, creating the folder with its parents, warning
// in red when a legacy copy is still in place, and printing
// "Database path: {path}". A folder that cannot be created gives
// "Failed to create business data dir: {system error}". The file itself is
// not created.
std::expected<std::filesystem::path, std::string> resolve_business_db_path(std::string_view file_name);

// As resolve_business_db_path, with a folder that cannot be created a fatal
// error.
std::filesystem::path business_db_path(std::string_view file_name);

// Moves the first legacy copy of `file_name` (application folder first, then
// "businesses/_default", never the business folder itself) and its "-wal"
// and "-shm" side files into `business_folder`, unless that folder already
// holds the file. Never replaces an existing file; failures are printed.
void move_legacy_database(std::string_view file_name, const std::filesystem::path& business_folder);

// True when `business_folder` holds no `file_name` while a legacy copy exists.
bool has_legacy_database(std::string_view file_name, const std::filesystem::path& business_folder);

// Makes `resolve_business_db_path` the path resolver of the database pools.
// Called once at start-up, before the first pool is asked for.
void install_db_path_resolver();

namespace testing {
// Failures to simulate in the move (a source that cannot be opened to settle
// its log, a rename across volumes, a full disk, a source that cannot be
// deleted). Tests only.
struct MoveFaults {
  bool checkpoint = false;
  bool rename = false;
  bool copy = false;
  bool remove_source = false;
};
void set_move_faults(MoveFaults faults);
}  // namespace testing

}  // namespace belmo::db
