/*
 * Runs the till as a child process against a fake backend, makes changes through the till's
 * commands and checks afterwards what the server holds. Each helper that makes a change also adds
 * it to a ledger with the values the server should end up with, and the final check compares that
 * ledger with the server, the till's outbox table and its sales rows. The till must be started
 * before any command or queue query, because that step selects the business whose database they
 * use. A test then makes its changes, lets recover end the faults and empty the queue, and checks
 * last. The teardown searches the till's console and error logs for every token the test used.
 */
#include "proof/fault_fixture.hpp"

#include "db/connection.hpp"
#include "proof/secret_scan.hpp"
#include "support/eventually.hpp"
#include "support/jwt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace belmo::proof {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

json order_item(const char* product, int quantity) {
  return {{"productId", product}, {"quantity", quantity}, {"destination", "Mesa"}};
}

// Whether every (productId, quantity) of `wanted` is among the record's items.
bool has_items(const json& record, const json& wanted) {
  if (!record.contains("items") || !record["items"].is_array()) return false;
  for (const json& w : wanted) {
    bool found = false;
    for (const json& item : record["items"]) {
      // A missing field reads as "" or 0 and so matches no real item. Quantities are compared as
      // doubles, which makes 2 and 2.0 equal.
      if (item.value("productId", "") == w.value("productId", "") &&
          item.value("quantity", 0.0) == w.value("quantity", 0.0))
        found = true;
    }
    if (!found) return false;
  }
  // Equal sizes rule out items nobody asked for: a record with p1, p2 and a third product holds
  // all that is wanted and still fails here.
  return record["items"].size() == wanted.size();
}

}  // namespace

std::string change_name(const Change& change) {
  switch (change.kind) {
    case Change::Kind::Sale: return "sale " + change.id;
    case Change::Kind::Void: return "void of sale " + change.id;
    case Change::Kind::Customer: return "customer " + change.id;
    case Change::Kind::Product: return "product " + change.id;
    case Change::Kind::Order: return "order " + change.id;
    case Change::Kind::Expense: return "expense " + change.id;
  }
  return change.id;
}

// The sessions and resources are built on the backend, so it comes first here, and TearDown and
// restart_backend_on drop it after them.
void FaultTest::SetUp() {
  proof::clear();
  app_.emplace(support::TempAppDir::Options{});
  backend_.emplace();
  sessions_.emplace(*backend_);
  resources_.emplace(*backend_);
  sessions_->accept_refresh(std::string(kFaultBusiness));
  token_ = support::mint_token_for(kFaultBusiness);
  refresh_token_ = "rt-fault-7c1d9e04b35a";
}

void FaultTest::TearDown() {
  if (child_) {
    // Closing the input lets the till end by itself; it is killed only if it is still running
    // after 30 seconds.
    child_->close_input();
    if (!child_->wait_exit(30s)) child_->kill();
    // Reads on until no line comes for 100 ms, so that the last output is in before the console
    // text is taken for the scan.
    while (child_->next_line(100ms)) {
    }
    collect_output("console of the till", child_->console());
    if (HasFailure()) ADD_FAILURE() << "console of the till:\n" << child_->console();
  }
  // Read after the child has ended, so that entries written while it shut down are searched too.
  collect_error_logs("error log", app_->app_dir());
  add_secret("session token", token_);
  add_secret("refresh token", refresh_token_);
  // These were saved by stop_backend from backends that a restart has replaced, whose journals are
  // gone by now.
  for (const auto& t : tokens_seen_) add_secret("session token (refreshed)", t);
  if (backend_) {
    for (const auto& r : backend_->journal()) {
      if (auto bearer = r.bearer_token()) add_secret("session token (refreshed)", *bearer);
    }
  }
  if (sessions_) {
    for (const auto& t : sessions_->refresh_tokens_received()) add_secret("refresh token (refreshed)", t);
    if (auto user = sessions_->last_issued_user()) {
      add_secret("session token (refreshed)", user->value("token", ""));
      add_secret("refresh token (refreshed)", user->value("refreshToken", ""));
    }
  }
  // Has to follow all the calls above, since it can only find the secrets and texts handed over
  // before it.
  const auto findings = find_secrets();
  EXPECT_TRUE(findings.empty()) << describe(findings);

  child_.reset();
  if (backend_) backend_->stop();
  resources_.reset();
  sessions_.reset();
  backend_.reset();
  app_.reset();
}

std::filesystem::path FaultTest::database() const {
  return app_->app_dir() / "businesses" / kFaultBusiness / "database.sqlite";
}

// The lookahead turns down paths that begin with auth/, so a fault scripted on these routes hits
// sales/batch but leaves auth/refresh working.
support::PathPattern FaultTest::change_routes() { return support::PathPattern::regex("(?!auth/).*"); }

void FaultTest::start_till(std::optional<std::string> base_url) {
  std::map<std::string, std::string> env = extra_env_;
  // Set after the copy, so it wins over a value of the same name in extra_env_.
  env["BELMO_API_BASE_URL"] = base_url.value_or(backend_->base_url());
  child_.emplace(app_->root().string(), env);
  // Must come before the insert below, which writes into the products table of this business's
  // database.
  ok("switch_local_business", {{"businessId", kFaultBusiness}});
  {
    auto db = db::Connection::open(database().string());
    // A failed assertion here leaves only this function, not the test, so the user would then not
    // be signed in.
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->execute("INSERT INTO products (id, name, price) VALUES ('p1', 'Café', 1500), ('p2', 'Pan', 800)"));
  }
  ok("set_user_authenticated",
     {{"user", {{"email", "ana@example.com"}, {"token", token_}, {"refreshToken", refresh_token_}}}});
}

// Accepts any reply, an error included; ok is the variant that requires success. The growing id
// ties a reply to its command.
json FaultTest::call(const std::string& cmd, json args) {
  const int id = ++next_id_;
  child_->send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
  auto reply = child_->answer_to(id, 60s);
  EXPECT_TRUE(reply) << cmd << " did not answer\n" << child_->console();
  return reply ? *reply : json();
}

json FaultTest::ok(const std::string& cmd, json args) {
  json reply = call(cmd, args);
  EXPECT_TRUE(reply.contains("ok")) << cmd << " " << args.dump() << ": " << reply.dump();
  return reply.value("ok", json());
}

// A count of zero leaves that product out of the sale. The ledger keeps just the product and the
// quantity, the two fields has_items compares.
std::string FaultTest::record_sale(int coffees, int breads) {
  json items = json::array();
  json wanted = json::array();
  if (coffees > 0) {
    items.push_back({{"productId", "p1"}, {"quantity", coffees}, {"productUnitPrice", 1500}, {"productName", "Café"}});
    wanted.push_back({{"productId", "p1"}, {"quantity", coffees}});
  }
  if (breads > 0) {
    items.push_back({{"productId", "p2"}, {"quantity", breads}, {"productUnitPrice", 800}, {"productName", "Pan"}});
    wanted.push_back({{"productId", "p2"}, {"quantity", breads}});
  }
  const json created =
      ok("create_sale", {{"sale", {{"items", items}, {"destination", "Llevar"}, {"paymentMethod", 0}}}});
  const std::string id = created.is_object() ? created.value("id", "") : "";
  EXPECT_FALSE(id.empty()) << created.dump();
  // A sale without an id could not be looked up on the server, and the check above has already
  // reported it.
  if (!id.empty()) ledger_.push_back({Change::Kind::Sale, id, {{"items", wanted}}});
  return id;
}

void FaultTest::void_sale(const std::string& id) {
  const json voided = ok("delete_sale", {{"saleId", id}});
  EXPECT_EQ(voided.value("outcome", ""), "voided") << voided.dump();
  // The sale keeps its own ledger entry, so a voided sale must have been recorded once and also be
  // voided.
  ledger_.push_back({Change::Kind::Void, id, json::object()});
}

void FaultTest::create_customer(const std::string& id, const std::string& name) {
  ok("create_customers", {{"data", {{"id", id}, {"name", name}}}});
  ledger_.push_back({Change::Kind::Customer, id, {{"name", name}}});
}

void FaultTest::create_product(const std::string& id, const std::string& name, int price) {
  ok("create_products", {{"data", {{"id", id}, {"name", name}, {"price", price}}}});
  ledger_.push_back({Change::Kind::Product, id, {{"name", name}, {"price", price}}});
}

void FaultTest::create_and_change_order(const std::string& id) {
  ok("create_orders", {{"data", {{"id", id}, {"items", {order_item("p1", 2)}}, {"destination", "Mesa"}}}});
  ok("update_orders",
     {{"id", id}, {"data", {{"items", {order_item("p1", 3), order_item("p2", 1)}}, {"destination", "Mesa"}}}});
  // Holds the order as it is after the update, 3 of p1 and 1 of p2. If only the creation reached
  // the server, its 2 of p1 would not match.
  ledger_.push_back({Change::Kind::Order,
                     id,
                     {{"items", json::array({{{"productId", "p1"}, {"quantity", 3}}, {{"productId", "p2"}, {"quantity", 1}}})}}});
}

void FaultTest::create_expense(const std::string& id, int amount) {
  ok("create_expenses", {{"data", {{"id", id}, {"amount", amount}, {"date", "2026-12-15"}, {"category", "utilities"}}}});
  ledger_.push_back({Change::Kind::Expense, id, {{"amount", amount}}});
}

// The tag keeps the ids apart, so a test can call this more than once. One call adds nine ledger
// entries: four sales, a customer, a product, an order, an expense and a void.
void FaultTest::make_mix(const std::string& tag) {
  record_sale(2, 1);
  const std::string voided = record_sale(1);
  record_sale(0, 3);
  create_customer("cus-" + tag, "Cliente " + tag);
  create_product("prd-" + tag, "Producto " + tag, 2500);
  create_and_change_order("ord-" + tag);
  create_expense("exp-" + tag, 12000);
  // Voided only after the other changes, so that the sale and its void do not stand next to each
  // other in the queue.
  if (!voided.empty()) void_sale(voided);
  record_sale(1, 1);
}

// Dead rows are included, with a missing error read as "". A database that cannot be opened or
// read gives no rows.
std::vector<LeftRow> FaultTest::queue_rows() {
  auto db = db::Connection::open(database().string());
  if (!db) return {};
  auto rows = db->query_all(
      "SELECT entity, entity_id, op, attempts, COALESCE(last_error, ''), dead_at IS NOT NULL FROM outbox ORDER BY seq, id",
      [](const db::Row& r) {
        return LeftRow{r.text(0), r.text(1), r.text(2), r.int64(3), r.text(4), r.int64(5) != 0};
      });
  return rows ? *rows : std::vector<LeftRow>{};
}

// Counts only rows that can still be sent. Failure gives -1, which recover does not take for an
// empty queue.
std::int64_t FaultTest::queue_size() {
  auto db = db::Connection::open(database().string());
  if (!db) return -1;
  return db->query_one("SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL", [](const db::Row& r) { return r.int64(0); })
      .value_or(-1);
}

// Running out of time is no failure here; the rows still waiting are reported by
// expect_every_change_once.
void FaultTest::recover(std::chrono::seconds within) {
  backend_->clear_scripts();
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The back-off of every waiting row runs out.
      auto db = db::Connection::open(database().string());
      // Repeated in every round, because an attempt that fails may set a new waiting time. Dead
      // rows are left alone.
      if (db) (void)db->execute("UPDATE outbox SET next_attempt_at = '2000-01-01T00:00:00+00:00' WHERE dead_at IS NULL");
    }
    // Uses call and not ok, so a round that answers with an error does not fail the test and the
    // loop tries again.
    call("sync");
    if (queue_size() == 0) return;
    std::this_thread::sleep_for(200ms);
  }
}

void FaultTest::expect_every_change_once(const std::vector<std::string>& expected_dead) {
  std::vector<std::string> dead;
  for (const LeftRow& row : queue_rows()) {
    const std::string name = fmt::format("{} {} {}", row.entity, row.entity_id, row.op);
    // The name alone is not enough: a row that is expected to die but is still waiting counts as
    // left over.
    const bool expected =
        row.dead && std::find(expected_dead.begin(), expected_dead.end(), name) != expected_dead.end();
    if (expected) dead.push_back(name);
    EXPECT_TRUE(expected) << "left in the queue" << (row.dead ? " (dead)" : "") << ": " << name
                          << ", attempts " << row.attempts << ", last error " << row.last_error;
  }
  // The other direction: a refusal that left no dead row is an error too.
  for (const std::string& name : expected_dead) {
    EXPECT_NE(std::find(dead.begin(), dead.end(), name), dead.end()) << name << " should have ended dead";
  }
  auto db = db::Connection::open(database().string());
  ASSERT_TRUE(db) << db.error().text();
  const std::vector<std::string> writes = server().writes(kFaultBusiness);
  const std::vector<support::Request> journal = backend_->journal();
  for (const Change& change : ledger_) {
    // The writes the server served for this change, for the failure message.
    std::string served;
    for (const std::string& w : writes) {
      if (w.find(change.id) != std::string::npos) served += "\n  " + w;
    }
    std::string received;
    for (const auto& r : journal) {
      // In a body the id must stand in quotes, so that it is not found inside a longer one.
      if (r.target.find(change.id) != std::string::npos || r.body.find("\"" + change.id + "\"") != std::string::npos)
        received += "\n  " + r.method + " " + r.target;
    }
    const std::string name = change_name(change) + " (served:" + (served.empty() ? " none" : served) +
                             "; received:" + (received.empty() ? " none" : received) + ")";
    switch (change.kind) {
      case Change::Kind::Sale: {
        EXPECT_EQ(server().sale_recorded_count(kFaultBusiness, change.id), 1) << name << " recorded on the server";
        const auto record = server().record(kFaultBusiness, "sales", change.id);
        if (record) {
          EXPECT_TRUE(has_items(*record, change.expected["items"])) << name << ": " << record->dump();
        }
        const auto synced = db->query_one("SELECT synced_at IS NOT NULL FROM sales WHERE id = ?",
                                          [](const db::Row& r) { return r.int64(0); }, change.id);
        // A sale on the server is not enough; the till must also know it was uploaded. No such
        // row, or a failed query, gives -1 and fails as well.
        EXPECT_EQ(synced.value_or(-1), 1) << name << " is not marked as uploaded locally";
        break;
      }
      case Change::Kind::Void:
        EXPECT_TRUE(server().voided(kFaultBusiness, change.id)) << name << " never reached the server";
        break;
      case Change::Kind::Customer:
      case Change::Kind::Product:
      case Change::Kind::Expense:
      case Change::Kind::Order: {
        const char* path = change.kind == Change::Kind::Customer  ? "customers"
                           : change.kind == Change::Kind::Product ? "products"
                           : change.kind == Change::Kind::Order   ? "orders"
                                                                  : "expenses";
        EXPECT_EQ(server().create_count(kFaultBusiness, path, change.id), 1) << name << " created on the server";
        // Catches a change stored a second time under another id, which the count for this id
        // would miss. After two mixes the ledger has two customers, so the server must hold
        // exactly two.
        EXPECT_EQ(server().ids(kFaultBusiness, path).size(),
                  static_cast<std::size_t>(std::count_if(ledger_.begin(), ledger_.end(),
                                                         [&](const Change& c) { return c.kind == change.kind; })))
            << "the server holds another number of " << path << " than the till made";
        const auto record = server().record(kFaultBusiness, path, change.id);
        if (!record) {
          ADD_FAILURE() << name << " is not on the server";
          break;
        }
        if (change.kind == Change::Kind::Order) {
          EXPECT_TRUE(has_items(*record, change.expected["items"])) << name << " holds " << record->dump();
        } else {
          for (const auto& [key, value] : change.expected.items()) {
            // Only the fields in the ledger are compared, so the server may add others. A missing
            // field reads as null and differs from the expected value.
            EXPECT_EQ(record->value(key, json()), value) << name << "." << key << " on the server: " << record->dump();
          }
        }
        break;
      }
    }
  }
}

void FaultTest::stop_backend() {
  // Saved before the journal goes away with the old backend, as TearDown still has to look for
  // these tokens in the till's output.
  for (const auto& r : backend_->journal()) {
    if (auto bearer = r.bearer_token()) tokens_seen_.push_back(*bearer);
  }
  backend_->stop();
}

void FaultTest::restart_backend_on(int port) {
  stop_backend();
  resources_.reset();
  sessions_.reset();
  backend_.reset();
  // The same port as before, because the running till keeps the base URL it was started with.
  backend_.emplace(support::FakeBackend::Options{.port = port});
  sessions_.emplace(*backend_);
  resources_.emplace(*backend_);
  // The sessions object is new, so the business has to be accepted for refreshes again, as in
  // SetUp.
  sessions_->accept_refresh(std::string(kFaultBusiness));
}

}  // namespace belmo::proof
