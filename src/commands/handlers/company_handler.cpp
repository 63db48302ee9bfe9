// "update_company" reads "id" (a text, as received) and then "data" (a
// company record: an object by keys or an array by position); the first
// argument that does not read ends the command before anything is stored.
#include "commands/handlers/company_handler.hpp"

#include "business/company.hpp"
#include "commands/dispatcher.hpp"

namespace belmo::commands {

namespace {

Reply get_company(const Arguments&) { return reply_record(business::get_company()); }

Reply update_company(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto data = args.record<records::CompanyConfig>("data");
  if (!data) return reply_argument_error(data.error());
  return reply_record(business::update_company(*id, *data));
}

}  // namespace

void register_company_commands() {
  register_command("get_company", get_company);
  register_command("update_company", update_company);
}

}  // namespace belmo::commands
