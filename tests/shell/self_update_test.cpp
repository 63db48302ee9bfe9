// The self-update end to end: the real executable and window module, packed
// and signed by scripts/sign-update, installed by the updater over a till
// installed in a folder of the test's own; the till is then started through
// its launcher as the restart does. "Starts" is the window run getting as
// far as asking for a display: the module beside the executable it ran
// loaded and passed its version check.
#include "shell/install_layout.hpp"
#include "shell/updater.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

namespace belmo::shell {
namespace {

namespace fs = std::filesystem;

const fs::path kExe = BELMO_EXE;
const fs::path kModule = kExe.parent_path() / "belmo-window.so";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    char pattern[] = "/tmp/belmo-self-update-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ / "till";
    ASSERT_EQ(shell("minisign -G -W -p pub -s sec"), 0);
    public_key_ = util::base64_encode(slurp(dir_ / "pub"));
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  int shell(const std::string& command) {
    return std::system(("cd '" + dir_.string() + "' && " + command + " </dev/null >/dev/null 2>&1").c_str());
  }

  // The release `version` of the built pair: its package and signature.
  std::pair<fs::path, std::string> release(const std::string& version) {
    const fs::path out = dir_ / ("release-" + version);
    EXPECT_EQ(shell("bash '" BELMO_SOURCE_DIR "/scripts/sign-update' sec '" + kExe.string() + "' '" +
                    kModule.string() + "' " + version + " '" + out.string() + "'"),
              0);
    const fs::path package = out / package_file_name(version, "linux", update_arch());
    return {package, slurp(package.string() + ".minisig")};
  }

  // A till never updated: the executable and `module` in root/.
  void flat_till(const fs::path& module) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_);
    fs::copy_file(kExe, root_ / "belmo");
    fs::copy_file(module, root_ / "belmo-window.so");
  }

  UpdaterConfig config(const std::string& current, const fs::path& executable) const {
    UpdaterConfig settings{"http://127.0.0.1:1/api/", public_key_, current, executable, {}};
    // The real pair of a sanitizer build is far larger than a release's
    // package may be; the limit has its own test.
    settings.max_package_bytes = std::numeric_limits<std::uint64_t>::max();
    return settings;
  }

  // Runs the install in a child process that ends itself with SIGKILL right
  // after the install step `step`.
  void install_killed_at(const std::string& step, UpdaterConfig settings, const fs::path& package,
                         const std::string& signature) {
    settings.on_install_step = [step](std::string_view reached) {
      if (reached == step) ::raise(SIGKILL);
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool installed = static_cast<bool>(Updater(settings).install_file(package, signature));
      ::_exit(installed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the install did not reach " << step;
  }

  // The window run of the launcher, as the restart starts it, without a
  // display: what it printed.
  std::string start_till() {
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    const std::string command = "cd '" + dir_.string() + "' && env HOME='" + home.string() + "' XDG_DATA_HOME='" +
                                home.string() + "' XDG_CONFIG_HOME='" + home.string() +
                                "' DISPLAY= WAYLAND_DISPLAY= GDK_BACKEND=x11 BELMO_API_BASE_URL= timeout 60 '" +
                                (root_ / "belmo").string() + "' </dev/null 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      std::array<char, 4096> buffer{};
      std::size_t n = 0;
      while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
      ::pclose(pipe);
    }
    return output;
  }

  void expect_starts(const std::string& label) {
    const std::string output = start_till();
    EXPECT_NE(output.find("No se pudo abrir la pantalla para la ventana principal"), std::string::npos)
        << label << ":\n" << output;
    EXPECT_EQ(output.find("módulo de la ventana"), std::string::npos) << label << ":\n" << output;
  }

  fs::path dir_;
  fs::path root_;
  std::string public_key_;
};

// The till had the module of an older build beside it, which the new
// executable refuses: after the update its launcher starts the new
// executable with the new module, and that start clears the replaced pair.
TEST_F(SelfUpdateTest, TheRestartedTillLoadsTheNewPairsWindowModule) {
  flat_till(BELMO_FOREIGN_WINDOW_MODULE);
  const auto [package, signature] = release("0.8.11");
  const Updater updater(config("0.8.10", root_ / "belmo"));
  auto installed = updater.install_file(package, signature);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{"0.8.10", "0.8.11"}));

  expect_starts("after the update");
  EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{"0.8.11"}));
  EXPECT_EQ(folder_entries(root_), (std::vector<std::string>{"belmo", "versions"}));
}

// A kill right after each step of an install leaves a launcher that starts
// a matching pair, and the next install completes: from a till never
// updated, and from one an update already put in versions/.
TEST_F(SelfUpdateTest, AKillAtEachStepOfTheInstallLeavesATillThatStarts) {
  const auto [first, first_signature] = release("0.8.11");
  const auto [second, second_signature] = release("0.8.12");
  for (const std::string step : {"staged", "unpacked", "kept", "switched"}) {
    SCOPED_TRACE("a till never updated, killed after " + step);
    flat_till(kModule);
    install_killed_at(step, config("0.8.10", root_ / "belmo"), first, first_signature);
    expect_starts("killed after " + step);
    auto installed = Updater(config("0.8.10", root_ / "belmo")).install_file(first, first_signature);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/0.8.11/belmo"));
    expect_starts("installed after the kill");
  }
  for (const std::string step : {"staged", "unpacked", "switched"}) {
    SCOPED_TRACE("an updated till, killed after " + step);
    flat_till(kModule);
    ASSERT_TRUE(Updater(config("0.8.10", root_ / "belmo")).install_file(first, first_signature));
    expect_starts("updated once");
    // As the running till sees itself: /proc/self/exe, the link resolved.
    const fs::path running = fs::canonical(root_ / "belmo");
    install_killed_at(step, config("0.8.11", running), second, second_signature);
    expect_starts("killed after " + step);
    auto installed = Updater(config("0.8.11", running)).install_file(second, second_signature);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/0.8.12/belmo"));
    expect_starts("installed after the kill");
    EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{"0.8.12"}));
  }
}

}  // namespace
}  // namespace belmo::shell
