// The convergence check: N tills of one business (`belmo --headless` each,
// with its own data folder and its own cuttable link) run a seeded list of
// operations against the fake backend as a model of the server; then every
// link heals, every queue empties, nothing moves any more, and every till
// must hold what the server holds: records, stock per ingredient, sales with
// their items, status and payment method, orders, recipes, the company. A
// failing seed is shrunk to the shortest list of operations that still shows
// a difference, and that history is printed with each till's and the
// server's value.
//
//   belmo-converge [--tills N] [--ops N] [--kinds a,b,...] [--pull behind|own-timer]
//                  [--shrink-seconds S] [--refuse P] [--anonymous P] [--late-replies P]
//                  [--void-copies P] [--early-records P] SEED...
//
// Kinds: products, categories, customers, orders (versioned), unversioned
// (orders whose events carry no version), sales, voids, counts, movements,
// purchases, recipes, company, suppliers, expenses (naming suppliers),
// zones, tables (naming zones), named (a record made while its till's link
// is cut, before or after the server applies it, so that its create stays
// queued, then records naming it made at once: expenses of a supplier,
// tables of a zone, products of a category, a sale and a recipe of a
// product), double (one order charged at two tills, one of them offline
// with its own edit of the order's items), cuts (links cut before or after
// the server applies), kills (kill -9 and restart). "all" is every kind.
//
// The server is not always tidy; each of these is a share in percent of
// the cases it can reach, chosen by the seed (0 turns it off):
// --refuse (a count or a movement refused for good with 400: nothing moves
// on the server), --anonymous (a record's events carry no "createdBy"),
// --late-replies (at a double charge the offline till's sale upload is
// answered only once the till has pulled the server's sale), --void-copies
// (at a double charge the offline till voids its copy before its link
// heals), --early-records (a category, zone, supplier or product enters the
// server's log only after the first record that names it).
//
// Pulls: "behind" (the default) makes every till that is behind pull while
// the run settles; "own-timer" has each till pull on a timer of its own
// every few hundred milliseconds from its start, as a busy notice channel
// makes it, and the run only watches the tills settle.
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
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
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

const std::vector<std::string> kAllKinds = {
    "products",  "categories", "customers", "orders",    "unversioned", "sales", "voids", "counts",
    "movements", "purchases",  "recipes",   "company",   "suppliers",   "expenses", "zones", "tables",
    "named",     "double",     "cuts",      "kills"};

enum class Pull : std::uint8_t { Behind, OwnTimer };

struct Config {
  int tills = 3;
  int ops = 40;
  // Every kind but unversioned orders, which is another server.
  std::set<std::string> kinds = [] {
    std::set<std::string> all(kAllKinds.begin(), kAllKinds.end());
    all.erase("unversioned");
    return all;
  }();
  std::vector<std::uint64_t> seeds;
  int shrink_seconds = 120;
  Pull pull = Pull::Behind;
  // The untidy server's shares, in percent.
  int refuse = 20;
  int anonymous = 40;
  int late_replies = 50;
  int void_copies = 40;
  int early_records = 30;
};

Config& config() {
  static Config c;
  return c;
}

// Whether the seed chooses `key` for a behaviour of `percent` share: the
// same seed chooses the same records on every replay.
bool chosen(std::uint64_t seed, std::string_view key, int percent) {
  if (percent <= 0) return false;
  std::uint64_t h = 1469598103934665603ULL ^ (seed * 0x9E3779B97F4A7C15ULL);
  for (const char ch : key) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
  h ^= h >> 29;
  return static_cast<int>(h % 100) < percent;
}

// One operation of a history. `cmd` empty: a fault or a pair of commands.
struct Op {
  std::string kind{};
  int till = 0;
  std::string cmd{};
  json args{};
  int other_till = -1;  // a second till sending `other_args` at the same time
  json other_args{};
  // "cut_before", "cut_after", "heal", "kill"; "heal_once_held" heals (cut
  // after sending, once the server holds the record `args` names: {"path",
  // "id"}); "await_order" waits until the till and `other_till` hold the
  // order `args` names. "heal" with {"late": true}: the till's next sale
  // upload is answered only once it has pulled.
  std::string fault{};
  bool refused = false;  // the server refuses it for good
};

// A "heal" op that holds the till's next sale answer until it has pulled
// (its args {"late": true}); a plain heal has no args.
bool late_heal(const Op& op) { return op.args.is_object() && op.args.value("late", false); }

std::string describe(const Op& op) {
  if (op.fault == "await_order") {
    return fmt::format("till {} and till {}: await order {}", op.till, op.other_till, op.args.value("id", ""));
  }
  if (op.fault == "heal_once_held") {
    return fmt::format("till {}: heal once the create of {} {} had its chance", op.till, op.args.value("path", ""),
                       op.args.value("id", ""));
  }
  if (op.fault == "heal" && late_heal(op)) {
    return fmt::format("till {}: heal (its sale's answer held until it has pulled)", op.till);
  }
  if (!op.fault.empty()) return fmt::format("till {}: {}", op.till, op.fault);
  std::string line = fmt::format("till {}: {} {}", op.till, op.cmd, op.args.dump());
  if (op.refused) line += "  (refused for good by the server)";
  if (op.other_till >= 0) line += fmt::format("  ||  till {}: {} {}", op.other_till, op.cmd, op.other_args.dump());
  return line;
}

// ---- the operations a seed draws ----

// A count or movement the server refuses for good, known by its note.
bool refused_movement(std::uint64_t seed, std::string_view note, int percent) {
  return chosen(seed, fmt::format("refuse {}", note), percent);
}

class Generator {
 public:
  Generator(std::uint64_t seed, const Config& c) : rng_(seed), seed_(seed), config_(c) {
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
      if (kind == "named" || kind == "double") {
        std::vector<Op> scenario = kind == "named" ? named() : double_charge();
        for (Op& op : scenario) ops.push_back(std::move(op));
      } else if (auto op = make(kind)) {
        ops.push_back(std::move(*op));
      }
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

  // A record kind: create, update or delete one of the ids drawn so far
  // (never deleted when `deletes` is off: records others name stay).
  Op record_op(const std::string& kind, const std::string& prefix, std::vector<std::string>& ids, bool priced,
               bool deletes = true) {
    Op op{.kind = kind, .till = till()};
    const int what = ids.empty() ? 0 : number(0, deletes ? 5 : 4);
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
    if (kind == "suppliers") return record_op("suppliers", "sup", suppliers_, false, false);
    if (kind == "zones") return record_op("zones", "z", zones_, false, false);
    if (kind == "expenses") {
      if (!expenses_.empty() && number(0, 2) == 0) {
        return Op{.kind = kind,
                  .till = till(),
                  .cmd = "update_expenses",
                  .args = {{"id", expenses_[pick(expenses_.size())]}, {"data", {{"amount", number(1, 20) * 1000}}}}};
      }
      return Op{.kind = kind, .till = till(), .cmd = "create_expenses", .args = {{"data", expense(supplier())}}};
    }
    if (kind == "tables") {
      if (zones_.empty()) return std::nullopt;
      if (!tables_.empty() && number(0, 2) == 0) {
        const std::string zone = zones_[pick(zones_.size())];
        return Op{.kind = kind,
                  .till = till(),
                  .cmd = "update_tables",
                  .args = {{"id", tables_[pick(tables_.size())]},
                           {"data", {{"name", "Mesa v" + std::to_string(++counter_)}, {"zoneId", zone}}}}};
      }
      const std::string zone = zones_[pick(zones_.size())];
      return Op{.kind = kind, .till = till(), .cmd = "create_tables", .args = {{"data", table(zone)}}};
    }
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
      const std::string note = "Conteo " + std::to_string(++counter_);
      return Op{.kind = kind,
                .till = till(),
                .cmd = "create_stock_movements",
                .args = {{"movements",
                          {{{"ingredientId", ingredient()}, {"type", "adjust"}, {"setTo", number(50, 120)}, {"note", note}}}}},
                .refused = refused_movement(seed_, note, config_.refuse)};
    }
    if (kind == "movements") {
      const int q = number(-10, 20);
      const std::string note = "Movimiento " + std::to_string(++counter_);
      return Op{.kind = kind,
                .till = till(),
                .cmd = "create_stock_movements",
                .args = {{"movements",
                          {{{"ingredientId", ingredient()},
                            {"type", q < 0 ? "out" : "in"},
                            {"quantity", q == 0 ? 1 : q},
                            {"note", note}}}}},
                .refused = refused_movement(seed_, note, config_.refuse)};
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

  std::string supplier() { return suppliers_[pick(suppliers_.size())]; }
  json expense(const std::string& supplier_id) {
    const std::string id = "e" + std::to_string(++counter_);
    expenses_.push_back(id);
    return {{"id", id},
            {"amount", number(1, 20) * 1000},
            {"date", "2026-12-15"},
            {"category", "services"},
            {"supplierId", supplier_id}};
  }
  json table(const std::string& zone) {
    const std::string id = "t" + std::to_string(++counter_);
    tables_.push_back(id);
    return {{"id", id}, {"name", "Mesa " + std::to_string(counter_)}, {"zoneId", zone}};
  }
  // A till whose link is whole now; none when every link is cut.
  std::optional<int> linked_till(std::optional<int> besides = std::nullopt) {
    std::vector<int> linked;
    for (int t = 0; t < config_.tills; ++t) {
      if (!cut_.contains(t) && t != besides) linked.push_back(t);
    }
    if (linked.empty()) return std::nullopt;
    return linked[pick(linked.size())];
  }

  // A record made while the till's link is cut, before the server applies
  // its create or after (the till never hears so and keeps it queued), the
  // link whole again once the create has had its chance, and then at once
  // records naming it, which may go up ahead of it.
  std::vector<Op> named() {
    const auto t = linked_till();
    if (!t) return {};
    std::vector<Op> ops;
    auto on = [&](std::string cmd, json args) {
      ops.push_back(Op{.kind = "named", .till = *t, .cmd = std::move(cmd), .args = std::move(args)});
    };
    ops.push_back(Op{.kind = "named", .till = *t, .fault = number(0, 1) == 0 ? "cut_before" : "cut_after"});
    const int family = number(0, 3);
    const std::string id = std::string(family == 0 ? "sup" : family == 1 ? "z" : family == 2 ? "c" : "p") +
                           std::to_string(++counter_);
    const char* path = family == 0 ? "suppliers" : family == 1 ? "zones" : family == 2 ? "categories" : "products";
    json parent = {{"id", id}, {"name", "Nombrado " + std::to_string(counter_)}};
    if (family == 3) parent["price"] = number(1, 50) * 100;
    on(std::string("create_") + path, {{"data", parent}});
    ops.push_back(Op{.kind = "named", .till = *t, .args = {{"path", path}, {"id", id}}, .fault = "heal_once_held"});
    const int children = number(1, 2);
    for (int i = 0; i < children; ++i) {
      if (family == 0) on("create_expenses", {{"data", expense(id)}});
      else if (family == 1) on("create_tables", {{"data", table(id)}});
      else if (family == 2) {
        const std::string product = "p" + std::to_string(++counter_);
        on("create_products", {{"data",
                                {{"id", product},
                                 {"name", "p " + std::to_string(counter_)},
                                 {"price", number(1, 50) * 100},
                                 {"category", id}}}});
      } else if (i == 0) {
        on("save_recipe", {{"productId", id}, {"components", {{{"ingredientId", ingredient()}, {"quantity", 1}}}}});
      } else {
        const std::string sale = "s" + std::to_string(++counter_);
        sales_.push_back(sale);
        on("create_sale",
           {{"sale",
             {{"id", sale},
              {"items",
               {{{"productId", id}, {"quantity", number(1, 3)}, {"productUnitPrice", 1000}, {"productName", id}}}},
              {"destination", "Llevar"},
              {"paymentMethod", 0}}}});
      }
    }
    // Later expenses and tables may name the supplier or the zone too; the
    // category and the product stay out of the kinds that edit or delete
    // theirs, so what names them keeps its value.
    if (family == 0) suppliers_.push_back(id);
    else if (family == 1) zones_.push_back(id);
    return ops;
  }

  // One order charged at two tills: both hold it, one goes offline, edits
  // its items and charges it (perhaps with another payment method, perhaps
  // voiding its sale at once), the other charges it as it was, and the
  // first comes back (its sale's answer perhaps held until it has pulled).
  // The server keeps the online till's sale.
  std::vector<Op> double_charge() {
    if (config_.tills < 2) return {};
    const auto a = linked_till();
    if (!a) return {};
    const auto b = linked_till(*a);
    if (!b) return {};
    const std::string id = "o" + std::to_string(++counter_);
    json before = order_items();
    json after = order_items();
    while (after == before) after = order_items();
    const int paid_offline = number(0, 1);
    const bool voided = number(0, 99) < config_.void_copies;
    const bool late = number(0, 99) < config_.late_replies;
    std::vector<Op> ops = {
        Op{.kind = "double", .till = *a, .cmd = "create_orders",
           .args = {{"data", {{"id", id}, {"items", before}, {"destination", "Mesa"}}}}},
        Op{.kind = "double", .till = *a, .args = {{"id", id}}, .other_till = *b, .fault = "await_order"},
        Op{.kind = "double", .till = *a, .fault = "cut_before"},
        Op{.kind = "double", .till = *a, .cmd = "update_orders",
           .args = {{"id", id}, {"data", {{"items", after}, {"destination", "Mesa"}}}}},
        Op{.kind = "double", .till = *a, .cmd = "update_orders_finish",
           .args = {{"id", id}, {"data", {{"paymentMethod", paid_offline}}}}},
    };
    if (voided) ops.push_back(Op{.kind = "double", .till = *a, .cmd = "delete_sale", .args = {{"saleId", "order-" + id}}});
    ops.push_back(Op{.kind = "double", .till = *b, .cmd = "update_orders_finish",
                     .args = {{"id", id}, {"data", {{"paymentMethod", 0}}}}});
    ops.push_back(Op{.kind = "double", .till = *a, .args = {{"late", late}}, .fault = "heal"});
    return ops;
  }

  std::mt19937_64 rng_;
  std::uint64_t seed_;
  const Config& config_;
  std::vector<std::string> kinds_;
  int counter_ = 0;
  std::vector<std::string> products_, categories_, customers_, sales_, open_orders_;
  // The set-up's supplier is there from the start.
  std::vector<std::string> suppliers_{"sup1"}, expenses_, zones_, tables_;
  std::set<int> cut_;
};

// ---- one till ----

struct Till {
  Till(int number, int backend_port) : index(number), proxy(backend_port) {}
  Till(const Till&) = delete;
  Till& operator=(const Till&) = delete;
  ~Till() { stop_timer(); }

  fs::path database() const { return app.app_dir() / "businesses" / kBusiness / "database.sqlite"; }

  void start() {
    auto started = std::make_unique<HeadlessChild>(
        app.root().string(), std::map<std::string, std::string>{{"BELMO_API_BASE_URL", proxy.base_url()}});
    std::lock_guard lock(io);
    child = std::move(started);
    signed_in = false;
  }
  void sign_in() {
    app::test::open_local_business(*child, kBusiness);
    app::test::sign_in(*child, kBusiness);
    std::lock_guard lock(io);
    signed_in = true;
  }
  void kill() {
    std::lock_guard lock(io);
    child->kill();
  }

  json ask(const std::string& cmd, const json& args) {
    const json id = fmt::format("c{}-{}", index, ++requests);
    send(cmd, args, id);
    return answer_to(id);
  }
  // Reads the till's output until the answer to `id` (the timer reads it
  // too, so it is read under the lock).
  json answer_to(const json& id) {
    std::lock_guard lock(io);
    auto answer = child->answer_to(id, 30s);
    return answer ? *answer : json();
  }
  void send(const std::string& cmd, const json& args, const json& id) {
    std::lock_guard lock(io);
    child->send({{"id", id}, {"cmd", cmd}, {"args", args}});
  }

  // From now on the till lists its zones every `low` to `high` ms, each
  // list starting a pull as the notice channel's does; the answers are
  // not waited for, but what the till wrote is read, as a front end reads
  // it: a till whose output nobody reads stops at its next line, whatever
  // it holds then.
  void start_timer(std::uint64_t seed, int low, int high) {
    timer = std::thread([this, seed, low, high] {
      std::mt19937_64 rng(seed);
      int n = 0;
      std::unique_lock lock(io);
      while (!stopping) {
        const auto wait = std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(rng));
        if (woken.wait_for(lock, wait, [this] { return stopping; })) break;
        if (child && signed_in) {
          child->send({{"id", fmt::format("timer{}-{}", index, ++n)}, {"cmd", "get_zones"}, {"args", json::object()}});
          while (child->next_line(5ms)) {
          }
        }
      }
    });
  }
  void stop_timer() {
    {
      std::lock_guard lock(io);
      stopping = true;
    }
    woken.notify_all();
    if (timer.joinable()) timer.join();
  }

  int index;
  support::TempAppDir app{support::TempAppDir::Options{}};
  LinkProxy proxy;
  // What the run's thread and the till's timer share: the child while it is
  // replaced and the writes to its input.
  std::mutex io;
  std::condition_variable woken;
  bool stopping = false;
  bool signed_in = false;
  std::thread timer;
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
  s["products"] = rows(*c, "SELECT id, name || ' | ' || price || ' | ' || COALESCE(category, '') FROM products "
                           "WHERE deleted_at IS NULL");
  s["categories"] = rows(*c, "SELECT id, name FROM categories");
  s["customers"] = rows(*c, "SELECT id, name FROM customers");
  s["suppliers"] = rows(*c, "SELECT id, name FROM suppliers");
  s["expenses"] =
      rows(*c, "SELECT id, amount || ' | ' || category || ' | ' || COALESCE(supplier_id, '') FROM expenses");
  s["zones"] = rows(*c, "SELECT id, name FROM zones");
  s["tables"] = rows(*c, "SELECT id, name || ' | ' || zone_id FROM tables");
  s["ingredients"] = rows(*c, "SELECT id, name FROM ingredients");
  for (auto& [id, stock] : rows(*c, "SELECT id, CAST(stock AS TEXT) FROM ingredients")) {
    s["stock"][id] = number_text(std::strtod(stock.c_str(), nullptr));
  }
  for (auto& [id, sale] : rows(*c, "SELECT id, CAST(status AS TEXT) || ' ' || COALESCE(CAST(payment_method AS TEXT), '') "
                                   "FROM sales")) {
    const std::size_t blank = sale.find(' ');
    s["sales"][id] = (sale.substr(0, blank) == "1" ? "active" : "voided") + std::string(" | paid ") + sale.substr(blank + 1);
  }
  // Each sale's items: product, quantity and unit price, by product.
  for (auto& [id, items] :
       rows(*c, "SELECT sale_id, group_concat(line, ',') FROM (SELECT sale_id, CAST(product_id AS TEXT) || 'x' || "
                "CAST(quantity AS TEXT) || '@' || CAST(COALESCE(product_unit_price, 0) AS TEXT) AS line FROM "
                "sale_items ORDER BY sale_id, CAST(product_id AS TEXT), quantity) GROUP BY sale_id")) {
    s["sale items"][id] = items;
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
  // A member that may be absent or null, as text.
  auto member_text = [](const json& r, const char* key) {
    const auto it = r.find(key);
    if (it == r.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->is_number() ? number_text(it->get<double>()) : it->dump();
  };
  each("products", [&](const std::string& id, const json& r) {
    s["products"][id] = name(r) + " | " + number_text(r.value("price", 0.0)) + " | " + member_text(r, "category");
  });
  each("categories", [&](const std::string& id, const json& r) { s["categories"][id] = name(r); });
  each("customers", [&](const std::string& id, const json& r) { s["customers"][id] = name(r); });
  each("suppliers", [&](const std::string& id, const json& r) { s["suppliers"][id] = name(r); });
  each("expenses", [&](const std::string& id, const json& r) {
    s["expenses"][id] =
        member_text(r, "amount") + " | " + member_text(r, "category") + " | " + member_text(r, "supplierId");
  });
  each("zones", [&](const std::string& id, const json& r) { s["zones"][id] = name(r); });
  each("tables", [&](const std::string& id, const json& r) {
    s["tables"][id] = name(r) + " | " + member_text(r, "zoneId");
  });
  each("ingredients", [&](const std::string& id, const json& r) { s["ingredients"][id] = name(r); });
  for (const auto& [id, stock] : server.model->stock(kBusiness)) s["stock"][id] = number_text(stock);
  each("sales", [&](const std::string& id, const json& r) {
    s["sales"][id] =
        std::string(server.writes.voided(kBusiness, id) ? "voided" : "active") + " | paid " + member_text(r, "paymentMethod");
    std::vector<std::tuple<std::string, std::string, std::string>> lines;
    if (r.contains("items") && r["items"].is_array()) {
      for (const json& item : r["items"]) {
        lines.emplace_back(member_text(item, "productId"), member_text(item, "quantity"),
                           member_text(item, "productUnitPrice"));
      }
    }
    std::sort(lines.begin(), lines.end());
    std::string items;
    for (const auto& [product, quantity, price] : lines) {
      items += (items.empty() ? "" : ",") + product + "x" + quantity + "@" + (price.empty() ? "0" : price);
    }
    if (!lines.empty()) s["sale items"][id] = items;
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

// How often the server was untidy in a run.
struct Untidy {
  std::atomic<int> refused{0};     // requests of movements refused for good
  std::atomic<int> anonymous{0};   // events without "createdBy"
  std::atomic<int> late{0};        // creates the log took late
  std::atomic<bool> settling{false};  // no create is taken late any more
  int held = 0;                    // sale answers held back
  int held_until_pulled = 0;       // of them, let go by the till's pull
  std::string text() const {
    return fmt::format("{} refused, {} anonymous events, {} late records, {} held answers ({} let go by a pull)",
                       refused.load(), anonymous.load(), late.load(), held, held_until_pulled);
  }
};

struct Outcome {
  std::vector<std::string> differences;
  std::string failure;  // a run that could not be carried out
  std::string untidy;
  bool failed() const { return !differences.empty() || !failure.empty(); }
};

class Run {
 public:
  Run(const Config& c, std::uint64_t seed) : config_(c) {
    support::FakeServerModel::Options options{.order_versions = !c.kinds.contains("unversioned")};
    Untidy& untidy = untidy_;
    options.refuses_movement = [seed, percent = c.refuse, &untidy](const json& movement) {
      const auto note = movement.find("note");
      const bool refused =
          note != movement.end() && note->is_string() && refused_movement(seed, note->get<std::string>(), percent);
      if (refused) ++untidy.refused;
      return refused;
    };
    options.anonymous = [seed, percent = c.anonymous, &untidy](std::string_view module, std::string_view id) {
      const bool anonymous = chosen(seed, fmt::format("anonymous {} {}", module, id), percent);
      if (anonymous) ++untidy.anonymous;
      return anonymous;
    };
    options.late = [seed, percent = c.early_records, &untidy](std::string_view path, std::string_view id) {
      static const std::set<std::string_view> kNamed = {"categories", "zones", "suppliers", "products"};
      const bool late = !untidy.settling && kNamed.contains(path) &&
                        chosen(seed, fmt::format("late {} {}", path, id), percent);
      if (late) ++untidy.late;
      return late;
    };
    server_.model = std::make_unique<support::FakeServerModel>(server_.backend, server_.writes, server_.feed,
                                                               std::move(options));
    for (int i = 0; i < c.tills; ++i) tills_.push_back(std::make_unique<Till>(i, server_.backend.port()));
  }

  Outcome play(const std::vector<Op>& ops) {
    Outcome outcome;
    for (auto& till : tills_) till->start();
    for (auto& till : tills_) till->sign_in();
    if (::testing::Test::HasFatalFailure()) return {{}, "a till did not start"};
    if (config_.pull == Pull::OwnTimer) {
      for (auto& till : tills_) till->start_timer(static_cast<std::uint64_t>(till->index) + 1, 200, 500);
    }
    if (auto failure = set_up(); !failure.empty()) return {{}, failure};
    for (const Op& op : ops) apply(op);
    for (auto& till : tills_) till->proxy.set(LinkProxy::State::Open);
    // A row that failed while its link was cut waits out its backoff (at
    // most 300 s) before it goes up again.
    if (!settle(330s)) outcome.failure = "the tills did not settle within 330 s (" + where_they_stand() + ")";
    // What the server still keeps out of its log, which nothing named while
    // the queues emptied, goes in now, and what comes up from now on at once.
    untidy_.settling = true;
    server_.model->release_late(kBusiness);
    if (outcome.failure.empty() && !settle(60s)) {
      outcome.failure = "the tills did not settle within 60 s of the late records (" + where_they_stand() + ")";
    }
    std::vector<Snapshot> snaps;
    for (auto& till : tills_) snaps.push_back(till_snapshot(*till));
    outcome.differences = differences(server_snapshot(server_, *tills_[0]), snaps);
    for (auto& till : tills_) {
      untidy_.held += till->proxy.held_replies();
      untidy_.held_until_pulled += till->proxy.released_by_pull();
    }
    outcome.untidy = untidy_.text();
    for (auto& till : tills_) {
      till->stop_timer();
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
    else if (op.fault == "heal") {
      if (late_heal(op)) {
        till.proxy.hold_next_reply("POST /api/sales", [this] { return server_.model->seq(kBusiness); }, 5s);
      }
      till.proxy.set(LinkProxy::State::Open);
    }
    else if (op.fault == "kill") {
      till.kill();
      till.start();
      till.sign_in();
    } else if (op.fault == "heal_once_held") {
      // Cut after sending, the create's reply must be the one lost: the link
      // heals only once the server has applied it and its answer has had
      // time to go.
      const std::string path = op.args.value("path", "");
      const std::string id = op.args.value("id", "");
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (till.proxy.state() == LinkProxy::State::CutAfter && !server_.writes.record(kBusiness, path, id) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      std::this_thread::sleep_for(300ms);
      till.proxy.set(LinkProxy::State::Open);
    } else if (op.fault == "await_order") {
      await_order(op.args.value("id", ""), {op.till, op.other_till});
    } else if (op.other_till >= 0) {
      Till& other = *tills_[op.other_till];
      const std::string a = fmt::format("pair-{}-{}", op.till, ++pairs_);
      const std::string b = fmt::format("pair-{}-{}", op.other_till, pairs_);
      till.send(op.cmd, substitute(op.args, ingredients_), a);
      other.send(op.cmd, substitute(op.other_args, ingredients_), b);
      till.answer_to(a);
      other.answer_to(b);
    } else {
      till.ask(op.cmd, substitute(op.args, ingredients_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (op.till * 7) % 20));
  }

  // Until the tills hold the order (at most 30 s), pulling as the run does.
  void await_order(const std::string& order, const std::vector<int>& which) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool held = true;
      for (const int t : which) {
        Till& till = *tills_[static_cast<std::size_t>(t)];
        if (auto c = db::Connection::open(till.database().string())) {
          auto n = c->query_one("SELECT COUNT(*) FROM orders WHERE id = ?1",
                                [](const db::Row& row) { return row.real(0); }, order);
          if (n && *n > 0) continue;
        }
        held = false;
        if (config_.pull == Pull::Behind) till.ask("get_products", json::object());
      }
      if (held) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Every queue empty, every cursor at the server's seq, and no request for
  // a while. Pulling on their own timers, the tills are only watched.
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
        const bool held = till->proxy.holding();
        if (!empty || behind || held) {
          idle = false;
          if (config_.pull == Pull::OwnTimer) continue;
          till->ask("sync", json::object());
          // A till that nothing notifies pulls when a list is read, as when
          // someone opens the product list at it; one whose upload's answer
          // is held pulls too.
          if (behind || held) till->ask("get_products", json::object());
        }
      }
      const std::size_t journal = requests_seen();
      if (idle && journal == last_journal) {
        if (++quiet_rounds >= 3) return true;
      } else {
        quiet_rounds = 0;
      }
      last_journal = requests_seen();
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }

  // The requests the server has seen; with the tills pulling on their own
  // timers, their writes only, since the pulls never stop.
  std::size_t requests_seen() const {
    const std::vector<support::Request> journal = server_.backend.journal();
    if (config_.pull == Pull::Behind) return journal.size();
    return static_cast<std::size_t>(
        std::count_if(journal.begin(), journal.end(), [](const support::Request& r) { return r.method != "GET"; }));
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
  Untidy untidy_;  // before the server, whose model counts into it
  Server server_;
  std::vector<std::unique_ptr<Till>> tills_;
  std::vector<std::string> ingredients_;
  int pairs_ = 0;
};

Outcome play(const std::vector<Op>& ops, std::uint64_t seed) {
  Run run(config(), seed);
  return run.play(ops);
}

// Drops operations while a difference stays, replaying from scratch each
// time, until none can go or the time is up.
std::vector<Op> shrink(std::vector<Op> ops, std::uint64_t seed, Outcome& outcome) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config().shrink_seconds);
  std::size_t chunk = std::max<std::size_t>(1, ops.size() / 2);
  while (chunk >= 1 && std::chrono::steady_clock::now() < deadline) {
    bool dropped = false;
    for (std::size_t start = 0; start < ops.size() && std::chrono::steady_clock::now() < deadline;) {
      std::vector<Op> shorter(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(start));
      shorter.insert(shorter.end(), ops.begin() + static_cast<std::ptrdiff_t>(std::min(ops.size(), start + chunk)),
                     ops.end());
      Outcome tried = play(shorter, seed);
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
    Outcome outcome = play(ops, seed);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!outcome.failed()) {
      std::cout << fmt::format("seed {}: {} tills, {} operations: converged ({} ms; {})\n", seed, c.tills, ops.size(),
                               took.count(), outcome.untidy);
      continue;
    }
    if (!outcome.failure.empty() && outcome.differences.empty()) {
      ADD_FAILURE() << fmt::format("seed {}: {}", seed, outcome.failure);
      continue;
    }
    std::cout << fmt::format("seed {}: {} differences after {} operations ({}); shrinking...\n", seed,
                             outcome.differences.size(), ops.size(), outcome.untidy);
    std::vector<Op> shortest = c.shrink_seconds > 0 ? shrink(ops, seed, outcome) : ops;
    std::ostringstream report;
    report << fmt::format("seed {} ({} tills, kinds", seed, c.tills);
    for (const auto& k : c.kinds) report << " " << k;
    report << fmt::format("; refuse {}, anonymous {}, late replies {}, void copies {}, early records {}", c.refuse,
                          c.anonymous, c.late_replies, c.void_copies, c.early_records);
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
      else if (arg == "--refuse") c.refuse = std::stoi(value());
      else if (arg == "--anonymous") c.anonymous = std::stoi(value());
      else if (arg == "--late-replies") c.late_replies = std::stoi(value());
      else if (arg == "--void-copies") c.void_copies = std::stoi(value());
      else if (arg == "--early-records") c.early_records = std::stoi(value());
      else if (arg == "--pull") {
        const std::string mode = value();
        if (mode == "behind") c.pull = belmo::converge::Pull::Behind;
        else if (mode == "own-timer") c.pull = belmo::converge::Pull::OwnTimer;
        else throw std::invalid_argument("unknown pull mode: " + mode);
      }
      else c.seeds.push_back(std::stoull(arg));
    }
  } catch (const std::exception& e) {
    std::cerr << "belmo-converge: " << e.what()
              << "\nusage: belmo-converge [--tills N] [--ops N] [--kinds a,b,...|all] [--pull behind|own-timer] "
                 "[--shrink-seconds S] [--refuse P] [--anonymous P] [--late-replies P] [--void-copies P] "
                 "[--early-records P] SEED...\n";
    return 2;
  }
  return RUN_ALL_TESTS();
}
