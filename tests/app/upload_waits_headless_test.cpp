// How long uploads wait, seen from outside: `belmo --headless` against the
// fake backend. A row that waited only for a session goes up when one
// arrives; a row the server answered with 503 keeps its back-off however
// many other requests succeed meanwhile; a row that waits for another row
// goes once that row is settled.

#include "headless_child.hpp"

#include "db/connection.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/jwt.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;

// A till with its business open and the fake backend behind it.
struct WaitingTill {
  support::TempAppDir app{support::TempAppDir::Options{}};
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi resources{backend};
  std::filesystem::path db_file = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";
  HeadlessChild child{app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}}};

  WaitingTill() { open_local_business(child, "biz-1"); }

  void ok(const std::string& id, const char* cmd, json args) {
    child.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    auto answer = child.answer_to(id);
    EXPECT_TRUE(answer && answer->contains("ok")) << cmd << ": " << (answer ? answer->dump() : "no answer");
  }

  std::string row_text(const std::string& sql) {
    auto db = db::Connection::open(db_file.string());
    if (!db) return "<no database>";
    auto value = db->query_optional(sql, [](const db::Row& r) { return r.is_null(0) ? std::string("NULL") : r.text(0); });
    return value && *value ? **value : std::string("<none>");
  }

  void execute(const std::string& sql) {
    auto db = db::Connection::open(db_file.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(sql));
  }

  ~WaitingTill() {
    child.close_input();
    EXPECT_EQ(child.wait_exit(), 0);
  }
};

// The session ran out (the backend refused the token and then its refresh),
// so the direct upload of a change was refused and the row waits for a new
// sign-in: once the user signs in again it goes up in seconds, not after the
// wait it was given.
TEST(UploadWaitsHeadlessTest, ARowRefusedForTheSessionGoesUpWhenANewSessionArrives) {
  WaitingTill till;
  sign_in(till.child, "biz-1");
  till.ok("c", "create_customers", {{"data", {{"id", "c1"}, {"name", "Ana"}}}});
  ASSERT_TRUE(support::eventually([&] { return sql_number(till.db_file, "SELECT COUNT(*) FROM outbox") == 0; },
                                  std::chrono::seconds(10)));

  till.backend.script("PUT", "customers/{id}").status(401).persistent();
  till.sessions.reject_refresh();
  till.ok("u", "update_customers", {{"id", "c1"}, {"data", {{"id", "c1"}, {"name", "Ana María"}}}});
  ASSERT_TRUE(support::eventually(
      [&] { return till.row_text("SELECT last_error FROM outbox WHERE entity = 'customer'") == "Unauthorized"; },
      std::chrono::seconds(10)))
      << till.child.console();

  till.backend.clear_scripts();
  till.sessions.accept_refresh("biz-1");
  till.child.send({{"id", "login-again"},
                   {"cmd", "set_user_authenticated"},
                   {"args",
                    {{"user",
                      {{"email", "ana@example.com"},
                       {"token", support::mint_token_for("biz-1")},
                       {"refreshToken", "r2"}}}}}});
  ASSERT_TRUE(till.child.answer_to("login-again"));
  EXPECT_TRUE(support::eventually([&] { return sql_number(till.db_file, "SELECT COUNT(*) FROM outbox") == 0; },
                                  std::chrono::seconds(15)))
      << till.child.console();
  const auto stored = till.resources.record("biz-1", "customers", "c1");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["name"], "Ana María");
}

// A route that answers 503: the row that got the answer keeps its back-off
// (stored as the HTTP status the server gave) while other requests succeed
// and bring the backend back online; it is not posted again each time.
TEST(UploadWaitsHeadlessTest, ARowAnswered503KeepsItsBackOffWhileOtherRequestsSucceed) {
  WaitingTill till;
  sign_in(till.child, "biz-1");
  till.backend.script("POST", "customers").status(503).persistent();
  till.ok("c", "create_customers", {{"data", {{"id", "c1"}, {"name", "Ana"}}}});
  ASSERT_TRUE(till.backend.wait_for("POST", "customers", 1));
  // The head start over: the next drain pass posts the row and records the
  // answer.
  till.execute("UPDATE outbox SET next_attempt_at = '2000-01-01T00:00:00+00:00'");
  till.ok("s1", "create_suppliers", {{"data", {{"id", "s1"}, {"name", "Proveedor 1"}}}});
  ASSERT_TRUE(support::eventually(
      [&] { return till.row_text("SELECT last_error FROM outbox WHERE entity = 'customer'") != "NULL"; },
      std::chrono::seconds(10)))
      << till.child.console();
  EXPECT_EQ(till.row_text("SELECT last_error FROM outbox WHERE entity = 'customer'"), "HttpStatus(503, None)");
  const std::string waits_until = till.row_text("SELECT next_attempt_at FROM outbox WHERE entity = 'customer'");
  const std::size_t posted = till.backend.count("POST", "customers");

  // Each supplier goes up at once and finds the backend offline after the
  // 503: its reply brings it back online.
  for (int i = 2; i <= 4; ++i) {
    const std::string id = fmt::format("s{}", i);
    till.ok(id, "create_suppliers", {{"data", {{"id", id}, {"name", fmt::format("Proveedor {}", i)}}}});
    ASSERT_TRUE(till.backend.wait_for("POST", "suppliers", static_cast<std::size_t>(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  EXPECT_EQ(till.backend.count("POST", "customers"), posted) << till.child.console();
  EXPECT_EQ(till.row_text("SELECT next_attempt_at FROM outbox WHERE entity = 'customer'"), waits_until);
}

// Signed out, a product and sales of it are recorded; the user signs in at
// once. The product's create had no direct upload to wait for, and the sales
// wait only for the product: all of it is on the backend in seconds, well
// before the product's head start and the sales' 60 s postponement.
TEST(UploadWaitsHeadlessTest, AProductAndItsSalesMadeSignedOutGoUpRightAfterTheSignIn) {
  WaitingTill till;
  till.ok("p", "create_products", {{"data", {{"id", "p1"}, {"name", "Café"}, {"price", 1500}}}});
  for (int i = 0; i < 20; ++i) till.ok(fmt::format("s{}", i), "create_sale", coffee_sale_args(1));
  sign_in(till.child, "biz-1");
  EXPECT_TRUE(support::eventually([&] { return till.resources.ids("biz-1", "sales").size() == 20; },
                                  std::chrono::seconds(15)))
      << till.child.console();
  EXPECT_TRUE(till.resources.record("biz-1", "products", "p1").has_value());
  EXPECT_EQ(till.backend.count("POST", "/api/products"), 1u);
}

// Signed in, an ingredient is created and a recipe naming it is saved at
// once: the drain finds the recipe waiting for the ingredient's create,
// which its direct upload is still sending. Once that upload settles the
// create, the recipe goes up, not 60 s later.
TEST(UploadWaitsHeadlessTest, ARecipeWaitingForItsIngredientGoesUpOnceTheIngredientIsUploaded) {
  WaitingTill till;
  sign_in(till.child, "biz-1");
  till.ok("p", "create_products", {{"data", {{"id", "p1"}, {"name", "Café"}, {"price", 1500}}}});
  ASSERT_TRUE(support::eventually([&] { return sql_number(till.db_file, "SELECT COUNT(*) FROM outbox") == 0; },
                                  std::chrono::seconds(10)));
  // The ingredient's create is held at the backend for a second: the drain
  // pass that the recipe wakes runs meanwhile.
  till.resources.lose_reply_after_commit("POST", "ingredients", std::chrono::milliseconds(1000));
  till.child.send({{"id", "i"},
                   {"cmd", "create_ingredients"},
                   {"args", {{"data", {{"name", "Leche"}, {"stock", 4}, {"criticalStock", 1}, {"stokeable", true},
                                       {"unit", "l"}}}}}});
  const auto ingredient = till.child.answer_to("i");
  ASSERT_TRUE(ingredient && ingredient->contains("ok")) << (ingredient ? ingredient->dump() : "no answer");
  const std::string ingredient_id = (*ingredient)["ok"].value("id", "");
  till.ok("r", "save_recipe", {{"productId", "p1"}, {"components", {{{"ingredientId", ingredient_id}, {"quantity", 0.2}}}}});
  EXPECT_TRUE(support::eventually([&] { return sql_number(till.db_file, "SELECT COUNT(*) FROM outbox") == 0; },
                                  std::chrono::seconds(15)))
      << till.child.console();
  EXPECT_TRUE(till.resources.record("biz-1", "inventory/recipes", "p1").has_value()) << till.child.console();
}

}  // namespace
}  // namespace belmo::app::test
