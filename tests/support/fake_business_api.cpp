/*
 * Serves account-wide businesses and a per-business company record from memory, for tests to
 * script and inspect. The route handlers and the test-facing methods work on the same data:
 * businesses, the scripted replies and the id counter are members guarded by mutex_, while the
 * company record sits in the backend's per-business state under the "company" key. A company
 * update takes a copy of the scripted answer first, then touches that state.
 */
#include "support/fake_business_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace belmo::support {

namespace {

using nlohmann::json;

constexpr std::string_view kCompany = "company";

// The type is checked before get_ref, which throws on a mismatch. A record with a numeric id 7
// therefore does not match "7"; it is passed over.
bool has_id(const json& record, std::string_view id) {
  return record.is_object() && record.contains("id") && record["id"].is_string() &&
         record["id"].get_ref<const std::string&>() == id;
}

Reply not_found(std::string_view what) { return Reply::json(404, {{"message", std::string(what) + " no encontrado"}}); }

}  // namespace

FakeBusinessApi::FakeBusinessApi(FakeBackend& backend) : backend_(backend), stops_serving_(backend) {
  backend_.route("GET", "business", [this](const Request&, BusinessState&) { return list_reply(); });
  backend_.route("POST", "business", [this](const Request& r, BusinessState&) {
    json body = r.json_body();
    if (!body.is_object()) return Reply::json(400, {{"message", "cuerpo inválido"}});
    std::lock_guard lock(mutex_);
    // A missing, non-text or empty id gets a generated one, so the first such record becomes
    // "biz-new-1". A body with its own id leaves the counter alone.
    if (!body.contains("id") || !body["id"].is_string() || body["id"].get_ref<const std::string&>().empty()) {
      body["id"] = "biz-new-" + std::to_string(++created_);
    }
    businesses_.push_back(body);
    return Reply::json({{"result", body}});
  });
  backend_.route("GET", "business/{id}", [this](const Request& r, BusinessState&) {
    // business() takes mutex_ itself, so this handler must not hold it: the mutex is not
    // recursive.
    if (auto found = business(r.params.at("id"))) return Reply::json({{"result", *found}});
    return not_found("Negocio");
  });
  backend_.route("PUT", "business/{id}", [this](const Request& r, BusinessState&) {
    const json body = r.json_body();
    if (!body.is_object()) return Reply::json(400, {{"message", "cuerpo inválido"}});
    std::lock_guard lock(mutex_);
    const std::string& id = r.params.at("id");
    auto it = std::find_if(businesses_.begin(), businesses_.end(), [&](const json& b) { return has_id(b, id); });
    if (it == businesses_.end()) return not_found("Negocio");
    // The merge is one level deep: a nested object replaces the stored one whole, and a null is
    // stored as null. The id is put back afterwards, so a body cannot rename the record.
    for (const auto& [key, value] : body.items()) (*it)[key] = value;
    (*it)["id"] = id;
    return Reply::json({{"result", *it}});
  });

  backend_.route("GET", "company", [](const Request&, BusinessState& state) {
    if (!state.extra.contains(kCompany)) return not_found("Empresa");
    return Reply::json(state.extra[kCompany]);
  });
  backend_.route("PUT", "company/", [this](const Request& r, BusinessState& s) { return update_company(r, s); });
  backend_.route("PUT", "company/{id}", [this](const Request& r, BusinessState& s) { return update_company(r, s); });
}

Reply FakeBusinessApi::list_reply() const {
  std::lock_guard lock(mutex_);
  if (list_reply_) return Reply::json(*list_reply_);
  return Reply::json({{"result", businesses_}});
}

Reply FakeBusinessApi::update_company(const Request& request, BusinessState& state) {
  CompanyUpdateReply answer;
  {
    std::lock_guard lock(mutex_);
    answer = update_reply_;
  }
  // This comes before the body is read, so a scripted 500 leaves the stored company as it was,
  // even when the body is invalid.
  if (answer.status < 200 || answer.status > 299) {
    return Reply::json(answer.status, {{"message", "La empresa no se pudo actualizar"}});
  }
  json record = request.json_body();
  if (!record.is_object()) return Reply::json(400, {{"message", "cuerpo inválido"}});
  if (auto id = request.params.find("id"); id != request.params.end()) record["id"] = id->second;
  state.extra[kCompany] = record;
  json body = json::object();
  // A scripted result changes just the reply; the state keeps the record that was sent.
  if (answer.with_result) body["result"] = answer.result.value_or(record);
  if (answer.sync) body["sync"] = *answer.sync;
  return Reply::json(body);
}

void FakeBusinessApi::add_business(json record) {
  std::lock_guard lock(mutex_);
  businesses_.push_back(std::move(record));
}

void FakeBusinessApi::set_business_list_reply(std::optional<json> body) {
  std::lock_guard lock(mutex_);
  list_reply_ = std::move(body);
}

// Returns a copy, which stays valid after the lock is released. With duplicate ids the one added
// first is returned.
std::optional<json> FakeBusinessApi::business(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const json& b : businesses_) {
    if (has_id(b, id)) return b;
  }
  return std::nullopt;
}

void FakeBusinessApi::set_company(std::string_view business, std::optional<json> record) {
  backend_.with_state(business, [&](BusinessState& state) {
    if (record) {
      state.extra[kCompany] = std::move(*record);
    } else {
      state.extra.erase(kCompany);
    }
  });
}

std::optional<json> FakeBusinessApi::company(std::string_view business) {
  std::optional<json> found;
  backend_.with_state(business, [&](BusinessState& state) {
    // Indexing a missing key would insert a null, and GET "company" would then stop answering 404.
    if (state.extra.contains(kCompany)) found = state.extra[kCompany];
  });
  return found;
}

void FakeBusinessApi::set_company_update_reply(CompanyUpdateReply reply) {
  std::lock_guard lock(mutex_);
  update_reply_ = std::move(reply);
}

json empty_sync_part() { return {{"isSynced", true}, {"staleVersion", false}, {"data", json::array()}}; }

json sync_part_with_event() {
  const json event = {{"id", "ev-company-1"},
                      {"module", "COMPANY"},
                      {"type", "UPDATE"},
                      {"createdAt", "2027-01-01T00:00:00Z"},
                      {"data", {{"name", "Otra"}}}};
  // json::array makes the one-element list explicit, since bare braces around a single json value
  // can be read as a copy of it.
  return {{"isSynced", false}, {"staleVersion", false}, {"data", json::array({event})}};
}

}  // namespace belmo::support
