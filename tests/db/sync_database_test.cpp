/*
 * Runs the opening of the sync database against real SQLite files in a temporary app directory.
 * Each test sets up a starting state on disk (nothing, a bare version number, a table without a
 * version, a file in the old place, a blocked folder), opens the database and then checks schema,
 * user_version, file location and printed lines. The fixture captures standard output, because the
 * printed version line shows which version was found and whether a schema was laid.
 */
#include "db/sync_database.hpp"

#include "config/store.hpp"
#include "shell/globals.hpp"
#include "support/captured_output.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;

class SyncDatabaseTest : public ::testing::Test {
 protected:
  // Globals and config are reset before the app directory is set up, so no state from an earlier
  // test reaches it. Capturing starts last, and TearDown undoes the steps in reverse.
  void SetUp() override {
    shell::testing::reset_globals();
    config::testing::reset_config();
    app_.emplace(support::TempAppDir::Options{.init_globals = true});
    out_.emplace();
  }

  void TearDown() override {
    out_.reset();
    config::testing::reset_config();
    app_.reset();
  }

  void open_business(const std::string& id) {
    config::update_config([&](config::Config& c) {
      c.business_id = id;
      return true;
    });
  }

  // Without an open business the database is expected under "_default".
  fs::path file(const std::string& folder = "_default") const {
    return app_->app_dir() / "businesses" / folder / "sync.sqlite";
  }

  // A failed query gives -1, which cannot be confused with version 0 of a new file.
  static std::int64_t version(Connection& c) {
    return c.query_one("PRAGMA user_version", [](const Row& r) { return r.int64(0); }).value_or(-1);
  }

  static bool has_table(Connection& c) {
    return c.query_one("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'pending_sync'",
                       [](const Row& r) { return r.int64(0); })
               .value_or(-1) == 1;
  }

  std::vector<std::string> out_lines() const { return out_->plain_lines(support::CapturedOutput::Stream::Out); }

  // Optional, so that SetUp and TearDown decide when each is built and destroyed, not the
  // fixture's constructor and destructor.
  std::optional<support::TempAppDir> app_;
  std::optional<support::CapturedOutput> out_;
};

TEST_F(SyncDatabaseTest, FirstOpeningLaysTheSchemaAndLaterOnesChangeNothing) {
  {
    auto c = init_sync_db();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(out_lines(),
              (std::vector<std::string>{"Sync Database version: 0", "Initialized sync database to version 1"}));
    EXPECT_EQ(version(*c), 1);
    // Folds each column into one string, such as "id INTEGER NOT NULL PK", in declaration order
    // (cid). "notnull" is quoted because NOTNULL is an SQL keyword in SQLite.
    auto cols = c->query_all(
        "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' NOT NULL' ELSE '' END ||"
        " CASE WHEN pk THEN ' PK' ELSE '' END FROM pragma_table_info('pending_sync') ORDER BY cid",
        [](const Row& r) { return r.text(0); });
    ASSERT_TRUE(cols);
    EXPECT_EQ(*cols, (std::vector<std::string>{"id INTEGER NOT NULL PK", "action TEXT NOT NULL", "url TEXT NOT NULL",
                                               "data TEXT NOT NULL", "created_at TEXT NOT NULL"}));
    EXPECT_EQ(c->query_one("PRAGMA journal_mode", [](const Row& r) { return r.text(0); }).value_or(""), "wal");
    // An INTEGER PRIMARY KEY is the rowid itself, so SQLite adds no automatic index for it and the
    // count stays 0.
    EXPECT_EQ(c->query_one("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index'",
                           [](const Row& r) { return r.int64(0); })
                  .value_or(-1),
              0);
  }
  EXPECT_TRUE(fs::exists(file()));

  out_->clear();
  ASSERT_TRUE(init_sync_db());
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Sync Database version: 1"}));

  out_->clear();
  auto plain = open_sync_db();
  ASSERT_TRUE(plain);
  EXPECT_TRUE(out_lines().empty()) << "open_sync_db prints nothing";
}

TEST_F(SyncDatabaseTest, VersionDecidesAloneWhetherTheSchemaIsLaid) {
  {
    // Version 1 without the table is not repaired.
    auto c = open_sync_db();
    ASSERT_TRUE(c);
    // open_sync_db has created the file without a schema; setting the version by hand makes the
    // next init_sync_db take the schema as present.
    ASSERT_TRUE(c->execute("PRAGMA user_version = 1"));
  }
  {
    auto c = init_sync_db();
    ASSERT_TRUE(c);
    EXPECT_FALSE(has_table(*c));
    EXPECT_EQ(version(*c), 1);
    // The table without the version: laid again without harm.
    ASSERT_TRUE(c->execute("CREATE TABLE pending_sync (id INTEGER PRIMARY KEY NOT NULL, action TEXT NOT NULL,"
                           " url TEXT NOT NULL, data TEXT NOT NULL, created_at TEXT NOT NULL);"
                           "INSERT INTO pending_sync VALUES (1, 'delete', 'orders/o1', '\"o1\"', 'x');"
                           "PRAGMA user_version = 0;"));
  }
  auto c = init_sync_db();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(version(*c), 1);
  // The row inserted above is still there, so laying the schema over an existing table neither
  // drops nor empties it.
  EXPECT_EQ(c->query_one("SELECT COUNT(*) FROM pending_sync", [](const Row& r) { return r.int64(0); }).value_or(-1),
            1);
}

TEST_F(SyncDatabaseTest, FileLiesInTheOpenBusinessFolder) {
  // The outer spaces are dropped and the slash becomes an underscore, so " b/1 " gives the single
  // folder "b_1".
  open_business(" b/1 ");
  auto path = sync_db_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, file("b_1"));
  EXPECT_TRUE(fs::is_directory(path->parent_path())) << "the folder is created";
  auto c = init_sync_db();
  ASSERT_TRUE(c);
  EXPECT_TRUE(fs::exists(file("b_1")));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SyncDatabaseTest, LegacyFileIsMovedInBeforeTheFirstOpening) {
  open_business("b1");
  {
    // The old place is directly in the app directory. The inner scope closes this connection
    // before init_sync_db moves the file.
    auto legacy = Connection::open((app_->app_dir() / "sync.sqlite").string());
    ASSERT_TRUE(legacy);
    ASSERT_TRUE(legacy->execute("CREATE TABLE pending_sync (id INTEGER PRIMARY KEY NOT NULL, action TEXT NOT NULL,"
                                " url TEXT NOT NULL, data TEXT NOT NULL, created_at TEXT NOT NULL);"
                                "INSERT INTO pending_sync VALUES (7, 'delete', 'orders/o1', 'o1', 'x');"
                                "PRAGMA user_version = 1;"));
  }
  auto c = init_sync_db();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(fs::exists(app_->app_dir() / "sync.sqlite"));
  // Compared in canonical form, since the temporary directory may be reached through a symbolic
  // link.
  EXPECT_EQ(c->file_name(), fs::canonical(file("b1")).string());
  // Id 7 exists only in the old file, so finding it proves that the data came along.
  EXPECT_EQ(c->query_one("SELECT id FROM pending_sync", [](const Row& r) { return r.int64(0); }).value_or(-1), 7);
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Sync Database version: 1"}));
}

TEST_F(SyncDatabaseTest, FolderThatCannotBeCreatedIsAnErrorValue) {
  fs::create_directories(app_->app_dir());
  // A regular file occupying the folder's name makes creating the directory fail whatever the
  // user's permissions.
  std::ofstream(app_->app_dir() / "businesses") << "not a folder";
  auto path = sync_db_path();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("Failed to create business data dir: ")) << path.error();
  auto c = init_sync_db();
  ASSERT_FALSE(c);
  // sync_db_path reports a plain string; init_sync_db passes it on as a database error with this
  // code. It fails before a version is read, hence no output.
  EXPECT_EQ(c.error().code, SQLITE_CANTOPEN);
  EXPECT_TRUE(c.error().text().starts_with("Failed to create business data dir: ")) << c.error().text();
  EXPECT_TRUE(out_lines().empty());
}

TEST_F(SyncDatabaseTest, FailedSchemaIsRolledBackAndTriedAgainLater) {
  { ASSERT_TRUE(open_sync_db()); }  // the file exists, at version 0
  // A read-only connection can still read version 0 and print it, but the first write of the
  // schema fails.
  auto read_only = Connection::open(file().string(), READ_ONLY_OPEN_FLAGS);
  ASSERT_TRUE(read_only);
  auto failed = init_sync_schema(*read_only);
  ASSERT_FALSE(failed);
  // The failed attempt must leave no transaction open on the caller's connection.
  EXPECT_FALSE(read_only->in_transaction());
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Sync Database version: 0"}));

  auto c = init_sync_db();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(has_table(*c));
  EXPECT_EQ(version(*c), 1);
}

}  // namespace
}  // namespace belmo::db
