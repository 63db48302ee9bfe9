// The backend API base URL, to which every request path is appended as it
// is ("sync/ack" gives "<base>sync/ack"; paths never start with "/").
//
// The base is fixed at build time (the CMake cache variable
// BELMO_API_BASE_URL, compiled in as BELMO_DEFAULT_API_BASE_URL). The
// environment variable BELMO_API_BASE_URL, when set and not empty, replaces
// it at run time, for the local development backend and for tests. Any
// thread; the environment must not be changed while other threads run.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace belmo::config {

// The build's base URL.
std::string_view default_api_base_url();

// Checks a base URL: "https://<host>…/api/", or "http://" to a loopback
// host (127.0.0.1, localhost, [::1]) for local backends. The error text
// says what is wrong.
std::expected<std::string, std::string> check_api_base_url(std::string_view url);

// The base in force: the environment's when set, else the build's. A value
// of BELMO_API_BASE_URL that fails the check ends the process (requests
// must not silently go to another backend than the one asked for).
std::string api_base_url();

// `api_base_url()` followed directly by `path`.
std::string api_url(std::string_view path);

}  // namespace belmo::config
