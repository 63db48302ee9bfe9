// A temporary application folder for one test: a fresh directory made the
// per-user data folder (XDG_DATA_HOME points at it while the object lives, so
// the application folder resolves to <tmp>/com.belmo.dev), optionally with
// the process globals set to it and a HeadlessShell. Destruction restores
// XDG_DATA_HOME, empties the globals it set and removes the tree.
//
// Changes the environment: construct and destroy it on the test's own thread
// while no other thread reads the environment or the globals.
#pragma once

#include "shell/headless_shell.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace belmo::support {

class TempAppDir {
 public:
  struct Options {
    bool create_app_dir = true;  // make <tmp>/com.belmo.dev itself
    bool init_globals = false;   // shell::init_globals(app_dir(), a HeadlessShell)
  };

  TempAppDir();
  explicit TempAppDir(Options options);
  TempAppDir(const TempAppDir&) = delete;
  TempAppDir& operator=(const TempAppDir&) = delete;
  ~TempAppDir();

  // The temporary directory (the value of XDG_DATA_HOME).
  const std::filesystem::path& root() const { return root_; }
  // <root>/com.belmo.dev
  std::filesystem::path app_dir() const;
  // The shell handed to the globals; null unless init_globals was asked for.
  const std::shared_ptr<shell::HeadlessShell>& shell() const { return shell_; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> previous_xdg_;
  std::shared_ptr<shell::HeadlessShell> shell_;
  bool globals_ = false;
};

}  // namespace belmo::support
