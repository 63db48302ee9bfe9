// Records that name another, between two tills of one business through
// `belmo --headless` against the fake backend as the server behaves: an
// expense reaches the other till with its supplier, however long the
// supplier takes to reach the server and however often that till pulls
// meanwhile.
#include "headless_child.hpp"

#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_server_model.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kNamingBusiness = "biz-1";

class NamedRecordsTest : public ::testing::Test {
 protected:
  struct Till {
    std::unique_ptr<HeadlessChild> child;
    fs::path root;
    fs::path database() const { return root / "businesses" / kNamingBusiness / "database.sqlite"; }
    double count(const std::string& sql) const { return sql_number(database(), sql); }
  };

  Till start() {
    auto& app = apps_.emplace_back(support::TempAppDir::Options{});
    Till till;
    till.root = app.app_dir();
    till.child = std::make_unique<HeadlessChild>(
        app.root().string(), std::map<std::string, std::string>{{"BELMO_API_BASE_URL", backend_.base_url()}});
    open_local_business(*till.child, kNamingBusiness);
    sign_in(*till.child, kNamingBusiness);
    return till;
  }

  static void ok(Till& till, const std::string& cmd, json args) {
    const json answer = ask_command(*till.child, cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump() << "\n" << till.child->console();
  }

  static json expense(const std::string& id, const std::string& supplier) {
    return {{"id", id},
            {"amount", 5000},
            {"date", "2026-12-15"},
            {"category", "merchandise_supplies"},
            {"supplierId", supplier}};
  }

  // The pulls the till started (each prints one line, whether it read the
  // feed or its one-second window held it back).
  static std::size_t pulls(const Till& till) {
    const std::string console = till.child->console();
    std::size_t n = 0;
    for (const char* line : {"[sync] GET /sync?", "[sync] omitido: ya se consultó"}) {
      for (std::size_t at = console.find(line); at != std::string::npos; at = console.find(line, at + 1)) ++n;
    }
    return n;
  }

  // Asks for a pull every 100 ms (the product list asks for one), as the
  // notice channel does while the other till writes, until the till has
  // started `n` more.
  static bool pull_on_a_short_rhythm(Till& till, std::size_t n) {
    const std::size_t until = pulls(till) + n;
    return support::eventually(
        [&] {
          ask_command(*till.child, "get_products", json::object());
          std::this_thread::sleep_for(100ms);
          return pulls(till) >= until;
        },
        60s);
  }

  static bool pulls_until(Till& till, const std::function<bool()>& done, std::chrono::milliseconds within) {
    return support::eventually(
        [&] {
          ask_command(*till.child, "get_products", json::object());
          std::this_thread::sleep_for(200ms);
          return done();
        },
        within);
  }

  static void close(Till& till) {
    till.child->close_input();
    EXPECT_EQ(till.child->wait_exit(), 0) << till.child->console();
  }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSyncApi feed_{backend_};
  support::FakeServerModel model_{backend_, resources_, feed_};
  std::deque<support::TempAppDir> apps_;
};

// Till A's supplier does not reach the server (its link drops the request)
// and stays queued; the two expenses naming it wait for it, so till B, which
// pulls many times meanwhile, never holds an expense without its supplier.
TEST_F(NamedRecordsTest, ExpensesOfASupplierStillQueuedReachTheOtherTillWithIt) {
  Till a = start();
  Till b = start();
  backend_.script("POST", "suppliers").drop_connection().persistent();
  ok(a, "create_suppliers", {{"data", {{"id", "s1"}, {"name", "Lácteos del Valle"}}}});
  ok(a, "create_expenses", {{"data", expense("e1", "s1")}});
  ok(a, "create_expenses", {{"data", expense("e2", "s1")}});

  ASSERT_TRUE(pull_on_a_short_rhythm(b, 25)) << b.child->console();
  EXPECT_FALSE(resources_.record(kNamingBusiness, "expenses", "e1").has_value())
      << "an expense went up before its supplier";

  backend_.clear_scripts();
  ASSERT_TRUE(support::eventually([&] { return a.count("SELECT COUNT(*) FROM outbox") == 0; }, 60s))
      << a.child->console();
  const auto stored = resources_.record(kNamingBusiness, "expenses", "e2");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["supplierId"], "s1");

  EXPECT_TRUE(pulls_until(
      b,
      [&] {
        return b.count("SELECT COUNT(*) FROM suppliers WHERE id = 's1'") == 1 &&
               b.count("SELECT COUNT(*) FROM expenses WHERE id IN ('e1', 'e2') AND supplier_id = 's1'") == 2;
      },
      30s))
      << b.child->console();
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM parked_events"), 0);
  // The till started later first: it holds the other's input open.
  close(b);
  close(a);
}

// An expense the server took before its supplier (a lenient server keeps
// the name as sent, as an older till's upload left it) cannot be written
// here yet and is parked. Many pulls later it is still tried by its back-off,
// and the supplier's arrival has it applied at once.
TEST_F(NamedRecordsTest, AnExpenseAheadOfItsSupplierIsAppliedWhenTheSupplierArrives) {
  Till b = start();
  json early = expense("e3", "s2");
  early.update({{"source", "manual"}, {"createdAt", "2026-12-15T10:00:00+00:00"}, {"inventoryMovementIds", json::array()}});
  feed_.append(kNamingBusiness, support::FakeSyncApi::other_till(
                                    {{"id", "ev-expense"}, {"module", "EXPENSE"}, {"type", "CREATE"}, {"data", early}}));
  ASSERT_TRUE(pulls_until(b, [&] { return b.count("SELECT COUNT(*) FROM parked_events") == 1; }, 20s))
      << b.child->console();

  // A full resync wakes every parked event, and this till's bootstrap runs
  // again once its back-off is over (the fake lists nothing): at most one
  // attempt of the pulls' may come from it.
  ASSERT_TRUE(pull_on_a_short_rhythm(b, 3)) << b.child->console();
  const std::string attempts = "SELECT attempts FROM parked_events WHERE event_id = 'ev-expense'";
  const double before = b.count(attempts);
  ASSERT_TRUE(pull_on_a_short_rhythm(b, 25)) << b.child->console();
  EXPECT_LE(b.count(attempts), before + 1) << "the pulls spent its attempts\n" << b.child->console();

  feed_.append(kNamingBusiness, support::FakeSyncApi::other_till({{"id", "ev-supplier"},
                                                                  {"module", "SUPPLIER"},
                                                                  {"type", "CREATE"},
                                                                  {"data", {{"id", "s2"}, {"name", "Verduras"}}}}));
  // Well before its next attempt by time (30 s after it was parked).
  EXPECT_TRUE(pulls_until(
      b, [&] { return b.count("SELECT COUNT(*) FROM expenses WHERE id = 'e3' AND supplier_id = 's2'") == 1; }, 10s))
      << b.child->console();
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM suppliers WHERE id = 's2'"), 1);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM parked_events"), 0);
  close(b);
}

}  // namespace
}  // namespace belmo::app::test
