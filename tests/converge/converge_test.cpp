// The convergence check: N tills of one business (`belmo --headless` each,
// with its own data folder and its own cuttable link) run a seeded list of
// operations against the fake backend as a model of the server; then every
// link heals, every queue empties, nothing moves any more, and every till
// must hold what the server holds: records, stock per ingredient, sales and
// their status, orders, recipes, the company. A failing seed is shrunk to
// the shortest list of operations that still shows a difference, and that
// history is printed with each till's and the server's value.
//
//   belmo-converge [--tills N] [--ops N] [--kinds a,b,...] [--shrink-seconds S] SEED...
//
// Kinds: products, categories, customers, orders (versioned), unversioned
// (orders whose events carry no version), sales, voids, counts, movements,
// purchases, recipes, company, cuts (links cut before or after the server
// applies), kills (kill -9 and restart). "all" is every kind.
#include "app/headless_child.hpp"
#include "db/connection.hpp"
#include "link_proxy.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_server_model.hpp"
#include "support/fake_stock_lists.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace belmo::converge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using app::test::HeadlessChild;

constexpr const char* kBusiness = "biz-conv";
constexpr int kIngredients = 3;
constexpr int kBaseProducts = 3;

const std::vector<std::string> kAllKinds = {"products", "categories", "customers", "orders",    "unversioned",
                                            "sales",    "voids",      "counts",    "movements", "purchases",
                                            "recipes",  "company",    "cuts",      "kills"};

struct Config {
  int tills = 3;
  int ops = 40;
  std::set<std::string> kinds = {"products", "categories", "customers", "sales"};
  std::vector<std::uint64_t> seeds;
  int shrink_seconds = 120;
};

Config& config() {
  static Config c;
  return c;
}

// One operation of a history. `cmd` empty: a fault or a pair of commands.
struct Op {
  std::string kind{};
  int till = 0;
  std::string cmd{};
  json args{};
  int other_till = -1;  // a second till sending `other_args` at the same time
  json other_args{};
  std::string fault{};  // "cut_before", "cut_after", "heal", "kill"
};

std::string describe(const Op& op) {
  if (!op.fault.empty()) return fmt::format("till {}: {}", op.till, op.fault);
  std::string line = fmt::format("till {}: {} {}", op.till, op.cmd, op.args.dump());
  if (op.other_till >= 0) line += fmt::format("  ||  till {}: {} {}", op.other_till, op.cmd, op.other_args.dump());
  return line;
}

// ---- the operations a seed draws ----

class Generator {
 public:
  Generator(std::uint64_t seed, const Config& c) : rng_(seed), config_(c) {
    // Unversioned orders are drawn as orders; the server leaves their versions out.
    for (const auto& k : c.kinds) {
      if (k != "unversioned") kinds_.push_back(k);
    }
    if (c.kinds.contains("unversioned") && !c.kinds.contains("orders")) kinds_.push_back("orders");
  }

  std::vector<Op> draw(int n) {
    std::vector<Op> ops;
    if (kinds_.empty()) return ops;
    while (static_cast<int>(ops.size()) < n) {
      const std::string kind = kinds_[pick(kinds_.size())];
      if (auto op = make(kind)) ops.push_back(std::move(*op));
    }
    return ops;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  int number(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  int till() { return number(0, config_.tills - 1); }
  std::string ingredient() { return "$ING" + std::to_string(pick(kIngredients)); }
  std::string base_product() { return "bp" + std::to_string(pick(kBaseProducts)); }
  json sale_items() {
    json items = json::array();
    std::set<std::string> used;
    const int lines = number(1, 2);
    for (int i = 0; i < lines; ++i) {
      const std::string p = base_product();
      if (!used.insert(p).second) continue;
      items.push_back({{"productId", p}, {"quantity", number(1, 3)}, {"productUnitPrice", 1000}, {"productName", p}});
    }
    return items;
  }
  json order_items() {
    json items = json::array();
    std::set<std::string> used;
    const int lines = number(1, 3);
    for (int i = 0; i < lines; ++i) {
      const std::string p = base_product();
      if (!used.insert(p).second) continue;
      items.push_back({{"productId", p}, {"quantity", number(1, 4)}, {"destination", "Mesa"}});
    }
    return items;
  }

  // A record kind: create, update or delete one of the ids drawn so far.
  Op record_op(const std::string& kind, const std::string& prefix, std::vector<std::string>& ids, bool priced) {
    Op op{.kind = kind, .till = till()};
    const int what = ids.empty() ? 0 : number(0, 5);
    if (what <= 2) {
      const std::string id = prefix + std::to_string(++counter_);
      ids.push_back(id);
      json data = {{"id", id}, {"name", prefix + " " + std::to_string(counter_)}};
      if (priced) data["price"] = number(1, 50) * 100;
      op.cmd = "create_" + kind;
      op.args = {{"data", data}};
    } else if (what <= 4) {
      const std::string id = ids[pick(ids.size())];
      json data = {{"name", prefix + " v" + std::to_string(++counter_)}};
      if (priced) data["price"] = number(1, 50) * 100;
      op.cmd = "update_" + kind;
      op.args = {{"id", id}, {"data", data}};
    } else {
      const std::size_t i = pick(ids.size());
      op.cmd = "delete_" + kind;
      op.args = {{"id", ids[i]}};
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return op;
  }

  std::optional<Op> make(const std::string& kind) {
    if (kind == "products") return record_op("products", "p", products_, true);
    if (kind == "categories") return record_op("categories", "c", categories_, false);
    if (kind == "customers") return record_op("customers", "cu", customers_, false);
    if (kind == "sales") {
      const std::string id = "s" + std::to_string(++counter_);
      sales_.push_back(id);
      return Op{.kind = kind,
                .till = till(),
                .cmd = "create_sale",
                .args = {{"sale", {{"id", id}, {"items", sale_items()}, {"destination", "Llevar"}, {"paymentMethod", 0}}}}};
    }
    if (kind == "voids") {
      if (sales_.empty()) return std::nullopt;
      return Op{.kind = kind, .till = till(), .cmd = "delete_sale", .args = {{"saleId", sales_[pick(sales_.size())]}}};
    }
    if (kind == "counts") {
      return Op{.kind = kind,
                .till = till(),
                .cmd = "create_stock_movements",
                .args = {{"movements", {{{"ingredientId", ingredient()}, {"type", "adjust"}, {"setTo", number(50, 120)}}}}}};
    }
    if (kind == "movements") {
      const int q = number(-10, 20);
      return Op{.kind = kind,
                .till = till(),
                .cmd = "create_stock_movements",
                .args = {{"movements",
                          {{{"ingredientId", ingredient()}, {"type", q < 0 ? "out" : "in"}, {"quantity", q == 0 ? 1 : q}}}}}};
    }
    if (kind == "purchases") {
      const std::string id = "e" + std::to_string(++counter_);
      return Op{.kind = kind,
                .till = till(),
                .cmd = "create_expenses",
                .args = {{"data",
                          {{"id", id},
                           {"amount", number(1, 20) * 1000},
                           {"date", "2026-12-15"},
                           {"category", "merchandise_supplies"},
                           {"supplierId", "sup1"},
                           {"inventoryEntries", {{{"ingredientId", ingredient()}, {"quantity", number(1, 10)}}}}}}}};
    }
    if (kind == "recipes") {
      json components = json::array();
      const std::size_t first = pick(kIngredients);
      components.push_back({{"ingredientId", "$ING" + std::to_string(first)}, {"quantity", number(1, 4) * 0.5}});
      if (number(0, 1) == 1) {
        components.push_back(
            {{"ingredientId", "$ING" + std::to_string((first + 1) % kIngredients)}, {"quantity", number(1, 4) * 0.25}});
      }
      return Op{.kind = kind,
                .till = till(),
                .cmd = "save_recipe",
                .args = {{"productId", base_product()}, {"components", components}}};
    }
    if (kind == "company") {
      return Op{.kind = kind,
                .till = till(),
                .cmd = "update_company",
                .args = {{"id", "company-1"}, {"data", {{"name", "Casa " + std::to_string(++counter_)}}}}};
    }
    if (kind == "orders") {
      const int what = open_orders_.empty() ? 0 : number(0, 5);
      if (what <= 1) {
        const std::string id = "o" + std::to_string(++counter_);
        open_orders_.push_back(id);
        return Op{.kind = kind,
                  .till = till(),
                  .cmd = "create_orders",
                  .args = {{"data", {{"id", id}, {"items", order_items()}, {"destination", "Mesa"}}}}};
      }
      const std::size_t i = pick(open_orders_.size());
      const std::string id = open_orders_[i];
      if (what <= 3) {
        // Two waiters edit the order at once.
        Op op{.kind = kind,
              .till = till(),
              .cmd = "update_orders",
              .args = {{"id", id}, {"data", {{"items", order_items()}, {"destination", "Mesa"}}}}};
        if (config_.tills > 1 && what == 3) {
          op.other_till = (op.till + 1 + static_cast<int>(pick(config_.tills - 1))) % config_.tills;
          op.other_args = {{"id", id}, {"data", {{"items", order_items()}, {"destination", "Mesa"}}}};
        }
        return op;
      }
      open_orders_.erase(open_orders_.begin() + static_cast<std::ptrdiff_t>(i));
      if (what == 4) {
        return Op{.kind = kind, .till = till(), .cmd = "update_orders_finish",
                  .args = {{"id", id}, {"data", {{"paymentMethod", 0}}}}};
      }
      return Op{.kind = kind, .till = till(), .cmd = "delete_orders", .args = {{"id", id}}};
    }
    if (kind == "cuts") {
      const int t = till();
      if (cut_.contains(t)) {
        cut_.erase(t);
        return Op{.kind = kind, .till = t, .fault = "heal"};
      }
      cut_.insert(t);
      return Op{.kind = kind, .till = t, .fault = number(0, 1) == 0 ? "cut_before" : "cut_after"};
    }
    if (kind == "kills") return Op{.kind = kind, .till = till(), .fault = "kill"};
    return std::nullopt;
  }

  std::mt19937_64 rng_;
  const Config& config_;
  std::vector<std::string> kinds_;
  int counter_ = 0;
  std::vector<std::string> products_, categories_, customers_, sales_, open_orders_;
  std::set<int> cut_;
};

// ---- one till ----

struct Till {
  Till(int number, int backend_port) : index(number), proxy(backend_port) {}

  fs::path database() const { return app.app_dir() / "businesses" / kBusiness / "database.sqlite"; }

  void start() {
    child = std::make_unique<HeadlessChild>(app.root().string(),
                                            std::map<std::string, std::string>{{"BELMO_API_BASE_URL", proxy.base_url()}});
  }
  void sign_in() {
    app::test::open_local_business(*child, kBusiness);
    app::test::sign_in(*child, kBusiness);
  }

  json ask(const std::string& cmd, const json& args) {
    const json id = fmt::format("c{}-{}", index, ++requests);
    child->send({{"id", id}, {"cmd", cmd}, {"args", args}});
    auto answer = child->answer_to(id, 30s);
    return answer ? *answer : json();
  }
  void send(const std::string& cmd, const json& args, const std::string& id) {
    child->send({{"id", id}, {"cmd", cmd}, {"args", args}});
  }

  int index;
  support::TempAppDir app{support::TempAppDir::Options{}};
  LinkProxy proxy;
  std::unique_ptr<HeadlessChild> child;
  int requests = 0;
};

// ---- what a till and the server hold ----

// Category ("stock", "sales", ...) -> key -> value.
using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

std::string number_text(double value) {
  const double r = std::round(value * 1000) / 1000;
  std::string text = fmt::format("{:.3f}", r == 0 ? 0.0 : r);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

std::map<std::string, std::string> rows(db::Connection& c, const std::string& sql) {
  std::map<std::string, std::string> out;
  auto all = c.query_all(sql, [](const db::Row& row) -> std::expected<std::pair<std::string, std::string>, db::DbError> {
    return std::pair{row.text(0), row.text(1)};
  });
  if (all) {
    for (auto& [k, v] : *all) out[k] = v;
  }
  return out;
}

Snapshot till_snapshot(Till& till) {
  Snapshot s;
  auto c = db::Connection::open(till.database().string());
  if (!c) return s;
  s["products"] = rows(*c, "SELECT id, name || ' | ' || price FROM products WHERE deleted_at IS NULL");
  s["categories"] = rows(*c, "SELECT id, name FROM categories");
  s["customers"] = rows(*c, "SELECT id, name FROM customers");
  for (auto& [id, stock] : rows(*c, "SELECT id, CAST(stock AS TEXT) FROM ingredients")) {
    s["stock"][id] = number_text(std::strtod(stock.c_str(), nullptr));
  }
  for (auto& [id, status] : rows(*c, "SELECT id, CAST(status AS TEXT) FROM sales")) {
    s["sales"][id] = status == "1" ? "active" : "voided";
  }
  for (auto& [id, items] :
       rows(*c, "SELECT o.id, (CASE WHEN o.status = 'finished' THEN 'charged' ELSE 'open' END) || ' ' || "
                "COALESCE((SELECT group_concat(product_id || 'x' || quantity, ',') FROM "
                "(SELECT product_id, quantity FROM order_items i WHERE i.order_id = o.id ORDER BY product_id)), '') "
                "FROM orders o")) {
    s["orders"][id] = items;
  }
  for (auto& [product, lines] :
       rows(*c, "SELECT product_id, group_concat(ingredient_id || 'x' || CAST(quantity AS TEXT), ',') FROM "
                "(SELECT * FROM recipes ORDER BY product_id, ingredient_id) GROUP BY product_id")) {
    s["recipes"][product] = lines;
  }
  const json company = till.ask("get_company", json::object());
  if (company.contains("ok") && company["ok"].is_object()) {
    s["company"]["name"] = company["ok"].value("name", "");
  }
  return s;
}

struct Server {
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi writes{backend};
  support::FakeSyncApi feed{backend};
  support::FakeStockLists lists{backend};
  std::unique_ptr<support::FakeServerModel> model;
};

Snapshot server_snapshot(Server& server, Till& reference) {
  Snapshot s;
  support::BusinessState state = server.backend.state(kBusiness);
  auto each = [&](const char* path, auto&& fn) {
    if (auto it = state.collections.find(path); it != state.collections.end()) {
      for (const auto& [id, record] : it->second) fn(id, record);
    }
  };
  auto name = [](const json& r) { return r.value("name", std::string()); };
  each("products", [&](const std::string& id, const json& r) {
    s["products"][id] = name(r) + " | " + number_text(r.value("price", 0.0));
  });
  each("categories", [&](const std::string& id, const json& r) { s["categories"][id] = name(r); });
  each("customers", [&](const std::string& id, const json& r) { s["customers"][id] = name(r); });
  for (const auto& [id, stock] : server.model->stock(kBusiness)) s["stock"][id] = number_text(stock);
  each("sales", [&](const std::string& id, const json&) {
    s["sales"][id] = server.writes.voided(kBusiness, id) ? "voided" : "active";
  });
  each("orders", [&](const std::string& id, const json& r) {
    std::vector<std::pair<std::string, int>> items;
    if (r.contains("items") && r["items"].is_array()) {
      for (const json& item : r["items"]) items.emplace_back(item.value("productId", ""), item.value("quantity", 0));
    }
    std::sort(items.begin(), items.end());
    std::string text = r.value("finished", false) ? "charged " : "open ";
    for (std::size_t i = 0; i < items.size(); ++i) {
      text += (i ? "," : "") + items[i].first + "x" + std::to_string(items[i].second);
    }
    s["orders"][id] = text;
  });
  each("inventory/recipes", [&](const std::string& id, const json& r) {
    std::vector<std::pair<std::string, double>> lines;
    if (r.contains("components") && r["components"].is_array()) {
      for (const json& c : r["components"]) lines.emplace_back(c.value("ingredientId", ""), c.value("quantity", 0.0));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += (i ? "," : "") + lines[i].first + "x" + fmt::format("{}", lines[i].second);
    }
    if (!text.empty()) s["recipes"][id] = text;
  });
  // The company only once some till named it.
  if (const json* company = state.find("company", "company-1")) s["company"]["name"] = name(*company);
  else s["company"] = till_snapshot(reference)["company"];
  return s;
}

// The differences of every till against the server: one line per key.
std::vector<std::string> differences(const Snapshot& server, const std::vector<Snapshot>& tills) {
  std::vector<std::string> out;
  for (const auto& [category, values] : server) {
    std::set<std::string> keys;
    for (const auto& [k, v] : values) keys.insert(k);
    for (const Snapshot& t : tills) {
      if (auto it = t.find(category); it != t.end()) {
        for (const auto& [k, v] : it->second) keys.insert(k);
      }
    }
    for (const std::string& key : keys) {
      auto value_in = [&](const Snapshot& snap) {
        auto c = snap.find(category);
        if (c == snap.end()) return std::string("∅");
        auto v = c->second.find(key);
        return v == c->second.end() ? std::string("∅") : v->second;
      };
      const std::string expected = value_in(server);
      bool differs = false;
      for (const Snapshot& t : tills) differs = differs || value_in(t) != expected;
      if (!differs) continue;
      std::string line = fmt::format("{} {}: server {}", category, key, expected);
      for (std::size_t i = 0; i < tills.size(); ++i) line += fmt::format("; till {} {}", i, value_in(tills[i]));
      out.push_back(line);
    }
  }
  return out;
}

// ---- one run ----

json substitute(const json& value, const std::vector<std::string>& ingredients) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.starts_with("$ING")) return ingredients.at(std::stoul(text.substr(4)));
    return value;
  }
  if (value.is_array() || value.is_object()) {
    json out = value;
    for (auto& [k, v] : out.items()) v = substitute(v, ingredients);
    return out;
  }
  return value;
}

struct Outcome {
  std::vector<std::string> differences;
  std::string failure;  // a run that could not be carried out
  bool failed() const { return !differences.empty() || !failure.empty(); }
};

class Run {
 public:
  explicit Run(const Config& c) : config_(c) {
    server_.model = std::make_unique<support::FakeServerModel>(
        server_.backend, server_.writes, server_.feed,
        support::FakeServerModel::Options{.order_versions = !c.kinds.contains("unversioned")});
    for (int i = 0; i < c.tills; ++i) tills_.push_back(std::make_unique<Till>(i, server_.backend.port()));
  }

  Outcome play(const std::vector<Op>& ops) {
    Outcome outcome;
    for (auto& till : tills_) till->start();
    for (auto& till : tills_) till->sign_in();
    if (::testing::Test::HasFatalFailure()) return {{}, "a till did not start"};
    if (auto failure = set_up(); !failure.empty()) return {{}, failure};
    for (const Op& op : ops) apply(op);
    for (auto& till : tills_) till->proxy.set(LinkProxy::State::Open);
    // A row that failed while its link was cut waits out its backoff (at
    // most 300 s) before it goes up again.
    if (!settle(330s)) outcome.failure = "the tills did not settle within 330 s (" + where_they_stand() + ")";
    std::vector<Snapshot> snaps;
    for (auto& till : tills_) snaps.push_back(till_snapshot(*till));
    outcome.differences = differences(server_snapshot(server_, *tills_[0]), snaps);
    for (auto& till : tills_) {
      till->child->close_input();
      if (!till->child->wait_exit(10s)) till->child->kill();
    }
    return outcome;
  }

 private:
  // The business every run starts from, made on till 0 and known everywhere.
  std::string set_up() {
    Till& first = *tills_[0];
    for (int i = 0; i < kIngredients; ++i) {
      const json made = first.ask("create_ingredients", {{"data",
                                                          {{"name", "Insumo " + std::to_string(i)},
                                                           {"stock", 100},
                                                           {"criticalStock", 1},
                                                           {"stokeable", true},
                                                           {"unit", "u"}}}});
      if (!made.contains("ok")) return "create_ingredients: " + made.dump();
      ingredients_.push_back(made["ok"].value("id", ""));
    }
    first.ask("create_suppliers", {{"data", {{"id", "sup1"}, {"name", "Proveedor"}}}});
    for (int i = 0; i < kBaseProducts; ++i) {
      const std::string id = "bp" + std::to_string(i);
      first.ask("create_products", {{"data", {{"id", id}, {"name", "Base " + std::to_string(i)}, {"price", 1000}}}});
      json components = {{{"ingredientId", ingredients_[i % kIngredients]}, {"quantity", 1}}};
      if (i > 0) components.push_back({{"ingredientId", ingredients_[(i + 1) % kIngredients]}, {"quantity", 0.5}});
      first.ask("save_recipe", {{"productId", id}, {"components", components}});
    }
    if (!settle(30s)) return "the set-up did not settle";
    // The ids as the tills hold them now (a server id replaces a local one).
    auto c = db::Connection::open(first.database().string());
    if (!c) return "no database";
    auto names = rows(*c, "SELECT name, id FROM ingredients");
    for (int i = 0; i < kIngredients; ++i) ingredients_[i] = names["Insumo " + std::to_string(i)];
    return "";
  }

  void apply(const Op& op) {
    Till& till = *tills_[op.till];
    if (op.fault == "cut_before") till.proxy.set(LinkProxy::State::CutBefore);
    else if (op.fault == "cut_after") till.proxy.set(LinkProxy::State::CutAfter);
    else if (op.fault == "heal") till.proxy.set(LinkProxy::State::Open);
    else if (op.fault == "kill") {
      till.child->kill();
      till.start();
      till.sign_in();
    } else if (op.other_till >= 0) {
      Till& other = *tills_[op.other_till];
      const std::string a = fmt::format("pair-{}-{}", op.till, ++pairs_);
      const std::string b = fmt::format("pair-{}-{}", op.other_till, pairs_);
      till.send(op.cmd, substitute(op.args, ingredients_), a);
      other.send(op.cmd, substitute(op.other_args, ingredients_), b);
      till.child->answer_to(a, 30s);
      other.child->answer_to(b, 30s);
    } else {
      till.ask(op.cmd, substitute(op.args, ingredients_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (op.till * 7) % 20));
  }

  // Every queue empty, every cursor at the server's seq, and no request for
  // a while.
  bool settle(std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::size_t last_journal = 0;
    int quiet_rounds = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      bool idle = true;
      const std::int64_t seq = server_.model->seq(kBusiness);
      for (auto& till : tills_) {
        const json config = till->ask("get_config", json::object());
        const json cursor = config.contains("ok") ? config["ok"].value("sync_seq", json()) : json();
        const bool empty = pending_rows(*till) == 0;
        const bool behind = !cursor.is_number_integer() || cursor.get<std::int64_t>() != seq;
        if (!empty || behind) {
          idle = false;
          till->ask("sync", json::object());
          // A till that nothing notifies pulls when a list is read, as when
          // someone opens the product list at it.
          if (behind) till->ask("get_products", json::object());
        }
      }
      const std::size_t journal = server_.backend.journal().size();
      if (idle && journal == last_journal) {
        if (++quiet_rounds >= 3) return true;
      } else {
        quiet_rounds = 0;
      }
      last_journal = server_.backend.journal().size();
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }

  // Each till's cursor and queue beside the server's seq, for a run that
  // does not settle.
  std::string where_they_stand() {
    std::string out;
    for (std::size_t i = 0; i < tills_.size(); ++i) {
      const json config = tills_[i]->ask("get_config", json::object());
      const json cursor = config.contains("ok") ? config["ok"].value("sync_seq", json()) : json();
      out += fmt::format("till {}: cursor {}, {} queued; ", i, cursor.dump(), pending_rows(*tills_[i]));
    }
    return out + fmt::format("server at {}", server_.model->seq(kBusiness));
  }

  static int pending_rows(Till& till) {
    auto c = db::Connection::open(till.database().string());
    if (!c) return -1;
    // A row the till gave up on (a dead letter) is its verdict, not work
    // still to come: the comparison shows what it left apart.
    auto n = c->query_one("SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL",
                          [](const db::Row& row) { return row.real(0); });
    return n ? static_cast<int>(*n) : -1;
  }

  const Config& config_;
  Server server_;
  std::vector<std::unique_ptr<Till>> tills_;
  std::vector<std::string> ingredients_;
  int pairs_ = 0;
};

Outcome play(const std::vector<Op>& ops) {
  Run run(config());
  return run.play(ops);
}

// Drops operations while a difference stays, replaying from scratch each
// time, until none can go or the time is up.
std::vector<Op> shrink(std::vector<Op> ops, Outcome& outcome) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config().shrink_seconds);
  std::size_t chunk = std::max<std::size_t>(1, ops.size() / 2);
  while (chunk >= 1 && std::chrono::steady_clock::now() < deadline) {
    bool dropped = false;
    for (std::size_t start = 0; start < ops.size() && std::chrono::steady_clock::now() < deadline;) {
      std::vector<Op> shorter(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(start));
      shorter.insert(shorter.end(), ops.begin() + static_cast<std::ptrdiff_t>(std::min(ops.size(), start + chunk)),
                     ops.end());
      Outcome tried = play(shorter);
      if (!tried.differences.empty()) {
        ops = std::move(shorter);
        outcome = std::move(tried);
        dropped = true;
      } else {
        start += chunk;
      }
    }
    if (!dropped) {
      if (chunk == 1) break;
      chunk /= 2;
    }
  }
  return ops;
}

TEST(Converge, EveryTillEndsWhereTheServerIs) {
  const Config& c = config();
  ASSERT_FALSE(c.seeds.empty()) << "no seed given";
  for (const std::uint64_t seed : c.seeds) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Generator generator(seed, c);
    std::vector<Op> ops = generator.draw(c.ops);
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = play(ops);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!outcome.failed()) {
      std::cout << fmt::format("seed {}: {} tills, {} operations: converged ({} ms)\n", seed, c.tills, ops.size(),
                               took.count());
      continue;
    }
    if (!outcome.failure.empty() && outcome.differences.empty()) {
      ADD_FAILURE() << fmt::format("seed {}: {}", seed, outcome.failure);
      continue;
    }
    std::cout << fmt::format("seed {}: {} differences after {} operations; shrinking...\n", seed,
                             outcome.differences.size(), ops.size());
    std::vector<Op> shortest = c.shrink_seconds > 0 ? shrink(ops, outcome) : ops;
    std::ostringstream report;
    report << fmt::format("seed {} ({} tills, kinds", seed, c.tills);
    for (const auto& k : c.kinds) report << " " << k;
    report << fmt::format("): the shortest history found ({} of {} operations):\n", shortest.size(), ops.size());
    for (std::size_t i = 0; i < shortest.size(); ++i) report << fmt::format("  {:3}. {}\n", i + 1, describe(shortest[i]));
    report << "differences:\n";
    for (const auto& d : outcome.differences) report << "  " << d << "\n";
    if (!outcome.failure.empty()) report << "also: " << outcome.failure << "\n";
    ADD_FAILURE() << report.str();
  }
}

std::set<std::string> parse_kinds(const std::string& text) {
  std::set<std::string> kinds;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string kind = text.substr(start, end - start);
    if (kind == "all") kinds.insert(kAllKinds.begin(), kAllKinds.end());
    else if (!kind.empty()) {
      if (std::find(kAllKinds.begin(), kAllKinds.end(), kind) == kAllKinds.end()) {
        throw std::invalid_argument("unknown kind: " + kind);
      }
      kinds.insert(kind);
    }
    start = end + 1;
  }
  return kinds;
}

}  // namespace
}  // namespace belmo::converge

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto& c = belmo::converge::config();
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--tills") c.tills = std::stoi(value());
      else if (arg == "--ops") c.ops = std::stoi(value());
      else if (arg == "--kinds") c.kinds = belmo::converge::parse_kinds(value());
      else if (arg == "--shrink-seconds") c.shrink_seconds = std::stoi(value());
      else c.seeds.push_back(std::stoull(arg));
    }
  } catch (const std::exception& e) {
    std::cerr << "belmo-converge: " << e.what()
              << "\nusage: belmo-converge [--tills N] [--ops N] [--kinds a,b,...|all] [--shrink-seconds S] SEED...\n";
    return 2;
  }
  return RUN_ALL_TESTS();
}
