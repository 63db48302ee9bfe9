/*
 * Serves by-id GET routes from each business's server state and lets a test plant or delete
 * records in that same state. A read first turns the asked id into a server id, then tries the
 * stored record, then the deletion marks, and ends in a 404. Records live in the state's
 * collections, while client ids, finished orders and deletion marks are read from its extra JSON,
 * so writes made elsewhere under the same keys show up in the replies.
 */
#include "support/fake_sync_entities.hpp"

#include <nlohmann/json.hpp>

namespace belmo::support {

namespace {

using nlohmann::json;

// FakeOutboxApi's bookkeeping beside the records, read here by the same keys.
constexpr const char* kClientIds = "client_ids";     // path -> client id -> server id
constexpr const char* kFinished = "finished_orders";  // order id -> the finish body
constexpr const char* kDeleted = "deleted";           // path -> id -> true

// Gives null for a missing key and also for a non-object, so lookups can be chained through
// bookkeeping that has not been created yet.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The server id that `id` names on `path` (itself, or a client's id mapped).
std::string resolve(const BusinessState& state, const std::string& path, const std::string& id) {
  // A record stored under the id itself wins over a client id mapping of the same text.
  if (state.find(path, id) != nullptr) return id;
  if (const json* ids = member(state.extra, kClientIds)) {
    if (const json* by_path = member(*ids, path)) {
      if (const json* server = member(*by_path, id); server != nullptr && server->is_string()) {
        return server->get<std::string>();
      }
    }
  }
  // An unmapped id comes back unchanged, so the caller's own lookup decides that it is unknown.
  return id;
}

bool deleted_on_server(const BusinessState& state, const std::string& path, const std::string& id) {
  const json* deleted = member(state.extra, kDeleted);
  const json* by_path = deleted != nullptr ? member(*deleted, path) : nullptr;
  return by_path != nullptr && member(*by_path, id) != nullptr;
}

Reply read_one(const std::string& path, const Request& request, const BusinessState& state) {
  const std::string& asked = request.params.at("id");
  const std::string id = resolve(state, path, asked);
  if (const json* record = state.find(path, id)) {
    // Works on a copy, so the derived status reaches the reply but not the stored order.
    json out = *record;
    if (path == "orders" && !out.contains("status")) {
      const json* finished = member(state.extra, kFinished);
      out["status"] = (finished != nullptr && member(*finished, id) != nullptr) ? "finished" : "pending";
    }
    return Reply::json({{"result", out}});
  }
  // The mark may sit under either id. If client id "c1" maps to "p9" and "p9" was removed, asking
  // for "c1" matches through the resolved id; a mark left under "c1" itself matches through the
  // asked one.
  if (path == "products" && (deleted_on_server(state, path, id) || deleted_on_server(state, path, asked))) {
    return Reply::json({{"result", {{"id", id}, {"deleted", true}}}});
  }
  return Reply::json(404, {{"message", "No encontrado: " + asked}});
}

}  // namespace

const std::vector<std::string>& FakeSyncEntities::paths() {
  static const std::vector<std::string> list = {"products", "orders", "suppliers", "expenses"};
  return list;
}

FakeSyncEntities::FakeSyncEntities(FakeBackend& backend) : backend_(backend), stops_serving_(backend) {
  for (const std::string& path : paths()) {
    backend_.route("GET", PathPattern(path + "/{id}"),
                   [path](const Request& r, BusinessState& s) { return read_one(path, r, s); });
  }
}

void FakeSyncEntities::seed(std::string_view business, const std::string& path, const std::string& id,
                            json record) {
  record["id"] = id;
  backend_.with_state(business, [&](BusinessState& state) {
    state.upsert(path, id, std::move(record));
    json& deleted = state.extra[kDeleted];
    // Drops an earlier deletion mark, so a seeded entity does not still count as deleted. On a
    // fresh state the lookup above leaves a null, which the object checks skip.
    if (deleted.is_object() && deleted.contains(path) && deleted[path].is_object()) deleted[path].erase(id);
  });
}

void FakeSyncEntities::remove(std::string_view business, const std::string& path, const std::string& id) {
  backend_.with_state(business, [&](BusinessState& state) {
    state.collections[path].erase(id);
    json& deleted = state.extra[kDeleted];
    // Each level is made an object before it is indexed by key, since nlohmann::json throws on a
    // string key into a value that is neither object nor null.
    if (!deleted.is_object()) deleted = json::object();
    if (!deleted[path].is_object()) deleted[path] = json::object();
    deleted[path][id] = true;
  });
}

}  // namespace belmo::support
