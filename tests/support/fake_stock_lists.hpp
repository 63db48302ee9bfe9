// The stock lists of the full resynchronisation on the fake backend, per
// business (the "bid" of the bearer token), over the server state that
// FakeOutboxApi's writes keep:
//
// - GET "ingredients": {"result": [...]}, the server's ingredients in id
//   order, with an "x-read-at" header: the system clock's time of the reply
//   (the default), a fixed text, or none at all (then only the "Date"
//   header tells the time);
// - GET "inventory/recipes": {"result": [{"productId", "components"}]}, the
//   server's recipes in the order they are kept;
// - GET "sales" (with "date"): {"result": [...]}, the server's sales as they
//   were uploaded (a voided one with "status": 2, "receivedAt",
//   "committedAt" and "stockSkippedByCount" when the stored record has
//   them), or, once a test staged elements for the business, exactly those
//   elements, so that unreadable ones can be served.
//
// Install on a FakeBackend before requests arrive; the object stops the
// backend's serving when destroyed. Every method may be called from any
// thread.
#pragma once

#include "support/fake_backend.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::support {

class FakeStockLists {
 public:
  explicit FakeStockLists(FakeBackend& backend);
  FakeStockLists(const FakeStockLists&) = delete;
  FakeStockLists& operator=(const FakeStockLists&) = delete;

  // "x-read-at" of the ingredient replies: the system clock's time of the
  // reply (RFC 3339 with microseconds and "Z"), a fixed text, or none.
  void read_at_reply_time();
  void read_at(std::string text);
  void omit_read_at();

  // Stores (or replaces) a server ingredient by its "id", a recipe by its
  // "productId".
  void seed_ingredient(std::string_view business, const nlohmann::json& ingredient);
  void seed_recipe(std::string_view business, const nlohmann::json& recipe);
  // Stores (or replaces) a server sale by its "id", as an upload would.
  void seed_sale(std::string_view business, const nlohmann::json& sale);
  // From now on GET "sales" answers exactly these elements for the business.
  void stage_sale_elements(std::string_view business, std::vector<nlohmann::json> elements);

 private:
  enum class ReadAt { ReplyTime, Fixed, None };
  struct ReadAtSetting {
    ReadAt mode = ReadAt::ReplyTime;
    std::string text;
  };
  ReadAtSetting read_at_setting() const;

  FakeBackend& backend_;
  mutable std::mutex mutex_;
  ReadAtSetting read_at_;
  StopsServing stops_serving_;  // last: destroyed first
};

}  // namespace belmo::support
