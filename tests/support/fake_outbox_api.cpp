/*
 * Acts as the server that receives a till's queued writes: it stores records, sales, voids and
 * order closings per business, and can be scripted to refuse, duplicate, renumber or delay them.
 * Write routes go through serve(), which runs the handler, or a model around it, then the
 * observer, then a scripted delay. Handlers work on a copy of the settings taken under mutex_,
 * while records and bookkeeping live in the backend's business state. The bookkeeping is what lets
 * a resent create or sale be recognised, and the query methods at the end read it back for tests.
 */
#include "support/fake_outbox_api.hpp"

#include "util/business_day.hpp"
#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>
#include <utility>

namespace belmo::support {

namespace {

using nlohmann::json;

// Where the server keeps its bookkeeping beside the records.
constexpr const char* kClientIds = "client_ids";  // path -> client id -> server id
constexpr const char* kCreates = "creates";       // path -> client id -> stored creates
// Sale id to the number of times it was sent, refused sends included.
constexpr const char* kArrivals = "sale_arrivals";
// Sale id to the number of times it was stored; a count above one means a sale was recorded twice.
constexpr const char* kRecorded = "sale_recorded";
constexpr const char* kWrites = "writes";
// Order id to the body of the request that closed it; the mere presence of the id blocks later
// edits.
constexpr const char* kFinished = "finished_orders";
constexpr const char* kDeleted = "deleted";  // path -> id -> true
// Sale id to the query and body of its void. The sale itself stays in its collection.
constexpr const char* kVoided = "voided_sales";
// The last number handed out, shared by the business's entity paths.
constexpr const char* kNextId = "next_server_id";
constexpr const char* kSaleDevices = "sale_devices";  // sale id -> the device that sent it first

// A number or null under the key counts as absent, so callers treat an id that is not text as a
// missing one.
std::optional<std::string> text_member(const json& value, const std::string& key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Creates the map on first use and replaces a value that is not an object, so callers can index
// the result straight away.
json& bucket(BusinessState& state, const char* key) {
  json& b = state.extra[key];
  if (!b.is_object()) b = json::object();
  return b;
}

// The server keeps one sale per order: the sale of an order another device
// sent first makes this one a copy, answered with the order's id.
std::optional<std::string> charged_elsewhere(BusinessState& state, const std::string& id, const Request& request) {
  constexpr std::string_view kPrefix = "order-";
  // With "order-42" stored from device A, a send from device B returns "42". The same device, a
  // request without the header or a sale with no known device gives none, and the caller then
  // answers with a plain duplicate. The length check keeps a bare "order-" out.
  if (id.size() <= kPrefix.size() || !id.starts_with(kPrefix) || state.find("sales", id) == nullptr) return std::nullopt;
  const json& devices = bucket(state, kSaleDevices);
  const auto device = request.header("x-device-id");
  if (!device || !devices.contains(id) || devices[id] == *device) return std::nullopt;
  return id.substr(kPrefix.size());
}

// Called right after a sale is stored and not for its copies, so the first sender stays on record.
void note_sale_device(BusinessState& state, const std::string& id, const Request& request) {
  if (auto device = request.header("x-device-id")) bucket(state, kSaleDevices)[id] = *device;
}

void note_write(BusinessState& state, const std::string& line) {
  json& w = state.extra[kWrites];
  if (!w.is_array()) w = json::array();
  w.push_back(line);
}

// The map must already be an object, because value() throws on null.
void bump(json& counter_map, const std::string& key) {
  counter_map[key] = counter_map.value(key, 0) + 1;
}

// Reads without creating entries: an absent map, an absent id or a value that is not an integer
// counts as 0. A non-empty `sub` picks an inner map first, as the creates are kept by path.
int counter(const BusinessState& state, const char* key, std::string_view sub, std::string_view id) {
  const auto it = state.extra.find(key);
  if (it == state.extra.end() || !it->is_object()) return 0;
  const json* map = &*it;
  if (!sub.empty()) {
    const auto s = map->find(std::string(sub));
    if (s == map->end() || !s->is_object()) return 0;
    map = &*s;
  }
  const auto c = map->find(std::string(id));
  return c != map->end() && c->is_number_integer() ? c->get<int>() : 0;
}

// The server's id of the record a till created as `client_id`, whether or
// not that record still stands.
std::optional<std::string> made_for(const BusinessState& state, const std::string& path, const std::string& client_id) {
  // remove() leaves this mapping in place, which is how create() can tell a resend of a deleted
  // record from a new one.
  const auto ids = state.extra.find(kClientIds);
  if (ids != state.extra.end() && ids->contains(path) && (*ids)[path].contains(client_id)) {
    return (*ids)[path][client_id].get<std::string>();
  }
  return std::nullopt;
}

// The server's id of a standing record a till names by `id` (its own id or
// the one the server gave its create); none once the record is deleted.
std::optional<std::string> resolve_id(const BusinessState& state, const std::string& path, const std::string& id) {
  // A record stored under the very id wins over the mapping. With "c-1" stored as
  // "srv-customers-4", both ids lead to "srv-customers-4" while it stands.
  if (state.find(path, id) != nullptr) return id;
  auto made = made_for(state, path, id);
  if (made && state.find(path, *made) != nullptr) return made;
  return std::nullopt;
}

// Slashes become dashes, so "inventory/recipes" with 3 gives "srv-inventory-recipes-3", which is a
// single path segment.
std::string server_id_text(const std::string& path, std::int64_t n) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '-');
  return "srv-" + p + "-" + std::to_string(n);
}

// POST "sales/reconcile": the day's stored sales (by the business day of
// their "createdAt") against the client's ids and total. A sale counts
// with quantity × unit price over its items ("productUnitPrice", else
// "unitPrice"); a voided one counts nothing and is listed in
// "voidedOnServer" when the client sent it or it belongs to the day.
Reply reconcile_sales_day(const Request& request, BusinessState& state) {
  const json body = request.json_body();
  const auto day = text_member(body, "businessDay");
  if (!day || !body.contains("saleIds") || !body["saleIds"].is_array()) {
    return Reply::json(400, {{"message", "conciliación inválida"}});
  }
  // The set drops ids sent twice, so one sale is not reported twice as missing.
  std::set<std::string> sent;
  for (const json& id : body["saleIds"]) {
    if (id.is_string()) sent.insert(id.get<std::string>());
  }
  // Looked up with find and not bucket(), so that reconciling adds nothing to the state.
  const auto voided_it = state.extra.find(kVoided);
  auto is_voided = [&](const std::string& id) {
    return voided_it != state.extra.end() && voided_it->is_object() && voided_it->contains(id);
  };
  json missing_on_server = json::array();
  json missing_on_client = json::array();
  json voided_on_server = json::array();
  std::int64_t count = 0;
  double total = 0;
  // Shared by both loops below: a voided sale that the client sent and that also belongs to the
  // day is listed once.
  std::set<std::string> listed_voided;
  for (const std::string& id : sent) {
    // Voided sales are still in the collection, so they are not taken for missing here. A sent
    // sale held under another day is not listed as missing either; it just adds nothing to the
    // count or the total.
    if (state.find("sales", id) == nullptr) missing_on_server.push_back(id);
    else if (is_voided(id) && listed_voided.insert(id).second) voided_on_server.push_back(id);
  }
  if (const auto sales = state.collections.find("sales"); sales != state.collections.end()) {
    for (const auto& [id, sale] : sales->second) {
      const auto created = util::parse_rfc3339_relaxed(text_member(sale, "createdAt").value_or(""));
      // A sale whose creation time cannot be parsed belongs to no day and is left out.
      if (!created || util::business_day_of(*created) != *day) continue;
      if (is_voided(id)) {
        if (listed_voided.insert(id).second) voided_on_server.push_back(id);
        continue;
      }
      if (!sent.contains(id)) missing_on_client.push_back(id);
      ++count;
      if (sale.contains("items") && sale["items"].is_array()) {
        for (const json& item : sale["items"]) {
          // Two items of 2 × 3.5 and 1 × 1 add 8 to the total. An absent quantity or price counts
          // as 0.
          const double quantity = item.value("quantity", 0.0);
          const double price = item.contains("productUnitPrice") ? item.value("productUnitPrice", 0.0)
                                                                 : item.value("unitPrice", 0.0);
          total += quantity * price;
        }
      }
    }
  }
  const double client_total = body.value("clientTotal", 0.0);
  // One voided sale among the client's ids is enough to deny verification, even with equal totals.
  // The totals are compared exactly, with no tolerance.
  const bool verified = missing_on_server.empty() && missing_on_client.empty() && voided_on_server.empty() &&
                        total == client_total;
  return Reply::json({{"missingOnServer", missing_on_server},
                      {"missingOnClient", missing_on_client},
                      {"serverCount", count},
                      {"serverTotal", total},
                      {"verified", verified},
                      {"voidedOnServer", voided_on_server}});
}

}  // namespace

const std::vector<std::string>& FakeOutboxApi::entity_paths() {
  // Sales are not listed because their routes have handlers of their own; adding a path here gives
  // it create, update and delete routes.
  static const std::vector<std::string> paths = {"orders",    "products",          "categories",          "customers",
                                                 "suppliers", "expenses",          "zones",               "tables",
                                                 "ingredients", "inventory/recipes", "inventory/movements", "company"};
  return paths;
}

FakeOutboxApi::FakeOutboxApi(FakeBackend& backend) : backend_(backend), stops_serving_(backend) {
  settings_.health = health_reply();
  for (const std::string& path : entity_paths()) {
    // The path is captured by value, so each handler owns the name it serves.
    serve("POST", path, [this, path](const Request& r, BusinessState& s) { return create(path, r, s); });
    serve("PUT", path + "/{id}", [this, path](const Request& r, BusinessState& s) { return update(path, r, s); });
    serve("DELETE", path + "/{id}", [this, path](const Request& r, BusinessState& s) { return remove(path, r, s); });
  }
  serve("PUT", "orders/sync/finish/{id}", [this](const Request& r, BusinessState& s) { return finish_order(r, s); });
  serve("POST", "sales", [this](const Request& r, BusinessState& s) { return sale(r, s); });
  serve("POST", "sales/batch", [this](const Request& r, BusinessState& s) { return sale_batch(r, s); });
  // A sale is edited like other records, but its DELETE goes to sale_void(), which marks the sale
  // and keeps it.
  serve("PUT", "sales/{id}", [this](const Request& r, BusinessState& s) { return update("sales", r, s); });
  serve("DELETE", "sales/{id}", [this](const Request& r, BusinessState& s) { return sale_void(r, s); });
  // This route and the reads below are registered directly, not through serve(), so models,
  // observers and lost replies do not apply to them.
  backend_.route("POST", "sales/reconcile", reconcile_sales_day);
  backend_.route("GET", "suppliers", [this](const Request&, BusinessState& state) {
    json list = json::array();
    if (auto found = state.collections.find("suppliers"); found != state.collections.end()) {
      for (const auto& [id, record] : found->second) list.push_back(record);
    }
    if (settings().bare_supplier_list) return Reply::json(list);
    return Reply::json({{"result", list}});
  });
  backend_.route("GET", "expenses", [this](const Request& r, BusinessState& s) { return expense_page(r, s); });
  backend_.route("GET", "sales/closing-config", [this](const Request&, BusinessState&) {
    const auto config = settings().closing_config;
    if (!config) return Reply::json(404, {{"message", "Not Found"}});
    return Reply::json(*config);
  });
  backend_.route("GET", "sync/health", [this](const Request&, BusinessState& state) {
    auto health = settings().health;
    if (!health) return Reply::json(404, {{"message", "Not Found"}});
    // The business's current sequence, unless the test fixed one.
    if (health->is_object() && !health->contains("currentSeq")) (*health)["currentSeq"] = state.seq;
    return Reply::json(*health);
  });
  backend_.route("GET", "sales-resumen/by-day/{ms}",
                 [this](const Request& r, BusinessState& s) { return sales_by_day(r, s); });
  backend_.route("GET", "sales/credit-note-status",
                 [this](const Request& r, BusinessState& s) { return credit_note_status(r, s); });
  // The business is the pattern's first capture, found under "1". The reply echoes it with the
  // undecoded query, so a test can see what was asked.
  backend_.route("GET", PathPattern::regex("business/(.+)/audit-log"), [](const Request& r, BusinessState&) {
    return Reply::json({{"businessId", r.params.at("1")}, {"query", r.query}});
  });
}

void FakeOutboxApi::serve(const std::string& method, const std::string& route,
                          std::function<Reply(const Request&, BusinessState&)> handler) {
  backend_.route(method, PathPattern(route), [this, method, route, handler](const Request& r, BusinessState& s) {
    WriteObserver observer;
    WriteModel model;
    {
      // The callbacks are copied out and run without the lock. Handlers lock mutex_ themselves
      // through settings(), so holding it here would deadlock.
      std::lock_guard lock(mutex_);
      observer = write_observer_;
      model = write_model_;
    }
    // The model receives the handler as a callback and decides whether and when it runs; its reply
    // is the one that goes on.
    Reply reply = model ? model(r, s, [&] { return handler(r, s); }) : handler(r, s);
    // Observers see successful writes that carry a sequence number. Refusals, and replies without
    // that header, pass them by.
    if (observer && reply.status / 100 == 2) {
      if (auto seq = reply.headers.find("x-sync-seq"); seq != reply.headers.end()) {
        observer(r, s, reply, std::stoll(seq->second));
      }
    }
    // The write is already stored when the wait starts. A client that gives up meanwhile sees a
    // failure although the server holds the record, and its resend then meets the duplicate
    // handling.
    if (const auto hold = take_lost_reply(method, route)) std::this_thread::sleep_for(*hold);
    return reply;
  });
}

void FakeOutboxApi::observe_writes(WriteObserver observer) {
  std::lock_guard lock(mutex_);
  write_observer_ = std::move(observer);
}

void FakeOutboxApi::model_writes(WriteModel model) {
  std::lock_guard lock(mutex_);
  // While a model is set, write_reply() draws no sequence numbers of its own; an empty model turns
  // that numbering back on.
  settings_.modelled = static_cast<bool>(model);
  write_model_ = std::move(model);
}

std::optional<std::chrono::milliseconds> FakeOutboxApi::take_lost_reply(const std::string& method,
                                                                        const std::string& route) {
  std::lock_guard lock(mutex_);
  for (auto& lost : lost_replies_) {
    // The route is compared as the registered pattern, such as "sales/{id}", and not as a
    // request's path. The first matching rule with uses left is taken, so rules for one route are
    // used up in the order they were added.
    if (lost.remaining > 0 && lost.method == method && lost.route == route) {
      --lost.remaining;
      return lost.hold;
    }
  }
  return std::nullopt;
}

void FakeOutboxApi::lose_reply_after_commit(const std::string& method, const std::string& route,
                                            std::chrono::milliseconds hold, int times) {
  std::lock_guard lock(mutex_);
  lost_replies_.push_back({method, route, hold, times});
}

// ---- behaviour ----

void FakeOutboxApi::assign_server_ids(const std::string& path, bool on) {
  std::lock_guard lock(mutex_);
  // Affects creates that arrive from now on; records already stored keep their ids.
  if (on) settings_.server_id_paths.insert(path);
  else settings_.server_id_paths.erase(path);
}

void FakeOutboxApi::send_sequence_headers(bool on) {
  std::lock_guard lock(mutex_);
  settings_.sequence = on;
}

void FakeOutboxApi::list_suppliers_bare(bool on) {
  std::lock_guard lock(mutex_);
  settings_.bare_supplier_list = on;
}

void FakeOutboxApi::answer_inventory_error(bool on) {
  std::lock_guard lock(mutex_);
  settings_.inventory_error = on;
}

void FakeOutboxApi::set_expense_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  settings_.expense_page_size = size;
}

void FakeOutboxApi::fail_expense_page(int page, int status) {
  std::lock_guard lock(mutex_);
  // Counting restarts here, so `page` is relative to this call: 2 fails the second page request
  // from now. The counter moves on past it, so a repeat of that request is served.
  expense_pages_served_ = 0;
  settings_.failing_expense_page = page;
  settings_.failing_expense_status = status;
}

void FakeOutboxApi::set_closing_config(std::optional<nlohmann::json> reply) {
  std::lock_guard lock(mutex_);
  settings_.closing_config = std::move(reply);
}

void FakeOutboxApi::set_health(std::optional<nlohmann::json> reply) {
  std::lock_guard lock(mutex_);
  settings_.health = std::move(reply);
}

nlohmann::json FakeOutboxApi::health_reply(bool pruned, std::optional<bool> credit_notes) {
  // Leaves out "currentSeq" on purpose: the health route fills in the business's current number
  // when the member is absent.
  json reply = {{"status", "ok"}};
  if (pruned) reply["prunedThroughSeq"] = 0;
  if (credit_notes) reply["capabilities"] = {{"saleVoidCreditNote", *credit_notes}};
  return reply;
}

void FakeOutboxApi::reject_sale(const std::string& sale_id, std::string reason, std::optional<std::string> code) {
  std::lock_guard lock(mutex_);
  // Indexing keeps the sale's other scripted traits, so a rejection can be combined with a
  // duplicate or skipped stock. While the rejection stands it wins.
  auto& rule = settings_.sales[sale_id];
  rule.reject_reason = std::move(reason);
  rule.reject_code = std::move(code);
}

void FakeOutboxApi::clear_sale_rejections() {
  std::lock_guard lock(mutex_);
  // Just the rejections go; scripted duplicates and skipped stock stay, so a resent sale can still
  // meet them.
  for (auto& [id, rule] : settings_.sales) {
    rule.reject_reason.reset();
    rule.reject_code.reset();
  }
}

void FakeOutboxApi::duplicate_of_order(const std::string& sale_id, std::string order_id) {
  std::lock_guard lock(mutex_);
  settings_.sales[sale_id].duplicate_order = std::move(order_id);
}

void FakeOutboxApi::skip_stock_by_count(const std::string& sale_id, nlohmann::json skipped) {
  std::lock_guard lock(mutex_);
  settings_.sales[sale_id].stock_skipped = std::move(skipped);
}

void FakeOutboxApi::set_credit_note_state(const std::string& sale_id, nlohmann::json state) {
  std::lock_guard lock(mutex_);
  // The first state set also makes the status route exist; until then it answers 404.
  settings_.credit_note_states[sale_id] = std::move(state);
}

void FakeOutboxApi::refuse_creates(const std::string& path, BodyTest refused, std::string message) {
  std::lock_guard lock(mutex_);
  settings_.create_refusals.push_back({path, std::move(refused), std::move(message)});
}

void FakeOutboxApi::clear_create_refusals() {
  std::lock_guard lock(mutex_);
  settings_.create_refusals.clear();
}

void FakeOutboxApi::require_reference(const std::string& path, const std::string& field,
                                      const std::string& referenced_path, const std::string& prefix) {
  std::lock_guard lock(mutex_);
  settings_.references.push_back({path, field, referenced_path, prefix});
}

void FakeOutboxApi::refuse_with_code(const std::string& method, const PathPattern& pattern, int status,
                                     const std::string& code, const std::string& message, int times) {
  backend_.script(method, pattern).json({{"code", code}, {"message", message}}).status(status).times(times);
}

void FakeOutboxApi::refuse_missing_products(const std::string& method, const PathPattern& pattern,
                                            const std::vector<std::string>& ids, int times) {
  std::string message = "Producto no encontrado: ";
  // Ids "a" and "b" give "Producto no encontrado: a, b".
  for (size_t i = 0; i < ids.size(); ++i) message += (i == 0 ? "" : ", ") + ids[i];
  backend_.script(method, pattern).json({{"message", message}}).status(400).times(times);
}

// The copy lets a handler work from one consistent set of settings without holding the lock, even
// if a test changes them halfway.
FakeOutboxApi::Settings FakeOutboxApi::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// ---- handlers ----

Reply FakeOutboxApi::write_reply(int status, nlohmann::json body, BusinessState& state,
                                 const Settings& settings) const {
  Reply reply = Reply::json(status, body);
  if (settings.sequence && !settings.modelled) {
    // One number per reply, not per record: a whole batch takes one. Duplicates and resends
    // answered through here take one too, while refusals built with Reply::json take none.
    const std::int64_t seq = state.next_seq();
    reply.sequence(seq, seq, 1);
  }
  return reply;
}

namespace {

// The first required reference the body names that the server lacks.
template <class References>
std::optional<std::string> missing_reference(const References& references, const std::string& path, const json& body,
                                             const BusinessState& state) {
  for (const auto& ref : references) {
    if (ref.path != path) continue;
    // The field is looked for in the body itself and in the entries of its "items" and
    // "inventoryEntries" lists, so a product named on a single line is checked too.
    std::vector<const json*> holders = {&body};
    for (const char* list : {"items", "inventoryEntries"}) {
      if (body.is_object() && body.contains(list) && body[list].is_array()) {
        for (const auto& item : body[list]) holders.push_back(&item);
      }
    }
    for (const json* holder : holders) {
      const auto id = text_member(*holder, ref.field);
      // A body without the field passes. The reference may be the till's own id or the server's,
      // but it must still stand: with prefix "Falta", a deleted "p-9" gives "Falta p-9".
      if (id && !resolve_id(state, ref.referenced_path, *id)) return ref.prefix + " " + *id;
    }
  }
  return std::nullopt;
}

// What the server adds to an expense it stores.
void complete_expense(json& record) {
  // Fills absent members alone; a null that was sent counts as present and is kept.
  if (!record.contains("source")) record["source"] = "manual";
  if (!record.contains("createdAt")) record["createdAt"] = "2027-01-01T00:00:00+00:00";
  if (!record.contains("createdBy")) record["createdBy"] = nullptr;
  if (!record.contains("inventoryMovementIds")) record["inventoryMovementIds"] = json::array();
}

// A query value ("+" and percent escapes decoded), none when absent.
std::optional<std::string> query_value(const std::string& query, const std::string& name) {
  std::size_t start = 0;
  // Names are compared undecoded and the first match wins. In "a=1&limit=20", "limit" yields "20";
  // a bare "limit" yields an empty text, not none.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string out;
      const std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') out += ' ';
        else if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else out += raw[i];
      }
      return out;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Reply FakeOutboxApi::create(const std::string& path, const Request& request, BusinessState& state) {
  const Settings s = settings();
  json body = request.json_body();
  if (!body.is_object()) return Reply::json(400, {{"message", "cuerpo inválido"}});
  const std::string client_id = text_member(body, "id").value_or("");
  // Logged before the refusals below, so writes() also lists creates that were turned down.
  note_write(state, "POST " + path + " " + client_id);
  for (const CreateRefusal& refusal : s.create_refusals) {
    if (refusal.path == path && refusal.refused(body)) return Reply::json(400, {{"message", refusal.message}});
  }
  if (auto missing = missing_reference(s.references, path, body, state)) {
    return Reply::json(400, {{"message", *missing}});
  }
  // A create sent again (the reply was lost) gets the record it made; one
  // deleted since is not made again.
  if (!client_id.empty()) {
    if (auto made = made_for(state, path, client_id)) {
      const json* standing = state.find(path, *made);
      // For a deleted record the reply is built from the sent body and the old id, and nothing is
      // stored. The till gets its answer and the deletion holds.
      json result = standing != nullptr ? *standing : body;
      result["id"] = *made;
      return write_reply(200, {{"result", result}}, state, s);
    }
  }
  std::string server_id = client_id;
  if (client_id.empty() || s.server_id_paths.contains(path)) {
    // The counter is common to the paths: a product created first gets "srv-products-1" and a
    // customer after it "srv-customers-2".
    const std::int64_t n = state.extra.value(kNextId, 0) + 1;
    state.extra[kNextId] = n;
    server_id = server_id_text(path, n);
  }
  // Must precede the store and the reply, since both have to carry the server's id and not the
  // till's.
  body["id"] = server_id;
  if (path == "expenses") complete_expense(body);
  state.upsert(path, server_id, body);
  if (!client_id.empty()) {
    // Kept even when both ids are equal, because this entry is what marks a later send as a
    // resend.
    bucket(state, kClientIds)[path][client_id] = server_id;
    json& creates = bucket(state, kCreates)[path];
    // A path's first create finds a null here, on which bump() would throw. Resends have returned
    // earlier and are not counted.
    if (!creates.is_object()) creates = json::object();
    bump(creates, client_id);
  }
  if (path == "expenses") return write_reply(200, {{"result", body}, {"inventoryError", s.inventory_error}}, state, s);
  return write_reply(200, {{"result", body}}, state, s);
}

Reply FakeOutboxApi::update(const std::string& path, const Request& request, BusinessState& state) {
  const Settings s = settings();
  const std::string id = request.params.at("id");
  note_write(state, "PUT " + path + " " + id);
  json body = request.json_body();
  if (!body.is_object()) return Reply::json(400, {{"message", "cuerpo inválido"}});
  // Checked before the lookup, so a deleted product gives this 409 and not the general 404.
  // remove() marks both the till's and the server's id, so either is caught.
  if (path == "products" && bucket(state, kDeleted).value(path, json::object()).contains(id)) {
    return Reply::json(409, {{"code", "PRODUCT_DELETED"}, {"message", "El producto fue eliminado"}});
  }
  // An order is charged once its sale is held, whether or not its closing
  // has arrived yet (the two go up apart): it takes no more edits.
  if (path == "orders" && (bucket(state, kFinished).contains(id) || state.find("sales", "order-" + id) != nullptr)) {
    return Reply::json(409, {{"code", "ORDER_FINISHED"}, {"message", "La orden ya fue cobrada"}});
  }
  if (auto missing = missing_reference(s.references, path, body, state)) {
    return Reply::json(400, {{"message", *missing}});
  }
  // From here on the record goes by the server's id, whichever of its ids the request used.
  auto known = resolve_id(state, path, id);
  if (!known) {
    // The company and a product's recipe are set whole: a PUT makes them.
    if (path != "company" && path != "inventory/recipes") {
      return Reply::json(404, {{"message", "No encontrado: " + id}});
    }
    known = id;
  }
  json record = state.find(path, *known) != nullptr ? *state.find(path, *known) : json::object();
  // "base" is taken out before the merge, so it does not end up in the stored record.
  body.erase("base");
  // Members that were not sent keep their stored value, and nested values are replaced whole.
  for (auto& [key, value] : body.items()) record[key] = value;
  // Set after the merge: a body carrying the till's "c-1" would otherwise overwrite
  // "srv-customers-4" inside the record stored under that id.
  record["id"] = *known;
  state.upsert(path, *known, record);
  if (path == "expenses") return write_reply(200, {{"result", record}, {"inventoryError", s.inventory_error}}, state, s);
  return write_reply(200, {{"result", record}}, state, s);
}

Reply FakeOutboxApi::remove(const std::string& path, const Request& request, BusinessState& state) {
  const Settings s = settings();
  const std::string id = request.params.at("id");
  note_write(state, "DELETE " + path + " " + id);
  // An unknown id stands for itself, so deleting it is marked and answered like a normal delete.
  const std::string known = resolve_id(state, path, id).value_or(id);
  json& deleted = bucket(state, kDeleted)[path];
  if (!deleted.is_object()) deleted = json::object();
  deleted[known] = true;
  // Both names are marked, so an edit that still uses the till's id is recognised as one to a
  // deleted record.
  if (known != id) deleted[id] = true;
  state.collections[path].erase(known);
  // Deleting what is already gone is not an error.
  return write_reply(200, {{"result", nullptr}}, state, s);
}

Reply FakeOutboxApi::finish_order(const Request& request, BusinessState& state) {
  const Settings s = settings();
  const std::string id = request.params.at("id");
  note_write(state, "PUT orders/sync/finish " + id);
  // A second closing is refused and the first one's body stays on record.
  if (bucket(state, kFinished).contains(id)) {
    return Reply::json(409, {{"code", "ORDER_FINISHED"}, {"message", "La orden ya fue cobrada"}});
  }
  bucket(state, kFinished)[id] = request.json_body();
  // An order that is not held yet is made here with its id and "finished" alone, so a closing may
  // arrive before the order.
  json record = state.find("orders", id) != nullptr ? *state.find("orders", id) : json{{"id", id}};
  record["finished"] = true;
  state.upsert("orders", id, record);
  return write_reply(200, {{"result", record}}, state, s);
}

Reply FakeOutboxApi::sale(const Request& request, BusinessState& state) {
  const Settings s = settings();
  json body = request.json_body();
  if (!body.is_object() || !text_member(body, "id")) return Reply::json(400, {{"message", "venta sin id"}});
  const std::string id = *text_member(body, "id");
  note_write(state, "POST sales " + id);
  // Counted before the rules, so arrivals include refused and duplicated sends, while kRecorded
  // below counts stored ones.
  bump(bucket(state, kArrivals), id);
  const auto rule = s.sales.contains(id) ? s.sales.at(id) : SaleRule{};
  if (rule.reject_reason) {
    // A rejection with a code answers 409 and carries it; one without answers 400 with the message
    // alone.
    if (rule.reject_code) return Reply::json(409, {{"code", *rule.reject_code}, {"message", *rule.reject_reason}});
    return Reply::json(400, {{"message", *rule.reject_reason}});
  }
  if (auto missing = missing_reference(s.references, "sales", body, state)) {
    return Reply::json(400, {{"message", *missing}});
  }
  if (rule.duplicate_order) {
    return write_reply(200, {{"result", {{"id", id}, {"outcome", "duplicated"}, {"orderId", *rule.duplicate_order}}}},
                       state, s);
  }
  // Must come before the plain duplicate check, which would match as well but leave out the order.
  // After device A stores "order-42", a resend from A gets "duplicated", and a send from B gets
  // "duplicated" with orderId "42".
  if (auto order = charged_elsewhere(state, id, request)) {
    return write_reply(200, {{"result", {{"id", id}, {"outcome", "duplicated"}, {"orderId", *order}}}}, state, s);
  }
  if (state.find("sales", id) != nullptr) {
    return write_reply(200, {{"result", {{"id", id}, {"outcome", "duplicated"}}}}, state, s);
  }
  state.upsert("sales", id, body);
  note_sale_device(state, id, request);
  bump(bucket(state, kRecorded), id);
  json result = body;
  // Added to a copy after storing, so the outcome and the skipped stock appear in the reply but
  // not in the record.
  result["outcome"] = "accepted";
  if (rule.stock_skipped) result["stockSkippedByCount"] = *rule.stock_skipped;
  return write_reply(200, {{"result", result}}, state, s);
}

Reply FakeOutboxApi::sale_batch(const Request& request, BusinessState& state) {
  const Settings s = settings();
  const json body = request.json_body();
  if (!body.is_object() || !body.contains("sales") || !body["sales"].is_array()) {
    return Reply::json(400, {{"message", "lote inválido"}});
  }
  json accepted = json::array();
  json duplicated = json::array();
  json rejected = json::array();
  json details = json::array();
  json skipped = json::object();
  std::string ids;
  // The checks follow the same order as in sale(), but one refused sale does not stop the others:
  // the batch answers 200 and sorts them into lists. A sale repeated within the batch is accepted
  // once and then listed as duplicated.
  for (const json& sale : body["sales"]) {
    const auto id = text_member(sale, "id");
    // A sale without a text id appears in none of the lists and is not counted as an arrival.
    if (!id) continue;
    ids += (ids.empty() ? "" : ",") + *id;
    bump(bucket(state, kArrivals), *id);
    const auto rule = s.sales.contains(*id) ? s.sales.at(*id) : SaleRule{};
    if (rule.reject_reason) {
      json entry = {{"id", *id}, {"reason", *rule.reject_reason}};
      if (rule.reject_code) entry["code"] = *rule.reject_code;
      rejected.push_back(entry);
    } else if (auto missing = missing_reference(s.references, "sales", sale, state)) {
      rejected.push_back({{"id", *id}, {"reason", *missing}});
    } else if (rule.duplicate_order) {
      duplicated.push_back(*id);
      details.push_back({{"id", *id}, {"orderId", *rule.duplicate_order}});
    } else if (auto order = charged_elsewhere(state, *id, request)) {
      duplicated.push_back(*id);
      details.push_back({{"id", *id}, {"orderId", *order}});
    } else if (state.find("sales", *id) != nullptr) {
      duplicated.push_back(*id);
    } else {
      state.upsert("sales", *id, sale);
      note_sale_device(state, *id, request);
      bump(bucket(state, kRecorded), *id);
      accepted.push_back(*id);
      if (rule.stock_skipped) skipped[*id] = *rule.stock_skipped;
    }
  }
  // Logged after the loop, once the ids are gathered: sales "a" and "b" give one line, "POST
  // sales/batch a,b". Refused ones are named too.
  note_write(state, "POST sales/batch " + ids);
  json reply = {{"accepted", accepted}, {"duplicated", duplicated}, {"rejected", rejected}};
  // These two members are left out when empty, so their presence alone means there is something to
  // read.
  if (!details.empty()) reply["duplicatedDetails"] = details;
  if (!skipped.empty()) reply["stockSkippedByCount"] = skipped;
  return write_reply(200, reply, state, s);
}

Reply FakeOutboxApi::sale_void(const Request& request, BusinessState& state) {
  const Settings s = settings();
  const std::string id = request.params.at("id");
  note_write(state, "DELETE sales " + id);
  // The sale must be held, but voiding it again succeeds and replaces the details kept from the
  // first void.
  if (state.find("sales", id) == nullptr) return Reply::json(404, {{"message", "Venta no encontrada: " + id}});
  json details = {{"query", request.query}};
  if (!request.body.empty()) details["body"] = request.json_body();
  bucket(state, kVoided)[id] = details;
  return write_reply(200, {{"result", {{"id", id}, {"status", "voided"}}}}, state, s);
}

Reply FakeOutboxApi::expense_page(const Request& request, BusinessState& state) {
  const Settings s = settings();
  {
    std::lock_guard lock(mutex_);
    // Requests are counted across businesses and cursors, so the page to fail is the nth request
    // and not a position in the list.
    if (++expense_pages_served_ == s.failing_expense_page) {
      return Reply::json(s.failing_expense_status, {{"message", "fallo de página"}});
    }
  }
  std::size_t limit = s.expense_page_size;
  // The client may ask for less than the configured size but not more: with a size of 50, limit=20
  // gives 20 and limit=200 gives 50.
  if (auto asked = query_value(request.query, "limit")) limit = std::min<std::size_t>(limit, std::stoul(*asked));
  const std::optional<std::string> cursor = query_value(request.query, "cursor");
  json result = json::array();
  bool more = false;
  if (auto found = state.collections.find("expenses"); found != state.collections.end()) {
    for (const auto& [id, record] : found->second) {
      // The cursor is the last id already sent, which relies on the records being walked in
      // ascending id order. With pages of 2 and ids a, b, c, the first page ends with cursor "b"
      // and the second holds c.
      if (cursor && !cursor->empty() && id <= *cursor) continue;
      if (result.size() == limit) {
        // Set when a further record is met, so a last page that is exactly full carries no cursor.
        more = true;
        break;
      }
      result.push_back(record);
    }
  }
  json page = {{"result", result}};
  if (more) page["nextCursor"] = result.back()["id"];
  return Reply::json(page);
}

// The members of a stored sale that the backend's sale lists carry, items
// cut down to their product, name, unit price and quantity.
json listed_sale(const json& stored, bool voided) {
  json sale = json::object();
  for (const char* key : {"id", "createdAt", "destination", "note", "paymentMethod", "status", "electronicInvoiceId",
                          "hasActiveElectronicInvoice", "creditNoteStatus", "creditNoteError", "receivedAt",
                          "committedAt", "stockSkippedByCount"}) {
    // Null members are dropped, so the list shows them as absent.
    if (stored.contains(key) && !stored[key].is_null()) sale[key] = stored[key];
  }
  json items = json::array();
  if (stored.contains("items") && stored["items"].is_array()) {
    for (const json& item : stored["items"]) {
      json line = json::object();
      for (const char* key : {"productId", "productName", "productUnitPrice", "quantity"}) {
        // An item that is not an object still yields an empty line, which keeps the number of
        // items unchanged.
        if (item.is_object() && item.contains(key)) line[key] = item[key];
      }
      items.push_back(line);
    }
  }
  sale["items"] = items;
  // Overrides a stored status, because voiding does not change the stored sale.
  if (voided) sale["status"] = 2;
  return sale;
}

namespace {

}  // namespace

Reply FakeOutboxApi::sales_by_day(const Request& request, BusinessState& state) {
  std::int64_t ms = 0;
  try {
    // stoll throws on text without a leading number and on values out of range; both become a 400.
    ms = std::stoll(request.params.at("ms"));
  } catch (const std::exception&) {
    return Reply::json(400, {{"message", "instante inválido"}});
  }
  // The instant stands for the business day it falls in, so two instants of the same day give the
  // same list.
  const std::string day = util::business_day_of(util::from_unix_millis(ms));
  const json& voided = bucket(state, kVoided);
  json sales = json::array();
  if (auto found = state.collections.find("sales"); found != state.collections.end()) {
    for (const auto& [id, record] : found->second) {
      const auto created = util::parse_rfc3339_relaxed(text_member(record, "createdAt").value_or(""));
      if (!created || util::business_day_of(*created) != day) continue;
      // Voided sales stay in the list and are told apart by their status.
      sales.push_back(listed_sale(record, voided.contains(id)));
    }
  }
  return Reply::json({{"result", {{"sales", sales}}}});
}

Reply FakeOutboxApi::credit_note_status(const Request& request, BusinessState&) {
  const Settings s = settings();
  // A backend that has never reported a state does not serve the resource.
  if (s.credit_note_states.empty()) return Reply::json(404, {{"message", "Not Found"}});
  json result = json::object();
  const std::string ids = query_value(request.query, "ids").value_or("");
  std::size_t start = 0;
  while (start < ids.size()) {
    std::size_t end = ids.find(',', start);
    if (end == std::string::npos) end = ids.size();
    const std::string id = ids.substr(start, end - start);
    start = end + 1;
    // Ids without a scripted state are left out of the result and raise no error, so "s1,s2" with
    // a state for s1 alone returns one member.
    if (auto set = s.credit_note_states.find(id); set != s.credit_note_states.end()) result[id] = set->second;
  }
  return Reply::json({{"result", result}});
}

// ---- server state ----

std::optional<nlohmann::json> FakeOutboxApi::record(std::string_view business, std::string_view path,
                                                    std::string_view id) {
  std::optional<json> out;
  backend_.with_state(business, [&](BusinessState& state) {
    // Accepts the till's id or the server's. The record is copied out, so the caller holds no
    // reference into the server's state.
    if (auto known = resolve_id(state, std::string(path), std::string(id))) {
      if (const json* r = state.find(path, *known)) out = *r;
    }
  });
  return out;
}

std::vector<std::string> FakeOutboxApi::ids(std::string_view business, std::string_view path) {
  std::vector<std::string> out;
  backend_.with_state(business, [&](BusinessState& state) {
    const auto it = state.collections.find(path);
    if (it == state.collections.end()) return;
    for (const auto& [id, record] : it->second) out.push_back(id);
  });
  return out;
}

// Unlike record(), this still answers after the record is deleted, since the mapping outlives it.
std::optional<std::string> FakeOutboxApi::server_id_for(std::string_view business, std::string_view path,
                                                        std::string_view client_id) {
  std::optional<std::string> out;
  backend_.with_state(business, [&](BusinessState& state) {
    const auto it = state.extra.find(kClientIds);
    if (it == state.extra.end()) return;
    const std::string p(path);
    const std::string c(client_id);
    if (it->contains(p) && (*it)[p].contains(c)) out = (*it)[p][c].get<std::string>();
  });
  return out;
}

int FakeOutboxApi::sale_recorded_count(std::string_view business, std::string_view sale_id) {
  int n = 0;
  backend_.with_state(business, [&](BusinessState& state) { n = counter(state, kRecorded, "", sale_id); });
  return n;
}

int FakeOutboxApi::sale_arrival_count(std::string_view business, std::string_view sale_id) {
  int n = 0;
  backend_.with_state(business, [&](BusinessState& state) { n = counter(state, kArrivals, "", sale_id); });
  return n;
}

// Works on a state the caller already has, so it can be used where one is at hand, as in a write
// observer.
FakeOutboxApi::SaleTally FakeOutboxApi::sale_tally(const BusinessState& state) {
  SaleTally tally;
  // Voided sales are included, as they stay in the collection.
  tally.held = state.count("sales");
  const auto counts = [&state](const char* key, long& again, long* total) {
    const auto it = state.extra.find(key);
    if (it == state.extra.end() || !it->is_object()) return;
    for (const auto& [id, n] : it->items()) {
      const long times = n.is_number_integer() ? n.get<long>() : 0;
      // Counts sales seen more than once, not the extra times: arrivals of 3 and 1 give one sale
      // arrived again and 4 arrivals in total.
      if (times > 1) ++again;
      if (total != nullptr) *total += times;
    }
  };
  counts(kRecorded, tally.recorded_again, nullptr);
  counts(kArrivals, tally.arrived_again, &tally.arrivals);
  return tally;
}

int FakeOutboxApi::create_count(std::string_view business, std::string_view path, std::string_view client_id) {
  int n = 0;
  // A create without an id of its own is not counted, as there is nothing to file it under.
  backend_.with_state(business, [&](BusinessState& state) { n = counter(state, kCreates, path, client_id); });
  return n;
}

std::vector<std::string> FakeOutboxApi::writes(std::string_view business) {
  std::vector<std::string> out;
  backend_.with_state(business, [&](BusinessState& state) {
    const auto it = state.extra.find(kWrites);
    if (it == state.extra.end() || !it->is_array()) return;
    // The lines come in the order the handlers logged them and include refused writes, so a line
    // does not prove that something was stored.
    for (const auto& w : *it) out.push_back(w.get<std::string>());
  });
  return out;
}

bool FakeOutboxApi::voided(std::string_view business, std::string_view sale_id) {
  bool out = false;
  backend_.with_state(business, [&](BusinessState& state) {
    const auto it = state.extra.find(kVoided);
    out = it != state.extra.end() && it->is_object() && it->contains(std::string(sale_id));
  });
  return out;
}

}  // namespace belmo::support
