// What every transfer of the till is given, whichever call makes it: the
// API client's requests, the event stream and the file downloads. Only the
// http layer's own sources include this header (it brings in libcurl).
//
// `apply_common_settings`: http and https only, no signals, TLS peer and
// host verification on, sockets that close at an exec, so no program the
// till starts inherits a connection, and "Accept-Encoding" with every
// encoding libcurl decodes (the reply's body arrives decoded; the file
// downloads take it back). Redirects, time limits and the User-Agent are
// each call's own.
//
// `header_list`: the caller's headers in order (a value that cannot stand in
// a header, or a name holding ":" or a line break, never reaches the wire;
// an empty value is sent empty), then curl's own Accept and Expect left out
// unless the caller set them. The caller frees the list after the transfer.
//
// `new_handle`: a fresh easy handle after the process-wide libcurl set-up
// has run once (it is not safe to let the first handle do it on any thread).
#pragma once

#include "http/header_map.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace belmo::http::detail {

void apply_common_settings(CURL* handle);

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;
// The header lines of `headers` for libcurl; none (a null list) when
// libcurl finds no memory for one of them: the transfer must then fail, not
// go without it.
HeaderList header_list(const HeaderMap& headers);
// The same in two steps: the lines, each ending with '\n' (no header line
// holds one), then their list.
std::string header_lines(const HeaderMap& headers);
void append_header_lines(std::string& lines, const HeaderMap& headers);
HeaderList header_list_of_lines(std::string_view lines);

CURL* new_handle();

}  // namespace belmo::http::detail
