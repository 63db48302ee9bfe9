// The business switch of the data folder: the guard against leaving a
// business with data for one without a database, and what an applied switch
// changes (settings, pools, the reopen hook, the sales history schema).
#include "app_folder_fixture.hpp"
#include "config/config.hpp"
#include "config/store.hpp"
#include "db/business_files.hpp"
#include "db/business_switch.hpp"
#include "db/pool.hpp"
#include "db/run_mode.hpp"
#include "shell/globals.hpp"
#include "support/captured_output.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;
using support::CapturedOutput;

// Gives a test a fresh app folder and counts the calls of the reopen hook, so that an applied
// switch (one call) can be told from one that did nothing (zero).
class BusinessSwitchTest : public ::testing::Test {
 protected:
  // Also called by hand between the rows of DecisionTable, so the counter is set back here and not
  // left to its initialiser.
  void SetUp() override {
    test::open_fresh_app_folder(app_);
    reopened_ = 0;
    install_db_path_resolver();
    set_reopen_databases_hook([this] { ++reopened_; });
  }

  // The hook captures `this`, so it is removed before the fixture goes. The pools are closed
  // before app_ is reset, so that none is left open on a file of the folder.
  void TearDown() override {
    set_reopen_databases_hook({});
    close_pools();
    set_db_path_resolver({});
    config::testing::reset_config();
    app_.reset();
  }

  // Takes the name of a folder, not a business id: the two differ for "x/y", whose folder is
  // "x_y".
  fs::path folder(const std::string& name) const { return app_->app_dir() / "businesses" / name; }

  // A database.sqlite of `bytes` bytes (its content does not matter to the
  // guard, only its size).
  void write_db(const std::string& folder_name, std::size_t bytes) {
    fs::create_directories(folder(folder_name));
    std::ofstream(folder(folder_name) / "database.sqlite", std::ios::binary) << std::string(bytes, 'x');
  }

  static void set_business(std::optional<std::string> id) {
    config::update_config([&](config::Config& c) {
      c.business_id = id;
      return false;
    });
  }
  static std::optional<std::string> business() { return config::config_snapshot().business_id; }

  std::vector<std::string> err_lines() const { return out_.plain_lines(CapturedOutput::Stream::Err); }

  std::optional<support::TempAppDir> app_;
  CapturedOutput out_;
  int reopened_ = 0;
};

struct GuardCase {
  const char* name;
  std::optional<std::string> previous;  // the open business
  std::optional<std::string> target;
  bool confirmed;
  std::optional<std::size_t> current_db;  // size of the open folder's database.sqlite
  bool target_db;                         // the target folder has an (empty) database.sqlite
  bool applied;
};

// The first row is refused, and the later ones vary its conditions to show which of them lift the
// refusal. The limit is 64 * 1024 = 65536 bytes and a database counts as data only above it, so
// 65537 is refused and 65536 passes.
TEST_F(BusinessSwitchTest, DecisionTable) {
  const std::vector<GuardCase> cases = {
      {"data just over 64 KiB, no target db: refused", "a", "b", false, 65537, false, false},
      {"exactly 64 KiB is not data", "a", "b", false, 65536, false, true},
      {"confirmed by the backend", "a", "b", true, 65537, false, true},
      {"leaving _default is never refused", std::nullopt, "b", false, 1 << 20, false, true},
      {"target already has an empty database", "a", "b", false, 65537, true, true},
      {"no database in the open folder", "a", "b", false, std::nullopt, false, true},
      {"closing the business while _default has no db", "a", std::nullopt, false, 65537, false, false},
      {"ids that share a folder skip the size test", "x/y", "x_y", false, 65537, false, true},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Google Test runs SetUp once for the whole table, so the fixture is rebuilt for each row;
    // otherwise the files and settings of one row would decide the next. That does not touch out_,
    // which is cleared separately.
    TearDown();
    SetUp();
    out_.clear();
    set_business(c.previous);
    const std::string prev_folder = c.previous ? (*c.previous == "x/y" ? "x_y" : *c.previous) : "_default";
    if (c.current_db) write_db(prev_folder, *c.current_db);
    // Dereferences the target, so a row with target_db set must name one.
    if (c.target_db) write_db(*c.target, 0);

    // target_db_missing() is not told of the confirmation, so it is compared only on unconfirmed
    // rows, where it must be the opposite of applied. It is asked before the switch, which would
    // change the open business.
    if (!c.confirmed) {
      EXPECT_EQ(target_db_missing(c.target), !c.applied);
    }
    const bool result = switch_business_db(c.target, c.confirmed, c.target.value_or(""));
    EXPECT_EQ(result, c.applied);
    if (c.applied) {
      EXPECT_EQ(business(), c.target);
      EXPECT_EQ(reopened_, 1);
      // The streamed front() is evaluated only when the check fails, so it is not called on an
      // empty vector.
      EXPECT_TRUE(err_lines().empty()) << err_lines().front();
    } else {
      EXPECT_EQ(business(), c.previous) << "a refused switch leaves the settings alone";
      EXPECT_EQ(reopened_, 0);
      ASSERT_EQ(err_lines().size(), 1u);
    }
  }
}

TEST_F(BusinessSwitchTest, RefusalLineNamesBothIdsInDebugForm) {
  set_business("a");
  write_db("a", 65537);
  EXPECT_FALSE(switch_business_db("b", false, "b"));
  EXPECT_EQ(err_lines(), (std::vector<std::string>{
                             "[datos] Se ignora el cambio de negocio a Some(\"b\"): no está confirmado por el backend, "
                             "la base actual (Some(\"a\")) tiene datos y la del destino no existe."}));

  out_.clear();
  EXPECT_FALSE(switch_business_db(std::nullopt, false, ""));
  EXPECT_EQ(err_lines(), (std::vector<std::string>{
                             "[datos] Se ignora el cambio de negocio a None: no está confirmado por el backend, la "
                             "base actual (Some(\"a\")) tiene datos y la del destino no existe."}));
  // Of the four characters q, quote, backslash and newline the last three are escaped, the newline
  // as a backslash and an n.
  EXPECT_EQ(debug_business_id("q\"\\\n"), "Some(\"q\\\"\\\\\\n\")");
}

// The switch is confirmed, so the false result comes from the ids being equal and not from the
// guard.
TEST_F(BusinessSwitchTest, SameBusinessTouchesNothing) {
  set_business("a");
  auto pool = get_named_pool("sales.sqlite");
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_FALSE(switch_business_db("a", true, " a "));
  auto again = get_named_pool("sales.sqlite");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(pool->get(), again->get()) << "the pools were left alone";
  EXPECT_EQ(reopened_, 0);
}

TEST_F(BusinessSwitchTest, AppliedSwitchMovesSettingsPoolsAndSalesHistory) {
  set_business("a");
  config::update_config([](config::Config& c) {
    c.last_seq = 42;
    return false;
  });
  // Held until the end of the test, so the new pool cannot get the same address and the pointer
  // comparison below means something.
  auto old_pool = get_named_pool("sales.sqlite");
  ASSERT_TRUE(old_pool) << old_pool.error();
  EXPECT_EQ((*old_pool)->path(), (folder("a") / "sales.sqlite").string());

  EXPECT_TRUE(switch_business_db("b", true, "  b "));

  const config::Config c = config::config_snapshot();
  EXPECT_EQ(c.business_id, "b") << "stored trimmed";
  EXPECT_FALSE(c.last_seq.has_value()) << "the new business starts with its own cursor";
  ASSERT_TRUE(c.business_sync_cursors.contains("a"));
  EXPECT_EQ(c.business_sync_cursors.at("a").last_seq, 42) << "the old cursor is filed under the old business";
  EXPECT_EQ(reopened_, 1);

  // Looked for before get_named_pool() is called for the new folder, so the file must come from
  // the switch itself.
  EXPECT_TRUE(fs::exists(folder("b") / "sales.sqlite")) << "the sales history schema ran for the new folder";
  auto new_pool = get_named_pool("sales.sqlite");
  ASSERT_TRUE(new_pool) << new_pool.error();
  EXPECT_NE(old_pool->get(), new_pool->get());
  EXPECT_EQ((*new_pool)->path(), (folder("b") / "sales.sqlite").string());
}

// No database has been written, so the guard finds no data to protect and lets the unconfirmed
// switch through.
TEST_F(BusinessSwitchTest, WithoutReopenHookTheSwitchStillApplies) {
  set_reopen_databases_hook({});
  EXPECT_TRUE(switch_business_db("b", false, "b"));
  EXPECT_EQ(business(), "b");
}

}  // namespace
}  // namespace belmo::db
