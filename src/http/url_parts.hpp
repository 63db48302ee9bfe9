// The parts of an absolute URL as libcurl reads it, for code outside the
// http layer that must judge or show a URL (the notice channel's connection
// URL) without a URL parser of its own. `port` is empty unless the URL names
// one; the query, the fragment and user information are never handed out.
//
// By default only schemes libcurl speaks are read; `any_scheme` reads others
// too. Pure; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace belmo::http {

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};

enum class UrlFault {
  NoMemory,    // the parser could not be made
  Unreadable,  // not a URL libcurl reads
};

std::expected<UrlParts, UrlFault> url_parts(std::string_view url, bool any_scheme = false);

}  // namespace belmo::http
