#include "shell/deep_links.hpp"

#include "shell/headless_shell.hpp"
#include "util/log.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace belmo::shell {
namespace {

TEST(DeepLinks, EachUrlOfTheArrayBecomesOneEventOrNoneAtAll) {
  struct Case {
    const char* payload;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {R"(["com.belmo.dev://open/sale/1", "COM.Belmo.Dev://x?y=1"])",
       {"com.belmo.dev://open/sale/1", "com.belmo.dev://x?y=1"}},
      {"[]", {}},
      {R"(["com.belmo.dev://ok", "not a url"])", {}},
      {R"(["com.belmo.dev://ok", 3])", {}},
      {R"({"url": "com.belmo.dev://ok"})", {}},
      {"not json", {}},
      // Links of other schemes are dropped one by one; the own ones still go.
      {R"(["javascript:alert(1)//", "com.belmo.dev://ok", "file:///etc/passwd", "com.belmo.devx://no"])",
       {"com.belmo.dev://ok"}},
  };
  for (const auto& c : cases) {
    HeadlessShell shell;
    forward_deep_links(shell, c.payload);
    const auto events = shell.events();
    ASSERT_EQ(events.size(), c.urls.size()) << c.payload;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].name, "deep-link-url");
      EXPECT_EQ(events[i].payload, c.urls[i]);
    }
  }
}

TEST(DeepLinks, ALinkOfAnotherSchemeIsDroppedWithAConsoleLine) {
  std::vector<std::string> lines;
  util::log::set_sink([&](util::log::Stream, std::string_view line) { lines.emplace_back(line); });
  HeadlessShell shell;
  forward_deep_links(shell, R"(["javascript:alert(1)//"])");
  util::log::set_sink({});
  EXPECT_TRUE(shell.events().empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], util::log::render(util::log::Color::Yellow,
                                        "Se descartó un enlace que no es del esquema com.belmo.dev: "
                                        "javascript:alert(1)//"));
  EXPECT_EQ(own_scheme_links(R"(["file:///etc/passwd", "com.belmo.dev://a"])"),
            std::vector<std::string>{"com.belmo.dev://a"});
}

// The Exec line as GLib reads it back: the key's string value, then its
// command line split into arguments, then each argument's field codes.
std::vector<std::string> exec_arguments(const std::filesystem::path& desktop) {
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(file, desktop.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
      // The launcher then reads field codes in each argument: "%%" is "%".
      for (gint i = 0; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument != "%u") {
          for (auto at = argument.find("%%"); at != std::string::npos; at = argument.find("%%", at + 1)) {
            argument.erase(at, 1);
          }
        }
        out.push_back(std::move(argument));
      }
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return out;
}

TEST(DeepLinks, TheExecutablesPathIsQuotedAsTheDesktopEntryReadsIt) {
  char pattern[] = "/tmp/belmo-deeplink-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const auto desktop = dir / "data/applications/com.belmo.dev.desktop";
  for (const std::string path : {"/opt/belmo/Belmo", "/opt/a b/Belmo", "/opt/\"$x`y`\\z/100%u/Belmo",
                                 "/opt/%%f/Belmo"}) {
    ASSERT_TRUE(register_url_scheme("com.belmo.dev", path, dir / "data", dir)) << path;
    // The field code is the entry's own "%u"; the path's "%" is no field code.
    EXPECT_EQ(exec_arguments(desktop), (std::vector<std::string>{path, "%u"})) << path;
  }
  // A path holding a line break or another control character is never
  // written: it could add a line (a second Exec) of its own.
  std::ofstream(desktop, std::ios::trunc) << "kept\n";
  for (const std::string path : {"/opt/x\nExec=/bin/evil/Belmo", "/opt/x\r/Belmo", "/opt/\x1b[31m/Belmo"}) {
    const auto registered = register_url_scheme("com.belmo.dev", path, dir / "data", dir);
    ASSERT_FALSE(registered) << path;
    EXPECT_NE(registered.error().find("caracteres de control"), std::string::npos) << registered.error();
  }
  std::ostringstream entry;
  entry << std::ifstream(desktop).rdbuf();
  EXPECT_EQ(entry.str(), "kept\n");
  std::filesystem::remove_all(dir);
}

TEST(DeepLinks, RegistersTheSchemeHandlerForTheUser) {
  char pattern[] = "/tmp/belmo-deeplink-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n"
                                       << "x-scheme-handler/com.belmo.dev=old.desktop\n";
  ASSERT_TRUE(register_url_scheme("com.belmo.dev", "/opt/belmo/Belmo", dir / "data", dir));
  ASSERT_TRUE(register_url_scheme("com.belmo.dev", "/opt/belmo/Belmo", dir / "data", dir));

  std::ostringstream entry;
  entry << std::ifstream(dir / "data/applications/com.belmo.dev.desktop").rdbuf();
  const std::string desktop = entry.str();
  EXPECT_NE(desktop.find("Exec=\"/opt/belmo/Belmo\" %u\n"), std::string::npos);
  EXPECT_NE(desktop.find("MimeType=x-scheme-handler/com.belmo.dev;\n"), std::string::npos);
  std::ostringstream list;
  list << std::ifstream(dir / "mimeapps.list").rdbuf();
  const std::string mime = list.str();
  EXPECT_EQ(mime,
            "[Default Applications]\nx-scheme-handler/com.belmo.dev=com.belmo.dev.desktop\n"
            "text/html=firefox.desktop\n");
  std::filesystem::remove_all(dir);
}

TEST(DeepLinks, AShellWithoutWindowsWarnsOnceAboutDecorations) {
  std::vector<std::string> lines;
  util::log::set_sink([&](util::log::Stream, std::string_view line) { lines.emplace_back(line); });
  HeadlessShell shell;
  remove_main_window_decorations(shell);
  util::log::set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], util::log::render(util::log::Color::Yellow,
                                        "No se encontró la ventana 'main' para quitarle las decoraciones"));
}

}  // namespace
}  // namespace belmo::shell
