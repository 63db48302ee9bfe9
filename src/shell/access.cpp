/*
 * Decides whether a call from the front end may run. A static list of areas is turned into a
 * catalogue of permissions, the catalogue into a table keyed "area.command", and the authority
 * answers requests from that table, with denials looked up before grants. Permission names such as
 * "allow-close" link the steps: they key the catalogue and fill the default sets, while the table
 * holds the commands they permit. The shared catalogue and authority are function-local statics
 * built on first use, the catalogue first, because the authority points to it.
 */
#include "shell/access.hpp"

#include <fnmatch.h>

#include <fmt/format.h>

#include <initializer_list>

namespace belmo::shell {
namespace {

// One operation: its name in the area and the command it permits (the same,
// except the dialogs' question and confirmation, which use the message box).
struct Operation {
  std::string_view name;
  std::string_view command;
};

// The lists do not own their elements: the arrays behind them live as long as kAreas because they
// are initialised in place, and a list assigned later could dangle.
struct AreaSpec {
  std::string_view area;
  std::initializer_list<std::string_view> defaults;  // in the default set's order
  std::initializer_list<std::string_view> others;
};

// The nine built-in areas, then the six add-on areas.
const AreaSpec kAreas[] = {
    {"app",
     {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
      "supports_multiple_windows"},
     {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
      "set_app_theme", "set_dock_visibility"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
    {"menu",
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
      "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
     {}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}, {}},
    {"resources", {"close"}, {}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
     {}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
      "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
    {"window",
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
      "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
     {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
      "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
      "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
      "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
      "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
      "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
      "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
      "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
      "toggle_maximize", "unmaximize", "unminimize"}},
    {"deep-link", {"get_current"}, {"is_registered", "register", "unregister"}},
    {"dialog", {"message", "save", "open"}, {"ask", "confirm"}},
    {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, {"hostname"}},
    {"process", {"exit", "restart"}, {}},
    {"shell", {"open"}, {"execute", "spawn", "stdin_write", "kill"}},
    {"updater", {"check", "download", "install", "download_and_install"}, {}},
};


// Both dialog questions lead to "message", so granting allow-ask would open "dialog.message" and
// not a key "dialog.ask".
std::string_view command_of(std::string_view area, std::string_view operation) {
  if (area == "dialog" && (operation == "ask" || operation == "confirm")) return "message";
  return operation;
}

std::string allow_name(std::string_view op) { return fmt::format("allow-{}", op); }
std::string deny_name(std::string_view op) { return fmt::format("deny-{}", op); }

PermissionCatalogue build_catalogue() {
  PermissionCatalogue catalogue;
  for (const auto& spec : kAreas) {
    AreaPermissions entry;
    PermissionSet set{"default", "", {}};
    // Files both permissions of one operation under the names that the sets and the table builder
    // look up later; for "close" these are allow-close and deny-close.
    auto add = [&](std::string_view op) {
      const std::string command(command_of(spec.area, op));
      entry.permissions[allow_name(op)] = ShellPermission{allow_name(op), {command}, {}};
      entry.permissions[deny_name(op)] = ShellPermission{deny_name(op), {}, {command}};
    };
    for (auto op : spec.defaults) {
      add(op);
      set.members.push_back(allow_name(op));
    }
    // These operations can be granted by name but stay out of the default set.
    for (auto op : spec.others) add(op);
    entry.default_set = std::move(set);
    catalogue[std::string(spec.area)] = std::move(entry);
  }
  // The root entry has no permissions of its own: its members are references such as
  // "path:default", in an order that the expansion keeps, and the add-on areas are not among them.
  AreaPermissions root;
  PermissionSet root_set{"default", "", {}};
  for (auto area : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    root_set.members.push_back(fmt::format("{}:default", area));
  }
  root.default_set = std::move(root_set);
  catalogue["core"] = std::move(root);
  return catalogue;
}

// fnmatch needs terminated strings, hence the copy of the label. With no flags set, "*" also
// matches slashes and a leading dot; a nonzero result, errors included, counts as no match.
bool glob_matches(const std::string& pattern, std::string_view label) {
  const std::string text(label);
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// An empty pattern list matches nothing, so a grant without web view patterns is decided by the
// window label alone.
bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (glob_matches(p, label)) return true;
  }
  return false;
}

}  // namespace

const PermissionCatalogue& permission_catalogue() {
  static const PermissionCatalogue catalogue = build_catalogue();
  return catalogue;
}

// Follows the root's references in order and each area's members in theirs, giving 92 entries for
// the built-in catalogue, the first "path:allow-resolve_directory". A reference without a colon,
// or to an area that is absent or has no default set, is dropped silently.
std::vector<std::string> expand_root_default_set(const PermissionCatalogue& catalogue) {
  std::vector<std::string> out;
  const auto root = catalogue.find("core");
  if (root == catalogue.end() || !root->second.default_set) return out;
  for (const auto& ref : root->second.default_set->members) {
    const auto colon = ref.find(':');
    if (colon == std::string::npos) continue;
    const auto area = catalogue.find(ref.substr(0, colon));
    if (area == catalogue.end() || !area->second.default_set) continue;
    for (const auto& member : area->second.default_set->members) out.push_back(area->first + ":" + member);
  }
  return out;
}

// Grants the commands of the default sets, then four window controls: 103 keys and 4 more make
// 107. Deny permissions add nothing here, since only allowed commands are read.
AccessTable build_allowed_table(const PermissionCatalogue& catalogue) {
  AccessTable table;
  const AccessGrant grant{true, {"main"}, {}};
  auto grant_command = [&](const std::string& area, const ShellPermission& permission) {
    // Assignment replaces the grants of a key, so a command reached twice still carries one grant.
    for (const auto& command : permission.allowed_commands) table[area + "." + command] = {grant};
  };
  for (const auto& [area, entry] : catalogue) {
    // The operating-system area is registered, but the front end is granted
    // none of it.
    if (area == "core" || area == "os" || !entry.default_set) continue;
    for (const auto& member : entry.default_set->members) {
      const auto p = entry.permissions.find(member);
      if (p != entry.permissions.end()) grant_command(area, p->second);
    }
  }
  // The undecorated main window draws its own controls.
  const auto window = catalogue.find("window");
  if (window != catalogue.end()) {
    // None of the four is in the window area's default set, so without this step the check would
    // refuse them.
    for (auto op : {"start_dragging", "toggle_maximize", "minimize", "close"}) {
      const auto p = window->second.permissions.find(allow_name(op));
      if (p != window->second.permissions.end()) grant_command("window", p->second);
    }
  }
  return table;
}

bool is_shell_operation(std::string_view name) { return name.find('.') != std::string_view::npos; }

std::string refusal_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

const AccessAuthority& AccessAuthority::built_in() {
  static const AccessAuthority authority(permission_catalogue(), build_allowed_table(permission_catalogue()), {});
  return authority;
}

// Keeps only a pointer to the catalogue, which must outlive this object; the two tables are moved
// in and owned.
AccessAuthority::AccessAuthority(const PermissionCatalogue& catalogue, AccessTable allowed, AccessTable denied)
    : catalogue_(&catalogue), allowed_(std::move(allowed)), denied_(std::move(denied)) {}

// Order matters: local application commands first, then denials, then grants. With the built-in
// tables a local "window.minimize" from "main" passes through its grant; the same call from a
// window "other" matches no pattern and is refused.
std::expected<void, std::string> AccessAuthority::check(const AccessRequest& request) const {
  // The application's own commands from the embedded front end skip the
  // tables; from anywhere else they are looked up, and no table holds them.
  if (request.local && !is_shell_operation(request.name)) return {};
  const std::string key(request.name);
  // A key present here is refused for every window and origin; the grants stored with it are not
  // read.
  if (denied_.contains(key)) return std::unexpected(refusal_text(request.name));
  const auto it = allowed_.find(key);
  if (it == allowed_.end()) return std::unexpected(refusal_text(request.name));
  for (const auto& grant : it->second) {
    // A grant serves one kind of origin, so a remote request finds nothing in the built-in table,
    // whose grants are all local.
    if (grant.local != request.local) continue;
    if (any_match(grant.window_patterns, request.window) || any_match(grant.webview_patterns, request.webview)) {
      return {};
    }
  }
  return std::unexpected(refusal_text(request.name));
}

}  // namespace belmo::shell
