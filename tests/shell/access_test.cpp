/*
 * Pins down which shell operations the front end may call. The first test walks the permission
 * catalogue area by area and checks its structure and totals. The other two put requests to the
 * built-in authority, each made of a command, a window, a web view and a flag for the embedded
 * front end, and compare the answers. The exact totals make a change to the catalogue or the
 * grants fail here even when no listed case touches it.
 */
#include "shell/access.hpp"

#include <gtest/gtest.h>

namespace belmo::shell {
namespace {

TEST(PermissionCatalogue, HoldsEveryOperationWithAnAllowAndADenyTwin) {
  const auto& catalogue = permission_catalogue();
  EXPECT_EQ(catalogue.size(), 16u);
  std::size_t permissions = 0;
  std::size_t in_defaults = 0;
  for (const auto& [area, entry] : catalogue) {
    permissions += entry.permissions.size();
    // Stops the test here when a set is missing, since the next lines read through it.
    ASSERT_TRUE(entry.default_set) << area;
    if (area != "core") in_defaults += entry.default_set->members.size();
    for (const auto& [name, permission] : entry.permissions) {
      if (name.starts_with("allow-")) {
        ASSERT_EQ(permission.allowed_commands.size(), 1u) << name;
        // Drops the six characters of "allow-": "allow-ask" becomes "ask", and its twin is looked
        // up as "deny-ask".
        const auto twin = entry.permissions.find("deny-" + name.substr(6));
        ASSERT_NE(twin, entry.permissions.end()) << area << " " << name;
        // The twin must deny the very command that the permission allows, not merely exist.
        EXPECT_EQ(twin->second.denied_commands, permission.allowed_commands);
      }
    }
    // The core area has no permissions of its own, so its default members are left out of both the
    // prefix check and the total.
    if (area == "core") continue;
    for (const auto& member : entry.default_set->members) {
      EXPECT_TRUE(member.starts_with("allow-")) << area << " " << member;
    }
  }
  EXPECT_EQ(permissions, 382u);
  EXPECT_EQ(in_defaults, 110u);
  EXPECT_TRUE(catalogue.at("core").permissions.empty());
  // Counted separately from the 110 above, as this set is reached by expanding the root default
  // and not by adding up the areas.
  EXPECT_EQ(expand_root_default_set(catalogue).size(), 92u);

  // The question and the confirmation are the message box's command.
  const auto& dialog = catalogue.at("dialog").permissions;
  EXPECT_EQ(dialog.at("allow-ask").allowed_commands, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("deny-confirm").denied_commands, std::vector<std::string>{"message"});
}

TEST(AccessAuthority, GrantsExactlyTheShippedOperationsToMain) {
  const auto& authority = AccessAuthority::built_in();
  EXPECT_EQ(authority.allowed().size(), 107u);

  struct Case {
    const char* name;
    bool granted;
  };
  // The refused names include operations outside the grants and one, "no.such", that nobody
  // defines; both get the same answer. "dialog.ask" is refused because the permission to ask
  // allows the command "message".
  const Case cases[] = {
      {"window.inner_size", true},        {"window.maximize", false},     {"window.toggle_maximize", true},
      {"window.minimize", true},          {"window.close", true},         {"window.start_dragging", true},
      {"window.internal_toggle_maximize", true}, {"window.set_title", false}, {"window.unmaximize", false},
      {"os.arch", false},                 {"os.hostname", false},         {"os.platform", false},
      {"shell.open", true},               {"shell.execute", false},       {"shell.spawn", false},
      {"deep-link.get_current", true},    {"deep-link.register", false},  {"deep-link.unregister", false},
      {"dialog.message", true},           {"dialog.ask", false},          {"updater.download_and_install", true},
      {"process.restart", true},          {"webview.create_webview", false}, {"app.version", true},
      {"app.set_app_theme", false},       {"event.listen", true},         {"no.such", false},
  };
  for (const auto& c : cases) {
    auto answer = authority.check({c.name, "main", "main", true});
    EXPECT_EQ(answer.has_value(), c.granted) << c.name;
    if (!c.granted) {
      ASSERT_FALSE(answer.has_value());
      // The refusal repeats the command's name exactly as it was asked.
      EXPECT_EQ(answer.error(), std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
}

TEST(AccessAuthority, ApplicationCommandsPassOnlyFromTheEmbeddedFrontEnd) {
  const auto& authority = AccessAuthority::built_in();
  EXPECT_TRUE(authority.check({"get_pending_sync_status", "main", "main", true}));
  // A name that is not a shell operation is not looked up, so even an invented one passes from
  // another window, as long as the embedded front end asks.
  EXPECT_TRUE(authority.check({"anything_at_all", "other", "x", true}));

  // Another origin: refused everything, the application's commands included.
  auto foreign = authority.check({"get_current_token", "main", "main", false});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Command get_current_token not allowed by ACL");
  // A granted operation from the main window still fails once the origin flag is false.
  EXPECT_FALSE(authority.check({"window.inner_size", "main", "main", false}));

  // Another window: no shell operation, whatever its web view is called.
  EXPECT_FALSE(authority.check({"window.inner_size", "settings", "main", true}));
  // The window's name decides and the web view's does not, so "anything" passes inside "main".
  EXPECT_TRUE(authority.check({"window.inner_size", "main", "anything", true}));
}

}  // namespace
}  // namespace belmo::shell
