// The outbox world (business "biz-1" open and signed in, fake backend) with
// the business's sales.sqlite laid out and the local zone fixed to
// America/Bogota (UTC-05:00: a business day runs from 08:00 UTC to 08:00 UTC
// the next day), and helpers that read and write sales.sqlite on a
// connection of the test's own. Shared by the history's tests.
#pragma once

#include "db/connection.hpp"
#include "support/compared_times.hpp"
#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "outbox/outbox_fixture.hpp"
#include "support/settable_clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace belmo::history::test {

class HistoryDbTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    zone_.emplace("America/Bogota");
    auto ready = db::init_sales_database();
    ASSERT_TRUE(ready.has_value()) << ready.error();
  }
  void TearDown() override {
    zone_.reset();
    OutboxTest::TearDown();
  }

  db::Connection history_db() {
    auto pool = db::get_sales_pool();
    EXPECT_TRUE(pool.has_value());
    auto connection = db::Connection::open((*pool)->path());
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }
  void history_exec(const std::string& sql) {
    auto connection = history_db();
    auto done = connection.execute(sql);
    ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
    if (support::writes_creation_times(sql)) support::fill_compared_times(connection);
  }
  std::int64_t history_scalar(const std::string& sql) {
    auto connection = history_db();
    auto value = connection.query_one(sql, [](const db::Row& row) { return row.int64(0); });
    EXPECT_TRUE(value.has_value()) << sql;
    return value.value_or(-1);
  }
  std::string history_text(const std::string& sql) {
    auto connection = history_db();
    auto value = connection.query_one(
        sql, [](const db::Row& row) { return row.is_null(0) ? std::string("<null>") : row.text(0); });
    EXPECT_TRUE(value.has_value()) << sql;
    return value.value_or("<none>");
  }

  std::optional<belmo::test::ScopedTimeZone> zone_;
};

}  // namespace belmo::history::test
