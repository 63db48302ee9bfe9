// The fixture of the full resynchronisation's step tests: the upload queue's
// world (open business "biz-1" with a session and its database, the fake
// backend with the upload resources) plus the resync lists and the company
// record on the fake backend, the second half of the run (sales and stock
// steps) replaced by a stand-in that records its calls, and helpers to seed
// the server's lists and read local rows.
#pragma once

#include "outbox/outbox_fixture.hpp"
#include "scope/switch_lock.hpp"
#include "support/fake_business_api.hpp"
#include "support/fake_resync_lists.hpp"
#include "sync/resync/run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace belmo::sync::resync::test {

using outbox::test::kBusiness;

class ResyncStepTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    lists_.emplace(backend_);
    business_api_.emplace(backend_);
    sales_bootstrap_failed().store(false);
    testing::replace_sales_and_stock_steps([this](const std::string& business, bool) {
      ++second_half_calls_;
      return business_check(business);
    });
  }
  void TearDown() override {
    testing::replace_sales_and_stock_steps({});
    scope::switches_waiting().store(0);
    sales_bootstrap_failed().store(false);
    settle_background_work();
    OutboxTest::TearDown();
    business_api_.reset();
    lists_.reset();
  }

  support::FakeResyncLists& lists() { return *lists_; }
  void seed(const std::string& path, const std::string& id, nlohmann::json record) {
    lists_->seed(kBusiness, path, id, std::move(record));
  }
  // The company record GET "company" answers.
  void seed_company(nlohmann::json record) {
    business_api_->set_company(kBusiness, std::move(record));
  }

  // How many GETs of `path` (no query) reached the backend.
  std::size_t gets(std::string_view path) {
    std::size_t n = 0;
    for (const auto& request : backend_.journal()) {
      if (request.method == "GET" && request.api_path() == path) ++n;
    }
    return n;
  }
  std::size_t requests() { return backend_.journal().size(); }

  // The ids of a local table, in id order (optionally filtered).
  std::vector<std::string> ids(const std::string& table, const std::string& where = "1") {
    auto c = connect();
    auto rows = c.query_all("SELECT id FROM " + table + " WHERE " + where + " ORDER BY id",
                            [](const db::Row& r) { return r.text(0); });
    if (!rows) ADD_FAILURE() << rows.error().text();
    return rows ? *rows : std::vector<std::string>{};
  }

  bool err_has(std::string_view fragment) {
    for (const auto& line : output().plain_lines(util::log::Stream::Err)) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  std::atomic<int> second_half_calls_{0};

 private:
  std::optional<support::FakeResyncLists> lists_;
  std::optional<support::FakeBusinessApi> business_api_;
};

}  // namespace belmo::sync::resync::test
