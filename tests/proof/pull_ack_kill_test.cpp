// The pull's acknowledgements against what the till has stored: the till
// pulls a long backlog page after page, is killed as by a power cut in the
// middle of it and started again. Every acknowledgement the server receives
// names a sequence that config.toml already holds as the cursor (and as the
// acknowledged sequence), and the acknowledgements never go down, across
// the restart too.
#include "proof/kill_harness.hpp"

#include "config/config.hpp"
#include "config/config_toml.hpp"
#include "records/sync_event.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace belmo::proof {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One acknowledgement as the server received it, beside the settings file
// as it stood at that moment.
struct AckSeen {
  std::int64_t acked = 0;
  std::optional<std::int64_t> stored_cursor;
  std::optional<std::int64_t> stored_acked;
};

class PullAckKillTest : public KillHarness {
 protected:
  static constexpr std::int64_t kEvents = 150;

  void SetUp() override {
    KillHarness::SetUp();
    // A till of "biz-1" that has had its first download, its cursor at 0.
    config::Config settings;
    settings.device_id = "till-1";
    settings.business_id = kBusiness;
    settings.sync_seq = 0;
    settings.bootstrapped = true;
    settings.seq_rewind_done = true;
    settings.store_business_cursor();
    std::filesystem::create_directories(app_->app_dir());
    auto text = config::config_to_toml(settings);
    ASSERT_TRUE(text);
    std::ofstream(app_->app_dir() / "config.toml") << *text;

    feed_.set_page_size(5);
    for (std::int64_t i = 1; i <= kEvents; ++i) {
      records::Event event;
      event.id = "ev-" + std::to_string(i);
      event.module = records::SyncModule::Product;
      event.type = records::SyncEventType::CREATE;
      event.created_at = "2026-12-15T10:00:00+00:00";
      event.data = {{"id", "p-r" + std::to_string(i)}, {"name", "Té"}, {"price", 2500}};
      json out = json::parse(records::event_to_json(event));
      out.erase("seq");
      feed_.append(kBusiness, support::FakeSyncApi::other_till(out));
    }

    backend_.route("POST", "sync/ack", [this](const support::Request& request, support::BusinessState&) {
      AckSeen seen{.acked = request.json_body().value("ackedSeq", std::int64_t{-1})};
      if (auto stored = stored_settings()) {
        seen.stored_cursor = stored->sync_seq;
        seen.stored_acked = stored->last_seq;
      }
      std::lock_guard lock(acks_mutex_);
      acks_.push_back(seen);
      return support::Reply::json(json::object());
    });
  }

  std::optional<config::Config> stored_settings() const {
    std::ifstream in(app_->app_dir() / "config.toml", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto read = config::config_from_toml(text.str());
    if (!read) return std::nullopt;
    return *read;
  }

  std::vector<AckSeen> acks() {
    std::lock_guard lock(acks_mutex_);
    return acks_;
  }

  // Each acknowledgement names a sequence the settings file held at that
  // moment, and each is higher than the one before it.
  void expect_acks_behind_the_stored_cursor(const std::string& when) {
    std::optional<std::int64_t> previous;
    for (const AckSeen& ack : acks()) {
      EXPECT_LE(ack.acked, ack.stored_cursor.value_or(-1)) << when << ": ack " << ack.acked << " ahead of the stored cursor";
      EXPECT_LE(ack.acked, ack.stored_acked.value_or(-1)) << when << ": ack " << ack.acked << " not stored before it was sent";
      if (previous) {
        EXPECT_GT(ack.acked, *previous) << when << ": ack " << ack.acked << " after " << *previous;
      }
      previous = ack.acked;
    }
  }

  // Asks for the products (each asks for a pull) until `done` or the child dies.
  void pull_until(HeadlessChild& child, const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!ask(child, "get_products", json::object(), 5s)) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  std::mutex acks_mutex_;
  std::vector<AckSeen> acks_;
};

TEST_F(PullAckKillTest, AcknowledgementsFollowTheStoredCursorAndNeverGoDown) {
  const std::string point = "pull-before-event:60";  // the twelfth page of the first pass
  {
    auto child = start(point);
    ASSERT_TRUE(open_business(*child, kBusiness));
    ASSERT_TRUE(sign_in(*child, kBusiness));
    pull_until(*child, [] { return false; }, 20s);
    expect_killed(child, point);
  }
  const auto after_kill = stored_settings();
  ASSERT_TRUE(after_kill);
  ASSERT_TRUE(after_kill->sync_seq);
  EXPECT_LT(*after_kill->sync_seq, kEvents);
  expect_acks_behind_the_stored_cursor("before the kill");
  for (const AckSeen& ack : acks()) EXPECT_LE(ack.acked, *after_kill->sync_seq) << "the restart starts behind an ack";

  auto child = start();
  ASSERT_TRUE(open_business(*child, kBusiness));
  ASSERT_TRUE(sign_in(*child, kBusiness));
  const auto caught_up = [&] {
    const auto seen = acks();
    return !seen.empty() && seen.back().acked == kEvents;
  };
  pull_until(*child, caught_up, 25s);
  EXPECT_TRUE(caught_up()) << child->console();
  close(child);
  expect_acks_behind_the_stored_cursor("across the restart");
  EXPECT_EQ(number(kBusiness, "SELECT COUNT(*) FROM applied_events"), static_cast<double>(kEvents));
  const auto at_end = stored_settings();
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->sync_seq, kEvents);
  EXPECT_EQ(at_end->last_seq, kEvents);
  expect_sound_end();
}

}  // namespace
}  // namespace belmo::proof
