#include "commands/handlers/app_versions_handler.hpp"

#include "commands/dispatcher.hpp"
#include "config/api_base_url.hpp"
#include "http/typed_requests.hpp"
#include "records/account_app_version.hpp"

#include <vector>

namespace belmo::commands {
namespace {

Reply check_app_version(const Arguments& args) {
  auto version = args.text("version");
  if (!version) return reply_argument_error(version.error());
  auto platform = args.text("platform");
  if (!platform) return reply_argument_error(platform.error());
  const std::vector<http::QueryPair> query = {{"version", *version}, {"platform", *platform}};
  // Read whole however deep it is, so that a reply too deep to decode is
  // told apart (and shown only by its size) from one too long to hold.
  auto check = http::api_get<records::AppVersionCheck>(config::api_base_url(), "app-versions/check", query, true,
                                                       http::ReplySize::List);
  if (!check) return reply_error(check.error());
  return reply_record(*check);
}

}  // namespace

void register_app_versions_commands() { register_command("check_app_version", check_app_version); }

}  // namespace belmo::commands
