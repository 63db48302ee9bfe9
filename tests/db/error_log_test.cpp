/*
 * Exercises log_error() from the call to the stored row: an entry is echoed on the error stream
 * and inserted into the errors.sqlite of the business open at that moment, and the tests read it
 * back through a connection of their own. The log keeps state between calls, the file it has open
 * and a count of stored entries, so the fixture resets it around each test. Pruning hangs on that
 * state: it runs when a file is opened and at every hundredth stored entry. The log's own failures
 * are printed as a second line after the echo.
 */
#include "db/error_log.hpp"

#include "config/store.hpp"
#include "db/connection.hpp"
#include "shell/globals.hpp"
#include "support/captured_output.hpp"
#include "support/settable_clock.hpp"
#include "support/temp_app_dir.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;
using Stream = support::CapturedOutput::Stream;

// 2025-03-07 18:04:05.123 at UTC-5.
util::Instant start_instant() { return util::parse_rfc3339("2025-03-07T23:04:05.123Z").value(); }

class ErrorLogTest : public ::testing::Test {
 protected:
  // The globals are cleared before TempAppDir fills them in (init_globals). The capture starts
  // last, so output of the setup itself cannot upset the line counts in the tests.
  void SetUp() override {
    shell::testing::reset_globals();
    config::testing::reset_config();
    testing::reset_error_log();
    app_.emplace(support::TempAppDir::Options{.init_globals = true});
    out_.emplace();
  }

  // The log is reset first, while its folder still exists, so that the next test does not start
  // with a cached file of this one.
  void TearDown() override {
    testing::reset_error_log();
    out_.reset();
    config::testing::reset_config();
    app_.reset();
  }

  // Changes only the settings; the log has to notice the new business by itself at its next entry.
  void open_business(const std::string& id) {
    config::update_config([&](config::Config& c) {
      c.business_id = id;
      return true;
    });
  }

  // With no business open the log writes to `_default`, hence the default argument here and in
  // open_file().
  fs::path file(const std::string& folder = "_default") const {
    return app_->app_dir() / "businesses" / folder / "errors.sqlite";
  }

  Connection open_file(const std::string& folder = "_default") {
    auto c = Connection::open(file(folder).string());
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }

  // A failed query gives -1, which no expected count equals, so it cannot pass for an empty table.
  // The default condition "1" is true for every row.
  static std::int64_t count(Connection& c, const std::string& where = "1") {
    return c.query_one("SELECT COUNT(*) FROM error_log WHERE " + where, [](const Row& r) { return r.int64(0); })
        .value_or(-1);
  }

  // The newest row is the one with the highest id, not the latest timestamp: several tests insert
  // rows whose dates lie far from the clock's.
  static std::string stored(Connection& c, const std::string& column) {
    return c.query_one("SELECT " + column + " FROM error_log ORDER BY id DESC LIMIT 1",
                       [](const Row& r) { return r.text(0); })
        .value_or("<none>");
  }

  static void log_plain(const std::string& message = "m") {
    log_error(ErrorCategory::Outbox, ErrorSeverity::Warning, ErrorOperation::Upload, message);
  }

  std::vector<std::string> err_lines() const { return out_->lines(Stream::Err); }

  std::optional<support::TempAppDir> app_;
  std::optional<support::CapturedOutput> out_;
};

TEST_F(ErrorLogTest, EntryIsEchoedInRedAndStoredWithEveryField) {
  // In POSIX notation the offset counts hours west of UTC, so "<-05>5" is UTC-5 and 23:04:05.123Z
  // must be stored as 18:04:05.123. The braces in the message show that it is not read as a format
  // string.
  belmo::test::ScopedTimeZone zone("<-05>5");
  belmo::test::ScopedClock clock(start_instant());
  log_error(ErrorCategory::Sync, ErrorSeverity::Critical, ErrorOperation::Connection, "canal caído {x}",
            ErrorContext{.source = "event_source",
                         .entity = "sale",
                         .entity_id = "s-1",
                         .http_status = 503,
                         .attempt = 4,
                         .details = "sin respuesta"});
  EXPECT_EQ(err_lines(), (std::vector<std::string>{"\x1b[31m[sync/critical] canal caído {x} \u2014 sin respuesta\x1b[0m"}));
  EXPECT_TRUE(out_->out().empty());

  Connection c = open_file();
  auto row = c.query_one(
      "SELECT id, timestamp, category, severity, operation, message, source, entity, entity_id, http_status,"
      " attempt, details FROM error_log",
      [](const Row& r) {
        std::vector<std::string> cells;
        for (int i = 0; i < r.column_count(); ++i) cells.push_back(r.text(i));
        return cells;
      });
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(*row, (std::vector<std::string>{"1", "2025-03-07 18:04:05.123", "sync", "critical", "connection",
                                            "canal caído {x}", "event_source", "sale", "s-1", "503", "4",
                                            "sin respuesta"}));
  // The cells above were all read as text, which hides their type; typeof shows that the status
  // and the attempt are stored as integers.
  EXPECT_EQ(c.query_one("SELECT typeof(http_status) || typeof(attempt) FROM error_log",
                        [](const Row& r) { return r.text(0); })
                .value_or(""),
            "integerinteger");
}

// Absent and empty details are different: the first is stored as NULL and echoed without a dash,
// the second is stored as '' and echoed with the dash and nothing after it.
TEST_F(ErrorLogTest, EntryWithoutContextStoresNullsAndEmptyDetailsEchoTheDash) {
  log_plain("sin contexto");
  log_error(ErrorCategory::Printer, ErrorSeverity::Info, ErrorOperation::Print, "vacío",
            ErrorContext{.details = ""});
  EXPECT_EQ(err_lines(), (std::vector<std::string>{"\x1b[31m[outbox/warning] sin contexto\x1b[0m",
                                                   "\x1b[31m[printer/info] vacío \u2014 \x1b[0m"}));
  Connection c = open_file();
  EXPECT_EQ(count(c, "id = 1 AND source IS NULL AND entity IS NULL AND entity_id IS NULL AND http_status IS NULL"
                     " AND attempt IS NULL AND details IS NULL"),
            1);
  EXPECT_EQ(count(c, "id = 2 AND details = ''"), 1);
}

// The lists are matched by position, so they must follow the declaration order of the enumerators,
// starting at 0. Moving an enumerator or inserting one in the middle fails here.
TEST_F(ErrorLogTest, EnumerationTexts) {
  const std::vector<std::string_view> categories = {"sync",    "outbox",  "database",    "network", "authentication",
                                                    "printer", "archive", "application", "system"};
  for (std::size_t i = 0; i < categories.size(); ++i) {
    EXPECT_EQ(error_category_text(static_cast<ErrorCategory>(i)), categories[i]);
  }
  const std::vector<std::string_view> severities = {"info", "warning", "error", "critical"};
  for (std::size_t i = 0; i < severities.size(); ++i) {
    EXPECT_EQ(error_severity_text(static_cast<ErrorSeverity>(i)), severities[i]);
  }
  const std::vector<std::string_view> operations = {"insert",     "update",     "delete", "select",
                                                    "transaction", "validation", "connection", "parse",
                                                    "upload",     "download",   "print"};
  for (std::size_t i = 0; i < operations.size(); ++i) {
    EXPECT_EQ(error_operation_text(static_cast<ErrorOperation>(i)), operations[i]);
  }
}

// The context texts are cut at 4000 bytes on a character boundary; the
// message, however long, is stored whole.
TEST_F(ErrorLogTest, ContextTextsAreCutAt4000BytesOnACharacterBoundaryAndTheMessageNever) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // The marker gives the bytes left out and is added on top of the 4000. A euro sign starting at
  // byte 3999 would end at 4002, so the cut moves back to 3999 and drops 3 bytes; starting at 3997
  // it ends exactly at 4000 and stays, and only the "b" goes. The byte 0x80 only continues a
  // character, so the search for a start goes back to 0 and nothing of the 4001 bytes is kept.
  const std::vector<Case> cases = {
      {"5000 ASCII bytes", std::string(5000, 'a'), std::string(4000, 'a') + "\u2026 [+1000 bytes]"},
      {"a character across the limit", std::string(3999, 'a') + euro, std::string(3999, 'a') + "\u2026 [+3 bytes]"},
      {"a character ending at the limit", std::string(3997, 'a') + euro + "b",
       std::string(3997, 'a') + euro + "\u2026 [+1 bytes]"},
      {"exactly 4000 bytes", std::string(4000, 'a'), std::string(4000, 'a')},
      {"no character start at all", std::string(4001, '\x80'), "\u2026 [+4001 bytes]"},
      {"10000 bytes", std::string(10000, 'm'), std::string(4000, 'm') + "\u2026 [+6000 bytes]"},
  };
  Connection c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    out_->clear();
    log_error(ErrorCategory::Database, ErrorSeverity::Error, ErrorOperation::Insert, k.text,
              ErrorContext{.source = k.text, .entity = k.text, .entity_id = k.text, .details = k.text});
    // A single line means that the insert worked, since a failure would print a second one.
    ASSERT_EQ(err_lines().size(), 1u);
    EXPECT_EQ(err_lines()[0], "\x1b[31m[database/error] " + k.text + " \u2014 " + k.text + "\x1b[0m")
        << "the echo shows the whole texts";
    // Opened after the first entry, which creates the file and its table, and then kept for the
    // remaining cases.
    if (!c.is_open()) c = open_file();
    EXPECT_EQ(stored(c, "message"), k.text) << "the message is never cut";
    for (const char* column : {"source", "entity", "entity_id", "details"}) {
      EXPECT_EQ(stored(c, column), k.expected) << column;
    }
  }
}

TEST_F(ErrorLogTest, EveryHundredthEntryOfAFilePrunesOldRowsAndKeepsTheNewest5000) {
  belmo::test::ScopedTimeZone zone("UTC");
  // With the clock fixed, fourteen days back from 2025-03-07 23:04:05.123 is 2025-02-21
  // 23:04:05.123: the row one millisecond earlier is too old and the row at that instant is not.
  belmo::test::ScopedClock clock(start_instant());
  log_plain("first");  // opens the file (and prunes the empty file)
  // Rows inserted through this connection do not pass through log_error(), so they do not advance
  // its count towards the hundred.
  Connection c = open_file();
  // Rows older than fourteen days, one just inside them, and enough recent
  // rows to pass the bound.
  ASSERT_TRUE(c.execute(
      "INSERT INTO error_log (timestamp, category, severity, operation, message) VALUES"
      " ('2025-02-21 23:04:05.122', 'sync', 'info', 'parse', 'old'),"
      " ('2000-01-01 00:00:00.000', 'sync', 'info', 'parse', 'old'),"
      " ('2025-02-21 23:04:05.123', 'sync', 'info', 'parse', 'edge');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5100)"
      " INSERT INTO error_log (timestamp, category, severity, operation, message)"
      " SELECT '2025-03-07 00:00:00.000', 'sync', 'info', 'parse', 'bulk' FROM n;"));
  for (int i = 2; i <= 99; ++i) log_plain();
  EXPECT_EQ(count(c, "message = 'old'"), 2) << "the 99th entry does not prune";
  // The entry that opened the file, 3 dated rows, 5100 bulk rows and entries 2 to 99 make 5202.
  EXPECT_EQ(count(c), 1 + 3 + 5100 + 98);

  log_plain("hundredth");
  EXPECT_EQ(count(c, "message = 'old'"), 0);
  // The table holds 5203 rows with this entry. The two old ones go by age, and 201 more, those
  // with the lowest ids, go by the bound; the 'edge' row (id 4) is among them.
  EXPECT_EQ(count(c), 5000);
  const std::int64_t max_id =
      c.query_one("SELECT MAX(id) FROM error_log", [](const Row& r) { return r.int64(0); }).value_or(0);
  // The ids run without gaps, so the newest 5000 are those above 5203 - 5000 = 203.
  EXPECT_EQ(count(c, "id > " + std::to_string(max_id - 5000)), 5000) << "the newest rows by id stay";
  EXPECT_EQ(stored(c, "message"), "hundredth");
  EXPECT_TRUE(out_->lines(Stream::Err).size() == 100u) << "no prune failure was printed";
}

// The old row serves as a probe for pruning: it stays as long as the hundredth stored entry has
// not come. It is inserted after the first entry because opening the file prunes too.
TEST_F(ErrorLogTest, FailedInsertIsReportedAndDoesNotCount) {
  log_plain();
  Connection c = open_file();
  // The trigger refuses only the message 'fail', so the entries around it are stored as usual.
  ASSERT_TRUE(c.execute("INSERT INTO error_log (timestamp, category, severity, operation, message)"
                        " VALUES ('2000-01-01 00:00:00.000', 'sync', 'info', 'parse', 'old');"
                        "CREATE TRIGGER refuse BEFORE INSERT ON error_log WHEN NEW.message = 'fail'"
                        " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  for (int i = 2; i <= 99; ++i) log_plain();
  out_->clear();
  // 99 entries are stored by now. If this failed one counted, it would be the hundredth and the
  // old row would be gone.
  log_plain("fail");
  EXPECT_EQ(err_lines(), (std::vector<std::string>{"\x1b[31m[outbox/warning] fail\x1b[0m",
                                                   "\x1b[31m[log] no se pudo escribir la entrada: refused\x1b[0m"}));
  EXPECT_EQ(count(c, "message = 'old'"), 1);
  log_plain();  // the 100th stored entry
  EXPECT_EQ(count(c, "message = 'old'"), 0);
  // 1 + 98 + 1 logged entries are left; the old row and the failed entry are not among them.
  EXPECT_EQ(count(c), 100);
}

TEST_F(ErrorLogTest, FileThatGrewEarlierIsBroughtWithinTheBoundWhenOpened) {
  // An earlier run left more than 5000 rows (its count never reached the
  // next hundred while this business was open).
  {
    // The file is prepared without log_error(), so the log has not opened it yet and its first
    // entry below does so. The block closes this connection beforehand.
    auto path = errors_db_path();
    ASSERT_TRUE(path);
    auto c = open_errors_db(*path);
    ASSERT_TRUE(c);
    // Dated in 2999, the rows cannot be dropped by age, so only the bound of 5000 can remove them.
    ASSERT_TRUE(c->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5050)"
                           " INSERT INTO error_log (timestamp, category, severity, operation, message)"
                           " SELECT '2999-01-01 00:00:00.000', 'sync', 'info', 'parse', 'earlier' FROM n;"));
  }
  log_plain("now");
  Connection c = open_file();
  // The new entry is within the bound: of 5050 + 1 rows, 51 are gone.
  EXPECT_EQ(count(c), 5000);
  EXPECT_EQ(stored(c, "message"), "now");
}

TEST_F(ErrorLogTest, EntriesGoToTheBusinessOpenWhenTheyAreLogged) {
  log_plain("default");
  EXPECT_EQ(testing::cached_errors_db_path(), file());
  open_business("b1");
  log_plain("b1");
  EXPECT_EQ(testing::cached_errors_db_path(), file("b1"));
  // The connection to the previous file was closed: the last connection of a
  // WAL database removes its log file when it closes.
  EXPECT_FALSE(fs::exists(file().string() + "-wal"));

  // Opened only after the check of the -wal file, because a new connection to a WAL database can
  // create that file again.
  Connection old_file = open_file();
  Connection new_file = open_file("b1");
  EXPECT_EQ(count(old_file), 1);
  EXPECT_EQ(stored(old_file, "message"), "default");
  EXPECT_EQ(count(new_file), 1);
  EXPECT_EQ(stored(new_file, "message"), "b1");
  // WAL mode is recorded in the database file, so this separate connection sees what the log has
  // set.
  EXPECT_EQ(new_file.query_one("PRAGMA journal_mode", [](const Row& r) { return r.text(0); }).value_or(""), "wal");
}

// Having no folder is not treated as a failure: there is one line, the echo, and no "[log]" line
// after it.
TEST_F(ErrorLogTest, WithoutTheApplicationFolderTheEntryIsOnlyEchoed) {
  app_.reset();
  shell::testing::reset_globals();
  config::testing::reset_config();
  log_plain("temprano");
  EXPECT_EQ(err_lines(), (std::vector<std::string>{"\x1b[31m[outbox/warning] temprano\x1b[0m"}));
  EXPECT_TRUE(out_->out().empty());
  EXPECT_FALSE(errors_db_path());
  EXPECT_FALSE(testing::cached_errors_db_path());
}

TEST_F(ErrorLogTest, FolderThatCannotBeCreatedIsPrintedAndRetriedAtTheNextEntry) {
  // A plain file with the name of the folder makes creating anything below it fail.
  std::ofstream(app_->app_dir() / "businesses") << "not a folder";
  log_plain("perdida");
  const auto lines = out_->plain_lines(Stream::Err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("[log] no se pudo crear la carpeta de logs " +
                                   (app_->app_dir() / "businesses" / "_default").string() + ": "))
      << lines[1];
  EXPECT_FALSE(testing::cached_errors_db_path());

  fs::remove(app_->app_dir() / "businesses");
  log_plain("guardada");
  Connection c = open_file();
  // Only the second entry is there: the one that failed is not kept for a later attempt.
  EXPECT_EQ(count(c), 1);
  EXPECT_EQ(stored(c, "message"), "guardada");
}

TEST_F(ErrorLogTest, UnusableFilesArePrintedAndLeaveTheCacheAlone) {
  log_plain("default");
  ASSERT_EQ(testing::cached_errors_db_path(), file());

  // A folder in place of the file cannot be opened.
  fs::create_directories(file("b1"));
  open_business("b1");
  out_->clear();
  log_plain("b1");
  auto lines = out_->plain_lines(Stream::Err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("[log] no se pudo abrir " + file("b1").string() +
                                   ", los errores no se van a registrar: "))
      << lines[1];
  // The cache still names the `_default` file, because a file replaces the cached one only once it
  // has been opened and prepared.
  EXPECT_EQ(testing::cached_errors_db_path(), file());

  // A file whose error_log is not a table: the schema batch fails.
  fs::create_directories(file("b2").parent_path());
  {
    auto c = Connection::open(file("b2").string());
    ASSERT_TRUE(c);
    // The view takes the name of the table, so this file opens normally and fails one step later
    // than the folder above, at the schema.
    ASSERT_TRUE(c->execute("CREATE VIEW error_log AS SELECT 1 AS id, 2 AS timestamp, 3 AS category"));
  }
  open_business("b2");
  out_->clear();
  log_plain("b2");
  lines = out_->plain_lines(Stream::Err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("[log] no se pudo preparar la tabla de errores: ")) << lines[1];
  EXPECT_EQ(testing::cached_errors_db_path(), file());
}

// The threads share the log's one open file and its count, and they also race to open it. The 8 *
// 25 = 200 entries pass the hundred twice, so pruning runs among the inserts too, with nothing old
// enough or beyond the bound to remove.
TEST_F(ErrorLogTest, ConcurrentEntriesAreAllStored) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i) log_plain();
    });
  }
  for (auto& t : threads) t.join();
  Connection c = open_file();
  EXPECT_EQ(count(c), 200);
  EXPECT_EQ(out_->lines(Stream::Err).size(), 200u) << "no failure was printed";
}

}  // namespace
}  // namespace belmo::db
