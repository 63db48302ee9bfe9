// The whole-entity lists that a full resynchronisation reads on the fake
// backend, answered from the business's server state (the "bid" of the
// bearer token) that FakeOutboxApi's writes and FakeSyncEntities' seeds
// keep, in id order:
//
// - GET "categories" and "customers": the bare JSON array;
// - GET "products", "zones", "tables" and "orders": {"result": [...]}.
//
// A record deleted on the server is no longer listed (its record is gone
// from the state), nor is an order finished on the server or whose "status"
// is "finished", "canceled" or "cancelled". Failures, empty bodies and slow replies are FakeBackend
// scripts of the test. Install on a FakeBackend before requests arrive; the
// object stops the backend's serving when destroyed. Every method may be
// called from any thread.
#pragma once

#include "support/fake_backend.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace belmo::support {

class FakeResyncLists {
 public:
  // The list resources served.
  static const std::vector<std::string>& paths();

  explicit FakeResyncLists(FakeBackend& backend);
  FakeResyncLists(const FakeResyncLists&) = delete;
  FakeResyncLists& operator=(const FakeResyncLists&) = delete;

  // Stores (or replaces) the server's record on `path`; its "id" member is
  // set to `id`.
  void seed(std::string_view business, const std::string& path, const std::string& id, nlohmann::json record);
  // Forgets the server's record on `path`.
  void drop(std::string_view business, const std::string& path, const std::string& id);

 private:
  FakeBackend& backend_;
  StopsServing stops_serving_;  // last: destroyed first
};

}  // namespace belmo::support
