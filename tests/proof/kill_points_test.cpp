// The till killed as by a power cut at each named kill point, then started
// again until its queue is empty: every acknowledged sale and change is kept
// once here and held once by the backend, every remote event is applied
// once, the databases are intact, nothing stays queued, and no secret shows
// in what the till printed or logged.
#include "proof/kill_harness.hpp"

#include "db/connection.hpp"
#include "records/sync_event.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace belmo::proof {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What the till is made to do while the point is armed.
enum class Drive {
  SalesOnline,     // sales recorded while signed in: each goes up by its direct push
  SalesAtOnce,     // the same, four sales sent at once: their pushes share stamp commits
  VoidOnline,      // two sales uploaded, then one voided
  SalesQueued,     // sales recorded before signing in: the drain sends them as a batch
  RecordsQueued,   // zones and a product created before signing in: the drain, one row at a time, adopting server ids
  ProductOnline,   // a product created while signed in: its direct create adopts the server's id
  ProductOwnId,    // the same with a backend that keeps the client's ids: the direct create settles its row
  Pull,            // the other till's changes (products, stock movements) pulled over several pages
  Archive,         // old sales archived at start-up, day by day
  Switch,          // a sale queued, then the till moved to another business
};

struct KillCase {
  const char* point;  // BELMO_KILL_POINT, as util/kill_point.hpp names it
  Drive drive;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.point; }

std::string case_name(const ::testing::TestParamInfo<KillCase>& info) {
  std::string name = info.param.point;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// An event of the other till, as the feed serves it.
json remote_event(const std::string& id, records::SyncModule module, json data) {
  records::Event event;
  event.id = id;
  event.module = module;
  event.type = records::SyncEventType::CREATE;
  event.created_at = "2026-12-15T10:00:00+00:00";
  event.data = std::move(data);
  json out = json::parse(records::event_to_json(event));
  out.erase("seq");
  return support::FakeSyncApi::other_till(out);
}

class KillPointTest : public KillHarness, public ::testing::WithParamInterface<KillCase> {
 protected:
  void seed_product(const std::string& business) { app::test::seed_coffee_product(database(business)); }

  // Every sale stored here is stored once, is marked uploaded and is held
  // once by the backend, which holds no other; every acknowledged one is
  // among them.
  void expect_sales_once(const std::string& business, const std::vector<std::string>& acknowledged) {
    const std::vector<std::string> local = texts(business, "SELECT id FROM sales");
    const std::set<std::string> distinct(local.begin(), local.end());
    EXPECT_EQ(distinct.size(), local.size());
    for (const std::string& id : acknowledged) EXPECT_TRUE(distinct.contains(id)) << "acknowledged sale lost: " << id;
    for (const std::string& id : local) {
      EXPECT_EQ(resources_.sale_recorded_count(business, id), 1) << id;
    }
    EXPECT_EQ(resources_.ids(business, "sales").size(), local.size());
    EXPECT_EQ(number(business, "SELECT COUNT(*) FROM sales WHERE synced_at IS NULL"), 0);
  }

  bool every_sale_uploaded(const std::string& business) {
    return support::eventually(
        [&] {
          if (number(business, "SELECT COUNT(*) FROM outbox") != 0) return false;
          for (const std::string& id : texts(business, "SELECT id FROM sales")) {
            if (resources_.sale_recorded_count(business, id) != 1) return false;
          }
          return true;
        },
        25s);
  }

  // A restarted till (nothing armed) signed in to `business` and left to
  // empty its queue.
  std::unique_ptr<HeadlessChild> restart_and_settle(const std::string& business, bool rows_due_now) {
    auto child = start();
    EXPECT_TRUE(open_business(*child, business)) << child->console();
    if (rows_due_now) make_rows_due(business);
    EXPECT_TRUE(sign_in(*child, business)) << child->console();
    EXPECT_TRUE(queue_empties(business)) << child->console();
    return child;
  }

  void sales_online(const std::string& point) {
    std::vector<std::string> acknowledged;
    {
      auto child = start(point);
      ASSERT_TRUE(open_business(*child, kBusiness));
      seed_product(kBusiness);
      ASSERT_TRUE(sign_in(*child, kBusiness));
      // A sale's row is due at once, so the drain, woken by the same commit,
      // may claim it before its direct push does and upload it in a batch
      // (the push then leaves it alone): sales go on until one push reaches
      // the point and the till dies (the next sale then gets no answer).
      for (int i = 0; i < 10; ++i) {
        auto id = record_sale(*child);
        if (!id) break;
        acknowledged.push_back(*id);
        std::this_thread::sleep_for(100ms);  // its direct push runs meanwhile
      }
      expect_killed(child, point);
    }
    auto child = restart_and_settle(kBusiness, false);
    EXPECT_TRUE(every_sale_uploaded(kBusiness)) << child->console();
    close(child);
    expect_sales_once(kBusiness, acknowledged);
  }

  // Four sales sent at once, a few times, while signed in: their pushes want
  // their first-send stamps together and share the stamp commits. At the
  // kill, every sale the backend was sent has its stamp on the disk, and so
  // has every sale of the stamp commit the kill followed (sent or not).
  void sales_at_once(const std::string& point) {
    std::vector<std::string> acknowledged;
    {
      auto child = start(point);
      ASSERT_TRUE(open_business(*child, kBusiness));
      seed_product(kBusiness);
      ASSERT_TRUE(sign_in(*child, kBusiness));
      bool alive = true;
      for (int round = 0; round < 5 && alive; ++round) {
        std::vector<json> ids;
        for (int i = 0; i < 4; ++i) {
          ids.push_back("at-once-" + std::to_string(++requests_));
          child->send({{"id", ids.back()}, {"cmd", "create_sale"}, {"args", app::test::coffee_sale_args(1)}});
        }
        for (const json& id : ids) {
          const auto answer = child->answer_to(id, 5s);
          if (!answer) {
            alive = false;
            break;
          }
          if (answer->contains("ok")) acknowledged.push_back((*answer)["ok"]["id"].get<std::string>());
        }
        std::this_thread::sleep_for(200ms);  // their pushes run meanwhile
      }
      expect_killed(child, point);
    }
    const std::vector<std::string> sales = texts(kBusiness, "SELECT id FROM sales");
    const std::vector<std::string> stamped =
        texts(kBusiness, "SELECT sale_id FROM sale_stock_effects WHERE first_sent_at IS NOT NULL");
    EXPECT_EQ(number(kBusiness, "SELECT COUNT(*) FROM sale_stock_effects"), static_cast<double>(sales.size()))
        << "every sale keeps its stock effect, where the stamp goes";
    EXPECT_FALSE(stamped.empty()) << "the kill came after a stamp commit";
    for (const std::string& id : sales) {
      if (resources_.sale_arrival_count(kBusiness, id) > 0) {
        EXPECT_NE(std::find(stamped.begin(), stamped.end(), id), stamped.end()) << "sent before its stamp: " << id;
      }
    }
    auto child = restart_and_settle(kBusiness, false);
    EXPECT_TRUE(every_sale_uploaded(kBusiness)) << child->console();
    close(child);
    expect_sales_once(kBusiness, acknowledged);
  }

  void void_online(const std::string& point) {
    std::vector<std::string> sales;
    bool void_acknowledged = false;
    {
      auto child = start(point);
      ASSERT_TRUE(open_business(*child, kBusiness));
      seed_product(kBusiness);
      ASSERT_TRUE(sign_in(*child, kBusiness));
      for (int i = 0; i < 2; ++i) {
        auto id = record_sale(*child);
        ASSERT_TRUE(id) << child->console();
        sales.push_back(*id);
      }
      ASSERT_TRUE(support::eventually([&] {
        return resources_.sale_recorded_count(kBusiness, sales[0]) == 1 &&
               resources_.sale_recorded_count(kBusiness, sales[1]) == 1;
      })) << child->console();
      // The server having the sales is not enough: until a sale's own push
      // has settled its row here, that push still holds the sale, and a
      // void made meanwhile is left to the drain instead of going by its
      // own push, the path this case is about.
      ASSERT_TRUE(queue_empties(kBusiness)) << child->console();
      const auto voided = ask(*child, "delete_sale", {{"saleId", sales[0]}});
      void_acknowledged = voided && voided->contains("ok");
      expect_killed(child, point);
    }
    auto child = restart_and_settle(kBusiness, true);
    close(child);
    expect_sales_once(kBusiness, sales);
    const bool voided_here = number(kBusiness, "SELECT status FROM sales WHERE id = '" + sales[0] + "'") == 0;
    if (void_acknowledged) {
      EXPECT_TRUE(voided_here) << "acknowledged void lost";
    }
    EXPECT_EQ(resources_.voided(kBusiness, sales[0]), voided_here);
    EXPECT_EQ(number(kBusiness, "SELECT status FROM sales WHERE id = '" + sales[1] + "'"), 1);
    EXPECT_FALSE(resources_.voided(kBusiness, sales[1]));
  }

  void sales_queued(const std::string& point) {
    std::vector<std::string> acknowledged;
    {
      auto child = start(point);
      ASSERT_TRUE(open_business(*child, kBusiness));
      seed_product(kBusiness);
      for (int i = 0; i < 3; ++i) {
        auto id = record_sale(*child);
        ASSERT_TRUE(id) << child->console();
        acknowledged.push_back(*id);
      }
      ASSERT_EQ(number(kBusiness, "SELECT COUNT(*) FROM outbox"), 3) << "no session: the sales wait in the queue";
      sign_in(*child, kBusiness);
      expect_killed(child, point);
    }
    auto child = restart_and_settle(kBusiness, false);
    EXPECT_TRUE(every_sale_uploaded(kBusiness)) << child->console();
    close(child);
    expect_sales_once(kBusiness, acknowledged);
  }

  // Each created record is here once, under the server's id, and the server
  // stored one create of it.
  void expect_records_once(const std::string& path, const std::string& table,
                           const std::vector<std::string>& client_ids) {
    const std::vector<std::string> server = resources_.ids(kBusiness, path);
    EXPECT_EQ(server.size(), client_ids.size()) << path;
    for (const std::string& client_id : client_ids) {
      EXPECT_EQ(resources_.create_count(kBusiness, path, client_id), 1) << path << " " << client_id;
      const std::string server_id = resources_.server_id_for(kBusiness, path, client_id).value_or(client_id);
      EXPECT_EQ(number(kBusiness, "SELECT COUNT(*) FROM " + table + " WHERE id = '" + server_id + "'"), 1)
          << table << " " << server_id;
      if (server_id != client_id) {
        EXPECT_EQ(number(kBusiness, "SELECT COUNT(*) FROM " + table + " WHERE id = '" + client_id + "'"), 0)
            << table << " " << client_id;
      }
    }
  }

  std::optional<std::string> create(HeadlessChild& child, const std::string& cmd, json data) {
    const auto answer = ask(child, cmd, {{"data", std::move(data)}});
    if (!answer) return std::nullopt;
    EXPECT_TRUE(answer->contains("ok")) << answer->dump();
    if (!answer->contains("ok")) return std::nullopt;
    return (*answer)["ok"]["id"].get<std::string>();
  }

  void records_queued(const std::string& point) {
    resources_.assign_server_ids("zones");
    resources_.assign_server_ids("products");
    std::vector<std::string> zones;
    std::vector<std::string> products;
    {
      auto child = start(point);
      ASSERT_TRUE(open_business(*child, kBusiness));
      for (const char* name : {"Terraza", "Patio"}) {
        auto id = create(*child, "create_zones", {{"name", name}});
        ASSERT_TRUE(id);
        zones.push_back(*id);
      }
      auto product = create(*child, "create_products", {{"id", "p-te"}, {"name", "Té"}, {"price", 2000}});
      ASSERT_TRUE(product);
      products.push_back(*product);
      make_rows_due(kBusiness);
      sign_in(*child, kBusiness);
      expect_killed(child, point);
    }
    auto child = restart_and_settle(kBusiness, true);
    close(child);
    expect_records_once("zones", "zones", zones);
    expect_records_once("products", "products", products);
  }

  void product_online(const std::string& point, bool server_ids) {
    resources_.assign_server_ids("products", server_ids);
    std::vector<std::string> products;
    {
      auto child = start(point);
      ASSERT_TRUE(open_business(*child, kBusiness));
      ASSERT_TRUE(sign_in(*child, kBusiness));
      // The push runs beside the command and may reach its point before the
      // answer is written; the product is stored here, under the id given,
      // before either, so it is held to the same end either way.
      auto product = create(*child, "create_products", {{"id", "p-te"}, {"name", "Té"}, {"price", 2000}});
      products.push_back(product.value_or("p-te"));
      expect_killed(child, point);
    }
    auto child = restart_and_settle(kBusiness, true);
    close(child);
    expect_records_once("products", "products", products);
  }

  void pull(const std::string& point) {
    feed_.set_page_size(2);
    std::vector<std::string> events;
    std::int64_t last_seq = 0;
    auto append = [&](const std::string& id, records::SyncModule module, json data) {
      last_seq = feed_.append(kBusiness, remote_event(id, module, std::move(data)));
      events.push_back(id);
    };
    append("ev-p1", records::SyncModule::Product, {{"id", "p-r1"}, {"name", "Té"}, {"price", 2500}});
    for (int i = 1; i <= 3; ++i) {
      append("ev-m" + std::to_string(i), records::SyncModule::StockMovement,
             {{"ingredientId", "ing-a"}, {"type", "IN"}, {"quantity", 2}});
    }
    append("ev-p2", records::SyncModule::Product, {{"id", "p-r2"}, {"name", "Agua"}, {"price", 1800}});

    const auto all_applied = [&] {
      for (const std::string& id : events) {
        if (number(kBusiness, "SELECT COUNT(*) FROM applied_events WHERE event_id = '" + id + "'") != 1) return false;
      }
      const auto acks = feed_.acks(kBusiness);
      return !acks.empty() && acks.back().value("ackedSeq", std::int64_t{0}) == last_seq;
    };
    {
      auto child = start(point);
      ASSERT_TRUE(open_business(*child, kBusiness));
      {
        auto db = db::Connection::open(database(kBusiness).string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("INSERT INTO ingredients (id, name, stock) VALUES ('ing-a', 'Harina', 10)"));
      }
      sign_in(*child, kBusiness);
      // Asking for the products asks for a pull; until the till dies.
      for (int i = 0; i < 50 && ask(*child, "get_products", json::object(), 5s); ++i) {
        std::this_thread::sleep_for(200ms);
      }
      expect_killed(child, point);
    }
    auto child = restart_and_settle(kBusiness, false);
    EXPECT_TRUE(support::eventually(
        [&] {
          if (all_applied()) return true;
          ask(*child, "get_products");
          std::this_thread::sleep_for(200ms);
          return false;
        },
        25s))
        << child->console();
    close(child);
    EXPECT_EQ(number(kBusiness, "SELECT COUNT(*) FROM applied_events"), static_cast<double>(events.size()));
    EXPECT_EQ(number(kBusiness, "SELECT COUNT(*) FROM products WHERE id IN ('p-r1', 'p-r2')"), 2);
    EXPECT_EQ(number(kBusiness, "SELECT stock FROM ingredients WHERE id = 'ing-a'"), 16) << "each movement once";
    EXPECT_EQ(number(kBusiness, "SELECT COUNT(*) FROM stock_movements WHERE ingredient_id = 'ing-a'"), 3);
    EXPECT_EQ(number(kBusiness, "SELECT COUNT(*) FROM parked_events"), 0);
  }

  void archive(const std::string& point) {
    const std::vector<std::string> old = {"old-1", "old-2", "old-3"};
    {
      auto child = start();
      ASSERT_TRUE(open_business(*child, kBusiness));
      seed_product(kBusiness);
      auto db = db::Connection::open(database(kBusiness).string());
      ASSERT_TRUE(db);
      for (std::size_t i = 0; i < old.size(); ++i) {
        const std::string day = "2020-01-0" + std::to_string(i + 1) + "T17:00:00+00:00";
        ASSERT_TRUE(db->execute_with("INSERT INTO sales (id, created_at, status, payment_method, destination, "
                                     "synced_at, created_at_utc) VALUES (?, ?, 1, 0, 'Llevar', ?, ?)",
                                     old[i], day, day, day));
        ASSERT_TRUE(db->execute_with("INSERT INTO sale_items (id, product_id, product_unit_price, product_name, "
                                     "quantity, sale_id) VALUES (?, 'p1', 1500, 'Café', 1, ?)",
                                     "item-" + old[i], old[i]));
      }
      close(child);
    }
    {
      // The start-up archive of the business left open.
      auto child = start(point);
      expect_killed(child, point);
    }
    auto child = start();
    ASSERT_TRUE(open_business(*child, kBusiness));
    const auto history = folder(kBusiness) / "sales.sqlite";
    EXPECT_TRUE(support::eventually(
        [&] {
          return number(kBusiness, "SELECT COUNT(*) FROM sales WHERE id LIKE 'old-%'") == 0 &&
                 number_in(history, "SELECT COUNT(*) FROM sales WHERE id LIKE 'old-%'") == 3;
        },
        20s))
        << child->console();
    close(child);
    for (const std::string& id : old) {
      EXPECT_EQ(number_in(history, "SELECT COUNT(*) FROM sales WHERE id = '" + id + "'"), 1) << id;
      EXPECT_EQ(number_in(history, "SELECT status FROM sales WHERE id = '" + id + "'"), 1) << id;
    }
  }

  void business_switch(const std::string& point) {
    std::vector<std::string> acknowledged;
    {
      // The other business has a database on this machine (an unconfirmed
      // switch needs one), and a sale waits in the queue of the one left open.
      std::filesystem::create_directories(folder(kOtherBusiness));
      std::ofstream(database(kOtherBusiness)).flush();
      std::filesystem::permissions(database(kOtherBusiness), std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write);
      auto child = start();
      ASSERT_TRUE(open_business(*child, kBusiness));
      seed_product(kBusiness);
      auto id = record_sale(*child);
      ASSERT_TRUE(id);
      acknowledged.push_back(*id);
      close(child);
    }
    {
      auto child = start(point);
      open_business(*child, kOtherBusiness);
      expect_killed(child, point);
    }
    auto child = restart_and_settle(kBusiness, false);
    EXPECT_TRUE(every_sale_uploaded(kBusiness)) << child->console();
    // The other business opens as well.
    EXPECT_TRUE(open_business(*child, kOtherBusiness));
    const auto active = ask(*child, "get_active_local_business");
    ASSERT_TRUE(active);
    EXPECT_EQ((*active)["ok"], kOtherBusiness) << active->dump();
    close(child);
    expect_sales_once(kBusiness, acknowledged);
    EXPECT_EQ(number(kOtherBusiness, "SELECT COUNT(*) FROM sales"), 0);
  }

  void run(const KillCase& c) {
    switch (c.drive) {
      case Drive::SalesOnline: sales_online(c.point); break;
      case Drive::SalesAtOnce: sales_at_once(c.point); break;
      case Drive::VoidOnline: void_online(c.point); break;
      case Drive::SalesQueued: sales_queued(c.point); break;
      case Drive::RecordsQueued: records_queued(c.point); break;
      case Drive::ProductOnline: product_online(c.point, true); break;
      case Drive::ProductOwnId: product_online(c.point, false); break;
      case Drive::Pull: pull(c.point); break;
      case Drive::Archive: archive(c.point); break;
      case Drive::Switch: business_switch(c.point); break;
    }
    expect_sound_end();
  }
};

TEST_P(KillPointTest, NothingIsLostOrDoubled) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Sale, KillPointTest,
                         ::testing::Values(KillCase{"sale-before-commit", Drive::SalesOnline},
                                           KillCase{"sale-after-commit", Drive::SalesOnline},
                                           // the second sale dies with its queue row inserted, uncommitted
                                           KillCase{"outbox-enqueue:2", Drive::SalesOnline},
                                           KillCase{"direct-before-request", Drive::SalesOnline},
                                           KillCase{"direct-after-answer", Drive::SalesOnline},
                                           KillCase{"direct-before-settle", Drive::SalesOnline},
                                           KillCase{"direct-settled", Drive::SalesOnline}),
                         case_name);

INSTANTIATE_TEST_SUITE_P(StampGroups, KillPointTest,
                         ::testing::Values(KillCase{"direct-stamps-committed", Drive::SalesAtOnce},
                                           KillCase{"direct-stamps-committed:3", Drive::SalesAtOnce},
                                           KillCase{"direct-before-request:3", Drive::SalesAtOnce}),
                         case_name);

INSTANTIATE_TEST_SUITE_P(Void, KillPointTest,
                         ::testing::Values(KillCase{"void-before-commit", Drive::VoidOnline},
                                           KillCase{"void-after-commit", Drive::VoidOnline},
                                           // each sale queues a row first: the third one is the void's
                                           KillCase{"outbox-enqueue:3", Drive::VoidOnline},
                                           KillCase{"void-push-after-answer", Drive::VoidOnline}),
                         case_name);

INSTANTIATE_TEST_SUITE_P(Drain, KillPointTest,
                         ::testing::Values(KillCase{"batch-before-request", Drive::SalesQueued},
                                           KillCase{"batch-after-answer", Drive::SalesQueued},
                                           KillCase{"batch-before-settle-commit", Drive::SalesQueued},
                                           KillCase{"drain-before-request:2", Drive::RecordsQueued},
                                           KillCase{"drain-after-answer", Drive::RecordsQueued},
                                           KillCase{"adoption-before-commit", Drive::RecordsQueued}),
                         case_name);

INSTANTIATE_TEST_SUITE_P(DirectAdoption, KillPointTest,
                         ::testing::Values(KillCase{"adoption-before-commit", Drive::ProductOnline},
                                           KillCase{"direct-before-settle", Drive::ProductOwnId}),
                         case_name);

INSTANTIATE_TEST_SUITE_P(Pull, KillPointTest,
                         ::testing::Values(KillCase{"pull-before-event:2", Drive::Pull},
                                           KillCase{"pull-before-page-commit", Drive::Pull},
                                           KillCase{"pull-after-apply", Drive::Pull},
                                           KillCase{"pull-before-ack", Drive::Pull}),
                         case_name);

INSTANTIATE_TEST_SUITE_P(Archive, KillPointTest,
                         ::testing::Values(KillCase{"archive-before-day:2", Drive::Archive},
                                           KillCase{"archive-day-copied", Drive::Archive},
                                           KillCase{"archive-before-hot-delete", Drive::Archive}),
                         case_name);

INSTANTIATE_TEST_SUITE_P(Switch, KillPointTest,
                         ::testing::Values(KillCase{"switch-after-settings", Drive::Switch},
                                           KillCase{"switch-after-pools-closed", Drive::Switch},
                                           KillCase{"switch-after-reopen", Drive::Switch}),
                         case_name);

}  // namespace
}  // namespace belmo::proof
