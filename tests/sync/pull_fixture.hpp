// The fixture of the pull pass's and the page application's tests: the
// ledger's world (open business "biz-1" with a session, its database, the
// fake backend with the upload resources, a stand-in for the element
// appliers that counts what it is handed) plus the sync feed of the fake
// backend, a recorder in place of the full resynchronisation gate, and the
// runner's memory reset around every test.
#pragma once

#include "config/store.hpp"
#include "records/sync_reply.hpp"
#include "support/fake_sync_api.hpp"
#include "sync/ledger_fixture.hpp"
#include "sync/runner_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace belmo::sync::test {

// A product update from the server, created at the given minute.
inline Event feed_event(const std::string& id, std::optional<std::int64_t> seq, int minute = 0) {
  Event event = make_event(id, SyncModule::Product, SyncEventType::UPDATE, {{"id", "p-" + id}, {"name", "Café"}}, seq);
  event.created_at = fmt::format("2026-12-01T10:{:02}:00+00:00", minute);
  return event;
}

// The same event as the feed serves it.
inline nlohmann::json feed_json(const Event& event) {
  nlohmann::json out = nlohmann::json::parse(records::event_to_json(event));
  if (out.contains("seq") && out["seq"].is_null()) out.erase("seq");
  return out;
}

class PullTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    sync_api_.emplace(backend_);
    testing::reset_sync_runner();
    hooks::set_full_resync_gate([this](const FullResyncRequest& request) {
      std::lock_guard lock(gate_mutex_);
      gate_calls_.push_back(request);
    });
  }

  void TearDown() override {
    testing::reset_sync_runner();
    LedgerTest::TearDown();
    sync_api_.reset();
  }

  support::FakeSyncApi& feed() { return *sync_api_; }

  // The cursor as the tests set it: bootstrapped unless said otherwise.
  void set_cursor(std::optional<std::int64_t> sync_seq, bool bootstrapped = true,
                  std::optional<std::int64_t> ceiling = std::nullopt) {
    change_settings([&](config::Config& c) {
      c.sync_seq = sync_seq;
      c.bootstrapped = bootstrapped;
      c.seq_rewind_ceiling = ceiling;
      c.seq_rewind_done = true;
    });
  }
  config::Config settings() { return config::config_snapshot(); }

  std::vector<FullResyncRequest> gate_calls() {
    std::lock_guard lock(gate_mutex_);
    return gate_calls_;
  }

  // The raw bodies of the acknowledgements the backend received.
  std::vector<std::string> ack_bodies() {
    std::vector<std::string> out;
    for (const auto& request : backend_.journal()) {
      if (request.method == "POST" && request.api_path() == "sync/ack") out.push_back(request.body);
    }
    return out;
  }

  std::int64_t applied_count(const std::string& event_id) {
    return scalar("SELECT COUNT(*) FROM applied_events WHERE event_id = '" + event_id + "'");
  }

  bool out_has(std::string_view fragment) {
    for (const auto& line : output().plain_lines(util::log::Stream::Out)) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  bool err_has(std::string_view fragment) {
    for (const auto& line : output().plain_lines(util::log::Stream::Err)) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::optional<support::FakeSyncApi> sync_api_;
  std::mutex gate_mutex_;
  std::vector<FullResyncRequest> gate_calls_;
};

}  // namespace belmo::sync::test
