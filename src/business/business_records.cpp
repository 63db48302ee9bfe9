/*
 * Relays business requests to the backend and keeps the identity in the settings in step with what
 * comes back. A business list that arrives is searched for the open business: its entry fills an
 * incomplete identity at once, unless that business awaits verification, in which case a
 * background job fetches the company record and combines it with the list. Both routes end in a
 * settings update, and a finished verification also takes the business off its waiting list. When
 * the list cannot be fetched, the same settings supply a one-entry substitute.
 */
#include "business/business_records.hpp"

#include "business/company.hpp"
#include "config/api_base_url.hpp"
#include "config/store.hpp"
#include "http/api_path.hpp"
#include "http/business_identity.hpp"
#include "http/json_requests.hpp"
#include "http/typed_requests.hpp"
#include "json/dump.hpp"
#include "runtime/task_pool.hpp"
#include "scope/remote_switch.hpp"
#include "scope/scoped_passes.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace belmo::business {

namespace {

using http::CommandError;
using Kind = http::CommandError::Kind;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kOfflineName = "Mi negocio";

bool blank(std::string_view text) { return util::trim_white_space(text).empty(); }

// Trimmed because the result is compared exactly, both with the ids in a backend list and with
// identities_to_verify.
std::optional<std::string> open_business_id(const config::Config& settings) {
  if (!settings.business_id) return std::nullopt;
  return http::trimmed_business_id(*settings.business_id);
}

// The failures after which the list is answered from the settings: the
// backend could not be reached, or answered something unusable.
bool backend_unreachable(const CommandError& error) {
  switch (error.kind()) {
    case Kind::Network:
    case Kind::Timeout:
    case Kind::ParseError: return true;
    // With a business open, a 503 therefore leads to the offline list, while a 404 goes back to
    // the caller as an error.
    case Kind::HttpStatus: return error.status() >= 500;
    default: return false;
  }
}

// The first element of the list's "result" whose "id" is `business_id`,
// byte for byte.
const json* list_entry(const json& list, std::string_view business_id) {
  // The pointer returned points into the list, so it is valid only while the caller keeps that
  // list alive and unchanged. A list of another shape gives null, the same as a business that is
  // not in it.
  if (!list.is_object()) return nullptr;
  auto result = list.find("result");
  if (result == list.end() || !result->is_array()) return nullptr;
  for (const json& element : *result) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id != element.end() && id->is_string() && id->get_ref<const std::string&>() == business_id) return &element;
  }
  return nullptr;
}

// An empty text counts as present and is returned as such; null, a number or a missing key gives
// none. Callers that need something readable check for blanks themselves.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Compact JSON of a body argument; ParseError, nothing sent, when it cannot
// be written.
std::expected<std::string, CommandError> body_text(const ordered_json& data) {
  auto text = belmo::json::dump_compact_strict(data);
  if (!text) return std::unexpected(CommandError::parse_error());
  return std::move(*text);
}

http::JsonApi json_api(bool raw_server_errors) { return {config::api_base_url(), raw_server_errors}; }

std::expected<std::string, CommandError> business_path(std::string_view id) {
  return http::api_path({"business", http::PathPart::id(id)});
}

// A company record that is missing is no failure of the verification: the
// list alone may then give the identity.
bool no_company_record(const CommandError& error) {
  // An HttpStatus of 404 counts like NotFound. A 500 or a Timeout does not, and makes
  // refresh_company_settings stop without touching the identity.
  return error.is(Kind::NotFound) || error.is(Kind::ParseError) ||
         (error.is(Kind::HttpStatus) && error.status() == 404);
}

}  // namespace

// ---- the relays ----

Relayed get_business() {
  // Raw server errors are asked for here alone among the relays, because backend_unreachable needs
  // the status to recognise a 5xx.
  auto reply = http::request_json<ordered_json>(json_api(true), http::RequestKind::get(), "business");
  if (reply) {
    // The search works on a converted copy. Plain json sorts its keys, so converting the reply
    // itself would lose the member order that the front end is to receive.
    identity_from_business_list(json(*reply));
    return reply;
  }
  const CommandError& error = reply.error();
  if (!backend_unreachable(error)) return reply;
  if (auto offline = offline_business_list()) return std::move(*offline);
  return std::unexpected(scope::business_switch_error_text(error));
}

Relayed get_business_by_id(std::string_view id) {
  auto path = TRY(business_path(id));
  return http::request_json<ordered_json>(json_api(false), http::RequestKind::get(), path);
}

Relayed create_business(const ordered_json& data) {
  auto body = TRY(body_text(data));
  return http::request_json<ordered_json>(json_api(false), http::RequestKind::post(body), "business");
}

Relayed update_business(std::string_view id, const ordered_json& data) {
  auto path = TRY(business_path(id));
  // Path and body are both ready before the request, so an id or a body that cannot be written
  // ends the call with nothing sent.
  auto body = TRY(body_text(data));
  return http::api_put<ordered_json>(config::api_base_url(), path, body);
}

// ---- the offline list ----

std::optional<ordered_json> offline_business_list() {
  // One snapshot serves the id and the other fields, so a switch of business in the middle cannot
  // mix two identities in one entry.
  const config::Config settings = config::config_snapshot();
  const std::optional<std::string> id = open_business_id(settings);
  if (!id) return std::nullopt;
  ordered_json entry = ordered_json::object();
  entry["id"] = *id;
  // Only a blank name is replaced; any other is copied with its spaces, since the trimming inside
  // blank() serves the test alone.
  entry["name"] = blank(settings.enterprise_name) ? std::string(kOfflineName) : settings.enterprise_name;
  entry["nit"] = settings.enterprise_nit;
  entry["address"] = settings.enterprise_address;
  entry["phone"] = settings.enterprise_phone;
  ordered_json list = ordered_json::object();
  list["offline"] = true;
  list["result"] = ordered_json::array({std::move(entry)});
  return list;
}

// ---- the identity ----

bool identity_complete(const config::Config& settings) {
  return !blank(settings.enterprise_name) && !blank(settings.enterprise_nit);
}

void identity_from_business_list(const json& list) {
  const config::Config settings = config::config_snapshot();
  const std::optional<std::string> open = open_business_id(settings);
  if (!open) return;
  const auto& listed = settings.identities_to_verify;
  // Tested before identity_complete, since a business awaiting verification must be verified even
  // when its name and nit are already filled in. The entry is not adopted on this path; the
  // background job writes the identity.
  if (std::find(listed.begin(), listed.end(), *open) != listed.end()) {
    verify_business_identity(list);
    return;
  }
  if (identity_complete(settings)) return;

  const json* entry = list_entry(list, *open);
  if (entry == nullptr) return;
  std::optional<std::string> name = text_member(*entry, "name");
  // Without a usable name the whole entry is passed over, so a nit or an address is never adopted
  // on its own and the identity stays open for a later list.
  if (!name || blank(*name)) return;
  // Adopted as sent; a key the entry lacks leaves its setting alone.
  config::ConfigUpdate update;
  update.enterprise_name = std::move(name);
  update.enterprise_nit = text_member(*entry, "nit");
  update.enterprise_address = text_member(*entry, "address");
  update.enterprise_phone = text_member(*entry, "phone");
  config::apply_settings_update(update);
}

void verify_business_identity(json list) {
  // The job owns its list, because the caller goes on without waiting and its own copy may be gone
  // by the time the job runs.
  runtime::pool().spawn_blocking([list = std::move(list)] {
    scope::refresh_company_settings_task(
        list, [](const std::string& session_business, const std::string& settings_business, const json& reply) {
          refresh_company_settings(session_business, settings_business, reply);
        });
  });
}

void refresh_company_settings(std::string_view session_business, std::string_view business_id, const json& list) {
  if (session_business != business_id) return;  // the open business changed since the launch

  // Stays empty when the backend has no company record; the fields are then taken from the list
  // entry alone.
  std::optional<records::CompanyConfig> company;
  auto fetched = fetch_company();
  if (fetched) {
    company = std::move(*fetched);
  } else if (!no_company_record(fetched.error())) {
    util::log::warn("No se pudo leer la empresa para verificar la identidad de {}: {:?}; se reintenta en el próximo arranque",
                    business_id, fetched.error());
    // Leaving here keeps the business in identities_to_verify, so the verification is tried again
    // instead of settling for the list's data after a passing failure.
    return;
  }

  std::optional<config::ConfigUpdate> update = identity_update_from_company(company, list, business_id);
  if (!update) return;  // stays listed for the next list
  // The identity is written before the business leaves the waiting list. In the opposite order, a
  // stop between the two steps would leave an unverified identity that nothing checks again.
  config::apply_settings_update(*update);
  config::remove_identity_to_verify(business_id);
}

std::optional<config::ConfigUpdate> identity_update_from_company(const std::optional<records::CompanyConfig>& company,
                                                                 const json& list, std::string_view business_id) {
  const json* entry = list_entry(list, business_id);
  // Reads one field through a member pointer and gives none when there is no company, so that
  // pick_identity_field falls through to the list entry.
  auto company_value = [&](std::optional<std::string> records::CompanyConfig::*member) -> std::optional<std::string> {
    if (!company) return std::nullopt;
    return (*company).*member;
  };
  std::optional<std::string> name = pick_identity_field(entry, company_value(&records::CompanyConfig::name), "name");
  // The name decides whether there is an update at all. Without one from either source the stored
  // identity is kept whole, even if a nit or a phone was found.
  if (!name) return std::nullopt;
  config::ConfigUpdate update;
  update.enterprise_name = std::move(name);
  // Unlike the adoption from a list, a field found in neither source becomes an empty text, not an
  // absent one. A stored nit that no source confirms is thereby cleared.
  update.enterprise_nit =
      pick_identity_field(entry, company_value(&records::CompanyConfig::nit), "nit").value_or(std::string());
  update.enterprise_address =
      pick_identity_field(entry, company_value(&records::CompanyConfig::address), "address").value_or(std::string());
  update.enterprise_phone =
      pick_identity_field(entry, company_value(&records::CompanyConfig::phone), "phone").value_or(std::string());
  return update;
}

// For example, a company value of two spaces trims to nothing, so an entry text of " Sol " is used
// and gives "Sol". With "Luna" in the company record the entry is not looked at.
std::optional<std::string> pick_identity_field(const json* entry, const std::optional<std::string>& company_value,
                                               std::string_view key) {
  if (company_value) {
    std::string trimmed = util::trim_white_space(*company_value);
    if (!trimmed.empty()) return trimmed;
  }
  // Null is an expected input: it means that the list holds no entry for the business.
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  std::optional<std::string> listed = text_member(*entry, key);
  if (!listed) return std::nullopt;
  std::string trimmed = util::trim_white_space(*listed);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// ---- after a switch ----

void fetch_business_then_sync_company() {
  if (identity_complete(config::config_snapshot())) return;
  // A failure is only logged, so the business list still gets its turn as the second source.
  if (auto synced = sync_company(); !synced) {
    util::log::warn("No se pudo traer la empresa del negocio activo: {:?}", synced.error());
  }
  // The settings are read afresh, as the company step may have completed the identity and made the
  // second request needless.
  if (identity_complete(config::config_snapshot())) return;
  // Plain json is enough here, because this list is only searched and never handed on.
  auto list = http::request_json<json>(json_api(false), http::RequestKind::get(), "business");
  if (list) identity_from_business_list(*list);  // a failure is dropped
}

void install_business_hooks() {
  // Nothing is fetched at registration; the requests happen when the scope calls the hook.
  scope::hooks::set_sync_company_then_fetch_business([] { fetch_business_then_sync_company(); });
}

}  // namespace belmo::business
