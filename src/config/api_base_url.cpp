/*
 * Settles which backend address requests are built on. A value from the environment goes through
 * `check_api_base_url`, while the built-in one is tested by the compiler. `load_api_base_url` pins
 * the outcome under a mutex, and `api_url` reaches it through `api_base_url`.
 */
#include "config/api_base_url.hpp"

#include "util/fatal.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#ifndef BELMO_DEFAULT_API_BASE_URL
#define BELMO_DEFAULT_API_BASE_URL "https://api.belmo.app/api/"
#endif

namespace belmo::config {
namespace {

constexpr std::string_view kDefaultBase = BELMO_DEFAULT_API_BASE_URL;
constexpr std::string_view kSuffix = "/api/";
// `read_api_base_url` returns the built-in value without the run-time check, so its scheme and
// ending are tested here and a wrong one stops the build.
static_assert(kDefaultBase.starts_with("https://") && kDefaultBase.ends_with(kSuffix),
              "BELMO_API_BASE_URL must be an https URL whose path ends in /api/");

std::mutex g_pinned_mutex;
std::optional<std::string> g_pinned;

// The environment's value, checked; the build's when it is unset or empty.
std::expected<std::string, std::string> read_api_base_url() {
  const char* env = std::getenv("BELMO_API_BASE_URL");
  if (env == nullptr || *env == '\0') return std::string(kDefaultBase);
  auto checked = check_api_base_url(env);
  if (!checked) return std::unexpected("Invalid BELMO_API_BASE_URL: " + checked.error());
  return checked;
}

}  // namespace

std::string_view default_api_base_url() { return kDefaultBase; }

std::expected<std::string, std::string> check_api_base_url(std::string_view url) {
  auto origin = check_secure_origin(url);
  if (!origin) {
    switch (origin.error()) {
      case OriginFault::Scheme: return std::unexpected(std::string("the URL must start with https://"));
      case OriginFault::Host: return std::unexpected(std::string("the URL has no valid host"));
      case OriginFault::NotLoopback:
        return std::unexpected(std::string("http:// is allowed only for a loopback host"));
    }
  }
  const std::string_view rest = *origin;
  const auto slash = rest.find('/');
  // Only the end of the path counts: "/v1/api/" passes, "/api" does not. The closing slash is
  // required because `api_url` adds none between base and path.
  if (slash == std::string_view::npos || !rest.substr(slash).ends_with(kSuffix)) {
    return std::unexpected(std::string("the URL's path must end in /api/"));
  }
  // A query such as "?x=/api/" also ends in the suffix, and a path appended to it would land in
  // the query.
  if (url.find_first_of("?# ") != std::string_view::npos) {
    return std::unexpected(std::string("the URL must not hold a query, a fragment or blanks"));
  }
  return std::string(url);
}

std::expected<std::string, std::string> load_api_base_url() {
  auto base = read_api_base_url();
  if (base) {
    // Locked for the store only; a failed check skips this, so an earlier pin stays in force.
    std::lock_guard lock(g_pinned_mutex);
    g_pinned = *base;
  }
  return base;
}

std::string api_base_url() {
  {
    // The inner block releases the mutex before the environment is read; the pinned string is
    // copied while the lock is still held.
    std::lock_guard lock(g_pinned_mutex);
    if (g_pinned) return *g_pinned;
  }
  auto base = read_api_base_url();
  if (!base) util::fatal(base.error());
  return std::move(*base);
}

namespace testing {
void unpin_api_base_url() {
  std::lock_guard lock(g_pinned_mutex);
  g_pinned.reset();
}
}  // namespace testing

std::string api_url(std::string_view path) {
  std::string url = api_base_url();
  url += path;
  return url;
}

}  // namespace belmo::config
