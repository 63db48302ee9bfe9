#include "config/store.hpp"
#include "util/synced_files.hpp"

#include "config/config_toml.hpp"
#include "shell/globals.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"
#include "util/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <system_error>

namespace belmo::config {
namespace {

struct Store {
  std::mutex mutex;
  Config config;
  std::filesystem::path path;  // fixed at creation
};

std::atomic<Store*> g_store{nullptr};
// The record holds changes made by update_config_unsaved that no save has
// written yet. Read and written with the store's lock held.
bool g_unsaved = false;
std::mutex g_create_mutex;
std::function<void(const std::filesystem::path&)> g_before_rename;

Store& store() {
  if (Store* s = g_store.load(std::memory_order_acquire)) return *s;
  std::lock_guard create(g_create_mutex);
  if (Store* s = g_store.load(std::memory_order_acquire)) return *s;
  auto location = config_path();
  auto* s = new Store();
  s->config = std::move(location.fresh);
  s->path = std::move(location.path);
  g_store.store(s, std::memory_order_release);
  return *s;
}

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::filesystem::path tmp_path_of(const std::filesystem::path& path) {
  auto tmp = path;
  tmp.replace_extension("toml.tmp");
  return tmp;
}

// Writes the whole text and flushes it to the device; the file is created
// owner-only, and an older file keeps no wider mode.
std::expected<void, std::string> write_synced(const std::filesystem::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [fd](int err) {
    ::close(fd);
    return std::unexpected(errno_text(err));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (const int err = util::write_all_and_sync(fd, text); err != 0) return fail(err);
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<std::string, std::string> read_whole(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// An unreadable config.toml still holds the device identity and the
// cursors of every business; it is renamed out of the way, not overwritten.
void keep_unreadable_aside(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return;  // nothing to keep (the empty file of a first start)

  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);

  auto aside = path;
  aside += std::string(".unreadable-") + stamp;
  for (int n = 1; std::filesystem::exists(aside, ec) && n < 1000; ++n) {
    aside = path;
    aside += std::string(".unreadable-") + stamp + "-" + std::to_string(n);
  }
  std::filesystem::rename(path, aside, ec);
  if (ec) util::log::error("No se pudo conservar el config.toml ilegible: {}", ec.message());
}

bool has_cursor_value(const BusinessSyncCursor& c) {
  return c.last_seq.has_value() || c.sync_seq.has_value() || c.last_sync.has_value();
}

// Steps 5 to 9 of the load: repairs of older files, each saved at once.
void repair_loaded(Config& c, const std::filesystem::path& path) {
  if (!c.device_id || c.device_id->empty()) {
    c.device_id = util::new_uuid_v4();
    save_config(c, path);
  }

  // Files from before the per-business cursors: file the open business's
  // flat cursor under its id.
  if (c.business_id && !c.business_sync_cursors.contains(*c.business_id) &&
      (c.last_sync || c.sync_seq || c.last_seq)) {
    c.business_sync_cursors.emplace(*c.business_id, BusinessSyncCursor{
                                                        .last_sync = c.last_sync,
                                                        .last_seq = c.last_seq,
                                                        .sync_seq = c.sync_seq,
                                                        .bootstrapped = true,
                                                    });
    save_config(c, path);
  }

  // A business that has a cursor has had its first download.
  bool marked = false;
  for (auto& [id, cursor] : c.business_sync_cursors) {
    if (has_cursor_value(cursor) && !cursor.bootstrapped) {
      cursor.bootstrapped = true;
      marked = true;
    }
  }
  if (marked) save_config(c, path);

  if (c.business_id && !c.business_identities.contains(*c.business_id)) {
    const std::string& id = *c.business_id;
    bool others_known = false;
    for (const auto& entry : c.business_sync_cursors) others_known = others_known || entry.first != id;
    for (const auto& entry : c.business_identities) others_known = others_known || entry.first != id;
    // With other businesses on this till, the flat identity may be theirs:
    // keep it, but have it confirmed against the server's company data.
    if (others_known && std::find(c.identities_to_verify.begin(), c.identities_to_verify.end(), id) ==
                            c.identities_to_verify.end()) {
      c.identities_to_verify.push_back(id);
    }
    c.business_identities.emplace(id, c.flat_identity());
    save_config(c, path);
  }

  if (!c.bootstrapped && c.business_id) {
    auto it = c.business_sync_cursors.find(*c.business_id);
    if (it != c.business_sync_cursors.end() && it->second.bootstrapped) {
      c.bootstrapped = it->second.bootstrapped;
      save_config(c, path);
    }
  }
}

}  // namespace

ConfigLocation config_path() {
  if (shell::try_app_handle() == nullptr) util::fatal("App handle not set");
  const auto* dir = shell::try_app_dir();
  if (dir == nullptr) util::fatal("Failed to get app dir: the application folder is not set");

  if (const std::error_code ec = util::create_private_directories(*dir); ec) {
    util::fatal("Failed to create config dir: " + ec.message());
  }

  auto path = *dir / "config.toml";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) util::fatal("Failed to create config file: " + errno_text(errno));
    ::close(fd);
  }
  return ConfigLocation{Config{}, std::move(path)};
}

void load_config() {
  Store& s = store();
  std::lock_guard lock(s.mutex);

  // Any failure to read leaves the fresh record (silently) and goes on to
  // the repairs, whose first save writes it with a new device id.
  struct stat st {};
  if (::stat(s.path.c_str(), &st) == 0) {
    auto text = read_whole(s.path);
    std::expected<Config, std::string> read = std::unexpected(std::string());
    if (text && util::is_valid_utf8(*text)) read = config_from_toml(*text);
    if (read) {
      s.config = std::move(*read);
    } else {
      keep_unreadable_aside(s.path);
    }
  }
  repair_loaded(s.config, s.path);
}

void save_config(const Config& config, const std::filesystem::path& path) {
  auto text = config_to_toml(config);
  if (!text) {
    util::log::error("Error serializando config: {}", text.error());
    return;
  }
  const auto tmp = tmp_path_of(path);
  if (auto written = write_synced(tmp, *text); !written) {
    util::log::error("No se pudo escribir config.toml.tmp: {}", written.error());
    return;
  }
  if (g_before_rename) g_before_rename(tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    util::log::error("No se pudo reemplazar config.toml: {}", errno_text(errno));
    return;
  }
  (void)util::sync_folder(path.parent_path());
  g_unsaved = false;
}

Config config_snapshot() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return s.config;
}

std::optional<std::string> config_business_id() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return s.config.business_id;
}

void update_config(const std::function<bool(Config&)>& change) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  if (change(s.config)) save_config(s.config, s.path);
}

void update_config_unsaved(const std::function<bool(Config&)>& change) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  if (change(s.config)) g_unsaved = true;
}

void save_unsaved_changes() {
  // Nothing can wait to be saved before the store exists.
  if (g_store.load(std::memory_order_acquire) == nullptr) return;
  Store& s = store();
  std::lock_guard lock(s.mutex);
  if (g_unsaved) save_config(s.config, s.path);
}

namespace testing {

void reset_config() {
  std::lock_guard create(g_create_mutex);
  delete g_store.exchange(nullptr);
  g_unsaved = false;
}

void set_before_rename_hook(std::function<void(const std::filesystem::path& tmp)> hook) {
  g_before_rename = std::move(hook);
}

}  // namespace testing

}  // namespace belmo::config
