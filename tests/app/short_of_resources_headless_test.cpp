// The till when the start cannot go on, or when memory or a thread runs
// short while it works: a fatal start ends with its line and exit status 1,
// leaving the damaged file as it was; a request that finds no memory is
// answered with an error, stores nothing of itself, and the till goes on.
// The shortages are made with BELMO_FAULT_POINT (util/kill_point.hpp).
#include "headless_child.hpp"

#include "db/connection.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace belmo::app::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kShortBusiness = "biz-1";

class ShortOfResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.emplace(support::TempAppDir::Options{}); }

  std::map<std::string, std::string> env(const std::string& fault = {}) const {
    std::map<std::string, std::string> values{{"BELMO_API_BASE_URL", "http://127.0.0.1:9/api/"}};
    if (!fault.empty()) values["BELMO_FAULT_POINT"] = fault;
    return values;
  }
  fs::path business_file(const std::string& name) const {
    return app_->app_dir() / "businesses" / kShortBusiness / name;
  }

  // A first run opens the business and sells nothing; its databases are
  // then folded into their main files.
  void make_business() {
    HeadlessChild child(app_->root().string(), env());
    open_local_business(child, kShortBusiness);
    child.close_input();
    ASSERT_EQ(child.wait_exit(), 0);
    for (const char* name : {"database.sqlite", "sales.sqlite", "sync.sqlite"}) {
      auto db = db::Connection::open(business_file(name).string());
      ASSERT_TRUE(db) << name;
      ASSERT_TRUE(db->execute("PRAGMA wal_checkpoint(TRUNCATE)")) << name;
    }
  }

  std::optional<support::TempAppDir> app_;
};

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// The first page's b-tree, past the file header, overwritten.
void damage(const fs::path& path) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(100);
  const std::string garbage(400, '\xff');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST_F(ShortOfResourcesTest, ADamagedDatabaseEndsTheStartWithItsLineAndStatusOneLeavingTheFileAsItWas) {
  make_business();
  const struct {
    const char* name;
    const char* line;
  } cases[] = {
      {"sync.sqlite", "La preparación de la aplicación falló: database disk image is malformed"},
      {"database.sqlite", "La preparación de la aplicación falló: database disk image is malformed"},
      {"sales.sqlite", "No se pudo preparar la base de datos de ventas: "},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    const fs::path file = business_file(name);
    const std::string intact = file_bytes(file);
    damage(file);
    const std::string damaged = file_bytes(file);
    HeadlessChild child(app_->root().string(), env());
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_NE(child.console().find(line), std::string::npos) << child.console();
    EXPECT_EQ(child.console().find("Aplicación iniciada correctamente"), std::string::npos);
    EXPECT_EQ(file_bytes(file), damaged);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << intact;  // for the next file's run
  }
}

TEST_F(ShortOfResourcesTest, ARuntimeThatCannotStartItsThreadsEndsTheStartWithItsLineAndStatusOne) {
  HeadlessChild child(app_->root().string(), env("thread-start"));
  EXPECT_EQ(child.wait_exit(), 1);
  EXPECT_NE(child.console().find("No se pudo crear el runtime de tareas: Resource temporarily unavailable"),
            std::string::npos)
      << child.console();
}

// The third request read finds no memory before anything is done with it.
TEST_F(ShortOfResourcesTest, ALineThatFindsNoMemoryIsAnsweredAndTheNextOnesAreServed) {
  HeadlessChild child(app_->root().string(), env("protocol-line:3"));
  open_local_business(child, kShortBusiness);
  seed_coffee_product(business_file("database.sqlite"));
  for (int id = 2; id <= 4; ++id) child.send({{"id", id}, {"cmd", "create_sale"}, {"args", coffee_sale_args(1)}});
  EXPECT_TRUE(child.answer_to(2).value_or(json()).contains("ok"));
  EXPECT_EQ(child.answer_to(3), (json{{"id", 3}, {"error", "command create_sale failed: std::bad_alloc"}}));
  EXPECT_TRUE(child.answer_to(4).value_or(json()).contains("ok"));
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(sql_number(business_file("database.sqlite"), "SELECT count(*) FROM sales"), 2);
}

// The sale's rows are written and its transaction is open when the memory
// runs out: the sale is answered with an error and leaves no row behind,
// neither the sale nor its queue row, and the next sale is recorded.
TEST_F(ShortOfResourcesTest, ASaleThatRunsOutOfMemoryMidWayStoresNothingAndTheTillGoesOn) {
  HeadlessChild child(app_->root().string(), env("sale-before-commit:2"));
  open_local_business(child, kShortBusiness);
  seed_coffee_product(business_file("database.sqlite"));
  // One at a time, so that the second sale is the second to reach the point.
  const auto sell = [&](int id) {
    child.send({{"id", id}, {"cmd", "create_sale"}, {"args", coffee_sale_args(1)}});
    return child.answer_to(id).value_or(json());
  };
  EXPECT_TRUE(sell(1).contains("ok"));
  EXPECT_EQ(sell(2), (json{{"id", 2}, {"error", "command create_sale failed: std::bad_alloc"}}));
  EXPECT_TRUE(sell(3).contains("ok"));
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
  const fs::path database = business_file("database.sqlite");
  EXPECT_EQ(sql_number(database, "SELECT count(*) FROM sales"), 2);
  EXPECT_EQ(sql_number(database, "SELECT count(*) FROM outbox WHERE entity_id IN (SELECT id FROM sales)"), 2);
  EXPECT_EQ(sql_number(database, "SELECT count(*) FROM outbox"), 2);
}

}  // namespace
}  // namespace belmo::app::test
