/*
 * Makes a unique directory, redirects XDG_DATA_HOME to it and, if asked, fills the process
 * globals; the destructor undoes the globals first, then the variable, then the tree.
 */
#include "support/temp_app_dir.hpp"

#include "shell/globals.hpp"
#include "util/fatal.hpp"

#include <cstdlib>
#include <string>

namespace belmo::support {

TempAppDir::TempAppDir() : TempAppDir(Options{}) {}

TempAppDir::TempAppDir(Options options) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp replaces the six X characters in place, so it needs this writable string, which then
  // holds the real path.
  std::string pattern = (base / "belmo-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) util::fatal("TempAppDir: no se pudo crear la carpeta temporal");
  root_ = pattern;

  // Copied before setenv, which may invalidate the pointer getenv returned; no value means unset
  // on destruction.
  if (const char* previous = std::getenv("XDG_DATA_HOME")) previous_xdg_ = previous;
  setenv("XDG_DATA_HOME", root_.c_str(), 1);

  if (options.create_app_dir) std::filesystem::create_directories(app_dir(), ec);
  if (options.init_globals) {
    shell_ = std::make_shared<shell::HeadlessShell>();
    shell::testing::reset_globals();
    shell::init_globals(app_dir(), shell_);
    globals_ = true;
  }
}

TempAppDir::~TempAppDir() {
  if (globals_) shell::testing::reset_globals();
  if (previous_xdg_) {
    setenv("XDG_DATA_HOME", previous_xdg_->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path TempAppDir::app_dir() const { return root_ / "com.belmo.dev"; }

}  // namespace belmo::support
