#include "db/business_files.hpp"

#include "config/store.hpp"
#include "db/business_folder.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "shell/globals.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

namespace belmo::db {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSideSuffixes[] = {"-wal", "-shm"};

// One move of legacy files at a time in the process: two openers of the same
// database (the pools of a first switch) must not both find the legacy copy
// and race to move it; the second one waits and then finds it in place.
std::mutex& legacy_move_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<bool> fault_checkpoint{false};
std::atomic<bool> fault_rename{false};
std::atomic<bool> fault_copy{false};
std::atomic<bool> fault_remove{false};

std::error_code injected() { return std::make_error_code(std::errc::io_error); }

// The components of a path, without the empty one a trailing separator
// leaves: "/a/b/" and "/a//b" both give "/", "a", "b".
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Component by component, letter case counting.
bool same_folder(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Renames without ever replacing `to`: an existing `to` is an error.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return {err, std::generic_category()};
  // A file system without the no-replace rename: check, then rename.
  if (exists_quietly(to)) return std::make_error_code(std::errc::file_exists);
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

std::error_code move_by_rename(const fs::path& from, const fs::path& to) {
  if (fault_rename.load()) return injected();
  return rename_no_replace(from, to);
}

// Copies through a temporary file beside the target that is renamed into
// place only when complete, so a copy cut short (a full disk) never leaves a
// truncated database where the opener would take it for the moved one.
std::error_code copy_into_place(const fs::path& from, const fs::path& to) {
  if (fault_copy.load()) return injected();
  const fs::path partial = side_file_path(to, ".moving");
  std::error_code ec;
  fs::remove(partial, ec);
  ec.clear();
  fs::copy_file(from, partial, fs::copy_options::none, ec);
  if (!ec) ec = rename_no_replace(partial, to);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
  }
  return ec;
}

std::error_code remove_source(const fs::path& path) {
  if (fault_remove.load()) return injected();
  std::error_code ec;
  fs::remove(path, ec);
  return ec;
}

// The legacy locations in the order they are looked at.
std::vector<fs::path> legacy_candidates(std::string_view file_name) {
  const fs::path& app = shell::app_dir();
  return {app / file_name, app / "businesses" / kDefaultBusinessFolder / file_name};
}

// The first legacy copy that exists outside the business folder.
std::optional<fs::path> find_legacy_copy(std::string_view file_name, const fs::path& business_folder) {
  for (const fs::path& candidate : legacy_candidates(file_name)) {
    if (!exists_quietly(candidate)) continue;
    if (same_folder(candidate.parent_path(), business_folder)) continue;
    return candidate;
  }
  return std::nullopt;
}

// Settles the source's write-ahead log into the file so that the file alone
// carries its data. Every failure is dropped.
void checkpoint_quietly(const fs::path& source) {
  if (fault_checkpoint.load()) return;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(source.c_str(), &db, DEFAULT_OPEN_FLAGS, nullptr) == SQLITE_OK) {
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

// The side files follow their database; failures are dropped without a
// message.
void move_side_files(const fs::path& source, const fs::path& target) {
  for (std::string_view suffix : kSideSuffixes) {
    const fs::path from = side_file_path(source, suffix);
    if (!exists_quietly(from)) continue;
    const fs::path to = side_file_path(target, suffix);
    std::error_code ec;
    if (fault_rename.load()) {
      ec = injected();
    } else {
      fs::rename(from, to, ec);
    }
    if (!ec) continue;
    if (fault_copy.load()) continue;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) remove_source(from);
  }
}

}  // namespace

std::optional<std::string> current_business_id() {
  // Code that runs before start-up has registered the shell finds no
  // business rather than a fatal error.
  if (!shell::try_app_handle()) return std::nullopt;
  return config::config_business_id();
}

void move_legacy_database(std::string_view file_name, const fs::path& business_folder) {
  shell::app_dir();  // fatal "App dir not set" before start-up
  std::lock_guard lock(legacy_move_mutex());
  const fs::path target = business_folder / file_name;
  if (exists_quietly(target)) return;

  const std::optional<fs::path> found = find_legacy_copy(file_name, business_folder);
  if (!found) return;
  const fs::path& source = *found;

  checkpoint_quietly(source);

  if (const std::error_code ec = util::create_private_directories(business_folder); ec) {
    util::log::error("No se pudo crear la carpeta del negocio {}: {}", business_folder.string(), ec.message());
    return;
  }

  if (const std::error_code rename_error = move_by_rename(source, target); rename_error) {
    if (const std::error_code copy_error = copy_into_place(source, target); copy_error) {
      util::log::error("No se pudo migrar {} a {}: rename={} copy={}", source.string(), target.string(),
                       rename_error.message(), copy_error.message());
      return;
    }
    if (const std::error_code remove_error = remove_source(source); remove_error) {
      // The copy in the business folder is the database from now on; the
      // leftover is not removed automatically, since a later start cannot
      // tell it from a copy that was never moved.
      util::log::warn(
          "Migrado {} a {} por copia; no se pudo borrar el origen ({}). Se limpiará en el próximo arranque.",
          source.string(), target.string(), remove_error.message());
    }
  }
  move_side_files(source, target);
}

bool has_legacy_database(std::string_view file_name, const fs::path& business_folder) {
  shell::app_dir();
  std::lock_guard lock(legacy_move_mutex());
  if (exists_quietly(business_folder / file_name)) return false;
  return find_legacy_copy(file_name, business_folder).has_value();
}

std::expected<fs::path, std::string> resolve_business_db_path(std::string_view file_name) {
  const std::optional<std::string> business = current_business_id();
  const fs::path folder =
      business_dir(business ? std::optional<std::string_view>(*business) : std::optional<std::string_view>());
  move_legacy_database(file_name, folder);

  if (const std::error_code ec = util::create_private_directories(folder); ec) {
    return std::unexpected("Failed to create business data dir: " + ec.message());
  }

  fs::path path = folder / file_name;
  if (has_legacy_database(file_name, folder)) {
    util::log::error(
        "[datos] ATENCION: no se pudo migrar {} a {}. Se abrirá una base vacía; los datos siguen en la carpeta "
        "anterior. Cierra la app por completo y vuelve a abrirla para reintentar.",
        file_name, util::log::visible_outside_text(folder.string()));
  }
  util::log::plain("Database path: {}", path.string());
  return path;
}

fs::path business_db_path(std::string_view file_name) {
  auto path = resolve_business_db_path(file_name);
  if (!path) util::fatal(path.error());
  return std::move(*path);
}

void install_db_path_resolver() {
  set_db_path_resolver([](std::string_view file_name) { return resolve_business_db_path(file_name); });
}

namespace testing {
void set_move_faults(MoveFaults faults) {
  fault_checkpoint.store(faults.checkpoint);
  fault_rename.store(faults.rename);
  fault_copy.store(faults.copy);
  fault_remove.store(faults.remove_source);
}
}  // namespace testing

}  // namespace belmo::db
