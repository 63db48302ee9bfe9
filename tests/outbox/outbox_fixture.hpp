// The shared fixture of the upload queue's tests: a temporary application
// folder with the globals set (a HeadlessShell records the events), fresh
// settings with business "biz-1" open, a signed-in session whose token names
// "biz-1", that business's database.sqlite (a file of its own in the
// temporary folder, migrated), a fake backend with the session routes and
// the queue's resources, the API base URL pointing at it, the process
// memories of the client, connectivity, drain signals and outbox hooks
// reset, and the console captured.
//
// Helpers read and write the queue and a few local tables on a connection of
// the test's own. Everything runs on the test's thread; the backend serves
// on its own threads.
#pragma once

#include "config/store.hpp"
#include "support/compared_times.hpp"
#include "support/eventually.hpp"
#include "runtime/task_pool.hpp"
#include "db/business_files.hpp"
#include "db/connection.hpp"
#include "db/error_log.hpp"
#include "db/main_database.hpp"
#include "db/pool.hpp"
#include "db/run_mode.hpp"
#include "http/command_error.hpp"
#include "http/session.hpp"
#include "http/session_refresh.hpp"
#include "http/trusted_time.hpp"
#include "outbox/base.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/queue.hpp"
#include "outbox/row_waits.hpp"
#include "runtime/connectivity.hpp"
#include "runtime/drain_signal.hpp"
#include "runtime/hooks.hpp"
#include "shell/globals.hpp"
#include "support/captured_output.hpp"
#include "support/command_error_print.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/jwt.hpp"
#include "support/settable_clock.hpp"
#include "support/temp_app_dir.hpp"
#include "util/server_clock_offset.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace belmo::outbox::test {

inline constexpr const char* kBusiness = "biz-1";

// A queue row as the table holds it, next_attempt_at included.
struct StoredRow {
  OutboxRow row;
  std::string next_attempt_at;
  std::optional<std::string> dead_at;
};

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(db::RUN_MODE_VARIABLE);
    ::belmo::outbox::testing::clear_in_flight_rows();
    ::belmo::outbox::testing::clear_row_waits();
    db::close_pools();
    shell::testing::reset_globals();
    config::testing::reset_config();
    runtime::testing::reset_connectivity();
    runtime::testing::reset_signals();
    runtime::hooks::testing::reset_hooks();
    hooks::testing::reset_hooks();
    http::testing::reset_refresh_state();
    http::testing::reset_trusted_time();
    util::set_server_clock_offset_ms(std::nullopt);
    pull_requested().store(false);
    pull_jobs_ = 0;
    hooks::set_start_pull_job([this] { ++pull_jobs_; });
    app_.emplace(support::TempAppDir::Options{.create_app_dir = true, .init_globals = true});
    output_.emplace();
    http::clear_user();
    http::install_http_hooks();
    db::install_db_path_resolver();
    session_api_.emplace(backend_);
    outbox_api_.emplace(backend_);
    setenv("BELMO_API_BASE_URL", backend_.base_url().c_str(), 1);
    open_business(kBusiness);
    sign_in(kBusiness);
    runtime::mark_outbox_migration_done();
    output_->clear();
  }

  void TearDown() override {
    ::belmo::outbox::testing::clear_in_flight_rows();
    backend_.stop();
    db::close_pools();
    db::set_db_path_resolver({});
    clock_.reset();
    outbox_api_.reset();
    session_api_.reset();
    http::clear_user();
    output_.reset();
    hooks::testing::reset_hooks();
    runtime::hooks::testing::reset_hooks();
    runtime::testing::reset_signals();
    runtime::testing::reset_connectivity();
    config::testing::reset_config();
    unsetenv("BELMO_API_BASE_URL");
    app_.reset();
  }

  // ---- the world ----

  shell::HeadlessShell& shell() { return *app_->shell(); }
  // Whether a background pull job was started since the last call.
  bool take_pull_job() { return pull_jobs_.exchange(0) > 0; }

  std::vector<nlohmann::json> events(std::string_view name) { return support::event_payloads(shell(), name); }
  support::CapturedOutput& output() { return *output_; }
  support::FakeSessionApi& session_api() { return *session_api_; }
  support::FakeOutboxApi& server() { return *outbox_api_; }
  std::string base() const { return backend_.base_url(); }

  void change_settings(const std::function<void(config::Config&)>& change) {
    config::update_config([&](config::Config& c) {
      change(c);
      return true;
    });
  }

  // Makes `business` the open one in the settings and migrates its
  // database.sqlite (the pools are emptied, as a switch does).
  void open_business(const std::string& business) {
    change_settings([&](config::Config& c) { c.business_id = business; });
    db::close_pools();
    auto connection = db::open_database();
    ASSERT_TRUE(connection.has_value()) << connection.error().text();
  }

  // A session whose token names `business` (none: no "bid") and that the
  // guarded routes accept; refreshes hand out tokens for the same business.
  http::User sign_in(std::optional<std::string> business) {
    support::TokenClaims claims;
    claims.bid = business;
    claims.exp = support::unix_seconds_from_now(std::chrono::hours(1));
    claims.email = "ana@example.com";
    const std::string token = support::mint_token(claims);
    http::User user{"ana@example.com", token, "refresh-0", std::nullopt};
    http::set_user(user);
    session_api_->accept_token(token);
    session_api_->accept_refresh(business);
    return user;
  }

  // The backend unreachable for the queue: every request but the session's
  // refresh has its connection dropped with no reply, until go_online.
  void go_offline() { backend_.script("*", support::PathPattern::regex("(?!auth/).*")).drop_connection().persistent(); }
  void go_online() { backend_.clear_scripts(); }

  // A settable clock for util::now(), installed on first use.
  belmo::test::ScopedClock& clock(util::Instant start = util::Instant(std::chrono::seconds(1'800'000'000))) {
    if (!clock_) clock_.emplace(start);
    return *clock_;
  }

  // ---- the database ----

  // A fresh connection to the open business's database.sqlite.
  db::Connection connect() {
    auto connection = db::open_database();
    if (!connection) ADD_FAILURE() << "open_database: " << connection.error().text();
    return connection ? std::move(*connection) : db::Connection();
  }

  void exec(const std::string& sql) {
    auto c = connect();
    auto done = c.execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
    if (support::writes_creation_times(sql)) support::fill_compared_times(c);
  }

  std::int64_t scalar(const std::string& sql) {
    auto c = connect();
    auto value = c.query_one(sql, [](const db::Row& r) { return r.get<std::int64_t>(0); });
    if (!value) {
      ADD_FAILURE() << sql << ": " << value.error().text();
      return -1;
    }
    return *value;
  }

  // The first column of the first row as text: "NULL" for a null, "<none>"
  // without a row.
  std::string text(const std::string& sql) {
    auto c = connect();
    auto v = c.query_optional(sql, [](const db::Row& r) { return r.is_null(0) ? std::string("NULL") : r.text(0); });
    return v && *v ? **v : std::string("<none>");
  }
  // The rows of the error log, oldest first.
  struct LoggedError {
    std::string severity;
    std::string operation;
    std::string message;
    std::optional<std::string> source;
    std::optional<std::string> entity;
    std::optional<std::string> entity_id;
    std::optional<std::string> details;
    std::optional<std::int64_t> http_status;
  };
  std::vector<LoggedError> error_log() {
    auto path = db::errors_db_path();
    if (!path) return {};
    auto c = db::Connection::open(path->string());
    if (!c) return {};
    const auto opt = [](const db::Row& r, int i) {
      return r.is_null(i) ? std::nullopt : std::optional<std::string>(r.text(i));
    };
    auto rows = c->query_all(
        "SELECT severity, operation, message, source, entity, entity_id, details, http_status FROM error_log "
        "ORDER BY id",
        [&](const db::Row& r) {
          return LoggedError{r.text(0),  r.text(1),  r.text(2),  opt(r, 3),
                             opt(r, 4),  opt(r, 5),  opt(r, 6),
                             r.is_null(7) ? std::nullopt : std::optional<std::int64_t>(r.int64(7))};
        });
    return rows ? *rows : std::vector<LoggedError>{};
  }

  // An ingredient's stock; -1 when it has no row.
  double stock(const std::string& ingredient) {
    auto c = connect();
    auto v = c.query_one("SELECT stock FROM ingredients WHERE id = ?", [](const db::Row& r) { return r.real(0); },
                         ingredient);
    return v.value_or(-1);
  }

  std::int64_t outbox_count() { return scalar("SELECT COUNT(*) FROM outbox"); }
  std::int64_t live_outbox_count() { return scalar("SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL"); }

  // Every queue row in queue order.
  std::vector<StoredRow> outbox_rows() {
    auto c = connect();
    const std::string sql =
        fmt::format("SELECT {}, next_attempt_at, dead_at FROM outbox ORDER BY seq ASC, id ASC", OUTBOX_ROW_COLUMNS);
    auto rows = c.query_all(sql, [](const db::Row& r) -> std::expected<StoredRow, db::DbError> {
      auto row = read_outbox_row(r);
      if (!row) return std::unexpected(row.error());
      return StoredRow{std::move(*row), r.text(10), r.is_null(11) ? std::nullopt : std::optional<std::string>(r.text(11))};
    });
    if (!rows) {
      ADD_FAILURE() << "outbox rows: " << rows.error().text();
      return {};
    }
    return std::move(*rows);
  }

  std::optional<StoredRow> outbox_row(std::int64_t id) {
    for (auto& r : outbox_rows()) {
      if (r.row.id == id) return r;
    }
    return std::nullopt;
  }

  // Queues a row on a connection of its own, ready at `next_attempt_at`
  // (default: now, so the drain may take it at once).
  std::int64_t queue_row(std::string_view entity, std::string_view entity_id, std::string_view op,
                         const nlohmann::json& payload, std::optional<util::Instant> next_attempt_at = std::nullopt) {
    auto c = connect();
    auto id = enqueue(c, {entity, entity_id, op, payload.dump()}, {.next_attempt_at = next_attempt_at.value_or(util::now())});
    if (!id) {
      ADD_FAILURE() << "enqueue: " << http::command_error_debug_fmt(id.error());
      return -1;
    }
    return id->value_or(-1);
  }

  // Waits until no background task runs on the pool's blocking threads (the
  // pushes that commands launch), so that none outlives the test's world.
  static void settle_background_work() {
    EXPECT_TRUE(support::eventually(
        [] { return runtime::pool().blocking_thread_count() == runtime::pool().idle_blocking_thread_count(); },
        std::chrono::seconds(20)));
  }

  // Makes every queued row due now.
  void make_rows_due() {
    auto c = connect();
    auto done = c.execute_with("UPDATE outbox SET next_attempt_at = ?", util::to_rfc3339(util::now()));
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  // A sale in the local sales table.
  void insert_sale(const std::string& id, std::string destination = "local") {
    auto c = connect();
    const std::string now = util::to_rfc3339(util::now());
    auto done = c.execute_with("INSERT INTO sales (id, created_at, destination, created_at_utc) VALUES (?, ?, ?, ?)",
                               id, now, destination, now);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  std::optional<std::string> sale_synced_at(const std::string& id) {
    auto c = connect();
    auto value = c.query_optional("SELECT synced_at FROM sales WHERE id = ?",
                                  [](const db::Row& r) { return r.get<std::optional<std::string>>(0); }, id);
    if (!value) ADD_FAILURE() << value.error().text();
    return value && *value ? **value : std::nullopt;
  }

  // A product (and its category when given) in the local catalogue.
  void insert_product(const std::string& id, const std::string& name = "Café", double price = 3500,
                      std::optional<std::string> category = std::nullopt) {
    auto c = connect();
    if (category) {
      auto done = c.execute_with("INSERT OR IGNORE INTO categories (id, name) VALUES (?, ?)", *category, *category);
      ASSERT_TRUE(done.has_value()) << done.error().text();
    }
    auto done = category ? c.execute_with("INSERT INTO products (id, name, price, category) VALUES (?, ?, ?, ?)", id,
                                          name, price, *category)
                         : c.execute_with("INSERT INTO products (id, name, price) VALUES (?, ?, ?)", id, name, price);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  // A sale payload as the queue holds it.
  static nlohmann::json sale_payload(const std::string& id, const std::string& product = "p1") {
    return {{"id", id},
            {"createdAt", "2027-01-15T12:00:00Z"},
            {"destination", "local"},
            {"paymentMethod", 1},
            {"items", nlohmann::json::array({{{"productId", product}, {"quantity", 1}, {"unitPrice", 3500}}})}};
  }

  support::FakeBackend backend_;
  std::optional<support::TempAppDir> app_;
  std::optional<support::CapturedOutput> output_;
  std::optional<support::FakeSessionApi> session_api_;
  std::optional<support::FakeOutboxApi> outbox_api_;
  std::optional<belmo::test::ScopedClock> clock_;
  std::atomic<int> pull_jobs_{0};
};

// An outbox fixture that keeps one connection of its own open for the
// test's statements.
class OutboxConnectionTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    db_ = connect();
  }
  void TearDown() override {
    db_ = db::Connection();
    OutboxTest::TearDown();
  }

  void set_row(std::int64_t id, std::int64_t attempts, std::optional<std::string> last_error) {
    ASSERT_TRUE(db_.execute_with("UPDATE outbox SET attempts = ?, last_error = ? WHERE id = ?", attempts, last_error, id));
  }

  db::Connection db_;
};

}  // namespace belmo::outbox::test
