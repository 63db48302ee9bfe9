// The company's onboarding for electronic invoicing: its documents uploaded
// as PDF files, the backend's test set, and the status of the company and
// of its electronic-invoice configuration. Each operation is one signed-in
// request (`request_json`) whose JSON reply comes back unchanged, member
// order included, or the API client's CommandError; none queues anything.
//
// The one local effect: a configuration status whose "result" member (or,
// without one, the reply itself) is an object with "readyToInvoice" true
// lists the open business as invoicing, but only when that business stayed
// open for the whole request and the session's token was not issued for
// another business; otherwise the verdict may be another business's and
// nothing is marked.
//
// Blocking; call from a command's task thread, outside any business scope.
#pragma once

#include "http/command_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string_view>

namespace belmo::business {

inline constexpr std::string_view kCompanyRutPath = "company/rut";
inline constexpr std::string_view kCompanyRutRepresentativePath = "company/rut-representative";
inline constexpr std::string_view kCompanyDocumentRepresentativePath = "company/document-representative";

// Decodes `file_base64` (standard alphabet, canonical padding; anything else
// is ParseError and nothing is sent) and posts it to `path` as the form part
// "file" named `file_name` (unchanged, also when empty), "application/pdf".
std::expected<nlohmann::ordered_json, http::CommandError> upload_company_pdf(std::string_view path,
                                                                             std::string_view file_base64,
                                                                             std::string_view file_name);

// GET "company/".
std::expected<nlohmann::ordered_json, http::CommandError> get_company_status();

// GET "einvoice-config/", marking the open business as invoicing when ready.
std::expected<nlohmann::ordered_json, http::CommandError> get_einvoice_config_status();

// POST "company/test-set" with the body "{}".
std::expected<nlohmann::ordered_json, http::CommandError> create_company_test_set();

// Whether a configuration status reports the company ready to invoice.
bool ready_to_invoice(const nlohmann::ordered_json& status);

}  // namespace belmo::business
