// The businesses of the signed-in user as the backend keeps them, and the
// identity of the open business (the settings' enterprise_name,
// enterprise_address, enterprise_phone and enterprise_nit, the header of
// every ticket) kept in step with them.
//
// The four relays ("get_business", "get_business_by_id", "create_business",
// "update_business") hand the backend's replies back unchanged, member order
// included; only the business list (GET "business") is looked into. It fills
// an incomplete identity as sent, or, while the open business is listed in
// identities_to_verify, starts a background verification that overwrites the
// identity, trimmed, from the company record. Without the backend the list
// is answered with the one open business built from the settings, marked
// "offline".
//
// The relays and `fetch_business_then_sync_company` block: call them from a
// task thread (the last one inside the session scope of the open business,
// as the refresh after a switch runs it). The settings lock is taken only
// inside the settings operations, never across a request. The rest is pure
// or reads the settings; any thread.
#pragma once

#include "config/business_settings.hpp"
#include "http/command_error.hpp"
#include "records/company_config.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::business {

using Relayed = std::expected<nlohmann::ordered_json, http::CommandError>;

// GET "business" (5xx as HttpStatus). A success adopts the list and is
// answered unchanged; Network, Timeout, ParseError and a 5xx give the
// offline list, or with no business open the error reworded for the front
// end; every other error is answered unchanged.
Relayed get_business();
// GET "business/{id}".
Relayed get_business_by_id(std::string_view id);
// POST "business" with `data` as compact JSON, its members in their order.
Relayed create_business(const nlohmann::ordered_json& data);
// PUT "business/{id}" with `data` as compact JSON.
Relayed update_business(std::string_view id, const nlohmann::ordered_json& data);

// {"offline": true, "result": [{"id", "name", "nit", "address", "phone"}]}
// for the open business (the trimmed id; "Mi negocio" for a blank name);
// none when no business is open.
std::optional<nlohmann::ordered_json> offline_business_list();

// Whether enterprise_name and enterprise_nit are both not blank.
bool identity_complete(const config::Config& settings);

// Called with every business list the backend gave: launches the
// verification while the open business awaits one, else fills an incomplete
// identity from the open business's entry, texts as sent.
void identity_from_business_list(const nlohmann::json& list);

// Launches `refresh_company_settings` for the open business in its session
// scope, under the read side of the switch lock; never awaited.
void verify_business_identity(nlohmann::json list);

// The verification itself, run in the session scope of `session_business`:
// nothing when that is not `business_id` (the open business changed); else
// the identity is rebuilt from the company record and the list and the
// business leaves identities_to_verify. A failed company fetch (other than
// NotFound and ParseError) leaves everything for the next start.
void refresh_company_settings(std::string_view session_business, std::string_view business_id,
                              const nlohmann::json& list);

// The identity from the company record, field by field, falling back on the
// list entry of `business_id`; every identity field present (trimmed, "" where
// neither source has one). None when neither gives a name.
std::optional<config::ConfigUpdate> identity_update_from_company(const std::optional<records::CompanyConfig>& company,
                                                                 const nlohmann::json& list,
                                                                 std::string_view business_id);

// The company value trimmed when not blank, else the entry's text under
// `key` trimmed when not blank, else none.
std::optional<std::string> pick_identity_field(const nlohmann::json* entry,
                                               const std::optional<std::string>& company_value, std::string_view key);

// After a switch of the open business: an incomplete identity is filled from
// the company record, then, still incomplete, from the business list.
void fetch_business_then_sync_company();

// Registers the verification and the refresh after a switch with the
// business scope. Once, at start-up.
void install_business_hooks();

}  // namespace belmo::business
