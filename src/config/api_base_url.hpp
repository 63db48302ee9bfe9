// The backend API base URL, to which every request path is appended as it
// is ("sync/ack" gives "<base>sync/ack"; paths never start with "/").
//
// The base is fixed at build time (the CMake cache variable
// BELMO_API_BASE_URL, compiled in as BELMO_DEFAULT_API_BASE_URL). The
// environment variable BELMO_API_BASE_URL, when set and not empty, replaces
// it at run time, for the local development backend and for tests.
//
// The program reads and checks the setting once, at start-up, with
// `load_api_base_url`, before any thread, window or database exists; from
// then on `api_base_url` returns that pinned value on any thread. Until a
// value is pinned (tests, tools), `api_base_url` reads the environment at
// every call; the environment must not be changed while other threads run.
#pragma once

#include "util/url.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace belmo::config {

// The build's base URL.
std::string_view default_api_base_url();

// Whether a URL may carry the till's requests (util/url.hpp).
using util::check_secure_origin;
using util::OriginFault;

// Checks a base URL: "https://<host>…/api/", or "http://" to a loopback
// host (127.0.0.1, localhost, [::1]) for local backends. The error text
// says what is wrong.
std::expected<std::string, std::string> check_api_base_url(std::string_view url);

// Reads the base in force (the environment's when set, else the build's),
// checks it and pins it. A value that fails the check pins nothing and gives
// the message to end start-up with: "Invalid BELMO_API_BASE_URL: <what is
// wrong>". Call once, on the main thread, before other threads start.
std::expected<std::string, std::string> load_api_base_url();

// The base in force: the pinned one, else the environment's when set, else
// the build's. Unpinned, a value of BELMO_API_BASE_URL that fails the check
// ends the process (requests must not silently go to another backend than
// the one asked for); the program pins at start-up, so it never gets here.
std::string api_base_url();

// `api_base_url()` followed directly by `path`.
std::string api_url(std::string_view path);

namespace testing {
// Forgets the pinned base, so `api_base_url` reads the environment again.
void unpin_api_base_url();
}  // namespace testing

}  // namespace belmo::config
