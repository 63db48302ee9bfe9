/*
 * Gives the writes of the fake backend their server-side effects: stock, sale deductions, order
 * versions and log events. The constructor hooks write() around the write routes; it may refuse
 * stock movements outright, and otherwise runs the route and, on a 2xx reply, applies the effects
 * for that method and resource. A Write appends the events and puts their seq range in the reply's
 * headers. The bookkeeping lives in buckets of state.extra, beside the records. Creates picked by
 * the options are held back there and enter the log later, drawn in by a related write or by
 * release_late().
 */
#include "support/fake_server_model.hpp"

#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

namespace belmo::support {
namespace {

using nlohmann::json;

// Where the model keeps its bookkeeping beside the records.
constexpr const char* kStock = "model_stock";            // ingredient -> stock
constexpr const char* kCounts = "model_counts";          // ingredient -> latest countedAt (text)
constexpr const char* kSaleLog = "model_sales";          // sale id -> {createdAt, deducted, voided}
constexpr const char* kSeen = "model_seen";              // path -> client id -> true (creates applied)
constexpr const char* kOrderVersions = "model_versions";  // order id -> version
constexpr const char* kMovementIds = "model_movements";   // movement id -> true (movements applied)
constexpr const char* kLate = "model_late";               // {"kept": [{path, id, event}]}: creates the log takes late

json& bucket_of(BusinessState& state, const char* key) {
  json& b = state.extra[key];
  if (!b.is_object()) b = json::object();
  return b;
}

// A non-object, a missing key and a value that is not a string all read as "", so callers test for
// an absent field with empty().
std::string text_of(const json& value, const char* key) {
  if (!value.is_object()) return "";
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

// Anything but a number reads as 0, so a malformed quantity moves no stock.
double number_of(const json& value, const char* key) {
  if (!value.is_object()) return 0;
  const auto it = value.find(key);
  return it != value.end() && it->is_number() ? it->get<double>() : 0;
}

// Unreadable text gives nullopt. For a sale's time, accept_sale then deducts as if no count
// covered it, and effective_stock leaves the sale out.
std::optional<util::Instant> instant_of(const std::string& text) {
  auto parsed = util::parse_rfc3339_relaxed(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Six decimals keep repeated sums from drifting: 0.1 + 0.2 is stored as 0.3, not
// 0.30000000000000004.
double rounded(double value) { return std::round(value * 1e6) / 1e6; }

// The record kinds whose writes are plain CREATE, UPDATE and DELETE events.
std::optional<std::string> module_of(std::string_view resource) {
  // The match is exact, so "sales/batch", "company" and the "inventory/" resources give nullopt;
  // write() has branches of their own for them, tried before this lookup.
  static const std::vector<std::pair<std::string_view, std::string_view>> kModules = {
      {"products", "PRODUCT"},   {"categories", "CATEGORY"}, {"customers", "CUSTOMER"}, {"suppliers", "SUPPLIER"},
      {"expenses", "EXPENSE"},   {"zones", "ZONE"},          {"tables", "TABLE"},       {"ingredients", "INGREDIENT"},
      {"orders", "ORDER"},       {"sales", "SALE"}};
  for (const auto& [name, module] : kModules) {
    if (resource == name) return std::string(module);
  }
  return std::nullopt;
}

// The record an event is about: what decides whether it names its writer.
std::string event_record(const std::string& module, const std::string& type, const json& data) {
  if (data.is_string()) return data.get<std::string>();
  // These events hold their record's id under another key than "id": the EXTRA event is built with
  // "orderId" and a recipe is stored with "productId".
  if (module == "ORDER" && type == "EXTRA") return text_of(data, "orderId");
  if (module == "RECIPE") return text_of(data, "productId");
  return text_of(data, "id");
}

// Whether `data` names the record `id` anywhere but as its own "id".
bool names_record(const json& data, const std::string& id) {
  if (data.is_string()) return false;  // a DELETE's id is the record itself
  if (data.is_array()) {
    // A string standing directly in an array is no reference; only the members of objects inside
    // it are searched.
    return std::any_of(data.begin(), data.end(), [&](const json& e) { return !e.is_string() && names_record(e, id); });
  }
  if (!data.is_object()) return false;
  for (const auto& [key, value] : data.items()) {
    // Searches to any depth, skipping "id" keys at each level. For the id "c1", {"id": "c1"} does
    // not match, while {"customerId": "c1"} and {"items": [{"productId": "c1"}]} do.
    if (value.is_string() ? key != "id" && value.get<std::string>() == id : names_record(value, id)) return true;
  }
  return false;
}

// An event of the log as it enters it now, numbered with the next seq.
void enter_late(FakeSyncApi& feed, BusinessState& state, json event) {
  // The time becomes that of entry, not of the create, so the event lies in the log like one made
  // now. Its data and "createdBy" stay as Write::make set them.
  event["createdAt"] = util::to_rfc3339_micros_z(util::now());
  event["id"] = "ev-" + std::to_string(state.seq + 1);
  feed.append_to(state, std::move(event));
}

// One write being served: the events it appends, numbered in the log.
class Write {
 public:
  using Anonymous = std::function<bool(std::string_view, std::string_view)>;
  // Holds references to the request, the state and the predicate, so a Write must not outlive the
  // call it serves. The time is taken once, which gives all events of one write the same
  // createdAt.
  Write(FakeSyncApi& feed, const Request& request, BusinessState& state, bool names_device, const Anonymous& anonymous)
      : feed_(feed),
        request_(request),
        state_(state),
        anonymous_(anonymous),
        now_(util::to_rfc3339_micros_z(util::now())),
        names_device_(names_device) {}

  const std::string& now() const { return now_; }
  // What this write appended, in order.
  const std::vector<json>& appended() const { return appended_; }

  // The event as this write makes it, not yet numbered.
  json make(const std::string& module, const std::string& type, json data) const {
    // Has to come before the next line, which moves `data` away.
    const std::string record = event_record(module, type, data);
    json e = {{"module", module}, {"type", type}, {"data", std::move(data)}, {"createdAt", now_}};
    // An event goes unsigned when the option is off or the predicate picks its module and record;
    // an unset predicate picks none. A request without the device header leaves it unsigned too.
    const bool anonymous = !names_device_ || (anonymous_ && anonymous_(module, record));
    if (auto device = request_.header("x-device-id"); device && !anonymous) e["createdBy"] = *device;
    return e;
  }

  void event(const std::string& module, const std::string& type, json data) {
    json e = make(module, type, std::move(data));
    const std::int64_t seq = state_.seq + 1;
    e["id"] = "ev-" + std::to_string(seq);
    // Copied before the event is moved into the log; write() searches these copies for the ids of
    // late creates.
    appended_.push_back(e["data"]);
    feed_.append_to(state_, std::move(e));
    if (!first_) first_ = seq;
    last_ = seq;
  }

  // The reply's sequence headers: the range of what was appended, or the
  // log's current seq when nothing was.
  void number(Reply& reply) const {
    // The route may have set these headers before the events of this write were appended, so they
    // are dropped and worked out again.
    reply.headers.erase("x-sync-seq");
    reply.headers.erase("x-sync-seq-first");
    reply.headers.erase("x-sync-seq-count");
    // Events 7 to 9 give last 9, first 7 and count 9 - 7 + 1 = 3. This holds only while nothing
    // else enters the log between two events of the same write.
    if (first_) reply.sequence(last_, *first_, last_ - *first_ + 1);
    else reply.sequence(state_.seq);
  }

 private:
  FakeSyncApi& feed_;
  const Request& request_;
  BusinessState& state_;
  const Anonymous& anonymous_;
  std::string now_;
  bool names_device_;
  std::vector<json> appended_;
  std::optional<std::int64_t> first_;
  std::int64_t last_ = 0;
};

// Reads the bucket, not the ingredient's record; an ingredient without an entry has 0.
double stock_of(BusinessState& state, const std::string& ingredient) {
  return bucket_of(state, kStock).value(ingredient, 0.0);
}

void set_stock(BusinessState& state, const std::string& ingredient, double value) {
  bucket_of(state, kStock)[ingredient] = rounded(value);
  // The record shows the same figure as the bucket. An ingredient without a record still gets its
  // bucket entry, but stock() leaves it out.
  if (const json* record = state.find("ingredients", ingredient)) {
    json copy = *record;
    copy["stock"] = rounded(value);
    state.upsert("ingredients", ingredient, copy);
  }
}

// Ingredient -> quantity a sale's items take by the server's recipes.
std::map<std::string, double> recipe_needs(const BusinessState& state, const json& sale) {
  std::map<std::string, double> needs;
  if (!sale.contains("items") || !sale["items"].is_array()) return needs;
  for (const json& item : sale["items"]) {
    // A product without a usable recipe takes nothing from the stock.
    const json* recipe = state.find("inventory/recipes", text_of(item, "productId"));
    if (recipe == nullptr || !recipe->contains("components") || !(*recipe)["components"].is_array()) continue;
    for (const json& component : (*recipe)["components"]) {
      // Adds up over items that share an ingredient: 2 of a product taking 0.2 and 1 of a product
      // taking 0.5 need 0.4 + 0.5 = 0.9.
      needs[text_of(component, "ingredientId")] += number_of(component, "quantity") * number_of(item, "quantity");
    }
  }
  return needs;
}

// A sale the server has just accepted: its stock deduction, what a count
// already covered, its event. Answers the skipped map.
json accept_sale(Write& write, BusinessState& state, json sale) {
  const auto created = instant_of(text_of(sale, "createdAt"));
  json skipped = json::object();
  json deducted = json::object();
  const json& counts = bucket_of(state, kCounts);
  for (const auto& [ingredient, needed] : recipe_needs(state, sale)) {
    const double amount = rounded(needed);
    if (amount == 0) continue;
    const auto counted = counts.contains(ingredient) ? instant_of(counts[ingredient].get<std::string>()) : std::nullopt;
    // A count made after the sale already saw the goods gone, and deducting them now would take
    // them twice. A sale of 10:00 is skipped for an ingredient counted at 10:05, but deducted if
    // the count was at 10:00 or earlier.
    if (counted && created && *counted > *created) {
      skipped[ingredient] = amount;
      continue;
    }
    set_stock(state, ingredient, stock_of(state, ingredient) - amount);
    deducted[ingredient] = amount;
  }
  // Logs only what really left the stock: void_sale gives back exactly this, and effective_stock
  // must not subtract an amount that was skipped.
  bucket_of(state, kSaleLog)[text_of(sale, "id")] = {
      {"createdAt", text_of(sale, "createdAt")}, {"deducted", deducted}, {"voided", false}};
  // `sale` is a copy, so this changes the event alone and not the caller's reply or the stored
  // record.
  sale.erase("outcome");
  if (!skipped.empty()) sale["stockSkippedByCount"] = skipped;
  write.event("SALE", "CREATE", sale);
  return skipped;
}

// The effective stock of a count: the counted value less what the sales
// created after the count, received before it and still in force deducted.
double effective_stock(BusinessState& state, const std::string& ingredient, double set_to,
                       const std::optional<util::Instant>& counted_at) {
  double effective = set_to;
  if (!counted_at) return effective;
  for (const auto& [id, sale] : bucket_of(state, kSaleLog).items()) {
    if (sale.value("voided", false)) continue;
    const auto created = instant_of(text_of(sale, "createdAt"));
    // A sale made at or before the count is already in the counted value. With 10 counted at 10:00
    // and received at 10:30, a sale of 10:10 that deducted 3 leaves 10 - 3 = 7.
    if (!created || *created <= *counted_at) continue;
    effective -= sale["deducted"].value(ingredient, 0.0);
  }
  return rounded(effective);
}

void movements(Write& write, BusinessState& state, const json& body) {
  if (!body.is_object() || !body.contains("movements") || !body["movements"].is_array()) return;
  json& applied = bucket_of(state, kMovementIds);
  for (json movement : body["movements"]) {
    // A till that lost the reply sends the same movements again: the server
    // knows each by the id the till made and moves the stock for it once.
    const std::string movement_id = text_of(movement, "id");
    // A movement without an id cannot be recognised, so it is applied each time it arrives.
    if (!movement_id.empty()) {
      if (applied.contains(movement_id)) continue;
      applied[movement_id] = true;
    }
    const std::string ingredient = text_of(movement, "ingredientId");
    if (!movement.contains("refType")) {
      movement["refType"] = "manual";
      movement["refId"] = movement.value("id", "");
    }
    const double before = stock_of(state, ingredient);
    if (movement.contains("setTo") && movement["setTo"].is_number()) {
      std::string counted_text = text_of(movement, "countedAt");
      // A count whose time is missing or unreadable is taken as made now, so sales made before
      // this moment are not subtracted from it.
      if (counted_text.empty() || !instant_of(counted_text)) counted_text = write.now();
      const double effective =
          effective_stock(state, ingredient, movement["setTo"].get<double>(), instant_of(counted_text));
      movement["countedAt"] = counted_text;
      movement["receivedAt"] = write.now();
      movement["effectiveStock"] = effective;
      // The event carries the change, not the count: with 12 in stock and 7 effective, the
      // quantity is -5.
      movement["quantity"] = rounded(effective - before);
      // accept_sale compares the sales that arrive from now on with this time.
      bucket_of(state, kCounts)[ingredient] = counted_text;
      set_stock(state, ingredient, effective);
    } else {
      const double quantity = number_of(movement, "quantity");
      // Written back so that a missing quantity shows as 0 in the event. The sign is used as sent,
      // so a negative quantity lowers the stock; "type" plays no part.
      movement["quantity"] = quantity;
      set_stock(state, ingredient, before + quantity);
    }
    write.event("STOCK_MOVEMENT", "CREATE", movement);
  }
}

// The purchase movements of an expense just created; their ids.
json purchase(Write& write, BusinessState& state, const json& expense) {
  // Does not check for repeats itself: write() calls it only for a create it has not seen before.
  json ids = json::array();
  if (!expense.contains("inventoryEntries") || !expense["inventoryEntries"].is_array()) return ids;
  const std::string expense_id = text_of(expense, "id");
  for (const json& entry : expense["inventoryEntries"]) {
    const std::string ingredient = text_of(entry, "ingredientId");
    const double quantity = number_of(entry, "quantity");
    // Built from the expense and the ingredient: expense "e1" and ingredient "i2" give
    // "pur_e1_i2".
    const std::string id = "pur_" + expense_id + "_" + ingredient;
    json movement = {{"id", id},          {"ingredientId", ingredient}, {"type", "IN"}, {"quantity", quantity},
                     {"refType", "purchase"}, {"refId", expense_id},       {"note", "Compra"}};
    if (entry.contains("unitCost") && entry["unitCost"].is_number()) movement["unitCost"] = entry["unitCost"];
    set_stock(state, ingredient, stock_of(state, ingredient) + quantity);
    write.event("STOCK_MOVEMENT", "CREATE", movement);
    ids.push_back(id);
  }
  return ids;
}

void void_sale(Write& write, BusinessState& state, const std::string& id) {
  json& log = bucket_of(state, kSaleLog);
  // A sale that is in the records but not in the log gets an entry with nothing deducted, so its
  // void logs the DELETE and moves no stock.
  if (!log.contains(id) && state.find("sales", id) != nullptr) {
    log[id] = {{"createdAt", text_of(*state.find("sales", id), "createdAt")}, {"deducted", json::object()}};
  }
  // An unknown id, or a sale voided before, ends here; otherwise a DELETE sent twice would give
  // the stock back twice.
  if (!log.contains(id) || log[id].value("voided", false)) return;
  // From here on effective_stock passes over this sale.
  log[id]["voided"] = true;
  write.event("SALE", "DELETE", id);
  // Ingredients skipped because of a count are not in this map, so they are not given back.
  for (const auto& [ingredient, amount] : log[id]["deducted"].items()) {
    const double quantity = amount.get<double>();
    set_stock(state, ingredient, stock_of(state, ingredient) + quantity);
    write.event("STOCK_MOVEMENT", "CREATE",
                {{"id", "void_" + id + "_" + ingredient},
                 {"ingredientId", ingredient},
                 {"type", "IN"},
                 {"quantity", quantity},
                 {"refType", "sale_void"},
                 {"refId", id},
                 {"note", "Anulación de venta"}});
  }
}

}  // namespace

FakeServerModel::FakeServerModel(FakeBackend& backend, FakeOutboxApi& writes, FakeSyncApi& feed)
    : FakeServerModel(backend, writes, feed, Options{}) {}

FakeServerModel::FakeServerModel(FakeBackend& backend, FakeOutboxApi& writes, FakeSyncApi& feed, Options options)
    : backend_(backend), feed_(feed), options_(options) {
  // The hook keeps a pointer to this model, which has to stay alive while writes are served.
  writes.model_writes([this](const Request& request, BusinessState& state, const std::function<Reply()>& route) {
    return write(request, state, route);
  });
  // A record read by its id, as the server holds it: 404 once deleted or
  // when it never was.
  for (const std::string& path : FakeOutboxApi::entity_paths()) {
    backend_.route("GET", path + "/{id}", [path](const Request& request, BusinessState& state) {
      const json* record = state.find(path, request.params.at("id"));
      if (record == nullptr) return Reply::json(404, {{"message", "No encontrado: " + request.params.at("id")}});
      return Reply::json({{"result", *record}});
    });
  }
}

Reply FakeServerModel::write(const Request& request, BusinessState& state, const std::function<Reply()>& route) {
  const std::string path(request.api_path());
  const std::string& method = request.method;
  std::string resource = path;
  std::string id;
  // A POST is named by its whole path, so "sales/batch" stays in one piece. For the other methods
  // the last segment is the id: "inventory/recipes/p1" gives "inventory/recipes" and "p1". Without
  // a slash, as in PUT "company", the id is empty.
  if (method != "POST") {
    const std::size_t slash = path.rfind('/');
    resource = slash == std::string::npos ? path : path.substr(0, slash);
    id = slash == std::string::npos ? "" : path.substr(slash + 1);
  }
  const json sent = request.json_body();
  // What the write finds before the route runs.
  const std::string client_id = text_of(sent, "id");
  json& seen = bucket_of(state, kSeen);
  // A repeated create logs no event, and a repeated expense buys no stock again. A create without
  // a client id counts as new each time.
  const bool repeated_create =
      method == "POST" && !client_id.empty() && seen.contains(resource) && seen[resource].contains(client_id);
  // Once a DELETE route has run, the state may no longer tell a real deletion from one of an id
  // that was never there, and the second kind must log no event.
  const bool existed = method != "POST" && state.find(resource, id) != nullptr;

  Write write(feed_, request, state, options_.created_by, options_.anonymous);
  // A movement refused for good takes the whole request with it: nothing
  // moves, nothing enters the log.
  if (method == "POST" && resource == "inventory/movements" && options_.refuses_movement &&
      sent.contains("movements") && sent["movements"].is_array()) {
    // Checks every movement before the route runs, so one refused at the end of the list still
    // stops those ahead of it. The first refused one gives the message.
    for (const json& movement : sent["movements"]) {
      if (!options_.refuses_movement(movement)) continue;
      const std::string named = movement.contains("setTo") ? "Conteo rechazado: " : "Movimiento rechazado: ";
      Reply refused = Reply::json(400, {{"message", named + text_of(movement, "ingredientId")}});
      write.number(refused);
      return refused;
    }
  }

  Reply reply = route();
  // A failed write appends nothing, and its reply carries the log's current seq.
  if (reply.status / 100 != 2) {
    write.number(reply);
    return reply;
  }
  // A body that is not JSON is marked discarded instead of throwing; `result` is then null and the
  // body goes out unchanged. Otherwise `result` points into `body`, so edits made through it reach
  // the client when `body` is dumped at the end.
  json body = json::parse(reply.body, nullptr, false);
  json* result = body.is_object() && body.contains("result") ? &body["result"] : nullptr;

  // Orders: the server's version, or none at all.
  auto version_order = [&](const std::string& order_id) {
    // Looks before indexing, since operator[] would create an empty order for an unknown id.
    json* stored = state.collections["orders"].contains(order_id) ? &state.collections["orders"][order_id] : nullptr;
    if (stored == nullptr) return;
    if (options_.order_versions) {
      json& versions = bucket_of(state, kOrderVersions);
      // Counted in a bucket of its own, so a route that replaces the order's record does not
      // restart it. The first versioned write gives 1, the next 2.
      const std::int64_t v = versions.value(order_id, std::int64_t{0}) + 1;
      versions[order_id] = v;
      (*stored)["version"] = v;
    } else {
      stored->erase("version");
    }
    // Create and update events are made from `*result`, so version_order has to run before
    // write.event for the log to carry the version.
    if (result != nullptr && result->is_object()) *result = *stored;
  };

  // A late create enters the log before a later write of its own record.
  if (method != "POST") release_late_if(state, [&](const json& late) {
    // A finish has the resource "orders/sync/finish" and does not match a late order here. Its
    // event names the order by "orderId", so the release at the end of write() lets it in.
    return text_of(late, "path") == resource && text_of(late, "id") == id;
  });

  if (method == "POST" && resource == "sales") {
    // With any other outcome the sale moves no stock and logs no event.
    if (result && result->value("outcome", "") == "accepted") {
      const json skipped = accept_sale(write, state, *result);
      if (!skipped.empty()) (*result)["stockSkippedByCount"] = skipped;
    }
  } else if (method == "POST" && resource == "sales/batch") {
    json skipped = body.value("stockSkippedByCount", json::object());
    if (body.contains("accepted")) {
      for (const json& accepted : body["accepted"]) {
        const std::string sale_id = accepted.get<std::string>();
        // The batch reply lists ids only, so each sale is read back from the state.
        const json* stored = state.find("sales", sale_id);
        if (stored == nullptr) continue;
        const json s = accept_sale(write, state, *stored);
        // Keyed by sale, as in {"s1": {"i1": 0.4}}; the reply to a single sale holds just the
        // inner map.
        if (!s.empty()) skipped[sale_id] = s;
      }
    }
    if (!skipped.empty()) body["stockSkippedByCount"] = skipped;
  } else if (method == "DELETE" && resource == "sales") {
    void_sale(write, state, id);
  } else if (method == "POST" && resource == "inventory/movements") {
    movements(write, state, sent);
  } else if (method == "PUT" && resource == "inventory/recipes") {
    // Starts from the record as the route left it and adds the product's id, which event_record
    // needs to name the recipe.
    json recipe = state.find(resource, id) != nullptr ? *state.find(resource, id) : json::object();
    recipe["productId"] = id;
    state.upsert(resource, id, recipe);
    write.event("RECIPE", "UPDATE", recipe);
  } else if (method == "DELETE" && resource == "inventory/recipes") {
    if (existed) write.event("RECIPE", "DELETE", id);
  } else if (method == "PUT" && resource == "company") {
    if (result) write.event("COMPANY", "UPDATE", *result);
  } else if (method == "PUT" && resource == "orders/sync/finish") {
    version_order(id);
    write.event("ORDER", "EXTRA", {{"orderId", id}, {"paymentMethod", sent.value("paymentMethod", 0)}});
  } else if (auto module = module_of(resource)) {
    if (method == "POST" && !repeated_create && result && result->is_object()) {
      const std::string server_id = text_of(*result, "id");
      // A create sent again carries the id the client made, so that one is remembered, not the
      // server's.
      if (!client_id.empty()) seen[resource][client_id] = true;
      // The opening stock enters the bucket here; later changes start from the bucket's figure.
      if (resource == "ingredients") set_stock(state, server_id, number_of(*result, "stock"));
      if (resource == "orders") version_order(server_id);
      // A create that names a late record is never late itself: it is what
      // goes ahead of the record it names.
      const json& kept_late = bucket_of(state, kLate)["kept"];
      const bool names_late =
          kept_late.is_array() && std::any_of(kept_late.begin(), kept_late.end(), [&](const json& late) {
            // While the create of product "p1" is held back, a new record with {"productId": "p1"}
            // is logged at once, even if the option would pick it, and "p1" follows.
            return names_record(*result, text_of(late, "id"));
          });
      if (!names_late && options_.late && options_.late(resource, server_id)) {
        json& kept = bucket_of(state, kLate)["kept"];
        if (!kept.is_array()) kept = json::array();
        // The data and the writer are fixed now, so later edits of the record do not show in its
        // CREATE. The event has no seq yet, and this reply's range does not count it.
        kept.push_back({{"path", resource}, {"id", server_id}, {"event", write.make(*module, "CREATE", *result)}});
      } else {
        write.event(*module, "CREATE", *result);
      }
      // The event took its copy of `*result` before this, so the movement ids go into the reply
      // only.
      if (resource == "expenses") (*result)["inventoryMovementIds"] = purchase(write, state, *result);
    } else if (method == "PUT" && result && result->is_object()) {
      const std::string server_id = text_of(*result, "id");
      if (resource == "ingredients") {
        // The stock is the server's own: an update does not set it.
        (*result)["stock"] = stock_of(state, server_id);
        // Looks like a no-op on the bucket, but puts its figure back on the stored record, where
        // the route may have written the client's stock.
        set_stock(state, server_id, stock_of(state, server_id));
      }
      if (resource == "orders") version_order(server_id);
      write.event(*module, "UPDATE", *result);
    } else if (method == "DELETE" && existed) {
      write.event(*module, "DELETE", id);
    }
  }
  if (body.is_object()) reply.body = body.dump();
  // Must come before the release below, whose events are not part of this write's range.
  write.number(reply);
  // A late create enters the log right after the first events that name it.
  release_late_if(state, [&](const json& late) {
    const std::string late_id = text_of(late, "id");
    // Looks only at what this write appended: a create released here does not in turn draw in
    // another that it names.
    return std::any_of(write.appended().begin(), write.appended().end(),
                       [&](const json& data) { return names_record(data, late_id); });
  });
  return reply;
}

void FakeServerModel::release_late_if(BusinessState& state, const std::function<bool(const nlohmann::json&)>& which) {
  json& kept = bucket_of(state, kLate)["kept"];
  // "kept" is null until a create is first held back.
  if (!kept.is_array() || kept.empty()) return;
  json still = json::array();
  for (json& late : kept) {
    // Released events enter the log in the order they were held back, and the rest keep their
    // order.
    if (which(late)) enter_late(feed_, state, std::move(late["event"]));
    else still.push_back(std::move(late));
  }
  kept = std::move(still);
}

void FakeServerModel::release_late(std::string_view business) {
  // Lets in the creates that no write has drawn out yet.
  backend_.with_state(business, [&](BusinessState& state) { release_late_if(state, [](const json&) { return true; }); });
}

std::map<std::string, double> FakeServerModel::stock(std::string_view business) {
  std::map<std::string, double> out;
  backend_.with_state(business, [&](BusinessState& state) {
    for (const auto& [ingredient, value] : bucket_of(state, kStock).items()) {
      // Removing an ingredient's record leaves its bucket entry behind, so entries without a
      // record are passed over.
      if (state.find("ingredients", ingredient) != nullptr) out[ingredient] = value.get<double>();
    }
  });
  return out;
}

std::int64_t FakeServerModel::seq(std::string_view business) {
  std::int64_t out = 0;
  backend_.with_state(business, [&](BusinessState& state) { out = state.seq; });
  return out;
}

}  // namespace belmo::support
