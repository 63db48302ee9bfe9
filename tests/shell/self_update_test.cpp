// The self-update end to end: the real executable and window module, packed
// and signed by scripts/sign-update, installed by the updater over a till
// installed in a folder of the test's own; the till is then started through
// its launcher as the restart does. "Starts" is a headless run that gets to
// its first request (set-up done, the databases migrated: the point at which
// an update's start is complete), and a window run that gets as far as
// asking for a display: the module beside the executable it ran loaded and
// passed its version check. A window run without a display is also the
// start whose window entry returns non-zero.
#include "db/sales_database.hpp"
#include "shell/install_layout.hpp"
#include "shell/updater.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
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
// The version the built pair reports.
const std::string kBuilt = "0.8.11";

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

  // What scripts/sign-update prints when it packs `executable` and `module`
  // as `version` into out/, and whether it succeeded.
  std::pair<bool, std::string> sign_update(const fs::path& executable, const fs::path& module,
                                           const std::string& version) {
    const std::string command = "cd '" + dir_.string() + "' && bash '" BELMO_SOURCE_DIR "/scripts/sign-update' sec '" +
                                executable.string() + "' '" + module.string() + "' " + version + " out </dev/null 2>&1";
    std::string output;
    int status = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      std::array<char, 4096> buffer{};
      std::size_t n = 0;
      while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
      status = ::pclose(pipe);
    }
    return {status == 0, output};
  }

  // A package of `executable` and `module` signed for `version` with the
  // comment scripts/sign-update writes, made without its checks.
  std::pair<fs::path, std::string> hand_made_release(const fs::path& executable, const fs::path& module,
                                                     const std::string& version) {
    const fs::path in = dir_ / ("hand-" + version);
    fs::create_directories(in);
    fs::copy_file(executable, in / "belmo", fs::copy_options::overwrite_existing);
    fs::copy_file(module, in / "belmo-window.so", fs::copy_options::overwrite_existing);
    const std::string name = package_file_name(version, "linux", update_arch());
    const fs::path package = in / name;
    EXPECT_EQ(shell("tar --format=ustar -cf '" + package.string() + "' -C '" + in.string() + "' belmo belmo-window.so"),
              0);
    EXPECT_EQ(shell("minisign -S -s sec -m '" + package.string() + "' -t 'version:" + version + "	file:" + name +
                    "	target:linux	arch:" + std::string(update_arch()) + "'"),
              0);
    return {package, slurp(package.string() + ".minisig")};
  }

  // A till an update switched to versions/<version>/, holding the executable
  // and `module`, with the pair it replaced kept in versions/<kept>/.
  void switched_till(const std::string& version, const fs::path& module, const std::string& kept,
                     const fs::path& kept_module) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    for (const auto& [folder, window] : {std::pair{version, module}, std::pair{kept, kept_module}}) {
      fs::create_directories(root_ / "versions" / folder);
      fs::copy_file(kExe, root_ / "versions" / folder / "belmo");
      fs::copy_file(window, root_ / "versions" / folder / "belmo-window.so");
    }
    fs::create_symlink("versions/" + version + "/belmo", root_ / "belmo");
  }

  // The list of refused updates of the till's user (start_till's HOME).
  fs::path refused_list() const { return dir_ / "home" / "com.belmo.dev" / std::string(kRefusedUpdatesFile); }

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
    settings.refused_updates = refused_list();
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

  struct Run {
    int status = -1;
    std::string output;
  };

  // A run of the launcher, as the restart starts it, without a display:
  // `options` ("--headless" or none: the window), `input` its standard
  // input, `env` more variables ("NAME=value ..."). Its exit status and all
  // it printed, up to the end of every process it left behind.
  Run run_till(const std::string& options = "", const std::string& input = "", const std::string& env = "") {
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    {
      std::ofstream(dir_ / "input", std::ios::binary) << input;
    }
    const std::string command = "cd '" + dir_.string() + "' && env HOME='" + home.string() + "' XDG_DATA_HOME='" +
                                home.string() + "' XDG_CONFIG_HOME='" + home.string() +
                                "' DISPLAY= WAYLAND_DISPLAY= GDK_BACKEND=x11 BELMO_API_BASE_URL='" +
                                backend_.base_url() + "' " + env + " timeout 60 '" + (root_ / "belmo").string() +
                                "' " + options + " <'" + (dir_ / "input").string() + "' 2>&1";
    Run run;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      std::array<char, 4096> buffer{};
      std::size_t n = 0;
      while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
      const int status = ::pclose(pipe);
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
  }

  // The window run: what it printed.
  std::string start_till() { return run_till().output; }

  // The till really starts (and so settles an update it was switched to),
  // and then its window module loads.
  void expect_starts(const std::string& label) {
    const Run headless = run_till("--headless");
    EXPECT_EQ(headless.status, 0) << label << ":\n" << headless.output;
    EXPECT_NE(headless.output.find("Aplicación iniciada correctamente"), std::string::npos)
        << label << ":\n" << headless.output;
    EXPECT_EQ(headless.output.find("no llegó a arrancar"), std::string::npos) << label << ":\n" << headless.output;
    const std::string output = start_till();
    EXPECT_NE(output.find("No se pudo abrir la pantalla para la ventana principal"), std::string::npos)
        << label << ":\n" << output;
    EXPECT_EQ(output.find("módulo de la ventana"), std::string::npos) << label << ":\n" << output;
  }

  // The one file of that name below the till's data folder.
  fs::path data_file(const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "home" / "com.belmo.dev")) {
      if (entry.path().filename() == name) return entry.path();
    }
    ADD_FAILURE() << "no " << name << " in the data folder";
    return {};
  }

  // Runs `sql` on the database at `file` from this process; the connection
  // stays open (and holds what `sql` took) until `close` is called on it.
  sqlite3* hold(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    return db;
  }

  // A data folder that the kept pair left: a zone recorded, and its sales
  // database one schema version behind the pair's own, so that the next
  // start migrates it.
  void data_of_the_kept_pair() {
    flat_till(kModule);
    const Run made = run_till("--headless", R"({"id":1,"cmd":"create_zones","args":{"data":{"name":"Terraza"}}})"
                                            "\n");
    ASSERT_NE(made.output.find("Terraza"), std::string::npos) << made.output;
    sqlite3_close(hold(data_file("sales.sqlite"), "PRAGMA user_version = 6;"));
  }

  // Whether the till, started headless, lists the zone the kept pair recorded.
  bool lists_the_zone() {
    const Run listed = run_till("--headless", "{\"id\":1,\"cmd\":\"get_zones\"}\n");
    EXPECT_EQ(listed.status, 0) << listed.output;
    return listed.output.find("Terraza") != std::string::npos;
  }

  static std::string went_back(const std::string& from, const std::string& to) {
    return "La versión " + from + " no llegó a arrancar: se vuelve a la versión " + to +
           ", que se había conservado, y la " + from + " no se volverá a instalar";
  }

  support::FakeBackend backend_;
  fs::path dir_;
  fs::path root_;
  std::string public_key_;
};

// The till had the module of an older build beside it, which the new
// executable refuses: after the update its launcher starts the new
// executable with the new module, and the first start that gets to its
// first request clears the replaced pair.
TEST_F(SelfUpdateTest, TheRestartedTillLoadsTheNewPairsWindowModule) {
  flat_till(BELMO_FOREIGN_WINDOW_MODULE);
  const auto [package, signature] = release("0.8.11");
  const Updater updater(config("0.8.10", root_ / "belmo"));
  auto installed = updater.install_file(package, signature);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{"0.8.10", "0.8.11"}));

  expect_starts("after the update");
  EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{"0.8.11"}));
  EXPECT_EQ(folder_entries(root_ / "versions" / "0.8.11"), (std::vector<std::string>{"belmo", "belmo-window.so"}));
  EXPECT_EQ(folder_entries(root_), (std::vector<std::string>{"belmo", "versions"}));
}

// A kill right after each step of an install leaves a launcher that starts
// a matching pair, and the next install completes: from a till never
// updated, and from one an update already put in versions/.
TEST_F(SelfUpdateTest, AKillAtEachStepOfTheInstallLeavesATillThatStarts) {
  const auto [first, first_signature] = release(kBuilt);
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
    // As an update to 0.8.10 left it once started (the built pair is the
    // one release there is: it stands in for 0.8.10 here).
    switched_till("0.8.10", kModule, "0.8.9", kModule);
    expect_starts("updated once");
    EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{"0.8.10"}));
    // As the running till sees itself: /proc/self/exe, the link resolved.
    const fs::path running = fs::canonical(root_ / "belmo");
    install_killed_at(step, config("0.8.10", running), first, first_signature);
    expect_starts("killed after " + step);
    auto installed = Updater(config("0.8.10", running)).install_file(first, first_signature);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/0.8.11/belmo"));
    expect_starts("installed after the kill");
    EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{"0.8.11"}));
  }
}

// scripts/sign-update packs only a pair that starts as the version it is
// given: a module of another build, or a pair of another version, is
// refused and nothing is written.
TEST_F(SelfUpdateTest, SignUpdateRefusesAPairThatDoesNotStartAsItsVersion) {
  struct Case {
    const char* name;
    fs::path module;
    std::string version;
    std::string said;
  };
  const Case cases[] = {
      {"another build's module", BELMO_FOREIGN_WINDOW_MODULE, kBuilt,
       "No se pudo cargar el módulo de la ventana " + std::string(BELMO_FOREIGN_WINDOW_MODULE) +
           ": es de otra versión del programa (0.0.1 / interfaz 0; se esperaba " + kBuilt + " / interfaz 1)"},
      {"another version", kModule, "0.8.12", "no se empaqueta: el par es de la versión " + kBuilt + ", no de la 0.8.12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [signed_it, output] = sign_update(kExe, c.module, c.version);
    EXPECT_FALSE(signed_it);
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(dir_ / "out" / package_file_name(c.version, "linux", update_arch())));
  }
  const auto [signed_it, output] = sign_update(kExe, kModule, kBuilt);
  EXPECT_TRUE(signed_it) << output;
}

// A genuine package whose pair does not start as the signed version is
// refused before anything is switched: the till stays as it was and starts.
TEST_F(SelfUpdateTest, ThePackagesPairIsStartedBeforeItIsSwitchedIn) {
  struct Case {
    const char* name;
    fs::path module;
    std::string version;
    std::string error;
  };
  const Case cases[] = {
      {"a module of another version", BELMO_FOREIGN_WINDOW_MODULE, kBuilt,
       ": es de otra versión del programa (0.0.1 / interfaz 0; se esperaba " + kBuilt + " / interfaz 1); no se instala"},
      {"a pair of another version than signed", kModule, "0.8.12",
       "el programa del paquete es de la versión " + kBuilt + ", no de la 0.8.12 que firma el paquete; no se instala"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flat_till(kModule);
    const auto [package, signature] = hand_made_release(kExe, c.module, c.version);
    auto refused = Updater(config("0.8.10", root_ / "belmo")).install_file(package, signature);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
    if (c.module != kModule) {
      EXPECT_TRUE(refused.error().starts_with("el par del paquete no arranca: No se pudo cargar el módulo de la "
                                              "ventana " + (root_ / "versions").string() + "/.stage-"))
          << refused.error();
    }
    EXPECT_FALSE(fs::is_symlink(root_ / "belmo"));
    EXPECT_EQ(folder_entries(root_ / "versions"), std::vector<std::string>{});
    expect_starts(c.name);
  }
}

// A switched pair whose module the loader refuses: the start goes back to
// the kept pair by itself and the version is not offered again. When the
// kept pair fails too, the till stops there rather than going round.
TEST_F(SelfUpdateTest, AStartWhoseModuleIsRefusedGoesBackToTheKeptPair) {
  switched_till("0.8.12", BELMO_FOREIGN_WINDOW_MODULE, kBuilt, kModule);
  // A headless start never loads the module: it completes, but leaves the
  // kept pair for the window's start to go back to.
  const Run headless = run_till("--headless");
  EXPECT_EQ(headless.status, 0) << headless.output;
  EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{kBuilt, "0.8.12"}));
  EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/0.8.12/belmo"));
  const std::string output = start_till();
  EXPECT_NE(output.find("La versión 0.8.12 no arrancó con su módulo de la ventana: se vuelve a la versión " + kBuilt +
                        ", que se había conservado, y la 0.8.12 no se volverá a instalar"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("No se pudo abrir la pantalla para la ventana principal"), std::string::npos) << output;
  EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/" + kBuilt + "/belmo"));
  EXPECT_EQ(refused_update_versions(refused_list()), (std::vector<std::string>{"0.8.12"}));
  expect_starts("back on the kept pair");
  EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{kBuilt}));

  support::FakeBackend backend;
  std::string offered = "0.8.12";
  backend.route("GET", "app-versions/{target}/{arch}/{version}", [&](const support::Request&, support::BusinessState&) {
    return support::Reply::json({{"version", offered}, {"url", backend.origin() + "/p.tar"}, {"signature", "x"}});
  });
  UpdaterConfig settings = config(kBuilt, fs::canonical(root_ / "belmo"));
  settings.api_base = backend.base_url();
  auto none = Updater(settings).check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  offered = "0.8.13";
  auto newer = Updater(settings).check();
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_TRUE(*newer);

  switched_till("0.8.13", BELMO_FOREIGN_WINDOW_MODULE, "0.8.14", BELMO_FOREIGN_WINDOW_MODULE);
  const std::string stuck = start_till();
  EXPECT_NE(stuck.find("se vuelve a la versión 0.8.14"), std::string::npos) << stuck;
  EXPECT_EQ(stuck.find("se vuelve a la versión 0.8.13"), std::string::npos) << stuck;
  EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/0.8.14/belmo"));
  EXPECT_EQ(refused_update_versions(refused_list()), (std::vector<std::string>{"0.8.12", "0.8.13"}));
}

// A new pair whose module loads but whose start ends before it is complete
// goes back to the kept pair by itself, whichever way the start ended, and
// is not offered again. Its start was watched: the kept pair stays until a
// start of the new one gets to its first request.
TEST_F(SelfUpdateTest, AStartThatEndsBeforeItIsCompleteGoesBackToTheKeptPair) {
  struct Case {
    const char* name;
    std::string options;
    std::string env;
    std::string said;  // besides the line of going back
  };
  const Case cases[] = {
      // The window entry returns non-zero; the kept pair is started at once
      // and gets as far.
      {"the window entry fails", "", "", "No se pudo abrir la pantalla para la ventana principal"},
      {"the set-up fails", "--headless", "BELMO_FAULT_POINT=thread-start", "No se pudo crear el runtime de tareas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(refused_list(), ec);
    switched_till("0.8.12", kModule, kBuilt, kModule);
    const Run failed = run_till(c.options, "", c.env);
    EXPECT_NE(failed.output.find(went_back("0.8.12", kBuilt)), std::string::npos) << failed.output;
    EXPECT_NE(failed.output.find(c.said), std::string::npos) << failed.output;
    EXPECT_NE(failed.status, 0) << failed.output;
    if (c.options.empty()) {
      // Once for the new pair and once for the kept one it went back to.
      const auto first = failed.output.find(c.said);
      EXPECT_NE(failed.output.find(c.said, first + 1), std::string::npos) << failed.output;
    }
    EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/" + kBuilt + "/belmo"));
    EXPECT_EQ(refused_update_versions(refused_list()), (std::vector<std::string>{"0.8.12"}));
    expect_starts(c.name);
    EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{kBuilt}));
  }

  // From a till never updated: its own pair, linked into versions/ by the
  // install, is the one it goes back to.
  std::error_code ec;
  fs::remove(refused_list(), ec);
  flat_till(kModule);
  const auto [package, signature] = release(kBuilt);
  auto installed = Updater(config("0.8.10", root_ / "belmo")).install_file(package, signature);
  ASSERT_TRUE(installed) << installed.error();
  const Run failed = run_till();
  EXPECT_NE(failed.output.find(went_back(kBuilt, "0.8.10")), std::string::npos) << failed.output;
  EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/0.8.10/belmo"));
  EXPECT_EQ(refused_update_versions(refused_list()), (std::vector<std::string>{kBuilt}));
  expect_starts("back on the pair of a till never updated");
  EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{"0.8.10"}));

  // A power cut before the start is complete ends its watcher too (the
  // watcher meets the same point): the next start finds the mark of the
  // start that never completed and goes back before anything else.
  fs::remove(refused_list(), ec);
  switched_till("0.8.12", kModule, kBuilt, kModule);
  const Run cut = run_till("--headless", "", "BELMO_KILL_POINT=start-before-ready");
  EXPECT_NE(cut.output.find("Aplicación iniciada correctamente"), std::string::npos) << cut.output;
  EXPECT_EQ(cut.output.find("no llegó a arrancar"), std::string::npos) << cut.output;
  EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/0.8.12/belmo"));
  const Run next = run_till("--headless");
  EXPECT_NE(next.output.find(went_back("0.8.12", kBuilt)), std::string::npos) << next.output;
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/" + kBuilt + "/belmo"));
  EXPECT_EQ(refused_update_versions(refused_list()), (std::vector<std::string>{"0.8.12"}));
  EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{kBuilt}));
}

// Under a display of its own the window of the new pair is shown, and that
// completes its start: the kept pair goes while the till runs on, and a
// signal then ends it as closing the window does.
TEST_F(SelfUpdateTest, TheShownWindowCompletesTheStartOfTheNewPair) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1 && command -v dbus-run-session >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
  }
  switched_till("0.8.12", kModule, kBuilt, kModule);
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  const std::string command = "cd '" + dir_.string() + "' && exec env HOME='" + home.string() + "' XDG_DATA_HOME='" +
                              home.string() + "' XDG_CONFIG_HOME='" + home.string() + "' BELMO_API_BASE_URL='" +
                              backend_.base_url() + "' xvfb-run -a dbus-run-session -- '" +
                              (root_ / "belmo").string() + "' </dev/null >'" + (dir_ / "window.log").string() +
                              "' 2>&1";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The kept pair gone, and then the start's mark.
  const bool settled = support::eventually(
      [&] {
        return folder_entries(root_ / "versions") == std::vector<std::string>{"0.8.12"} &&
               folder_entries(root_ / "versions" / "0.8.12") == std::vector<std::string>{"belmo", "belmo-window.so"};
      },
      std::chrono::seconds(60));
  int status = 0;
  bool running = ::waitpid(child, &status, WNOHANG) == 0;
  EXPECT_TRUE(running) << slurp(dir_ / "window.log");
  ::kill(-child, SIGTERM);
  const bool ended = support::eventually([&] { return !running || ::waitpid(child, &status, WNOHANG) == child; },
                                         std::chrono::seconds(30));
  if (!ended) {
    ::kill(-child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  const std::string log = slurp(dir_ / "window.log");
  EXPECT_TRUE(settled) << log;
  EXPECT_TRUE(ended) << log;
  EXPECT_EQ(log.find("no llegó a arrancar"), std::string::npos) << log;
  EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/0.8.12/belmo"));
  EXPECT_EQ(refused_update_versions(refused_list()), std::vector<std::string>{});
}

// A migration the new pair ran before its start failed: rolled back, the
// data is as the kept pair left it, and the till goes back to it, which
// reads it; committed, the database stands at a schema the kept pair has
// never read, and the till says so and stays, both pairs kept.
TEST_F(SelfUpdateTest, GoingBackAfterAMigrationLeavesDataTheKeptPairReads) {
  data_of_the_kept_pair();
  switched_till("0.8.12", kModule, kBuilt, kModule);
  {
    // Another holder of the sales database's write lock makes the new
    // pair's migration fail, after its busy wait, and roll back.
    sqlite3* locked = hold(data_file("sales.sqlite"), "BEGIN IMMEDIATE;");
    const Run failed = run_till("--headless");
    sqlite3_close(locked);
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_NE(failed.output.find("No se pudo preparar la base de datos de ventas"), std::string::npos)
        << failed.output;
    EXPECT_NE(failed.output.find(went_back("0.8.12", kBuilt)), std::string::npos) << failed.output;
  }
  EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/" + kBuilt + "/belmo"));
  EXPECT_TRUE(lists_the_zone());

  std::error_code ec;
  fs::remove(refused_list(), ec);
  data_of_the_kept_pair();
  const fs::path sales = data_file("sales.sqlite");
  switched_till("0.8.12", kModule, kBuilt, kModule);
  // The set-up fails once the databases are migrated.
  const std::string output = run_till("--headless", "", "BELMO_FAULT_POINT=thread-start").output;
  EXPECT_NE(output.find("La versión 0.8.12 no llegó a arrancar, pero no se vuelve a la versión " + kBuilt +
                        ": la 0.8.12 ya pasó " + sales.lexically_relative(dir_ / "home" / "com.belmo.dev").string() +
                        " de la versión 6 a la " + std::to_string(db::SALES_DB_VERSION) + " de su esquema, que la " + kBuilt +
                        " no conoce. Las dos versiones se conservan en " + (root_ / "versions").string()),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("se vuelve a la versión " + kBuilt + ","), std::string::npos) << output;
  EXPECT_EQ(fs::read_symlink(root_ / "belmo"), fs::path("versions/0.8.12/belmo"));
  EXPECT_EQ(folder_entries(root_ / "versions"), (std::vector<std::string>{kBuilt, "0.8.12"}));
  EXPECT_EQ(refused_update_versions(refused_list()), std::vector<std::string>{});
}

}  // namespace
}  // namespace belmo::shell
