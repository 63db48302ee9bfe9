// AppVersionCheck: the backend's answer to "app-versions/check", read from
// the reply body and handed to the front end as the result of
// `check_app_version`, every key written, in declaration order. The back end
// gives the members no meaning. Plain data and pure functions: any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::records {

struct AppVersionCheck {
  bool update_available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  bool mandatory = false;
  std::optional<std::string> latest_version;

  friend bool operator==(const AppVersionCheck&, const AppVersionCheck&) = default;
};

const json::RecordDesc& json_record_of(const AppVersionCheck*);

// The reply body, object or array form; only whitespace may follow it.
std::expected<AppVersionCheck, json::JsonError> app_version_check_from_json(std::string_view text);

// The front-end form: compact, every key, none written as null.
std::string app_version_check_to_json(const AppVersionCheck& check);

}  // namespace belmo::records
