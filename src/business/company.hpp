// The company record of the open business and its place in the settings:
// the translation between the settings and `CompanyConfig` in both
// directions, the download of the backend's record ("company"), the two
// flows behind "get_company" and "update_company", and the sync pass a read
// of the company starts in the background.
//
// The identity fields (name, address, phone, nit, pin) are kept per business
// by the settings; the printer names, the product-order setting and the
// ticket options belong to the installation. No other local store holds the
// company.
//
// Blocking where a request is made (`fetch_company`, `sync_company`,
// `company_controller_sync`): call those from a task thread. The settings
// readers and writers take the settings lock only for their own operation;
// any thread. The background work is launched with `spawn_background_task`
// and belongs to the business open at the launch.
#pragma once

#include "http/command_error.hpp"
#include "records/company_config.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::business {

// The record as the settings hold it: "id" null, the eight texts copied
// (possibly ""), "lastSync" and "ticket" null while the settings hold none.
records::CompanyConfig company_from_settings();

// One settings update with the ten stored fields: every field the record
// carries replaces its setting, a null one leaves it. Always saves, also when
// nothing changed. Gives the record with "id" set to `id`.
records::CompanyConfig save_company_to_settings(std::string_view id, const records::CompanyConfig& record);

// The company this till keeps once the server's record arrives: the
// server's id, and its name, address, phone and nit where it sent them (the
// stored text otherwise, "" when neither has one); the last sync time, the
// printer names, the PIN, the product order and the ticket options stay as
// stored, whatever the server says about them. Every path that takes the
// server's company (a download, a remote change) goes through this.
records::CompanyConfig merge_server_company(const records::CompanyConfig& server,
                                            const records::CompanyConfig& stored);

// GET "company": the bare record, or the API client's error.
std::expected<records::CompanyConfig, http::CommandError> fetch_company();

// Fetches the record and stores its merge with the settings' record
// (`merge_server_company`), under the server's id ("default" without one);
// the fetch's error leaves the settings as they were.
std::expected<void, http::CommandError> sync_company();

// "get_company": the record from the settings; one sync pass is launched in
// the background each time.
records::CompanyConfig get_company();

// "update_company": stores `data` in the settings, queues one "company"
// "update" row whose payload is the record with "id" = `id`, launches the
// direct upload and gives that record. The reply never waits for the network.
records::CompanyConfig update_company(std::string_view id, const records::CompanyConfig& data);

// One sync pass of the open business under the read side of the switch lock;
// none on success, else the error's display text (callers drop it).
std::optional<std::string> company_controller_sync();

namespace hooks {

// The pull of the sync runner for the session's business. Unset: the pass
// pulls nothing and succeeds.
using CompanyPull = std::function<std::expected<void, http::CommandError>(const std::string& business)>;
void set_company_pull(CompanyPull pull);

namespace testing {
void reset_hooks();
}  // namespace testing

}  // namespace hooks
}  // namespace belmo::business
