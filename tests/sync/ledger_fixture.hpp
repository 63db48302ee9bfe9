// The fixture of the ledger's and the pipeline's tests: the upload queue's
// world (an open business "biz-1" with its database.sqlite, a session, the
// fake backend, the console captured), a settable clock, and a stand-in for
// the version-guarded application that answers what each test scripts per
// event id and counts the events it was handed. The capability, the daily
// prune's memory and the stand-in are reset around every test.
#pragma once

#include "outbox/outbox_fixture.hpp"

#include "db/error_log.hpp"
#include "outbox/sequence_capability.hpp"
#include "records/sync_event.hpp"
#include "scope/switch_lock.hpp"
#include "sync/apply.hpp"
#include "sync/ledger.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace belmo::sync::test {

using records::Event;
using records::SyncEventType;
using records::SyncModule;

inline Event make_event(std::string id, SyncModule module, SyncEventType type, nlohmann::json data,
                        std::optional<std::int64_t> seq = std::nullopt) {
  Event event;
  event.id = std::move(id);
  event.module = module;
  event.type = type;
  event.created_at = "2026-12-01T10:00:00+00:00";
  event.data = std::move(data);
  event.seq = seq;
  return event;
}

// One parked_events row as stored.
struct ParkedRow {
  std::string event_id;
  std::int64_t attempts = 0;
  std::string error;
  std::string parked_at;
  std::string payload;
};

class LedgerTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    outbox::testing::reset_capabilities();
    testing::reset_ledger_prune();
    clock(util::Instant(std::chrono::seconds(1'800'000'000)));
    testing::set_element_applier_for_tests([this](const Event& event) -> ApplyResult {
      std::lock_guard lock(mutex_);
      applied_.push_back(event.id);
      prints_suppressed_.push_back(prints_suppressed());
      if (auto once = once_.find(event.id); once != once_.end() && !once->second.empty()) {
        ApplyResult result = std::move(once->second.front());
        once->second.pop_front();
        return result;
      }
      auto it = results_.find(event.id);
      if (it == results_.end()) return {};
      return it->second;
    });
  }

  void TearDown() override {
    testing::set_element_applier_for_tests({});
    testing::set_ledger_prune_clock({});
    testing::reset_ledger_prune();
    outbox::testing::reset_capabilities();
    scope::switches_waiting().store(0);
    settle_background_work();
    OutboxTest::TearDown();
  }

  // What the stand-in answers for `event_id` from now on (success when none).
  void answer(const std::string& event_id, ApplyResult result) {
    std::lock_guard lock(mutex_);
    results_[event_id] = std::move(result);
  }
  // What the stand-in answers for `event_id` the next time only (before any
  // lasting answer).
  void answer_once(const std::string& event_id, ApplyResult result) {
    std::lock_guard lock(mutex_);
    once_[event_id].push_back(std::move(result));
  }
  // The ids of the events the stand-in was handed, in order.
  std::vector<std::string> handed() {
    std::lock_guard lock(mutex_);
    return applied_;
  }

  // For each event handed to the stand-in, whether prints were suppressed.
  std::vector<bool> prints_suppressed_when_handed() {
    std::lock_guard lock(mutex_);
    return prints_suppressed_;
  }

  bool applied(const std::string& event_id) {
    return scalar("SELECT COUNT(*) FROM applied_events WHERE event_id = '" + event_id + "'") == 1;
  }

  std::vector<ParkedRow> parked_rows() {
    auto c = connect();
    auto rows = c.query_all("SELECT event_id, attempts, error, parked_at, payload FROM parked_events ORDER BY rowid",
                            [](const db::Row& r) {
                              return ParkedRow{r.text(0), r.int64(1), r.text(2), r.text(3), r.text(4)};
                            });
    if (!rows) ADD_FAILURE() << rows.error().text();
    return rows ? *rows : std::vector<ParkedRow>{};
  }
  std::optional<ParkedRow> parked_row(const std::string& event_id) {
    for (auto& row : parked_rows()) {
      if (row.event_id == event_id) return row;
    }
    return std::nullopt;
  }

  // A parked row written as another run left it.
  void seed_parked(const Event& event, std::int64_t attempts, const std::string& parked_at,
                   std::optional<std::string> payload = std::nullopt) {
    auto c = connect();
    auto done = c.execute_with(
        "INSERT INTO parked_events (event_id, seq, module, type, payload, error, attempts, parked_at) "
        "VALUES (?, ?, ?, ?, ?, 'falla', ?, ?)",
        event.id, event.seq, records::wire_text(event.module), records::wire_text(event.type),
        payload.value_or(records::event_to_json(event)), attempts, parked_at);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  std::string ago(std::chrono::seconds span) { return util::to_rfc3339(util::now() - span); }


 private:
  std::mutex mutex_;
  std::vector<std::string> applied_;
  std::vector<bool> prints_suppressed_;
  std::map<std::string, ApplyResult> results_;
  std::map<std::string, std::deque<ApplyResult>> once_;
};

}  // namespace belmo::sync::test
