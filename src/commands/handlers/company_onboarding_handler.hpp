// The onboarding commands for electronic invoicing: "get_company_status",
// "get_einvoice_config_status" (which may list the open business as
// invoicing), "create_company_test_set" and the three PDF uploads
// ("upload_company_rut", "upload_company_rut_representative",
// "upload_company_document_representative", each reading "fileBase64" then
// "fileName"). Each answers with the backend's JSON or the error's JSON form
// (business/company_onboarding.hpp). Registered with the dispatcher once at
// start-up; the bodies run as tasks.
#pragma once

namespace belmo::commands {

void register_company_onboarding_commands();

}  // namespace belmo::commands
