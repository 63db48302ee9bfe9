/*
 * Runs two kinds of GET on libcurl handles of their own. `StreamingGet` drives a multi handle by
 * hand: the callbacks in `State` collect the status and the body, and `next` turns them into one
 * step per call. `download_to_file` blocks in a single perform while `FileSink` writes each piece
 * to the descriptor. In both, a body callback stops the transfer by returning 0, and a flag beside
 * it keeps the real reason, since libcurl reports just a write error.
 */
#include "http/streaming_get.hpp"

#include "http/reply_limits.hpp"
#include "http/transfer_setup.hpp"
#include "util/error_text.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace belmo::http {
namespace {

// How often a blocked read looks at the stop flag.
constexpr std::chrono::milliseconds kStreamStopPoll{100};

// libcurl does not fill the buffer for every error, so an empty one falls back to the generic text
// of the code.
std::string transfer_error_text(CURLcode code, const char* buffer) {
  if (buffer != nullptr && buffer[0] != '\0') return buffer;
  return curl_easy_strerror(code);
}

}  // namespace

// Read through a multi handle, so that `next` can wait a bounded time for
// the transfer and look at the stop flag in between.
struct StreamingGet::State {
  std::string url;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  detail::HeaderList headers;
  // libcurl keeps the address of this buffer, and of the State itself as callback data, so both
  // must stay in place until the handle is cleaned up.
  char error[CURL_ERROR_SIZE] = {};
  bool broken_setup = false;
  bool answered = false;
  bool reported_answer = false;
  long status = 0;
  std::string reason;
  std::string body;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool too_long = false;  // more arrived between two reads than the stream may hold

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 404 Not Found": the status and its reason phrase.
      std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      // For "404 Not Found" the space is at 3 and the reason is "Not Found"; with no space the
      // reason is empty.
      const std::size_t space = rest.find(' ');
      self->reason = space == std::string_view::npos ? std::string() : std::string(rest.substr(space + 1));
      // An interim reply such as 100 brings a status line of its own, so each status line starts
      // afresh.
      self->status = 0;
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
      self->status = status;
      // A 1xx block ends with a blank line too, but the final reply is still to come.
      if (status >= 200) self->answered = true;
    }
    return length;
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const std::size_t length = size * count;
    // A stream that decodes to more than this before it is read (a
    // compressed flood) is stopped at once rather than held.
    if (length > kStreamChunkLimit - self->body.size()) {
      self->too_long = true;
      return 0;  // aborts the transfer
    }
    // The test above keeps the body at or under the limit, so its subtraction cannot wrap.
    self->body.append(data, length);
    return length;
  }
};

StreamingGet::StreamingGet(std::string url, const HeaderMap& headers) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.url = std::move(url);
  s.easy = detail::new_handle();
  s.multi = curl_multi_init();
  s.headers = detail::header_list(headers);
  // A constructor has no result to fail with, so the flag makes `next` return Failed.
  if (s.easy == nullptr || s.multi == nullptr || !s.headers) {
    s.broken_setup = true;
    return;
  }
  curl_easy_setopt(s.easy, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(s.easy, CURLOPT_ERRORBUFFER, s.error);
  detail::apply_common_settings(s.easy);
  curl_easy_setopt(s.easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(s.easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.headers.get());
  curl_easy_setopt(s.easy, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(s.easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(s.easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(s.easy, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(s.easy, CURLOPT_HEADERFUNCTION, &State::on_header);
  curl_easy_setopt(s.easy, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &State::on_body);
  curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
  if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) s.broken_setup = true;
}

// The easy handle leaves the multi handle before either is cleaned up, the order libcurl asks for.
// The header list and the error buffer go later, with `state_`.
StreamingGet::~StreamingGet() {
  State& s = *state_;
  if (s.multi != nullptr && s.easy != nullptr) curl_multi_remove_handle(s.multi, s.easy);
  if (s.easy != nullptr) curl_easy_cleanup(s.easy);
  if (s.multi != nullptr) curl_multi_cleanup(s.multi);
}

// Each turn of the loop first hands out what is already collected, in the order answer, body, end,
// and only then moves the transfer on. So when a short reply arrives whole in one perform,
// successive calls still return Answered, Chunk and Ended.
StreamingGet::Step StreamingGet::next(const std::atomic<bool>& stop) {
  State& s = *state_;
  if (s.broken_setup) return Failed{"no se pudo preparar la conexión"};
  for (;;) {
    if (stop.load()) return Stopped{};
    if (s.answered && !s.reported_answer) {
      s.reported_answer = true;
      return Answered{s.status, s.reason};
    }
    if (s.reported_answer && !s.body.empty()) {
      Chunk chunk{std::move(s.body)};
      // A moved-from string has no guaranteed content, and `on_body` counts the limit from its
      // size.
      s.body.clear();
      return chunk;
    }
    if (s.done) {
      if (!s.reported_answer) return Failed{transfer_error_text(s.result, s.error)};
      if (s.result == CURLE_OK) return Ended{};
      if (s.too_long) {
        std::string().swap(s.body);
        return Broken{fmt::format("el aviso pasa de {} bytes; se interrumpió", kStreamChunkLimit)};
      }
      return Broken{transfer_error_text(s.result, s.error)};
    }
    int running = 0;
    if (curl_multi_perform(s.multi, &running) != CURLM_OK) {
      s.done = true;
      // The multi handle itself failed, so the end is recorded by hand instead of awaiting a
      // completion message; anything collected still goes out first.
      s.result = CURLE_RECV_ERROR;
      continue;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(s.multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        s.done = true;
        s.result = message->data.result;
      }
    }
    if (s.done || (s.answered && !s.reported_answer) || (s.reported_answer && !s.body.empty())) continue;
    // Returns early on socket activity; otherwise the 100 ms bound brings the loop back to the
    // stop flag.
    curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(kStreamStopPoll.count()), nullptr);
  }
}

namespace {

struct FileSink {
  int fd = -1;
  std::uint64_t limit = 0;
  std::uint64_t written = 0;
  bool too_long = false;
  int write_error = 0;

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<FileSink*>(self_ptr);
    const std::size_t length = size * count;
    // The piece that would pass the limit is dropped whole: with a limit of 1000 and 900 written,
    // 200 more bytes leave the file at 900.
    if (self->written + length > self->limit) {
      self->too_long = true;
      return 0;  // aborts the transfer
    }
    std::size_t done = 0;
    while (done < length) {
      // A write may take only part of the piece, so the loop goes on from `done`; EINTR means
      // nothing was written, and the call is repeated.
      const ssize_t n = ::write(self->fd, data + done, length - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        self->write_error = errno;
        return 0;
      }
      done += static_cast<std::size_t>(n);
    }
    self->written += length;
    return length;
  }
};

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

std::expected<FileDownload, std::string> download_to_file(const FileDownloadRequest& request, int fd) {
  const std::unique_ptr<CURL, EasyFree> easy(detail::new_handle());
  if (!easy) return std::unexpected(std::string("curl no se pudo iniciar"));
  CURL* c = easy.get();
  FileSink sink{fd, request.max_bytes};
  HeaderMap headers;
  headers.insert("Accept", "*/*");
  const detail::HeaderList list = detail::header_list(headers);
  if (!list) return std::unexpected(std::string("no hay memoria para las cabeceras de la petición"));
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  detail::apply_common_settings(c);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
  // A reply whose announced length is already too long is refused before
  // any of its body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FileSink::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(c);
  // The sink's flags are tested ahead of the general code check, since both of its stops reach
  // libcurl as the same write error. An announced length over the limit has a code of its own.
  if (sink.too_long || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(fmt::format("la descarga pasa de {} bytes; se interrumpió", request.max_bytes));
  }
  if (sink.write_error != 0) {
    return std::unexpected(fmt::format("no se pudo guardar la descarga: {}", util::errno_text(sink.write_error)));
  }
  if (code == CURLE_PARTIAL_FILE) {
    // The connection closed before the length the reply announced.
    return std::unexpected(fmt::format("la descarga se cortó antes de terminar: llegaron {} bytes", sink.written));
  }
  if (code != CURLE_OK) return std::unexpected(transfer_error_text(code, error));
  FileDownload reply;
  reply.bytes = sink.written;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace belmo::http
