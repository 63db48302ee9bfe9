#include "http/reply_reader.hpp"

#include "http/error_replies.hpp"
#include "json/bounded.hpp"
#include "json/dump.hpp"
#include "json/write.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <cassert>
#include <nlohmann/json.hpp>
#include <unicode/ucnv.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>

namespace belmo::http {
namespace {

std::mutex& listener_mutex() {
  static std::mutex m;
  return m;
}
// Held behind a shared pointer: a reply takes a reference to the listener
// rather than a copy of it (a copy of a function holding another function
// allocates).
std::shared_ptr<const WriteSeqListener>& listener_cell() {
  static std::shared_ptr<const WriteSeqListener> listener;
  return listener;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// The "charset" parameter of a Content-Type value, lower-cased.
std::optional<std::string> content_type_charset(const std::string* content_type) {
  if (content_type == nullptr) return std::nullopt;
  const std::string value = lower(*content_type);
  std::size_t pos = 0;
  while ((pos = value.find(';', pos)) != std::string::npos) {
    ++pos;
    std::size_t start = value.find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    if (value.compare(start, 8, "charset=") != 0) continue;
    std::string_view name = std::string_view(value).substr(start + 8);
    name = name.substr(0, name.find(';'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

// Converts `bytes` from `charset` to UTF-8 with U+FFFD for what cannot be
// read; nothing when the converter is unknown.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* probe = ucnv_open(charset, &status);
  if (U_FAILURE(status) || !probe) return std::nullopt;
  ucnv_close(probe);
  if (bytes.empty()) return std::string();
  status = U_ZERO_ERROR;
  const auto length = ucnv_convert("UTF-8", charset, nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  ucnv_convert("UTF-8", charset, out.data(), length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::string decode_utf8(std::string_view bytes) {
  if (util::is_valid_utf8(bytes)) return std::string(bytes);
  if (auto converted = convert_to_utf8(bytes, "UTF-8")) return std::move(*converted);
  return std::string();
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Whether the text is white space only (Unicode's), told at its first byte
// for any text that starts with a visible ASCII character (a JSON body), so
// that a large body is not copied to be trimmed.
bool is_blank(std::string_view text) {
  if (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    if (first < 0x80 && first != ' ' && (first < 0x09 || first > 0x0D)) return false;
  }
  return util::trim_white_space(text).empty();
}

// Whether a member's value may be a credential: its name, in any case, holds
// "token", "password", "secret", "pin" or "code".
bool is_secret_key(std::string_view key) {
  const std::string name = lower(key);
  for (const std::string_view word : {"token", "password", "secret", "pin", "code"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

void mask_secrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (is_secret_key(key)) {
        member = "***";
      } else {
        mask_secrets(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) mask_secrets(element);
  }
}

void log_values_past_limit(const HttpReply& reply) {
  util::log::error("La respuesta de {} pasa de {} bytes; se interrumpió", reply.route, reply.limit);
}

// The text of a refusal's body for the error tables (error_replies.hpp),
// which read it as a JSON value: a body whose value would pass the reply's
// value limit is read as one cut off at its size is, the empty text.
std::string refusal_text(const HttpReply& reply) {
  std::string text = reply_body_text(reply);
  json::ValueBudget budget(reply.value_limit);
  (void)json::check_bounded(text, budget);
  if (!budget.passed()) return text;
  log_values_past_limit(reply);
  return std::string();
}

// The rows shared by the typed reader and the download reader.
CommandError status_error(std::uint16_t status, std::string_view text) {
  if (status == 503) {
    if (auto coded = coded_void_error(text)) return CommandError::http_status(503, std::move(*coded));
    return CommandError::network();
  }
  if (auto coded = coded_error(text)) return CommandError::http_status(status, std::move(*coded));
  return CommandError::http_status(status, error_message(text));
}

}  // namespace

std::optional<std::int64_t> parse_header_i64(const ReplyHeaders& headers, std::string_view name) {
  const std::string* value = headers.find(name);
  if (value == nullptr) return std::nullopt;
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 0x09 && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  std::string_view text(*value);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

void set_write_seq_listener(WriteSeqListener listener) {
  auto held = listener ? std::make_shared<const WriteSeqListener>(std::move(listener)) : nullptr;
  std::lock_guard lock(listener_mutex());
  listener_cell() = std::move(held);
}

namespace {
thread_local SequenceCapture* open_capture = nullptr;
}  // namespace

SequenceCapture::SequenceCapture(bool read_back) : read_back_(read_back), outer_(open_capture) {
  open_capture = this;
}

SequenceCapture::~SequenceCapture() {
  assert(open_capture == this);
  open_capture = outer_;
}

std::optional<std::int64_t> SequenceCapture::place() const {
  if (!seen_ || !seen_->range) return std::nullopt;
  const auto [first, count] = *seen_->range;
  std::int64_t last = 0;
  if (count <= 0 || __builtin_add_overflow(first, count - 1, &last)) return std::nullopt;
  return last;
}

void report_sequence_headers(const ReplyHeaders& headers) {
  const auto seq = parse_header_i64(headers, "x-sync-seq");
  if (!seq) return;
  std::optional<std::pair<std::int64_t, std::int64_t>> written;
  const auto first = parse_header_i64(headers, "x-sync-seq-first");
  const auto count = parse_header_i64(headers, "x-sync-seq-count");
  if (first && count) written.emplace(*first, *count);
  if (SequenceCapture* capture = open_capture) {
    capture->seen_ = WrittenSeq{*seq, written};
    if (capture->read_back_) written.reset();
  }
  std::shared_ptr<const WriteSeqListener> listener;
  {
    std::lock_guard lock(listener_mutex());
    listener = listener_cell();
  }
  if (listener) (*listener)(*seq, written);
}

CommandError values_past_limit(const HttpReply& reply) {
  log_values_past_limit(reply);
  return CommandError::parse_error();
}

std::string reply_body_text(const HttpReply& reply) {
  if (reply.body_failed) return std::string();
  std::string_view bytes(reply.body);
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return convert_to_utf8(bytes.substr(2), "UTF-16LE").value_or(std::string());
  if (bytes.starts_with("\xFE\xFF")) return convert_to_utf8(bytes.substr(2), "UTF-16BE").value_or(std::string());
  auto charset = content_type_charset(reply.headers.find("Content-Type"));
  if (charset && *charset != "utf-8" && *charset != "utf8") {
    // Latin-1 labels mean windows-1252 on the web.
    if (*charset == "iso-8859-1" || *charset == "latin1" || *charset == "us-ascii" || *charset == "ascii") {
      *charset = "windows-1252";
    }
    if (auto converted = convert_to_utf8(bytes, charset->c_str())) return std::move(*converted);
  }
  return decode_utf8(bytes);
}

std::string body_for_log(std::string_view body, std::size_t value_limit) {
  if (body.empty()) return std::string();
  // Text that is not JSON, or nests deeper than a reply may, cannot be
  // searched for credentials reliably: only its length is shown; nor is a
  // value the reply itself could not be read into.
  json::ValueBudget budget(value_limit);
  nlohmann::json value = json::parse_bounded(body, budget);
  if (value.is_discarded()) return fmt::format("{} bytes", body.size());
  mask_secrets(value);
  return body_excerpt(json::dump_compact(value));
}

std::string body_excerpt(std::string_view body) {
  constexpr std::size_t kLimit = 120;
  std::size_t cut = body.size();
  if (cut > kLimit) {
    cut = kLimit;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out(body.substr(0, cut));
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (cut < body.size()) out += fmt::format("… ({} bytes)", body.size());
  return out;
}

std::string blob_response_text(const BlobResponse& blob) {
  std::string out;
  // At most "255," a byte, and the disposition at most six bytes a byte.
  const std::size_t disposition = blob.content_disposition ? blob.content_disposition->size() : 0;
  out.reserve(48 + 4 * blob.bytes.size() + 6 * disposition);
  out += "{\"bytes\":[";
  char digits[4];
  for (std::size_t i = 0; i < blob.bytes.size(); ++i) {
    if (i > 0) out += ',';
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned char>(blob.bytes[i]));
    (void)ec;  // three digits always fit
    out.append(digits, end);
  }
  out += "],\"contentDisposition\":";
  if (blob.content_disposition) {
    json::append_json_string(out, *blob.content_disposition);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::expected<BlobResponse, CommandError> read_value_response(HttpReply reply) {
  const std::uint16_t status = reply.status;
  if (status == 401) return std::unexpected(CommandError::unauthorized());
  if (status == 408) return std::unexpected(CommandError::timeout());
  if (status == 409) return std::unexpected(CommandError::conflict());
  if (is_success(status)) {
    if (reply.body_failed) return std::unexpected(CommandError::parse_error());
    BlobResponse blob;
    if (auto disposition = reply.headers.get("Content-Disposition")) {
      bool ascii = true;
      for (const char c : *disposition) {
        const auto b = static_cast<unsigned char>(c);
        if (b != 0x09 && (b < 0x20 || b > 0x7E)) ascii = false;
      }
      if (ascii) blob.content_disposition = std::move(*disposition);
    }
    blob.bytes = std::move(reply.body);
    return blob;
  }
  const std::string text = refusal_text(reply);
  if (status == 403) return std::unexpected(forbidden_error(text));
  return std::unexpected(status_error(status, text));
}

namespace detail {

std::expected<std::string, CommandError> typed_reply_text(const HttpReply& reply, std::string* body_as_read) {
  report_sequence_headers(reply.headers);
  const std::uint16_t status = reply.status;
  if (status == 401) return std::unexpected(CommandError::unauthorized());
  if (status == 408) return std::unexpected(CommandError::timeout());
  // A lost body reads as empty, but one cut off for its size is no reply at
  // all: it fails as a body that cannot be read, and the caller tries again
  // as after any unreadable reply.
  if (is_success(status) && reply.too_large) return std::unexpected(CommandError::parse_error());
  if (is_success(status)) {
    std::string text = reply_body_text(reply);
    *body_as_read = text;
    if (is_blank(text)) return std::string("null");
    return text;
  }
  const std::string text = refusal_text(reply);
  if (status == 403) return std::unexpected(forbidden_error(text));
  if (status == 409) return std::unexpected(conflict_error(text));
  return std::unexpected(status_error(status, text));
}

std::expected<std::string, CommandError> take_typed_reply_text(HttpReply& reply, std::optional<std::string>& blank) {
  if (!is_success(reply.status)) {
    std::string unused;
    return typed_reply_text(reply, &unused);
  }
  report_sequence_headers(reply.headers);
  if (reply.too_large) return std::unexpected(CommandError::parse_error());
  // The body is taken as it is when it reads as itself: no byte-order mark,
  // no other charset, valid UTF-8 (a page of the feed is not copied).
  std::string text;
  const std::string_view bytes(reply.body);
  const auto charset = content_type_charset(reply.headers.find("Content-Type"));
  if (!reply.body_failed && !bytes.starts_with("\xEF\xBB\xBF") && !bytes.starts_with("\xFF\xFE") &&
      !bytes.starts_with("\xFE\xFF") && (!charset || *charset == "utf-8" || *charset == "utf8") &&
      util::is_valid_utf8(bytes)) {
    text = std::move(reply.body);
    reply.body.clear();
  } else {
    text = reply_body_text(reply);
  }
  if (is_blank(text)) {
    blank = std::move(text);
    return std::string("null");
  }
  return text;
}

void log_parse_error(const json::JsonError& error, std::string_view body, std::size_t value_limit) {
  util::log::error("ParseError en respuesta 2xx: {}. Body: {}", error.text(), body_for_log(body, value_limit));
}

std::expected<std::string, CommandError> json_call_reply_body(HttpReply& reply, bool raw_server_errors) {
  const std::uint16_t status = reply.status;
  if (is_success(status)) {
    if (reply.body_failed) return std::unexpected(CommandError::parse_error());
    return std::move(reply.body);
  }
  if (status == 401) return std::unexpected(CommandError::unauthorized());
  if (status == 408) return std::unexpected(CommandError::timeout());
  std::string text = refusal_text(reply);
  if (status == 403) return std::unexpected(forbidden_error(text));
  if (raw_server_errors && status >= 500 && status <= 599) return std::unexpected(CommandError::http_status(status, std::move(text)));
  return std::unexpected(credit_note_error(status, text));
}

}  // namespace detail

}  // namespace belmo::http
