#include "db/business_switch.hpp"

#include "config/business_settings.hpp"
#include "config/store.hpp"
#include "db/business_files.hpp"
#include "db/business_folder.hpp"
#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "util/log.hpp"
#include "util/kill_point.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMainDbFile = "database.sqlite";

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

ReopenDatabasesHook& hook_slot() {
  static ReopenDatabasesHook hook;
  return hook;
}

// Both none, or both present and equal byte for byte.
bool same_business(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

std::vector<fs::path> normal_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& part : p.lexically_normal()) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Component by component, so a trailing or doubled separator makes no
// difference; letter case does.
bool same_normal_folder(const fs::path& a, const fs::path& b) {
  return normal_components(a) == normal_components(b);
}

bool has_metadata(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  return !ec && fs::exists(status);
}

bool larger_than_threshold(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  return !ec && size > BUSINESS_DATA_BYTES;
}

void reopen_databases() {
  ReopenDatabasesHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook();
}

}  // namespace

void set_reopen_databases_hook(ReopenDatabasesHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

std::string debug_business_id(const std::optional<std::string>& id) {
  if (!id) return "None";
  std::string out = "Some(\"";
  for (const char ch : *id) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += ch;
        }
    }
  }
  out += "\")";
  // The id comes from outside: a character that would make the terminal
  // reorder or break the rest of the line is shown escaped too.
  return util::log::visible_outside_text(out);
}

bool target_db_missing(const std::optional<std::string>& target) {
  const std::optional<std::string> current = current_business_id();
  // Leaving the "_default" folder is never refused.
  if (!current && target) return false;
  const fs::path current_folder = business_dir(current);
  const fs::path target_folder = business_dir(target);
  if (same_normal_folder(current_folder, target_folder)) return false;
  if (has_metadata(target_folder / kMainDbFile)) return false;
  return larger_than_threshold(current_folder / kMainDbFile);
}

bool switch_business_db(const std::optional<std::string>& target_in, bool confirmed, std::string_view requested_id) {
  // A blank target is no business.
  std::optional<std::string> target = target_in;
  if (target && target->empty()) target.reset();

  const std::optional<std::string> previous = config::config_business_id();
  if (same_business(target, previous)) return false;

  const std::optional<std::string> current = config::config_business_id();
  if (!same_business(target, current) && !confirmed && target_db_missing(target)) {
    util::log::error(
        "[datos] Se ignora el cambio de negocio a {}: no está confirmado por el backend, la base actual ({}) tiene "
        "datos y la del destino no existe.",
        debug_business_id(target), debug_business_id(current));
    return false;
  }

  // The id and the exchange of the business-specific settings in one holding
  // of the settings lock, so a reply that arrives in between cannot file one
  // business's cursor under the other.
  config::switch_business_settings(requested_id);
  BELMO_KILL_POINT("switch-after-settings");

  close_pool();
  close_named_pools();
  BELMO_KILL_POINT("switch-after-pools-closed");

  reopen_databases();
  BELMO_KILL_POINT("switch-after-reopen");

  // The history of the new folder gets its tables before anything uses it.
  if (auto sales = init_sales_database(); !sales) {
    util::log::error("[datos] No se pudo preparar sales.sqlite del negocio {}: {}", debug_business_id(target),
                     sales.error());
  }
  return true;
}

}  // namespace belmo::db
