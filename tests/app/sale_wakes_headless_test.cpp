// Who wakes the drain for a sale, seen from outside: `belmo --headless`
// against the fake backend. A sale made signed in is sent by its own push,
// and the drain is left asleep: no pass finds the row in flight, no batch
// carries it, and the front end hears of the queue twice (the row came, the
// row went). A push that leaves the row queued wakes the drain, which sends
// it.
#include "settled_signed_in_till.hpp"

#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kInFlight = "espera: intento directo en vuelo";

// The settled till, with what these tests read of its lines and of the
// backend.
struct SignedInTill : SettledSignedInTill {
  std::size_t queue_events_from(std::size_t from) const {
    std::size_t n = 0;
    for (std::size_t i = from; i < child.lines().size(); ++i) {
      const json& line = child.lines()[i];
      if (line.is_object() && line.value("event", "") == "sync-queue-changed") ++n;
    }
    return n;
  }

  // Reads the child's lines until `count` queue events have come since
  // `from`; false at the limit.
  bool queue_events_reach(std::size_t from, std::size_t count, std::chrono::milliseconds limit) {
    return support::eventually(
        [&] {
          if (queue_events_from(from) >= count) return true;
          (void)child.next_line(std::chrono::milliseconds(50));
          return queue_events_from(from) >= count;
        },
        limit);
  }

  std::size_t batches() const { return backend.count("POST", support::PathPattern::regex("sales/batch")); }

  // The lines from `from` on, one a line, for a failure's message.
  std::string lines_from(std::size_t from) const {
    std::string out;
    for (std::size_t i = from; i < child.lines().size(); ++i) out += child.lines()[i].dump() + "\n";
    return out;
  }
};

// The sale's push holds the row a while (its request is slow to be
// answered): a drain pass woken by the sale would find it in flight and
// postpone it, or, had it read the queue first, send it in a batch.
TEST(SaleWakesHeadlessTest, ASaleUploadedByItsOwnPushWakesNoDrainPassAndIsAnnouncedTwice) {
  SignedInTill till;
  const std::size_t console_mark = till.child.console().size();
  const std::size_t line_mark = till.child.lines().size();
  const std::size_t batches_before = till.batches();
  till.backend.script("POST", "sales").delay_after_route(400ms).once();

  const json created = ask_command(till.child, "create_sale", coffee_sale_args(2));
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string sale_id = created["ok"]["id"];
  ASSERT_TRUE(till.queue_empty(20s)) << till.child.console();
  // The settlement tells of the row's going after its commit, which the
  // queue read above may see first.
  ASSERT_TRUE(till.queue_events_reach(line_mark, 2, 20s)) << till.lines_from(line_mark) << till.child.console();
  // Whatever the settlement set off has had its time.
  std::this_thread::sleep_for(1s);
  (void)ask_command(till.child, "get_config", json::object());

  EXPECT_EQ(till.resources.sale_arrival_count("biz-1", sale_id), 1);
  EXPECT_EQ(till.batches(), batches_before);
  const std::string console = till.child.console().substr(console_mark);
  EXPECT_EQ(console.find(kInFlight), std::string::npos) << console;
  // The row came (the sale's answer), the row went (its settlement).
  EXPECT_EQ(till.queue_events_from(line_mark), 2u) << till.lines_from(line_mark) << till.child.console();
}

// A push whose request fails leaves the row queued, due: the drain it wakes
// sends it, without waiting for any other change to wake it.
TEST(SaleWakesHeadlessTest, ASaleWhosePushFailsGoesUpThroughTheDrain) {
  SignedInTill till;
  till.backend.script("POST", "sales").status(500).once();
  const json created = ask_command(till.child, "create_sale", coffee_sale_args(1));
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string sale_id = created["ok"]["id"];
  ASSERT_TRUE(till.queue_empty(30s)) << till.child.console();
  EXPECT_EQ(till.resources.sale_arrival_count("biz-1", sale_id), 1);
  EXPECT_GE(till.backend.count("POST", support::PathPattern::regex("sales(/batch)?")), 3u)
      << "the warm-up, the failed push and the drain's upload";
}

// Sales made back to back, none awaited: while their pushes hold their rows
// the drain's schedule leaves them out, so no pass runs to find one in
// flight, and each sale reaches the server once. A pass that changes
// nothing the front end shows tells it nothing: the front end hears of each
// sale's row twice at most (it came, it went), and of nothing else.
TEST(SaleWakesHeadlessTest, SalesMadeBackToBackWakeNoPassForTheRowsTheirPushesHold) {
  SignedInTill till;
  const std::size_t console_mark = till.child.console().size();
  constexpr int kSales = 300;
  for (int i = 0; i < kSales; ++i) {
    till.child.send({{"id", "bulk-" + std::to_string(i)}, {"cmd", "create_sale"}, {"args", coffee_sale_args(1)}});
  }
  std::vector<std::string> ids;
  for (int i = 0; i < kSales; ++i) {
    const auto answer = till.child.answer_to("bulk-" + std::to_string(i), 60s);
    ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
    ids.push_back((*answer)["ok"]["id"]);
  }
  ASSERT_TRUE(till.queue_empty(60s)) << till.child.console();
  std::this_thread::sleep_for(1500ms);
  (void)ask_command(till.child, "get_config", json::object());

  for (const std::string& id : ids) EXPECT_EQ(till.resources.sale_arrival_count("biz-1", id), 1) << id;
  const std::string console = till.child.console().substr(console_mark);
  std::size_t in_flight = 0;
  for (std::size_t at = console.find(kInFlight); at != std::string::npos; at = console.find(kInFlight, at + 1)) {
    ++in_flight;
  }
  // A pass woken by another sale may still read a row in the moment before
  // its push takes it, and then find it held when it claims it: rare, and
  // only under a loaded machine. Before the drain left the held rows out,
  // 300 sales gave about 60 such lines.
  EXPECT_LE(in_flight, 10u) << console;
}

// A pass with nothing ready for it tells the front end nothing: retrying
// the dead letters of an empty queue is announced once, by the command, and
// the pass it wakes (and its pull) adds no event.
TEST(SaleWakesHeadlessTest, APassThatChangesNothingTellsTheFrontEndNothing) {
  SignedInTill till;
  const std::size_t line_mark = till.child.lines().size();
  const std::size_t console_mark = till.child.console().size();
  ASSERT_TRUE(ask_command(till.child, "retry_dead_letters", json::object()).contains("ok"));
  ASSERT_TRUE(support::eventually(
      [&] { return till.child.console().find("[ciclo]", console_mark) != std::string::npos; }, 20s))
      << "the pass ran\n" << till.child.console().substr(console_mark);
  // Whatever the pass would tell has had its time once it ran.
  std::this_thread::sleep_for(1500ms);
  (void)ask_command(till.child, "get_config", json::object());
  const std::string console = till.child.console().substr(console_mark);
  EXPECT_EQ(till.queue_events_from(line_mark), 1u) << console;
}

}  // namespace
}  // namespace belmo::app::test
