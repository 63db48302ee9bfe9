#include "shell/deep_links.hpp"

#include "shell/headless_shell.hpp"
#include "util/log.hpp"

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
