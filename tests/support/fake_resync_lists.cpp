/*
 * Answers the list reads of a resynchronisation from the backend's per-business state. The
 * constructor registers one GET handler per path, and each request builds its list anew from the
 * collection of that name, so a record seeded or dropped between two requests shows in the next
 * reply.
 */
#include "support/fake_resync_lists.hpp"

#include <nlohmann/json.hpp>

namespace belmo::support {

namespace {

using nlohmann::json;

bool listed_bare(const std::string& path) { return path == "categories" || path == "customers"; }

// The order list holds the open orders only: one finished through
// "orders/sync/finish" or whose status closes it is left out.
bool closed_order(const json& record) {
  if (!record.is_object()) return false;
  // Only a JSON true counts here; a 1 or a "true" does not, and the status below then decides.
  if (const auto finished = record.find("finished"); finished != record.end() && *finished == true) return true;
  const auto status = record.find("status");
  if (status == record.end() || !status->is_string()) return false;
  const auto text = status->get<std::string>();
  return text == "finished" || text == "canceled" || text == "cancelled";
}

Reply list(const std::string& path, const BusinessState& state) {
  json records = json::array();
  // A business without this collection gets an empty list, not an error.
  if (const auto found = state.collections.find(path); found != state.collections.end()) {
    for (const auto& [id, record] : found->second) {
      if (path == "orders" && closed_order(record)) continue;
      records.push_back(record);
    }
  }
  if (listed_bare(path)) return Reply::json(records);
  return Reply::json({{"result", records}});
}

}  // namespace

const std::vector<std::string>& FakeResyncLists::paths() {
  static const std::vector<std::string> list = {"categories", "products", "zones", "tables", "customers", "orders"};
  return list;
}

FakeResyncLists::FakeResyncLists(FakeBackend& backend) : backend_(backend), stops_serving_(backend) {
  for (const std::string& path : paths()) {
    backend_.route("GET", PathPattern(path), [path](const Request&, BusinessState& s) { return list(path, s); });
  }
}

void FakeResyncLists::seed(std::string_view business, const std::string& path, const std::string& id, json record) {
  // Set last, so an "id" already in the record gives way to the argument and always matches the
  // key.
  record["id"] = id;
  backend_.with_state(business, [&](BusinessState& state) { state.upsert(path, id, std::move(record)); });
}

void FakeResyncLists::drop(std::string_view business, const std::string& path, const std::string& id) {
  // Dropping an unknown id changes no list.
  backend_.with_state(business, [&](BusinessState& state) { state.collections[path].erase(id); });
}

}  // namespace belmo::support
