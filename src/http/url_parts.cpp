/*
 * Parses a URL with a short-lived libcurl handle and copies four of its parts into strings that
 * outlive it.
 */
#include "http/url_parts.hpp"

#include <curl/curl.h>

namespace belmo::http {

std::expected<UrlParts, UrlFault> url_parts(std::string_view url, bool any_scheme) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::unexpected(UrlFault::NoMemory);
  const unsigned int flags = any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0U;
  // The std::string copy supplies the terminating NUL libcurl needs, which a string_view may lack.
  if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), flags) != CURLUE_OK) {
    curl_url_cleanup(handle);
    return std::unexpected(UrlFault::Unreadable);
  }
  // A part libcurl cannot give stays empty; with flags 0 an https URL naming no port yields "",
  // not 443.
  const auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string text;
    if (curl_url_get(handle, which, &value, 0) == CURLUE_OK && value != nullptr) text = value;
    curl_free(value);
    return text;
  };
  UrlParts parts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT), part(CURLUPART_PATH)};
  curl_url_cleanup(handle);
  return parts;
}

}  // namespace belmo::http
