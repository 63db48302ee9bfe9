// The loader's refusals: each one names the file and its reason and leaves
// the module's entry uncalled. (The end-to-end runs of the executable are in
// tests/app/window_module_test.cpp.)
#include "shell/window_module.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace belmo::shell {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, removed with whatever the test left in it.
class WindowModuleLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this must be a writable array rather than a
    // pointer to a literal.
    char pattern[] = "/tmp/belmo-window-module-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(WindowModuleLoader, RefusesWhatIsNotThisBuildsModule) {
  const fs::path module = dir_ / "belmo-window.so";
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string reason;
  };
  // Mode 0744, set explicitly so that neither the umask nor the copied file's own mode can give
  // others write access, which is the last case's subject.
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
  // The cases share one path and depend on their order: "empty" replaces the folder left before
  // it, and "world-writable" only adds a permission to the foreign module already copied, yet
  // expects the permission reason.
  const std::vector<Case> cases = {
      {"missing", [] {}, "no existe"},
      {"a folder", [&] { fs::create_directory(module); }, "no es un archivo normal"},
      {"empty",
       [&] {
         fs::remove(module);
         std::ofstream{module};
         fs::permissions(module, readable);
       },
       "file too short"},
      {"another build's module",
       [&] {
         fs::remove(module);
         fs::copy_file(BELMO_FOREIGN_WINDOW_MODULE, module);
         fs::permissions(module, readable);
       },
       "es de otra versión del programa (0.0.1 / interfaz 0"},
      {"world-writable",
       [&] { fs::permissions(module, fs::perms::others_write, fs::perm_options::add); },
       "otros usuarios pueden modificarlo"},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto loaded = load_window_module(module);
    // Stops the test here, since error() below may only be read from a failed result.
    ASSERT_FALSE(loaded) << c.label;
    EXPECT_TRUE(loaded.error().starts_with("No se pudo cargar el módulo de la ventana " + module.string() + ": "))
        << c.label << ": " << loaded.error();
    EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << c.label << ": " << loaded.error();
  }
}

TEST_F(WindowModuleLoader, LooksOnlyBesideTheRunningExecutable) {
  auto path = window_module_path();
  ASSERT_TRUE(path) << path.error();
  // The link resolves to the test binary itself, so the expected folder does not depend on the
  // working directory.
  EXPECT_EQ(*path, fs::read_symlink("/proc/self/exe").parent_path() / "belmo-window.so");
}

}  // namespace
}  // namespace belmo::shell
