/*
 * Checks how deep links reach the front end and how the link scheme is registered for the desktop
 * user. Payloads go through the forwarding function into a headless shell, whose recorded events
 * are then read back. Registration runs against a temporary folder, and the desktop entry and the
 * handler list it writes are compared as text, through GLib's parsers, or after a forced write
 * failure. Tests that read console lines replace the global log sink and must put it back before
 * their local list goes away.
 */
#include "shell/deep_links.hpp"

#include "shell/headless_shell.hpp"
#include "util/log.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace belmo::shell {
namespace {

// Two rules meet here. A payload that is not an array of valid URLs yields nothing, so "not a url"
// or the number 3 also silences the good link beside it. A valid URL of another scheme is dropped
// alone.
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
    // A new shell for each case, because events pile up in the one that receives them.
    HeadlessShell shell;
    forward_deep_links(shell, c.payload);
    const auto events = shell.events();
    // The sizes must agree before the loop, which indexes both lists by the events' count.
    ASSERT_EQ(events.size(), c.urls.size()) << c.payload;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].name, "deep-link-url");
      EXPECT_EQ(events[i].payload, c.urls[i]);
    }
  }
}

TEST(DeepLinks, ALinkOfAnotherSchemeIsDroppedWithAConsoleLine) {
  std::vector<std::string> lines;
  // The sink is global and keeps a reference to `lines`, so it is reset right after the call and
  // before any check can leave the test.
  util::log::set_sink([&](util::log::Stream, std::string_view line) { lines.emplace_back(line); });
  HeadlessShell shell;
  forward_deep_links(shell, R"(["javascript:alert(1)//"])");
  util::log::set_sink({});
  EXPECT_TRUE(shell.events().empty());
  ASSERT_EQ(lines.size(), 1u);
  // Compared with the rendered form, so the yellow colouring is part of what is expected.
  EXPECT_EQ(lines[0], util::log::render(util::log::Color::Yellow,
                                        "Se descartó un enlace que no es del esquema com.belmo.dev: "
                                        "javascript:alert(1)//"));
  EXPECT_EQ(own_scheme_links(R"(["file:///etc/passwd", "com.belmo.dev://a"])"),
            std::vector<std::string>{"com.belmo.dev://a"});
}

// The Exec line as GLib reads it back: the key's string value, then its
// command line split into arguments, then each argument's field codes.
std::vector<std::string> exec_arguments(const std::filesystem::path& desktop) {
  // The key file, the string and the argument list are each freed by GLib's matching call. A file
  // that cannot be read or parsed gives an empty list, which fails the caller's comparison.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(file, desktop.c_str(), G_KEY_FILE_NONE, nullptr)) {
    // Reading the value as a string undoes the key file's own backslash escapes; only then can the
    // shell-style quoting be parsed.
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
      // The launcher then reads field codes in each argument: "%%" is "%".
      for (gint i = 0; i < argc; ++i) {
        std::string argument = argv[i];
        // A lone "%u" is the place where the launcher puts the link, so it is kept as it is.
        if (argument != "%u") {
          // One sign of each pair is erased and the search goes on behind the one that stays, so
          // it is not paired again. "/opt/%%%%f" loses one sign at position 5 and one at position
          // 6 and ends as "/opt/%%f".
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
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/belmo-deeplink-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const auto desktop = dir / "data/applications/com.belmo.dev.desktop";
  // The paths cover a space, the characters that are special inside double quotes, and percent
  // signs that look like field codes. Each must come back as one unchanged argument.
  for (const std::string path : {"/opt/belmo/Belmo", "/opt/a b/Belmo", "/opt/\"$x`y`\\z/100%u/Belmo",
                                 "/opt/%%f/Belmo"}) {
    ASSERT_TRUE(register_url_scheme("com.belmo.dev", path, dir / "data", dir)) << path;
    // The field code is the entry's own "%u"; the path's "%" is no field code.
    EXPECT_EQ(exec_arguments(desktop), (std::vector<std::string>{path, "%u"})) << path;
  }
  // A path holding a line break or another control character is never
  // written: it could add a line (a second Exec) of its own.
  std::ofstream(desktop, std::ios::trunc) << "kept\n";
  // A line feed, a carriage return and an escape character each lead to a refusal.
  for (const std::string path : {"/opt/x\nExec=/bin/evil/Belmo", "/opt/x\r/Belmo", "/opt/\x1b[31m/Belmo"}) {
    const auto registered = register_url_scheme("com.belmo.dev", path, dir / "data", dir);
    ASSERT_FALSE(registered) << path;
    EXPECT_NE(registered.error().find("caracteres de control"), std::string::npos) << registered.error();
  }
  std::ostringstream entry;
  entry << std::ifstream(desktop).rdbuf();
  // The earlier content is intact, so the path is refused before the entry is opened for writing.
  EXPECT_EQ(entry.str(), "kept\n");
  std::filesystem::remove_all(dir);
}

// A missing file reads as an empty string, which makes a comparison with expected text fail
// instead of stopping the test.
std::string file_text(const std::filesystem::path& file) {
  std::ostringstream text;
  text << std::ifstream(file, std::ios::binary).rdbuf();
  return text.str();
}

// Lists the direct entries only. Tests compare the whole set, so a leftover temporary file shows
// up as an extra name.
std::set<std::string> folder_names(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(DeepLinks, RegistersTheSchemeHandlerForTheUser) {
  char pattern[] = "/tmp/belmo-deeplink-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n"
                                       << "x-scheme-handler/com.belmo.dev=old.desktop\n";
  // Set explicitly, so that the later check of the mode does not depend on the umask of the test
  // run.
  std::filesystem::permissions(dir / "mimeapps.list", std::filesystem::perms(0640));
  ASSERT_TRUE(register_url_scheme("com.belmo.dev", "/opt/belmo/Belmo", dir / "data", dir));
  // The second registration must change nothing; without that rule the list would gain another
  // line for the scheme on each run.
  ASSERT_TRUE(register_url_scheme("com.belmo.dev", "/opt/belmo/Belmo", dir / "data", dir));

  EXPECT_EQ(file_text(dir / "data/applications/com.belmo.dev.desktop"),
            "[Desktop Entry]\nType=Application\nName=Belmo\nExec=\"/opt/belmo/Belmo\" %u\nTerminal=false\n"
            "NoDisplay=true\nMimeType=x-scheme-handler/com.belmo.dev;\n");
  // The old handler's line is gone, the new one stands right below the group header, and the
  // unrelated text/html line is kept.
  EXPECT_EQ(file_text(dir / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/com.belmo.dev=com.belmo.dev.desktop\n"
            "text/html=firefox.desktop\n");
  // The list keeps its mode, and nothing else is left in its folder.
  EXPECT_EQ(std::filesystem::status(dir / "mimeapps.list").permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(folder_names(dir), (std::set<std::string>{"data", "mimeapps.list"}));

  // A list kept as a link stays one; the file it names gets the line.
  std::filesystem::create_directories(dir / "dotfiles");
  // The real list moves to another folder and a link takes its place. Renaming a new file over the
  // link would turn it into a plain file and leave the linked one stale.
  std::filesystem::rename(dir / "mimeapps.list", dir / "dotfiles/mimeapps.list");
  std::filesystem::create_symlink(dir / "dotfiles/mimeapps.list", dir / "mimeapps.list");
  // Emptied down to the header, so the scheme's line found below can only come from the next
  // registration.
  std::ofstream(dir / "dotfiles/mimeapps.list", std::ios::trunc) << "[Default Applications]\n";
  ASSERT_TRUE(register_url_scheme("com.belmo.dev", "/opt/belmo/Belmo", dir / "data", dir));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "mimeapps.list"));
  EXPECT_EQ(file_text(dir / "dotfiles/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/com.belmo.dev=com.belmo.dev.desktop\n");
  std::filesystem::remove_all(dir);
}

// `body()` while no file may grow past `limit` bytes, as on a disk that is
// full after that much: a write past it fails (EFBIG) instead of ending
// the process.
template <class Body>
auto with_file_size_limit(rlim_t limit, Body body) {
  // The limit and the signal handler belong to the whole process, so `body` should do only the
  // writes under test. It also has to return a value, which is held until both are restored.
  rlimit old{};
  EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit low = old;
  // Only the soft limit is lowered. The hard one stays, because a process without privileges could
  // not raise it again.
  low.rlim_cur = limit;
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  auto result = body();
  // The limit goes back up before the old signal handling returns, so no write can meet the low
  // limit with the default action, which ends the process.
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, previous);
  return result;
}

TEST(DeepLinks, AWriteThatFailsLeavesTheOldFilesWholeAndFailsTheRegistration) {
  char pattern[] = "/tmp/belmo-deeplink-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  std::string list = "[Added Associations]\n";
  // Whole lines are added until the text has at least 5,697 bytes; it is then cut to 5,696 and
  // closed with a line break. The list is thus exactly 5,697 bytes, well above the larger limit.
  for (int i = 0; list.size() < 5697; ++i) list += "x-scheme-handler/app" + std::to_string(i) + "=app.desktop\n";
  list.resize(5696);
  list += "\n";
  const std::string old_entry = "[Desktop Entry]\nExec=/old/Belmo %u\n";
  struct Case {
    rlim_t limit;
    const char* failing_file;
  };
  // The entry (about 180 bytes) fails under 100 bytes; the list under 1,024.
  for (const Case c : {Case{100, "com.belmo.dev.desktop"}, Case{1024, "mimeapps.list"}}) {
    // Both files are written afresh for each case, as the case before may already have replaced
    // the entry.
    std::filesystem::create_directories(dir / "data/applications");
    std::ofstream(dir / "mimeapps.list", std::ios::trunc) << list;
    std::ofstream(dir / "data/applications/com.belmo.dev.desktop", std::ios::trunc) << old_entry;

    const auto registered = with_file_size_limit(
        c.limit, [&] { return register_url_scheme("com.belmo.dev", "/opt/belmo/Belmo", dir / "data", dir); });
    ASSERT_FALSE(registered) << c.failing_file;
    EXPECT_NE(registered.error().find(std::string("no se pudo escribir ")), std::string::npos) << registered.error();
    // The message has to name the file that failed, which shows that each limit stops the
    // registration at the intended write.
    EXPECT_NE(registered.error().find(c.failing_file), std::string::npos) << registered.error();
    EXPECT_EQ(file_text(dir / "mimeapps.list"), list) << c.failing_file;
    // At 1,024 bytes the entry fits and its write can succeed before the list fails, so its old
    // text is required only under the 100-byte limit.
    if (c.limit == 100) {
      EXPECT_EQ(file_text(dir / "data/applications/com.belmo.dev.desktop"), old_entry);
    }
    // A failed write must also clean up after itself: neither folder may keep a partial or
    // temporary file.
    EXPECT_EQ(folder_names(dir), (std::set<std::string>{"data", "mimeapps.list"})) << c.failing_file;
    EXPECT_EQ(folder_names(dir / "data/applications"), std::set<std::string>{"com.belmo.dev.desktop"});
  }
  std::filesystem::remove_all(dir);
}

TEST(DeepLinks, AShellWithoutWindowsWarnsOnceAboutDecorations) {
  std::vector<std::string> lines;
  util::log::set_sink([&](util::log::Stream, std::string_view line) { lines.emplace_back(line); });
  HeadlessShell shell;
  // The headless shell has no main window to change, so the call has to return normally and leave
  // a single warning.
  remove_main_window_decorations(shell);
  util::log::set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], util::log::render(util::log::Color::Yellow,
                                        "No se encontró la ventana 'main' para quitarle las decoraciones"));
}

}  // namespace
}  // namespace belmo::shell
