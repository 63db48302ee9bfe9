// The process-wide HTTP client of the backend API, built on libcurl. It is
// created on first use (thread-safe) and kept for the life of the process;
// libcurl's own set-up is made by the first transfer, and while it cannot be
// made (no memory for it) each transfer fails with a TransportError and the
// next one tries again. Its connection
// cache is one curl share handle, so requests reuse connections across
// threads; every transfer runs on the calling thread, so task-local values
// stay visible to the code around it.
//
// Settings: User-Agent "belmo-desktop/0.8.11 (linux)", a connect limit of
// 5 s (name lookup, TCP and TLS) and a whole-request limit of 10 s (until the
// body has been read); a request may ask for shorter limits. TLS peer and
// host verification stay on; redirects are not followed.
//
// `send` and `download` may be called from any thread at the same time.
#pragma once

#include "http/header_map.hpp"
#include "http/reply_limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::http {

inline constexpr std::string_view kUserAgent = "belmo-desktop/0.8.11 (linux)";
inline constexpr std::chrono::milliseconds kConnectLimit{5000};
inline constexpr std::chrono::milliseconds kRequestLimit{10000};

enum class Method { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method method);

// A form with one file part (the PDF upload).
struct MultipartFile {
  std::string part_name;
  std::string file_name;
  std::string mime_type;
  std::string bytes;
};

struct HttpRequest {
  Method method = Method::Get;
  std::string url;  // absolute
  HeaderMap headers;
  std::optional<std::string> body;  // sent byte for byte
  std::optional<MultipartFile> multipart;
  std::optional<std::chrono::milliseconds> total_limit;  // shorter whole-request limit
  std::optional<std::chrono::milliseconds> connect_limit;
  // The most bytes of decoded body the reply may bring (reply_limits.hpp);
  // none: a GET's is the record limit, any other method's the write limit
  // for the body it sends (write_reply_limit).
  std::optional<std::size_t> reply_limit;
};

// The limit a request's reply is held to.
std::size_t reply_limit_of(const HttpRequest& request);
// What the values read from the reply may hold (reply_limits.hpp): the
// value limit of its size limit, and for a write at least twice what the
// JSON body it sends decodes to.
std::size_t value_limit_of(const HttpRequest& request);

struct HttpReply {
  std::uint16_t status = 0;
  ReplyHeaders headers;
  std::string body;
  // The status and headers arrived but the body could not be read to its
  // end (the connection broke, a time limit ran out): `body` is partial.
  bool body_failed = false;
  // The body was cut by a time limit (with body_failed).
  bool timed_out = false;
  // The body passed the request's reply limit and was cut off there (with
  // body_failed; `body` is then empty). The console has named the route.
  bool too_large = false;
  // What the reply was read under, for its readers (reply_reader.hpp): the
  // route as the console names it ("GET /api/sync", never the query), the
  // size limit and the value limit (what the values decoded from the body
  // may hold, json::ValueBudget).
  std::string route;
  std::size_t limit = 0;
  std::size_t value_limit = std::numeric_limits<std::size_t>::max();
};

// No reply was obtained. `message` is curl's description, for tests and
// diagnostics only.
struct TransportError {
  std::string message;
  bool timed_out = false;  // a time limit ran out
  // The TLS handshake failed or the server's certificate was refused
  // (untrusted, self-signed, for another name, expired, an old protocol).
  bool tls_refused = false;
};

class ApiClient {
 public:
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Sends the request and reads the whole reply, up to its reply limit (past
  // it the transfer stops, the console says so and the reply comes back
  // with `too_large`). Adds only the User-Agent,
  // "Accept-Encoding" with the encodings libcurl decodes (the body is
  // returned decoded) and what HTTP itself needs (Host, Content-Length, the
  // multipart type).
  std::expected<HttpReply, TransportError> send(const HttpRequest& request) const;

  struct Shared;  // the share handle and its locks (opaque)

 private:
  friend const ApiClient& api_client();
  ApiClient();
  Shared* shared_;
};

const ApiClient& api_client();

// A GET of a file outside the backend API (the self-updater's feed and
// packages), on a handle of its own with the settings every transfer gets:
// redirects followed only to https, at most `max_redirects`; curl's usual
// "Accept: */*" and no other header. `status` is the final reply's. An error
// text (curl's) when no reply came or the transfer failed.
// A body longer than `max_bytes` is cut off and refused with an error text.
struct DownloadRequest {
  std::string url;
  long max_redirects = 0;
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds total_limit{0};
  std::size_t max_bytes = kFeedReplyLimit;
};
struct Download {
  long status = 0;
  std::string body;
};
std::expected<Download, std::string> download(const DownloadRequest& request);

namespace testing {
// Replaces the client's default time limits; nothing puts back 5 s / 10 s.
// Tests only.
void set_default_limits(std::optional<std::chrono::milliseconds> connect,
                        std::optional<std::chrono::milliseconds> total);
// How many transfer handles have been given the settings every request sets
// alike since the process started: a handle taken again from the shelf is
// not set up again.
std::uint64_t handle_setups();
}  // namespace testing

}  // namespace belmo::http
