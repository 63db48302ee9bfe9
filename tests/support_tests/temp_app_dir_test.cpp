/*
 * Checks that TempAppDir ties its side effects to its lifetime: the data folder, XDG_DATA_HOME
 * and, on request, the shell globals are set while it lives and undone when it goes. The
 * environment and the globals belong to the whole process, so an instance that left them behind
 * would reach later tests.
 */
#include "support/temp_app_dir.hpp"

#include "shell/globals.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace belmo::support {
namespace {

std::optional<std::string> xdg() {
  const char* v = std::getenv("XDG_DATA_HOME");
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(TempAppDirTest, PointsXdgDataHomeAtAFreshFolderAndRestoresIt) {
  // Set and unset are separate cases: restoring an unset variable must remove it, not leave it
  // empty.
  for (const std::optional<std::string>& previous : {std::optional<std::string>("/previous/data"),
                                                    std::optional<std::string>()}) {
    if (previous) {
      setenv("XDG_DATA_HOME", previous->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::path root;
    {
      TempAppDir dir;
      root = dir.root();
      EXPECT_EQ(xdg(), root.string());
      EXPECT_EQ(dir.app_dir(), root / "com.belmo.dev");
      EXPECT_EQ(shell::resolve_app_data_dir(), dir.app_dir());
      EXPECT_TRUE(std::filesystem::is_directory(dir.app_dir()));
      std::ofstream(dir.app_dir() / "file.txt") << "x";
      // Being destroyed first, other must hand the variable back to dir before dir restores the
      // previous value.
      TempAppDir other({.create_app_dir = false});
      EXPECT_NE(other.root(), root);
      EXPECT_FALSE(std::filesystem::exists(other.app_dir()));
    }
    EXPECT_EQ(xdg(), previous);
    EXPECT_FALSE(std::filesystem::exists(root));
  }
}

TEST(TempAppDirTest, CanSetTheGlobalsAndEmptiesThemAfterwards) {
  {
    TempAppDir dir({.init_globals = true});
    ASSERT_NE(dir.shell(), nullptr);
    EXPECT_EQ(shell::app_dir(), dir.app_dir());
    EXPECT_EQ(shell::try_app_handle(), dir.shell());
  }
  EXPECT_EQ(shell::try_app_dir(), nullptr);
  EXPECT_EQ(shell::try_app_handle(), nullptr);
}

}  // namespace
}  // namespace belmo::support
