/*
 * Describes AppVersionCheck to the JSON layer as a table of fields, and offers parsing and writing
 * as thin wrappers over that layer's generic functions.
 */
#include "records/account_app_version.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

// The unnamed pointer only selects the overload for this type; it is never read.
const json::RecordDesc& json_record_of(const AppVersionCheck*) {
  using namespace belmo::json;
  // Built once, at the first call, with initialization that is safe across threads, so the
  // returned reference stays valid.
  static const RecordDesc desc{"AppVersionCheck",
                               {
                                   field<&AppVersionCheck::update_available>("updateAvailable", "update_available"),
                                   field<&AppVersionCheck::version>("version", "version", Optional),
                                   field<&AppVersionCheck::notes>("notes", "notes", Optional),
                                   field<&AppVersionCheck::mandatory>("mandatory", "mandatory"),
                                   field<&AppVersionCheck::latest_version>("latestVersion", "latest_version", Optional),
                               }};
  return desc;
}

std::expected<AppVersionCheck, json::JsonError> app_version_check_from_json(std::string_view text) {
  return json::parse_json_reply<AppVersionCheck>(text);
}

std::string app_version_check_to_json(const AppVersionCheck& check) { return json::to_json_text(check); }

}  // namespace belmo::records
