/*
 * Serves the ingredient, recipe and sale lists of a full resynchronisation straight from the
 * business's stored state. Three GET routes are set up in the constructor, and the seed methods
 * write to the same collections that those routes read, so a seeded record shows up in the next
 * reply. Staged sale elements live in the state's extra part and replace the stored sales
 * entirely. The mutex guards only the "x-read-at" setting; records are reached through the state
 * handed to a route or by with_state.
 */
#include "support/fake_stock_lists.hpp"

#include "support/fake_outbox_api.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace belmo::support {

namespace {

using nlohmann::json;

constexpr const char* kVoided = "voided_sales";          // FakeOutboxApi's: sale id -> voided
constexpr const char* kStaged = "staged_sale_elements";  // business -> the elements GET "sales" answers

// Starts from an explicit empty array, so a collection nobody has written to yet is answered as []
// and not as null.
json list_of(const BusinessState& state, std::string_view collection) {
  json list = json::array();
  if (auto found = state.collections.find(collection); found != state.collections.end()) {
    for (const auto& [id, record] : found->second) list.push_back(record);
  }
  return list;
}


// Whole seconds go through gmtime_r and the remainder is padded to six digits: 1'500'000
// microseconds after the epoch give second 1 and "1970-01-01T00:00:01.500000Z".
std::string micros_z(std::chrono::system_clock::time_point at) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1'000'000);
}

}  // namespace

FakeStockLists::FakeStockLists(FakeBackend& backend) : backend_(backend), stops_serving_(backend) {
  backend_.route("GET", "ingredients", [this](const Request&, BusinessState& state) {
    Reply reply = Reply::json({{"result", list_of(state, "ingredients")}});
    // One copy taken under the lock keeps mode and text together, even if a test changes the
    // setting while the reply is built.
    const ReadAtSetting setting = read_at_setting();
    if (setting.mode == ReadAt::ReplyTime) reply.header("x-read-at", micros_z(std::chrono::system_clock::now()));
    if (setting.mode == ReadAt::Fixed) reply.header("x-read-at", setting.text);
    return reply;
  });
  backend_.route("GET", "inventory/recipes", [](const Request&, BusinessState& state) {
    json list = json::array();
    for (const json& record : list_of(state, "inventory/recipes")) {
      list.push_back({{"productId", record.value("productId", "")},
                      {"components", record.value("components", json::array())}});
    }
    return Reply::json({{"result", list}});
  });
  backend_.route("GET", "sales", [](const Request&, BusinessState& state) {
    // Presence of the key decides, so an empty staged list is answered as an empty list and does
    // not fall back to the stored sales.
    if (state.extra.contains(kStaged)) return Reply::json({{"result", state.extra[kStaged]}});
    const json voided = state.extra.value(kVoided, json::object());
    json list = json::array();
    for (const json& record : list_of(state, "sales")) {
      const std::string id = record.value("id", "");
      // The sale's id being a key of the voided map is enough; the value kept under it is not
      // read.
      list.push_back(listed_sale(record, voided.is_object() && voided.contains(id)));
    }
    return Reply::json({{"result", list}});
  });
}

void FakeStockLists::read_at_reply_time() {
  std::lock_guard lock(mutex_);
  read_at_ = {};
}

void FakeStockLists::read_at(std::string text) {
  std::lock_guard lock(mutex_);
  read_at_ = {ReadAt::Fixed, std::move(text)};
}

void FakeStockLists::omit_read_at() {
  std::lock_guard lock(mutex_);
  read_at_ = {ReadAt::None, {}};
}

FakeStockLists::ReadAtSetting FakeStockLists::read_at_setting() const {
  std::lock_guard lock(mutex_);
  return read_at_;
}

void FakeStockLists::seed_ingredient(std::string_view business, const json& ingredient) {
  backend_.with_state(business, [&](BusinessState& state) {
    state.upsert("ingredients", ingredient.value("id", ""), ingredient);
  });
}

void FakeStockLists::seed_recipe(std::string_view business, const json& recipe) {
  backend_.with_state(business, [&](BusinessState& state) {
    state.upsert("inventory/recipes", recipe.value("productId", ""), recipe);
  });
}

void FakeStockLists::seed_sale(std::string_view business, const json& sale) {
  backend_.with_state(business, [&](BusinessState& state) { state.upsert("sales", sale.value("id", ""), sale); });
}

void FakeStockLists::stage_sale_elements(std::string_view business, std::vector<json> elements) {
  backend_.with_state(business, [&](BusinessState& state) { state.extra[kStaged] = json(std::move(elements)); });
}

}  // namespace belmo::support
