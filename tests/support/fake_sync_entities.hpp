// The by-id reads of the sync runner on the fake backend: GET
// "products/{id}", "orders/{id}", "suppliers/{id}" and "expenses/{id}",
// answered from the business's server state (the "bid" of the bearer token)
// that FakeOutboxApi's writes keep, so what a till uploaded can be read back:
//
// - a stored record: {"result": record}; an order without a "status" of its
//   own gets "finished" once it was finished through "orders/sync/finish",
//   otherwise "pending";
// - a product deleted on the server: {"result": {"id", "deleted": true}};
// - anything else (an unknown id, another deleted entity): 404.
//
// Empty bodies, server errors, dropped connections and slow replies are
// FakeBackend scripts of the test. Install on a FakeBackend before requests
// arrive; the object stops the backend's serving when destroyed. Every method
// may be called from any thread.
#pragma once

#include "support/fake_backend.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace belmo::support {

class FakeSyncEntities {
 public:
  // The resources read by id.
  static const std::vector<std::string>& paths();

  explicit FakeSyncEntities(FakeBackend& backend);
  FakeSyncEntities(const FakeSyncEntities&) = delete;
  FakeSyncEntities& operator=(const FakeSyncEntities&) = delete;

  // Stores (or replaces) the server's record of an entity; its "id" member
  // is set to `id`.
  void seed(std::string_view business, const std::string& path, const std::string& id, nlohmann::json record);
  // Deletes the entity on the server as a DELETE would (a product then reads
  // as deleted, the others as 404).
  void remove(std::string_view business, const std::string& path, const std::string& id);

 private:
  FakeBackend& backend_;
  StopsServing stops_serving_;  // last: destroyed first
};

}  // namespace belmo::support
