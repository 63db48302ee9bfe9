// The application folder is private to the user: new folders 0700, new
// database files (with their -wal and -shm) 0600 whatever the umask, and
// what an older installation left open is closed without touching contents.
#include "db/connection.hpp"
#include "support/temp_app_dir.hpp"
#include "util/private_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace belmo::db::test {
namespace {

namespace fs = std::filesystem;

// Creates, opens and tightens files in a temporary application folder, then compares the
// permission bits on disk with the private ones. The fixture sets the umask before each test and
// puts it back after, because the umask belongs to the whole process. One test starts with no
// folder and lets the code make everything; the other builds an open tree by hand and has it
// tightened.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits that lstat also puts in st_mode, so a folder reads as 0700
  // and not 040700.
  return st.st_mode & 07777;
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  // The temporary stream closes at the end of this statement, so the text is written before the
  // mode is set. The separate chmod is needed because the umask does not apply to it: 0664 stays
  // 0664, where creation under 022 would give 0644.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The usual umask of a desktop session, which leaves new files readable to
// every user unless the program says otherwise.
class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_umask_ = ::umask(022); }
  void TearDown() override { ::umask(previous_umask_); }

  support::TempAppDir app_{support::TempAppDir::Options{.create_app_dir = false}};
  mode_t previous_umask_ = 0;
};

TEST_F(PrivateFilesTest, NewFoldersAndDatabaseFilesAreTheUsersOnly) {
  const fs::path folder = app_.app_dir() / "businesses" / "b1";
  // The result reads as false on success, like an error code, hence ASSERT_FALSE.
  ASSERT_FALSE(util::create_private_directories(folder));
  for (const fs::path& made : {app_.app_dir(), app_.app_dir() / "businesses", folder}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  EXPECT_FALSE(util::create_private_directories(folder)) << "an existing folder is fine";

  const fs::path database = folder / "database.sqlite";
  auto connection = Connection::open(database.string());
  ASSERT_TRUE(connection) << connection.error().text();
  // The write happens while the connection stays open, as SQLite normally removes the -wal and
  // -shm files when the last connection closes.
  ASSERT_TRUE(connection->execute("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = database.string() + suffix;
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
}

TEST_F(PrivateFilesTest, AnOldTreeIsTightenedWithoutTouchingContentsOrLinks) {
  const fs::path app = app_.app_dir();
  const fs::path business = app / "businesses" / "b1";
  fs::create_directories(business);
  for (const fs::path& folder : {app, app / "businesses", business}) ::chmod(folder.c_str(), 0755);
  write_file(app / "config.toml", "device_id = \"d\"\n", 0644);
  write_file(business / "database.sqlite", "db bytes", 0644);
  write_file(business / "database.sqlite-wal", "wal bytes", 0664);
  write_file(business / "errors.sqlite", "log bytes", 0600);
  // The link's target lies beside the application folder, so a changed mode here could only come
  // through the link.
  const fs::path outside = app_.root() / "outside.txt";
  write_file(outside, "not ours", 0644);
  fs::create_symlink(outside, business / "link");

  util::tighten_private_tree(app);

  for (const fs::path& folder : {app, app / "businesses", business}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
  for (const char* name : {"database.sqlite", "database.sqlite-wal", "errors.sqlite"}) {
    EXPECT_EQ(mode_of(business / name), 0600u) << name;
  }
  EXPECT_EQ(mode_of(app / "config.toml"), 0600u);
  EXPECT_EQ(read_file(business / "database.sqlite"), "db bytes");
  EXPECT_EQ(read_file(business / "database.sqlite-wal"), "wal bytes");
  EXPECT_EQ(mode_of(outside), 0644u) << "a link is not followed";
}

}  // namespace
}  // namespace belmo::db::test
