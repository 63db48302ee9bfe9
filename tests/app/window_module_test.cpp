// The window layer as a module of its own: a headless process never maps
// GTK, WebKit or their stack; a window run loads belmo-window.so only from
// the executable's own folder, and a missing or broken module is one red
// line and a failed exit, never a crash.
#include "headless_child.hpp"

#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace belmo::app::test {
namespace {

namespace fs = std::filesystem;

const fs::path kExe = BELMO_EXE;
const fs::path kModule = kExe.parent_path() / "belmo-window.so";
constexpr const char* kRed = "\x1b[31m";

// The child of this process running `exe` (HeadlessChild keeps its pid to
// itself): the one whose parent is this process and whose executable it is.
pid_t child_running(const fs::path& exe) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    std::error_code ec;
    if (parent == ::getpid() && fs::read_symlink(entry.path() / "exe", ec) == exe) return std::stoi(name);
  }
  return -1;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

class WindowModuleTest : public ::testing::Test {
 protected:
  support::TempAppDir app_;
  std::string data_home_ = app_.root().string();
  // The environment of a window run that cannot get a display, whatever
  // the machine running the tests has.
  std::map<std::string, std::string> no_display_ = {
      {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}, {"BELMO_API_BASE_URL", ""}};
};

TEST_F(WindowModuleTest, AnIdleHeadlessProcessMapsNoWindowLibraries) {
  HeadlessChild child(data_home_, {{"BELMO_API_BASE_URL", ""}});
  child.send({{"id", 1}, {"cmd", "get_config"}});
  ASSERT_TRUE(child.answer_to(1)) << child.console();
  const pid_t pid = child_running(kExe);
  ASSERT_GT(pid, 0);
  const std::string maps = read_file(fmt::format("/proc/{}/maps", pid));
  ASSERT_NE(maps.find(kExe.string()), std::string::npos) << "not the till's maps";
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libgstreamer",
                              "libsoup", "libflite", "belmo-window.so"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped by belmo --headless";
  }
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0) << child.console();
}

// The real module loads with every symbol resolved against the executable:
// the run gets as far as asking for a display.
TEST_F(WindowModuleTest, TheBuiltModuleLoadsAndTheWindowAsksForADisplay) {
  HeadlessChild child(data_home_, no_display_, {kExe.string()});
  EXPECT_EQ(child.wait_exit(), 1) << child.console();
  const std::string err = child.console();
  EXPECT_NE(err.find("No se pudo abrir la pantalla para la ventana principal"), std::string::npos) << err;
  EXPECT_EQ(err.find("módulo de la ventana"), std::string::npos) << err;
}

// Under Xvfb the window opens through the module and the module hands its
// shell back to the executable's set-up, which starts the till.
TEST_F(WindowModuleTest, UnderXvfbTheWindowRunsTheTillsSetUp) {
  HeadlessChild probe(data_home_, {}, {"/bin/sh", "-c", "command -v xvfb-run && command -v dbus-run-session"});
  if (probe.wait_exit() != 0) GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
  HeadlessChild child(data_home_, {{"BELMO_API_BASE_URL", ""}},
                      {"/bin/sh", "-c", "exec xvfb-run -a dbus-run-session -- '" + kExe.string() + "'"});
  bool started = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!started && std::chrono::steady_clock::now() < deadline) {
    auto line = child.next_line(std::chrono::seconds(1));
    if (line && line->is_string() && line->get<std::string>().find("Aplicación iniciada correctamente") !=
                                         std::string::npos) {
      started = true;
    }
    if (child.wait_exit(std::chrono::milliseconds(0))) break;
  }
  const std::string err = child.console();
  child.kill();
  if (!started && err.find("No se pudo abrir la pantalla") != std::string::npos) {
    GTEST_SKIP() << "no X server could be started:\n" << err;
  }
  EXPECT_TRUE(started) << err;
  EXPECT_EQ(err.find("módulo de la ventana"), std::string::npos) << err;
}

// A copy of the executable in a folder of its own, with or without a module
// beside it: only that folder counts, not the current one nor the library
// search path, both of which hold the real module.
TEST_F(WindowModuleTest, AMissingOrBrokenModuleIsOneRedLineAndAFailedExit) {
  const fs::path bin = app_.root() / "bin";
  const fs::path elsewhere = app_.root() / "elsewhere";
  fs::create_directories(bin);
  fs::create_directories(elsewhere);
  fs::copy_file(kExe, bin / "belmo");
  fs::copy_file(kModule, elsewhere / "belmo-window.so");
  const fs::path module = bin / "belmo-window.so";

  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, "no existe"},
      {"not a library",
       [&] {
         std::ofstream(module) << std::string(4096, 'x');
         fs::permissions(module, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
       },
       "invalid ELF header"},
      {"writable by others",
       [&] {
         fs::remove(module);
         fs::copy_file(kModule, module);
         fs::permissions(module, fs::perms::others_write, fs::perm_options::add);
       },
       "otros usuarios pueden modificarlo"},
  };
  auto env = no_display_;
  env["LD_LIBRARY_PATH"] = elsewhere.string();
  for (const Case& c : cases) {
    c.arrange();
    HeadlessChild child(data_home_, env,
                        {"/bin/sh", "-c", "cd '" + elsewhere.string() + "' && exec '" + (bin / "belmo").string() + "'"});
    EXPECT_EQ(child.wait_exit(), 1) << c.label << ": " << child.console();
    const std::string err = child.console();
    // Standard error is a pipe here, not a terminal: the red line comes
    // without its colour codes.
    const std::string line = "No se pudo cargar el módulo de la ventana " + module.string() + ": ";
    EXPECT_NE(err.find(line), std::string::npos) << c.label << ": " << err;
    EXPECT_EQ(err.find(kRed), std::string::npos) << c.label << ": " << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.label << ": " << err;
    EXPECT_EQ(err.find("No se pudo abrir la pantalla"), std::string::npos) << c.label << ": " << err;
  }
}

}  // namespace
}  // namespace belmo::app::test
