/*
 * Checks the SQLite layer from the outside: opening connections, binding values, reading rows,
 * reporting errors and running transactions. Most tests open their own in-memory database, create
 * the few tables they need with a script and compare what the layer returns, down to the exact
 * error text. Tests that need a file or a second connection work in a temporary directory,
 * declared before the connections so that it is removed after they are gone. Results come back as
 * expected-style values, so a test establishes success or failure before it reads the value or the
 * error. No state is shared between tests, so their order does not matter.
 */
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "db/transaction.hpp"
#include "util/try.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <expected>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;

// Owns a directory for the length of one test: the constructor makes it and the destructor removes
// it with everything inside, including the extra files SQLite keeps beside a database in WAL mode.
class SqliteTempDir {
 public:
  SqliteTempDir() {
    // The process id keeps test programs running side by side apart, and the random number keeps
    // apart the directories made within one process, which would otherwise all get the same name.
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("belmo-sqlite-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~SqliteTempDir() {
    // The overload taking an error_code reports a failed removal instead of throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Joins the path and creates nothing. A name with folders in it gives a path whose folder does
  // not exist, which the open-failure test relies on.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// In spite of its name this does not stop the test: a failed open is recorded as a failure and a
// default-constructed Connection comes back, so the caller goes on.
Connection open_or_die(const std::string& path) {
  auto c = Connection::open(path);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? std::move(*c) : Connection();
}

// Gives -1 after an error, a number COUNT(*) cannot produce, so a failed query is not mistaken for
// an empty table. The table name is joined into the SQL, since a name cannot be bound.
std::int64_t count(Connection& c, const std::string& table) {
  auto n = c.query_one("SELECT COUNT(*) FROM " + table, [](const Row& r) { return r.get<std::int64_t>(0); });
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text());
  return n.value_or(-1);
}

// ---- connection settings ----

TEST(SqliteConnection, EveryConnectionEnforcesForeignKeysWaitsAndUsesWal) {
  SqliteTempDir dir;
  for (const std::string& path : {dir.file("a.sqlite"), std::string(":memory:")}) {
    SCOPED_TRACE(path);
    Connection c = open_or_die(path);
    // Reads each setting as text, so one helper serves both numbers and words; "?" stands for a
    // failed query.
    auto pragma = [&](const char* sql) {
      return c.query_one(sql, [](const Row& r) { return r.text(0); }).value_or("?");
    };
    EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(pragma("PRAGMA busy_timeout"), "5000");
    // An in-memory database cannot use a write-ahead log, so SQLite keeps its journal mode at
    // "memory" there.
    EXPECT_EQ(pragma("PRAGMA journal_mode"), path == ":memory:" ? "memory" : "wal");
    EXPECT_EQ(c.is_in_memory(), path == ":memory:");

    ASSERT_TRUE(c.execute("CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL);"
                          "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT NOT NULL,"
                          " FOREIGN KEY (parent_id) REFERENCES parent (id) ON DELETE CASCADE);"
                          "INSERT INTO parent VALUES ('p');"
                          "INSERT INTO child VALUES ('c1', 'p'), ('c2', 'p');"));
    // Three rows disappear, p and its two children, yet the result is 1: the count covers rows the
    // statement deleted itself, not those removed by the cascade.
    ASSERT_EQ(c.execute_with("DELETE FROM parent WHERE id = ?", "p").value_or(-1), 1);
    EXPECT_EQ(count(c, "child"), 0);
  }
}

TEST(SqliteConnection, CascadeWorksOnAFreshConnectionToAnExistingFile) {
  // The first connection is closed with the inner block. The key definition stays in the file but
  // enforcement does not, so the second connection has to switch it on itself; without that the
  // DELETE would still succeed and leave the child row behind.
  SqliteTempDir dir;
  {
    Connection setup = open_or_die(dir.file("db.sqlite"));
    ASSERT_TRUE(setup.execute("CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL);"
                              "CREATE TABLE child (id TEXT, parent_id TEXT REFERENCES parent (id) ON DELETE CASCADE);"
                              "INSERT INTO parent VALUES ('p'); INSERT INTO child VALUES ('c', 'p');"));
  }
  Connection fresh = open_or_die(dir.file("db.sqlite"));
  ASSERT_TRUE(fresh.execute_with("DELETE FROM parent WHERE id = ?", "p"));
  EXPECT_EQ(count(fresh, "child"), 0);
}

TEST(SqliteConnection, OpenFailureAndReadOnlyOpen) {
  SqliteTempDir dir;
  // SQLite creates a missing database file but not the folders above it, so this open has to fail.
  auto missing = Connection::open(dir.file("no/such/folder/db.sqlite"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(missing.error().text(), "unable to open database file");

  { Connection c = open_or_die(dir.file("ro.sqlite")); ASSERT_TRUE(c.execute("CREATE TABLE t (x)")); }
  // A read-only open creates nothing, which is why the file and its table were made just before on
  // an ordinary connection.
  auto ro = Connection::open(dir.file("ro.sqlite"), READ_ONLY_OPEN_FLAGS);
  ASSERT_TRUE(ro.has_value()) << ro.error().text();
  EXPECT_TRUE(ro->is_read_only());
  // Opening and writing are separate steps: the open succeeds, and the refusal comes with the
  // first statement that would change the file.
  auto write = ro->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().code, SQLITE_READONLY);
}

// SQLite compiles the first statement of a text and hands back the rest unread. The layer accepts
// a rest made of blanks and comments but refuses a second statement, which would otherwise be
// dropped without a word.
TEST(SqliteConnection, PrepareTakesExactlyOneStatement) {
  Connection c = open_or_die(":memory:");
  EXPECT_TRUE(c.prepare("SELECT 1; -- a comment\n  ").has_value());
  auto two = c.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.has_value());
  // Misuse comes from the layer's own check. The misspelt SELECT below is refused by SQLite
  // itself, so that error carries an SQLite code and message.
  EXPECT_EQ(two.error().kind, ErrorKind::Misuse);
  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_EQ(bad.error().text(), "near \"SELEC\": syntax error");
}

// ---- parameters ----

TEST(SqliteStatement, BindAllRefusesAParameterCountThatDiffers) {
  Connection c = open_or_die(":memory:");
  ASSERT_TRUE(c.execute("CREATE TABLE t (a, b)"));
  auto stmt = c.prepare("INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(stmt.has_value());
  EXPECT_EQ(stmt->parameter_count(), 2);

  // SQLite treats an unbound parameter as NULL, and both columns allow NULL, so without the
  // layer's check this call would quietly store (1, NULL).
  auto too_few = stmt->execute(1);
  ASSERT_FALSE(too_few.has_value());
  EXPECT_EQ(too_few.error().kind, ErrorKind::ParameterCount);
  EXPECT_EQ(too_few.error().text(), "Wrong number of parameters passed to query. Got 1, needed 2");
  auto too_many = c.execute_with("INSERT INTO t VALUES (?, ?)", 1, 2, 3);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().text(), "Wrong number of parameters passed to query. Got 3, needed 2");
  // Passing no values at all goes through the same check, and query_one applies it as execute
  // does.
  auto none = c.query_one("SELECT ?", [](const Row& r) { return r.int64(0); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::ParameterCount);
  EXPECT_EQ(count(c, "t"), 0) << "a refused statement must not run";

  // A refused call leaves the statement usable: the same object runs once it gets both values.
  EXPECT_EQ(stmt->execute(1, "x").value_or(-1), 1);
  EXPECT_EQ(count(c, "t"), 1);
}

TEST(SqliteStatement, BindsEveryKindOfValueByPositionAndByName) {
  Connection c = open_or_die(":memory:");
  // A name or number used again refers to the same parameter. :i, @r and $t take numbers 1 to 3,
  // and ?4 and ?5 state theirs, so the eight result columns need five values.
  auto stmt = c.prepare("SELECT typeof(:i), typeof(@r), typeof($t), typeof(?4), typeof(?5), :i, $t, ?4");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_EQ(stmt->parameter_count(), 5);
  // The name is given with its leading sign, as written in the SQL; parameters bound by number
  // count from 1.
  ASSERT_TRUE(stmt->bind(":i", std::int64_t{-7}));
  ASSERT_TRUE(stmt->bind("@r", 2.5));
  ASSERT_TRUE(stmt->bind("$t", std::string("texto")));
  ASSERT_TRUE(stmt->bind(4, Bytes{1, 2, 3}));
  // An empty optional is bound as NULL whatever type it would have held.
  ASSERT_TRUE(stmt->bind(5, std::optional<std::string>()));
  ASSERT_EQ(stmt->step().value_or(Step::Done), Step::Row);
  // Columns count from 0, unlike parameters. The first five show the storage class SQLite
  // received, the last three the values coming back.
  Row row = stmt->row();
  EXPECT_EQ(row.text(0), "integer");
  EXPECT_EQ(row.text(1), "real");
  EXPECT_EQ(row.text(2), "text");
  EXPECT_EQ(row.text(3), "blob");
  EXPECT_EQ(row.text(4), "null");
  EXPECT_EQ(row.int64(5), -7);
  EXPECT_EQ(row.text(6), "texto");
  EXPECT_EQ(row.blob(7), (Bytes{1, 2, 3}));

  // A name that the SQL does not contain is an error of the layer, so a misspelt name does not
  // just leave its parameter NULL.
  auto unknown = stmt->bind(":missing", 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, ErrorKind::ParameterName);

  // An empty text is a text, not NULL; an over-large unsigned is refused.
  auto empty = c.query_one("SELECT typeof(?)", [](const Row& r) { return r.text(0); }, std::string_view());
  // A default string_view has a null data pointer, which SQLite would bind as NULL if it were
  // passed straight on.
  EXPECT_EQ(empty.value_or("?"), "text");
  // 2^63 is one more than 9223372036854775807, the largest integer SQLite can hold; a plain cast
  // would turn it into a negative number.
  auto big = c.query_one("SELECT ?", [](const Row& r) { return r.int64(0); }, std::uint64_t{1} << 63);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, ErrorKind::Range);
}

// A call that binds and runs in one go lends its texts and blobs to SQLite
// instead of copying them, and leaves no binding behind that points into
// them once it returns, also when it fails.
TEST(SqliteStatement, BindAndRunCallsLendTheirValuesAndLeaveNoBindingBehind) {
  Connection c = open_or_die(":memory:");
  ASSERT_TRUE(c.execute("CREATE TABLE t (a TEXT NOT NULL, b BLOB)"));
  auto stmt = c.prepare("SELECT ?1, ?2");
  ASSERT_TRUE(stmt.has_value());
  // Shows what is bound at the moment: SQLite writes the SQL out with the current values filled
  // in, and NULL where nothing is bound. The returned text belongs to the caller, so it is copied
  // first and then released with sqlite3_free.
  const auto bound_left = [&] {
    char* expanded = sqlite3_expanded_sql(stmt->handle());
    std::string text = expanded != nullptr ? expanded : "?";
    sqlite3_free(expanded);
    return text;
  };

  // Both values are named variables so that they outlive the call and their addresses can be
  // compared with what SQLite reads.
  const std::string text(4096, 'x');
  const Bytes blob(4096, 7);
  // The addresses are compared inside the reader, since the loan lasts only while the call runs.
  // Equal addresses prove that no copy was made; equal contents would not.
  auto lent = stmt->query_one(
      [&](const Row& r) {
        // Read from the caller's own memory, not from a copy (read as a
        // blob, which asks for no terminating NUL to be added).
        return sqlite3_column_blob(r.handle(), 0) == static_cast<const void*>(text.data()) &&
               sqlite3_column_blob(r.handle(), 1) == static_cast<const void*>(blob.data());
      },
      text, blob);
  ASSERT_TRUE(lent.has_value());
  EXPECT_TRUE(*lent);
  // Both parameters read NULL again, so a later step cannot reach memory that the caller has since
  // released.
  EXPECT_EQ(bound_left(), "SELECT NULL, NULL");

  // A value bound alone is SQLite's own copy, and stays bound.
  ASSERT_TRUE(stmt->bind(1, std::string("kept")));
  EXPECT_EQ(bound_left(), "SELECT 'kept', NULL");

  // The same statement runs twice, once with success and once with a failure, to show that the
  // bindings are cleared on both ways out.
  auto insert = c.prepare("INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(insert.has_value());
  EXPECT_EQ(insert->execute(text, blob).value_or(-1), 1);
  // The string is a temporary that dies at the end of this line. If the failed call left its
  // binding in place, the statement would point into freed memory.
  EXPECT_FALSE(insert->execute(nullptr, std::string("b")).has_value()) << "a NULL breaks NOT NULL";
  // Written out by hand because bound_left looks at the other statement, stmt.
  char* expanded = sqlite3_expanded_sql(insert->handle());
  EXPECT_STREQ(expanded, "INSERT INTO t VALUES (NULL, NULL)");
  sqlite3_free(expanded);
  // Packs two lengths into one number: 4096 * 10000 + 4096 = 40964096. The factor keeps them apart
  // as long as the blob is shorter than 10000 bytes. Reading a single row suffices, as the second
  // insert stored nothing.
  auto stored = c.query_one("SELECT length(a), length(b) FROM t", [](const Row& r) {
    return r.int64(0) * 10000 + r.int64(1);
  });
  EXPECT_EQ(stored.value_or(-1), 4096 * 10000 + 4096);
}

// ---- strict reads by position ----

struct PositionCase {
  // An empty value means that the read must fail with the text in error. The value "none" is
  // something else: a successful read of an optional that holds nothing.
  const char* cell;  // an SQL expression giving the cell
  const char* read;  // which get<T>
  std::optional<std::string> value;  // the value read, as text; none: an error
  const char* error = "";
};

// Turns the name of a read into the matching get<T> call on column 0 and gives the result as text,
// so reads of different types fit in one table of cases.
std::expected<std::string, DbError> read_as(const Row& r, std::string_view read) {
  auto show = [](auto v) -> std::expected<std::string, DbError> {
    if (!v) return std::unexpected(v.error());
    // Tells optionals from plain values at compile time by asking whether the value itself has
    // has_value(); v is the expected around it, so *v is the value and **v the content of an
    // optional.
    if constexpr (requires { v->has_value(); }) {
      if (!v->has_value()) return std::string("none");
      if constexpr (std::is_same_v<std::decay_t<decltype(**v)>, std::string>) return **v;
      else return std::to_string(**v);
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      return *v;
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, Bytes>) {
      return std::to_string(v->size()) + " bytes";
    } else {
      // A std::uint8_t is widened to int here, so 255 prints as "255" and not as a character. A
      // double prints with six decimals, which is why the table expects "2.000000".
      return std::to_string(*v);
    }
  };
  if (read == "text") return show(r.get<std::string>(0));
  if (read == "optional text") return show(r.get<std::optional<std::string>>(0));
  if (read == "int64") return show(r.get<std::int64_t>(0));
  if (read == "optional int64") return show(r.get<std::optional<std::int64_t>>(0));
  if (read == "uint8") return show(r.get<std::uint8_t>(0));
  if (read == "double") return show(r.get<double>(0));
  if (read == "blob") return show(r.get<Bytes>(0));
  // A misspelt read name in the table ends here, and this text matches none of the expected
  // errors, so the case fails instead of passing unnoticed.
  return std::unexpected(DbError::layer(ErrorKind::Misuse, "unknown read"));
}

TEST(SqliteRow, StrictReadsByPositionRefuseTheWrongStorageClass) {
  // Literals have no column type to convert them, so each cell keeps the storage class it is
  // written in. A strict read accepts just its own class, with one exception: double also takes an
  // INTEGER. For std::uint8_t the range 0 to 255 is tested at its upper end and one step outside
  // each side.
  const PositionCase cases[] = {
      {"'abc'", "text", "abc"},
      {"5", "text", std::nullopt, "invalid column type INTEGER at index 0 (\"v\"): expected TEXT"},
      {"1.5", "text", std::nullopt, "invalid column type REAL at index 0 (\"v\"): expected TEXT"},
      {"x'00'", "text", std::nullopt, "invalid column type BLOB at index 0 (\"v\"): expected TEXT"},
      {"NULL", "text", std::nullopt, "invalid column type NULL at index 0 (\"v\"): a value is required"},
      {"NULL", "optional text", "none"},
      {"'x'", "optional text", "x"},
      {"7", "optional text", std::nullopt, "invalid column type INTEGER at index 0 (\"v\"): expected TEXT"},
      {"CAST(x'ff' AS TEXT)", "text", std::nullopt, "invalid UTF-8 text at index 0 (\"v\")"},
      {"-9223372036854775808", "int64", "-9223372036854775808"},
      {"12.5", "int64", std::nullopt, "invalid column type REAL at index 0 (\"v\"): expected INTEGER"},
      {"'12'", "int64", std::nullopt, "invalid column type TEXT at index 0 (\"v\"): expected INTEGER"},
      {"NULL", "int64", std::nullopt, "invalid column type NULL at index 0 (\"v\"): a value is required"},
      {"NULL", "optional int64", "none"},
      {"256", "uint8", std::nullopt, "integer 256 out of range for an unsigned 8-bit integer at index 0 (\"v\")"},
      {"-1", "uint8", std::nullopt, "integer -1 out of range for an unsigned 8-bit integer at index 0 (\"v\")"},
      {"255", "uint8", "255"},
      {"2", "double", "2.000000"},  // a whole number in a NUMERIC column is stored as INTEGER
      {"'2'", "double", std::nullopt, "invalid column type TEXT at index 0 (\"v\"): expected REAL"},
      {"x'0102'", "blob", "2 bytes"},
      {"'ab'", "blob", std::nullopt, "invalid column type TEXT at index 0 (\"v\"): expected BLOB"},
  };
  Connection c = open_or_die(":memory:");
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.cell) + " as " + k.read);
    // The alias v is the column name that the error messages quote, so renaming it means changing
    // every expected text.
    auto got = c.query_one(std::string("SELECT ") + k.cell + " AS v", [&](const Row& r) { return read_as(r, k.read); });
    if (k.value) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *k.value);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), k.error);
      // The position and the name are also kept as separate fields, so calling code need not take
      // them out of the message.
      EXPECT_EQ(got.error().column_index, 0);
      EXPECT_EQ(got.error().column, "v");
    }
  }
}

TEST(SqliteRow, SingleRowReadsTellNoRowsApart) {
  Connection c = open_or_die(":memory:");
  ASSERT_TRUE(c.execute("CREATE TABLE products (id TEXT PRIMARY KEY, name TEXT, price NUMERIC);"
                        "INSERT INTO products VALUES ('a', 'Pan', 1200), ('b', 'Café', 2500.5);"));
  // A reader may return an expected of its own; its error then becomes the error of the query,
  // which is how the wrong price type below reaches the test.
  auto name_price = [](const Row& r) -> std::expected<std::pair<std::string, std::int64_t>, DbError> {
    auto name = r.get<std::string>(0);
    if (!name) return std::unexpected(name.error());
    auto price = r.get<std::int64_t>(1);
    if (!price) return std::unexpected(price.error());
    return std::pair(*name, *price);
  };
  const char* sql = "SELECT name, price FROM products WHERE id = ?";
  EXPECT_EQ(c.query_one(sql, name_price, "a").value(), std::pair(std::string("Pan"), std::int64_t{1200}));
  // The NUMERIC column stores 1200 as an INTEGER but 2500.5 as a REAL, so the same read works for
  // 'a' and fails at index 1 for 'b'. The name at index 0 was read without trouble.
  auto real_price = c.query_one(sql, name_price, "b");
  ASSERT_FALSE(real_price.has_value());
  EXPECT_EQ(real_price.error().kind, ErrorKind::ColumnType);
  EXPECT_EQ(real_price.error().column_index, 1);
  // For query_one a missing row is an error. query_optional treats it as success with an empty
  // optional, so there an error still means that the query itself went wrong.
  auto none = c.query_one(sql, name_price, "zz");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is_no_rows());
  EXPECT_EQ(none.error().text(), "Query returned no rows");
  EXPECT_FALSE(c.query_optional(sql, name_price, "zz").value().has_value());

  // SQLite promises no row order without ORDER BY, and the comparison below depends on it.
  auto all = c.query_all("SELECT id FROM products ORDER BY id", [](const Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::string>{"a", "b"}));
}

// ---- decoded reads by name ----

template <class T>
std::expected<int, DbError> only_error(const std::expected<T, DbError>& v) {
  // Drops the value and keeps the error, so decodes of different types get one return type and fit
  // the function pointer in Mismatch. The 0 merely stands for success.
  if (!v) return std::unexpected(v.error());
  return 0;
}

TEST(SqliteRow, DecodedReadsByNameFollowTheDecoderRules) {
  Connection c = open_or_die(":memory:");
  // Selects a single row without a table. The text has to name its column with AS, because the
  // decoders look columns up by name.
  auto row_of = [&](const std::string& select, auto read) {
    return c.query_one("SELECT " + select, [&](const Row& r) { return read(r); });
  };
  // NULL in a required field is the empty value, not an error.
  EXPECT_EQ(row_of("NULL AS name", [](const Row& r) { return r.decode<std::string>("name"); }).value(), "");
  // This is where decode and get part: get<std::int64_t> refuses a NULL, while decode gives 0. A
  // caller that must tell NULL from 0 has to ask for an optional.
  EXPECT_EQ(row_of("NULL AS amount", [](const Row& r) { return r.decode<std::int64_t>("amount"); }).value(), 0);
  EXPECT_EQ(row_of("NULL AS total", [](const Row& r) { return r.decode<double>("total"); }).value(), 0.0);
  EXPECT_EQ(row_of("NULL AS note", [](const Row& r) { return r.decode<std::optional<std::string>>("note"); }).value(),
            std::nullopt);

  // The accepted range is 0 to 65535, both ends included. 70000 is refused instead of being cut
  // down to 4464, its remainder modulo 65536.
  auto index = [](const Row& r) { return r.decode<std::optional<std::uint16_t>>("orden_index"); };
  EXPECT_EQ(row_of("0 AS orden_index", index).value(), std::optional<std::uint16_t>(0));
  EXPECT_EQ(row_of("65535 AS orden_index", index).value(), std::optional<std::uint16_t>(65535));
  auto big = row_of("70000 AS orden_index", index);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, ErrorKind::ColumnDecode);
  EXPECT_EQ(big.error().text(),
            "error decoding column \"orden_index\": integer 70000 out of range for an unsigned 16-bit integer");

  // Any integer other than 0 would count as true in SQL, and 2 does so here as well. NULL stays
  // apart from false, so the field has three states.
  auto flag = [](const Row& r) { return r.decode<std::optional<bool>>("invoice_available"); };
  EXPECT_EQ(row_of("2 AS invoice_available", flag).value(), std::optional<bool>(true));
  EXPECT_EQ(row_of("0 AS invoice_available", flag).value(), std::optional<bool>(false));
  EXPECT_EQ(row_of("NULL AS invoice_available", flag).value(), std::nullopt);

  // The readers capture nothing, so each lambda converts to a plain function pointer and the table
  // can hold them together.
  struct Mismatch {
    const char* select;
    std::expected<int, DbError> (*read)(const Row&);
    const char* text;
  };
  // An optional field allows NULL but does not excuse a wrong type or an absent column. Note the
  // integer 3 read as double: decode refuses it, while the strict get<double> accepts an INTEGER.
  const Mismatch mismatches[] = {
      {"'true' AS invoice_available",
       [](const Row& r) { return only_error(r.decode<std::optional<bool>>("invoice_available")); },
       "error decoding column \"invoice_available\": mismatched types; SQL type INTEGER is not compatible with a "
       "value of storage class TEXT"},
      {"12.5 AS amount", [](const Row& r) { return only_error(r.decode<std::int64_t>("amount")); },
       "error decoding column \"amount\": mismatched types; SQL type INTEGER is not compatible with a value of "
       "storage class REAL"},
      {"5 AS email",
       [](const Row& r) { return only_error(r.decode<std::optional<std::string>>("email")); },
       "error decoding column \"email\": mismatched types; SQL type TEXT is not compatible with a value of storage "
       "class INTEGER"},
      {"3 AS daily_total", [](const Row& r) { return only_error(r.decode<double>("daily_total")); },
       "error decoding column \"daily_total\": mismatched types; SQL type REAL is not compatible with a value of "
       "storage class INTEGER"},
      {"CAST(x'c328' AS TEXT) AS name",
       [](const Row& r) { return only_error(r.decode<std::string>("name")); },
       "error decoding column \"name\": invalid UTF-8"},
      {"1 AS id", [](const Row& r) { return only_error(r.decode<std::optional<bool>>("invoice_available")); },
       "no column found for name: invoice_available"},
  };
  for (const auto& m : mismatches) {
    SCOPED_TRACE(m.select);
    auto got = row_of(m.select, m.read);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), m.text);
  }

  // A column marked "default" is none when the query does not deliver it.
  auto missing = row_of("1 AS id", [](const Row& r) {
    // With plain decode the same absent column would be an error, as in the last mismatch above;
    // this call turns that one situation into an empty optional.
    return r.decode_or_default<std::optional<std::string>>("credit_note_status");
  });
  EXPECT_EQ(missing.value(), std::nullopt);
}

// Every row of a list finds its columns by name as a single row does: the
// first of two columns with one name, in any order of reading, and a missing
// one is the same error.
TEST(SqliteRow, AListFindsItsColumnsByNameOnEveryRow) {
  Connection c = open_or_die(":memory:");
  ASSERT_TRUE(c.execute("CREATE TABLE t (a INTEGER, b TEXT, c INTEGER)").has_value());
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1, 'x', 10), (2, 'y', 20), (3, 'z', 30)").has_value());
  // Reads the columns out of their order in the query and c twice, so a lookup that only moves
  // forward would fail. Row one has a = 1, b = "x" and c = 10, which gives "1x1010". TRY hands a
  // failed decode back to query_all.
  auto read = [](const Row& r) -> std::expected<std::string, DbError> {
    auto cv = TRY(r.decode<std::int64_t>("c"));
    auto bv = TRY(r.decode<std::string>("b"));
    auto av = TRY(r.decode<std::int64_t>("a"));
    auto again = TRY(r.decode<std::int64_t>("c"));
    return std::to_string(av) + bv + std::to_string(cv) + std::to_string(again);
  };
  EXPECT_EQ(c.query_all("SELECT a, b, c FROM t ORDER BY a", read).value(),
            (std::vector<std::string>{"1x1010", "2y2020", "3z3030"}));
  // "a" twice: the first is the one read, whatever was read before it.
  EXPECT_EQ(c.query_all("SELECT a, b, c * 2 AS a, c FROM t ORDER BY t.a", read).value(),
            (std::vector<std::string>{"1x1010", "2y2020", "3z3030"}));
  // The reader asks for c first, so the query fails on its first row and gives an error in place
  // of a partial list.
  auto missing = c.query_all("SELECT a, b FROM t", read);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "no column found for name: c");
}

// ---- errors of the database ----

TEST(SqliteError, ConstraintFailuresCarryTheirExtendedCodes) {
  // An extended code holds the general constraint code, 19, in its low byte and the kind of
  // constraint above it: 1555 = 6 * 256 + 19 and 787 = 3 * 256 + 19. That is why code is the same
  // for all cases and extended_code differs.
  Connection c = open_or_die(":memory:");
  ASSERT_TRUE(c.execute("CREATE TABLE sales (id TEXT PRIMARY KEY NOT NULL, code TEXT UNIQUE, note TEXT NOT NULL);"
                        "CREATE TABLE items (sale_id TEXT REFERENCES sales (id));"
                        "CREATE TABLE seq (n INTEGER PRIMARY KEY);"
                        "INSERT INTO sales VALUES ('s1', 'c1', ''); INSERT INTO seq VALUES (1);"));
  struct Case {
    const char* sql;
    int extended;
    const char* message;
  };
  // A repeated primary key and a repeated UNIQUE column give the same wording, "UNIQUE constraint
  // failed", so the number is what tells 1555 from 2067.
  const Case cases[] = {
      {"INSERT INTO sales VALUES ('s1', 'c2', '')", 1555, "UNIQUE constraint failed: sales.id"},
      {"INSERT INTO seq VALUES (1)", 1555, "UNIQUE constraint failed: seq.n"},
      {"INSERT INTO sales VALUES ('s2', 'c1', '')", 2067, "UNIQUE constraint failed: sales.code"},
      {"INSERT INTO items VALUES ('nope')", 787, "FOREIGN KEY constraint failed"},
      {"INSERT INTO sales VALUES ('s3', 'c3', NULL)", 1299, "NOT NULL constraint failed: sales.note"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    auto r = c.execute_with(k.sql);
    ASSERT_FALSE(r.has_value());
    const DbError& e = r.error();
    EXPECT_TRUE(e.is_sqlite());
    EXPECT_TRUE(e.is_constraint());
    EXPECT_EQ(e.code, SQLITE_CONSTRAINT);
    EXPECT_EQ(e.extended_code, k.extended);
    EXPECT_EQ(e.code_text(), std::to_string(k.extended));
    EXPECT_EQ(e.text(), k.message);
    EXPECT_EQ(e.pool_text(),
              "error returned from database: (code: " + std::to_string(k.extended) + ") " + k.message);
    // A primary-key failure counts as a unique violation too, but not the other way round: 1555
    // satisfies both questions, 2067 just the first.
    EXPECT_EQ(e.is_unique_violation(), k.extended == 1555 || k.extended == 2067);
    EXPECT_EQ(e.is_primary_key_violation(), k.extended == 1555);
    EXPECT_EQ(e.is_foreign_key_violation(), k.extended == 787);
  }
  // The same codes come from a script run with execute().
  auto script = c.execute("INSERT INTO sales VALUES ('s1', 'x', '')");
  ASSERT_FALSE(script.has_value());
  EXPECT_EQ(script.error().extended_code, 1555);
  EXPECT_EQ(script.error().text(), "UNIQUE constraint failed: sales.id");
  // The layer's own errors show their text alone.
  EXPECT_EQ(no_rows_error().pool_text(), "Query returned no rows");
  // An error made by the layer has no SQLite code behind it, so the code text is empty and
  // pool_text adds no prefix.
  EXPECT_EQ(no_rows_error().code_text(), "");
}

// ---- transactions ----

TEST(SqliteTransaction, RollsBackWhenDroppedAndCommitsWhenTold) {
  Connection c = open_or_die(":memory:");
  ASSERT_TRUE(c.execute("CREATE TABLE t (x)"));
  {
    // The statements run on c itself; tx holds no work, it just decides how the transaction ends.
    // Leaving the block without commit() rolls back, so the 1 disappears.
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.execute_with("INSERT INTO t VALUES (?)", 1));
    EXPECT_TRUE(c.in_transaction());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "t"), 0);
  {
    auto tx = Transaction::begin(c, TransactionKind::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.execute_with("INSERT INTO t VALUES (?)", 2));
    ASSERT_TRUE(tx->commit());
    // After a commit the object is inactive, so its destructor has nothing left to undo and the 2
    // stays.
    EXPECT_FALSE(tx->active());
    EXPECT_FALSE(tx->commit().has_value()) << "a second commit is refused";
  }
  EXPECT_EQ(count(c, "t"), 1);

  // Savepoints nest: the inner work is undone, the outer kept.
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(c.execute_with("INSERT INTO t VALUES (?)", 3));
    {
      // sp leaves its block without release(), which undoes the 4 while the outer transaction and
      // its 3 go on.
      auto sp = Savepoint::begin(c);
      ASSERT_TRUE(sp.has_value());
      ASSERT_TRUE(c.execute_with("INSERT INTO t VALUES (?)", 4));
    }
    // Releasing a savepoint merges its work into the outer transaction and makes nothing permanent
    // yet; the 5 is stored by the commit of tx. The release has to come first, because the commit
    // ends the savepoints as well.
    auto kept = Savepoint::begin(c);
    ASSERT_TRUE(c.execute_with("INSERT INTO t VALUES (?)", 5));
    ASSERT_TRUE(kept->release());
    ASSERT_TRUE(tx->commit());
  }
  auto xs = c.query_all("SELECT x FROM t ORDER BY x", [](const Row& r) { return r.get<std::int64_t>(0); });
  // 1 was rolled back with its transaction and 4 with its savepoint, which leaves 2, 3 and 5.
  EXPECT_EQ(xs.value(), (std::vector<std::int64_t>{2, 3, 5}));
}

TEST(SqliteTransaction, AFailedCommitRollsBackAndGivesItsError) {
  Connection c = open_or_die(":memory:");
  ASSERT_TRUE(c.execute("CREATE TABLE parent (id TEXT PRIMARY KEY);"
                        "CREATE TABLE child (parent_id TEXT REFERENCES parent (id));"));
  auto tx = Transaction::begin(c);
  ASSERT_TRUE(tx.has_value());
  // Moves the foreign-key check from the statement to the COMMIT. SQLite drops this setting when
  // the transaction ends, so it has to be given after begin().
  ASSERT_TRUE(c.execute("PRAGMA defer_foreign_keys = ON"));
  ASSERT_TRUE(c.execute_with("INSERT INTO child VALUES (?)", "ghost"));
  // SQLite keeps a transaction open when its COMMIT fails on a foreign key. The layer therefore
  // has to roll back itself, and still return the error of the commit and not the outcome of the
  // rollback.
  auto committed = tx->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().extended_code, 787);
  // Were the transaction still open, the next begin on this connection would be refused.
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "child"), 0);
}

// Four threads add 1 to the same number 25 times each, every thread on a connection of its own. If
// two of them read the same value, one addition would be lost and the sum would fall short.
TEST(SqliteTransaction, ImmediateTransactionsSerialiseWritersOnTwoConnections) {
  SqliteTempDir dir;
  const std::string path = dir.file("counter.sqlite");
  {
    Connection c = open_or_die(path);
    ASSERT_TRUE(c.execute("CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);"));
  }
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  // Has its full size before the threads start, and each thread writes just its own slot, so the
  // strings need no lock.
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads are already running; a
    // reference could name another thread's slot.
    writers.emplace_back([&, w] {
      auto c = Connection::open(path);
      // Failures are collected and checked after the join, since returning from the thread would
      // not stop the test. A return further down also drops tx, which rolls back and frees the
      // write lock for the others.
      if (!c) { ++failures; errors[w] = c.error().text(); return; }
      for (int i = 0; i < kRounds; ++i) {
        // Read, then write: without the write lock taken up front two
        // writers would read the same value and one would fail on upgrade.
        auto tx = Transaction::begin(*c, TransactionKind::Immediate);
        // A writer that finds the lock taken waits here, within the busy timeout set on every
        // connection, so contention normally shows up as a delay and not as an error.
        if (!tx) { ++failures; errors[w] = tx.error().text(); return; }
        auto n = c->query_one("SELECT n FROM counter", [](const Row& r) { return r.get<std::int64_t>(0); });
        if (!n) { ++failures; errors[w] = n.error().text(); return; }
        // Writes back the value read above plus one, instead of n = n + 1 in SQL, so the result is
        // right only if no other writer came in between.
        if (auto up = c->execute_with("UPDATE counter SET n = ?", *n + 1); !up) {
          ++failures; errors[w] = up.error().text(); return;
        }
        if (auto ok = tx->commit(); !ok) { ++failures; errors[w] = ok.error().text(); return; }
      }
    });
  }
  // After the joins no thread touches errors or failures any more, so they can be read freely. The
  // messages are checked before the count, because the ASSERT would end the test without showing
  // them.
  for (auto& t : writers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  ASSERT_EQ(failures.load(), 0);
  Connection c = open_or_die(path);
  // A new connection reads what was really stored: 4 * 25 = 100.
  EXPECT_EQ(c.query_one("SELECT n FROM counter", [](const Row& r) { return r.get<std::int64_t>(0); }).value(),
            kWriters * kRounds);
}

}  // namespace
}  // namespace belmo::db
