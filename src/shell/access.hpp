// The access check of the front end's calls: the permission catalogue of
// the shell's own operations (an allow and a deny permission per operation,
// a default set per area), the table of operations granted to the window
// "main", and the rule that admits or refuses each request.
//
// Built once at start-up and read-only afterwards; every method may be
// called from any thread without a lock.
//
// Shell operations are named "<area>.<command>" ("window.inner_size",
// "dialog.message"); any name without a "." is one of the application's
// own commands, which pass without the tables when the request is local.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::shell {

struct ShellPermission {
  std::string name;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct PermissionSet {
  std::string name;
  std::string description;
  std::vector<std::string> members;  // permission names, or "area:set" in the root entry
};

struct AreaPermissions {
  std::optional<PermissionSet> default_set;
  std::map<std::string, ShellPermission> permissions;
  std::map<std::string, PermissionSet> sets;  // further named sets: none
};

// Area name -> its entry; the root entry is "core".
using PermissionCatalogue = std::map<std::string, AreaPermissions>;

const PermissionCatalogue& permission_catalogue();

// The root entry's default set expanded: the permissions ("area:name") of
// the default sets of the nine built-in areas.
std::vector<std::string> expand_root_default_set(const PermissionCatalogue& catalogue);

struct AccessGrant {
  bool local = true;                           // every grant is for the locally served front end
  std::vector<std::string> window_patterns;    // glob patterns on the window label
  std::vector<std::string> webview_patterns;   // glob patterns on the web view label
};

// Operation key ("window.minimize") -> its grants.
using AccessTable = std::map<std::string, std::vector<AccessGrant>>;

struct AccessRequest {
  std::string_view name;     // "window.minimize" or an application command
  std::string_view window;   // the calling window's label
  std::string_view webview;  // the calling web view's label
  bool local = false;        // the request comes from the embedded front end's origin
};

// True for the name of a shell operation, false for an application command.
bool is_shell_operation(std::string_view name);

// "Command {name} not allowed by ACL".
std::string refusal_text(std::string_view name);

class AccessAuthority {
 public:
  // The shipped tables: the 107 operations granted to "main", nothing denied.
  static const AccessAuthority& built_in();

  AccessAuthority(const PermissionCatalogue& catalogue, AccessTable allowed, AccessTable denied);

  // Admits or refuses a request; a refusal carries refusal_text(name).
  std::expected<void, std::string> check(const AccessRequest& request) const;

  const AccessTable& allowed() const { return allowed_; }
  const PermissionCatalogue& catalogue() const { return *catalogue_; }

 private:
  const PermissionCatalogue* catalogue_;
  AccessTable allowed_;
  AccessTable denied_;
};

// The grants of the shipped table.
AccessTable build_allowed_table(const PermissionCatalogue& catalogue);

}  // namespace belmo::shell
