// The reply readers of the three roads to the backend:
//   read_response<T>       typed requests: reports the sequence headers, maps
//                          the status, reads a 2xx body (blank reads as null)
//   read_json_response<T>  JSON calls of the commands: no sequence headers, an
//                          empty 2xx body is a ParseError, refusals become
//                          ApiError texts for the front end
//   read_value_response    file downloads: the 2xx body stays raw bytes
// Each takes the reply whole and never fails outside its status table. The
// bodies of 401 and 408 replies (and 409 for downloads) are not looked at.
// A 2xx reply the client cut off at its size limit (`too_large`) is a
// ParseError for all three.
//
// Every body is decoded under the reply's value limit (`value_limit`,
// reply_limits.hpp): a 2xx body whose values would pass it is a ParseError
// too, and a refusal's body is read as the empty text a body cut off at its
// size would be; either way the console says "La respuesta de <método>
// <ruta> pasa de <N> bytes; se interrumpió", N the reply's size limit, as
// the client does for a body past its size.
//
// Any thread; a reader holds no lock. The write-sequence listener is set once
// at start-up by the sync runner and called on the replying thread.
#pragma once

#include "http/api_client.hpp"
#include "http/command_error.hpp"
#include "json/bounded.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "util/try.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace belmo::http {

// The first value of the header as a signed 64-bit decimal ("+42", " -7 ");
// nothing when absent, not visible ASCII and tabs, or not such a number.
std::optional<std::int64_t> parse_header_i64(const ReplyHeaders& headers, std::string_view name);

// note_write_seq of the sync runner: the reply's "x-sync-seq" and, when both
// are numbers, ("x-sync-seq-first", "x-sync-seq-count").
using WriteSeqListener =
    std::function<void(std::int64_t seq, std::optional<std::pair<std::int64_t, std::int64_t>> written)>;
void set_write_seq_listener(WriteSeqListener listener);

// Hands the sequence headers of a reply to the listener (nothing without a
// readable "x-sync-seq").
void report_sequence_headers(const ReplyHeaders& headers);

// What the sequence headers of a write's reply said: the highest seq of the
// request's events and, when given, their range (first, count).
struct WrittenSeq {
  std::int64_t seq = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
};

// Open on a thread around a write (a task runs start to end on one thread),
// it keeps what the replies read on that thread said of their events, so
// that the writer places its rows in the server's order. With `read_back`,
// the events are ones this till must read from the feed (what the server
// decided in them is known only there: a count's effective stock, a void's
// stock return): the listener is then not told their range, so the cursor
// does not step over them and a pull reads them. Captures nest; the inner
// one sees the replies while it is open.
class SequenceCapture {
 public:
  explicit SequenceCapture(bool read_back = false);
  ~SequenceCapture();
  SequenceCapture(const SequenceCapture&) = delete;
  SequenceCapture& operator=(const SequenceCapture&) = delete;

  // The last reply's headers; none when no reply carried "x-sync-seq".
  const std::optional<WrittenSeq>& seen() const { return seen_; }
  // The seq a row of the write takes: the last of the events the request
  // produced. None when the reply names no such events (a write the server
  // already had produces none, and its "x-sync-seq" is only where the log
  // stands now): the row then takes its place from its own event.
  std::optional<std::int64_t> place() const;

 private:
  friend void report_sequence_headers(const ReplyHeaders& headers);
  std::optional<WrittenSeq> seen_;
  bool read_back_ = false;
  SequenceCapture* outer_ = nullptr;
};

// Runs `request` under a capture and answers its reply; `placed_at` gets
// the place the write's rows take (see SequenceCapture::place).
template <class Request>
auto request_placed(std::optional<std::int64_t>& placed_at, Request&& request, bool read_back = false) {
  SequenceCapture capture(read_back);
  auto answer = std::forward<Request>(request)();
  placed_at = capture.place();
  return answer;
}

// The body as text: a byte-order mark decides the encoding, else the charset
// of Content-Type, else UTF-8; malformed sequences become U+FFFD. An
// unreadable body is the empty text.
std::string reply_body_text(const HttpReply& reply);

// The body for a console line: up to 120 bytes (cut on a character
// boundary, line breaks shown as blanks), then "… (N bytes)" when cut.
std::string body_excerpt(std::string_view body);

// A reply body for a console line, which must never carry a credential:
// empty for an empty body; a JSON body with the value of every member whose
// name holds "token", "password", "secret", "pin" or "code" (in any case)
// written as "***", as an excerpt; any other text, JSON nested deeper than
// the readers go and JSON whose value would pass `value_limit`, only as
// "N bytes".
std::string body_for_log(std::string_view body,
                         std::size_t value_limit = std::numeric_limits<std::size_t>::max());

// A downloaded file.
struct BlobResponse {
  std::string bytes;
  std::optional<std::string> content_disposition;

  friend bool operator==(const BlobResponse&, const BlobResponse&) = default;
};
// {"bytes":[...numbers...],"contentDisposition":"..."|null}, written as
// text: a file of some megabytes is never built as a JSON value of one node
// a byte (16 bytes of memory each, and a copy of them all for the answer).
std::string blob_response_text(const BlobResponse& blob);

std::expected<BlobResponse, CommandError> read_value_response(HttpReply reply);

namespace detail {
// read_response up to decoding: the text to decode for a 2xx reply ("null"
// for a blank body), or the error of the status table.
std::expected<std::string, CommandError> typed_reply_text(const HttpReply& reply, std::string* body_as_read);
// The same, the text taken out of the reply's body (not copied when it is
// UTF-8 already); `blank` gets a blank body's text, for the console.
std::expected<std::string, CommandError> take_typed_reply_text(HttpReply& reply, std::optional<std::string>& blank);
void log_parse_error(const json::JsonError& error, std::string_view body, std::size_t value_limit);
// read_json_response up to decoding: the 2xx body, or the error.
std::expected<std::string, CommandError> json_call_reply_body(HttpReply& reply, bool raw_server_errors);
}  // namespace detail

// A reply whose values would pass its value limit: the console line, and the
// error of an unreadable reply, for a reader that decodes a body itself.
CommandError values_past_limit(const HttpReply& reply);

template <class T>
std::expected<T, CommandError> read_response(HttpReply reply) {
  std::optional<std::string> blank;
  auto text = TRY(detail::take_typed_reply_text(reply, blank));
  json::ValueBudget budget(reply.value_limit);
  auto value = json::parse_json_reply<T>(text, budget);
  if (!value) {
    if (budget.passed()) return std::unexpected(values_past_limit(reply));
    detail::log_parse_error(value.error(), blank ? *blank : text, reply.value_limit);
    return std::unexpected(CommandError::parse_error());
  }
  return std::move(*value);
}

template <class T>
std::expected<T, CommandError> read_json_response(HttpReply reply, bool raw_server_errors = false) {
  auto body = TRY(detail::json_call_reply_body(reply, raw_server_errors));
  json::ValueBudget budget(reply.value_limit);
  auto value = json::parse_json_reply<T>(body, budget);
  if (!value) {
    if (budget.passed()) return std::unexpected(values_past_limit(reply));
    return std::unexpected(CommandError::parse_error());
  }
  return std::move(*value);
}

}  // namespace belmo::http
