/*
 * Binds six onboarding commands to calls of the business module. Three take no arguments, while
 * the three uploads share one body that differs only in the path it passes on. Both kinds end in
 * `answer`, which turns the outcome into a reply.
 */
#include "commands/handlers/company_onboarding_handler.hpp"

#include "business/company_onboarding.hpp"
#include "commands/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace belmo::commands {
namespace {

using Outcome = std::expected<nlohmann::ordered_json, http::CommandError>;

Reply answer(Outcome outcome) {
  if (!outcome) return reply_error(outcome.error());
  return reply_value(std::move(*outcome));
}

void register_upload(std::string_view command, std::string_view path) {
  // The lambda keeps `path` as a view and runs after this function has returned, so the text
  // behind it must outlive the registration; the callers below pass constants of the business
  // namespace, not temporaries.
  register_command(command, [path](const Arguments& args) -> Reply {
    auto file_base64 = args.text("fileBase64");
    if (!file_base64) return reply_argument_error(file_base64.error());
    auto file_name = args.text("fileName");
    if (!file_name) return reply_argument_error(file_name.error());
    return answer(business::upload_company_pdf(path, *file_base64, *file_name));
  });
}

}  // namespace

void register_company_onboarding_commands() {
  register_command("get_company_status", [](const Arguments&) { return answer(business::get_company_status()); });
  register_command("get_einvoice_config_status",
                   [](const Arguments&) { return answer(business::get_einvoice_config_status()); });
  register_command("create_company_test_set",
                   [](const Arguments&) { return answer(business::create_company_test_set()); });
  register_upload("upload_company_rut", business::kCompanyRutPath);
  register_upload("upload_company_rut_representative", business::kCompanyRutRepresentativePath);
  register_upload("upload_company_document_representative", business::kCompanyDocumentRepresentativePath);
}

}  // namespace belmo::commands
