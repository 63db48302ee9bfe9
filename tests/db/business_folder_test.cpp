/*
 * Tests how a business identifier becomes a folder name, how that name is placed under the
 * application folder, and how side file paths are built. The name tests call a pure mapping and
 * need no setup. The folder tests use a fixture that binds a temporary application folder in the
 * process-wide globals, which is why it resets them before and after each test.
 */
#include "db/business_folder.hpp"

#include "shell/globals.hpp"
#include "shell/headless_shell.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;

// An `id` of nullopt stands for no identifier at all, as opposed to a blank one; both are expected
// to give "_default".
struct NameCase {
  std::optional<std::string> id;
  std::string folder;
};

// Surrounding white space, including U+00A0 and U+3000, is dropped while inner spaces stay.
// Slashes, backslashes, colons and NUL each turn into "_", and so does each pair of dots, taken
// from the left: "a...b" gives "a_.b", and "C:\..\x" gives four underscores between C and x.
TEST(BusinessFolderName, MapsOrdinaryIdentifiers) {
  const NameCase cases[] = {
      {std::nullopt, "_default"},
      {"", "_default"},
      {" \t\r\n\u00A0\u3000", "_default"},
      {" b1 ", "b1"},
      {"\u00A0b1\u3000", "b1"},
      {"b 1", "b 1"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"a:b", "a_b"},
      {std::string(1, '\0'), "_"},
      {std::string("a\0b", 3), "a_b"},
      {"..", "_"},
      {"../x", "__x"},
      {"a...b", "a_.b"},
      {"....", "__"},
      {".....", "__."},
      {".x", ".x"},
      {"x.", "x."},
      {"_default", "_default"},
      {"caf\u00e9", "caf\u00e9"},
      {"C:\\..\\x", "C____x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(business_folder_name(c.id), c.folder) << (c.id ? testing::PrintToString(*c.id) : "absent");
  }
}

TEST(BusinessFolderName, IdsDifferingOnlyInSurroundingWhiteSpaceShareAFolder) {
  EXPECT_EQ(business_folder_name("b1"), business_folder_name("\tb1\u00A0\n"));
  // 300 bytes is over the 255-byte limit, so this pair also shows that trimming happens before
  // hashing.
  EXPECT_EQ(business_folder_name(std::string(300, 'x')),
            business_folder_name(fmt::format(" {}\u3000", std::string(300, 'x'))));
}

TEST(BusinessFolderName, UnusableNamesGetHashedNames) {
  const std::string dot = business_folder_name(".");
  EXPECT_NE(dot, ".");
  // Ordinary names have their colons replaced, so a colon marks a hashed name and keeps it from
  // colliding with an ordinary one. Here the readable head is empty: 1 + 64 = 65 bytes.
  EXPECT_EQ(dot.front(), ':');
  EXPECT_EQ(dot.size(), 65u);
  EXPECT_EQ(business_folder_name(" . "), dot);

  // Exactly at the limit the name is ordinary; one byte more and it is hashed,
  // keeping its head readable.
  EXPECT_EQ(business_folder_name(std::string(255, 'a')), std::string(255, 'a'));
  const std::string long_name = business_folder_name(std::string(256, 'a'));
  EXPECT_EQ(long_name.size(), 128u + 1 + 64);
  EXPECT_EQ(long_name.substr(0, 129), std::string(128, 'a') + ":");

  // The head never cuts a UTF-8 sequence: the 128th byte would be the
  // first half of an "é".
  std::string accented_id(127, 'a');
  // 127 + 100 * 2 = 327 bytes, enough to force hashing. The head then stops at 127 bytes instead
  // of 128.
  for (int i = 0; i < 100; ++i) accented_id += "\u00e9";
  const std::string accented = business_folder_name(accented_id);
  EXPECT_EQ(accented.substr(0, 128), std::string(127, 'a') + ":");
  EXPECT_EQ(accented.size(), 127u + 1 + 64);

  // Distinct names stay distinct, and stable.
  const std::set<std::string> distinct = {dot, long_name, business_folder_name(std::string(256, 'b')),
                                          business_folder_name(std::string(257, 'a')),
                                          business_folder_name(std::string(255, 'a') + "\u00e9")};
  // Three of these names share the head of 128 "a"s, so only the hash part tells them apart.
  EXPECT_EQ(distinct.size(), 5u);
  EXPECT_EQ(business_folder_name(std::string(256, 'a')), long_name);
}

// Gives each test its own empty temporary folder as the application folder. Globals are reset
// before the folder is deleted, so they do not outlive it.
class BusinessDirTest : public testing::Test {
 protected:
  void SetUp() override {
    shell::testing::reset_globals();
    std::string pattern = (fs::temp_directory_path() / "belmo-business-dir-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` is the real path
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    app_ = pattern;
    shell::init_globals(app_, std::make_shared<shell::HeadlessShell>());
  }
  void TearDown() override {
    shell::testing::reset_globals();
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(app_, ignored);
  }

  fs::path app_;
};

TEST_F(BusinessDirTest, JoinsAppDirBusinessesAndTheFolderName) {
  EXPECT_EQ(business_dir(std::nullopt), app_ / "businesses" / "_default");
  EXPECT_EQ(business_dir(" b1 "), app_ / "businesses" / "b1");
  EXPECT_EQ(business_dir("../x"), app_ / "businesses" / "__x");
  EXPECT_FALSE(fs::exists(app_ / "businesses"));  // nothing is created
}

TEST_F(BusinessDirTest, EveryIdGivesItsOwnFolderDirectlyInsideBusinesses) {
  const fs::path businesses = app_ / "businesses";
  fs::create_directories(businesses);
  // Mixes traversal attempts, lengths on both sides of the limit and, in the last three entries,
  // bytes that are not valid UTF-8. The 1000 dots shrink to 500 underscores, which is still too
  // long for an ordinary name.
  const std::vector<std::string> ids = {
      ".", "..", "...", "....", "/", "\\", ":", "../..", "./.", "a/../../b", "/etc/passwd", "~", "-", "_default", "  ",
      std::string(1, '\0'), std::string(255, 'z'), std::string(256, 'z'), std::string(1000, '.'), std::string(1000, '/'),
      std::string(300, 'x') + "/..", "\xFF\xFE", " \xC3 ", std::string(130, 'a') + std::string(130, '\xE9'),
  };
  std::set<fs::path> seen;
  for (const auto& id : ids) {
    const fs::path dir = business_dir(id);
    SCOPED_TRACE(testing::PrintToString(id));
    EXPECT_EQ(dir.parent_path(), businesses);
    const std::string name = dir.filename().string();
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    // The file system agrees: the folder can be made, and lands inside
    // "businesses" as a new entry.
    std::error_code error;
    // An existing directory is not an error here, so identifiers that share a folder pass as well.
    fs::create_directory(dir, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(fs::is_directory(dir));
    // Both sides are resolved, since the temporary folder may itself be reached through a symbolic
    // link.
    EXPECT_EQ(fs::canonical(dir).parent_path(), fs::canonical(businesses));
    seen.insert(dir);
  }
  // "_default" and "  " share one folder; "..", "/", "\", ":" and the NUL
  // share "_"; every other identifier has a folder of its own.
  EXPECT_EQ(seen.size(), ids.size() - 1 - 4);
}

// A plain TEST, because the fixture would set the application folder. In the "threadsafe" style
// the child process runs this test again from its start, so the reset takes effect there too.
TEST(BusinessDir, IsFatalBeforeTheAppDirIsSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  shell::testing::reset_globals();
  EXPECT_DEATH(business_dir("b1"), "App dir not set");
}

// The suffix joins the file name itself and is not a new path component, so a bare file name still
// has an empty parent.
TEST(SideFilePath, AppendsTheSuffixToTheFileName) {
  EXPECT_EQ(side_file_path("/data/b1/database.sqlite", "-wal"), fs::path("/data/b1/database.sqlite-wal"));
  EXPECT_EQ(side_file_path("/data/b1/sync.sqlite", "-shm"), fs::path("/data/b1/sync.sqlite-shm"));
  EXPECT_EQ(side_file_path("database.sqlite", "-wal").parent_path(), fs::path());
  EXPECT_EQ(side_file_path("/data/b1/errors.sqlite", ""), fs::path("/data/b1/errors.sqlite"));
}

}  // namespace
}  // namespace belmo::db
