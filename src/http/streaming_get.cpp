#include "http/streaming_get.hpp"

#include "http/transfer_setup.hpp"

#include <chrono>
#include <utility>

namespace belmo::http {
namespace {

// How often a blocked read looks at the stop flag.
constexpr std::chrono::milliseconds kStreamStopPoll{100};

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
  char error[CURL_ERROR_SIZE] = {};
  bool broken_setup = false;
  bool answered = false;
  bool reported_answer = false;
  long status = 0;
  std::string reason;
  std::string body;
  bool done = false;
  CURLcode result = CURLE_OK;

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 404 Not Found": the status and its reason phrase.
      std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      const std::size_t space = rest.find(' ');
      self->reason = space == std::string_view::npos ? std::string() : std::string(rest.substr(space + 1));
      self->status = 0;
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
      self->status = status;
      if (status >= 200) self->answered = true;
    }
    return length;
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    self->body.append(data, size * count);
    return size * count;
  }
};

StreamingGet::StreamingGet(std::string url, const HeaderMap& headers) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.url = std::move(url);
  s.easy = detail::new_handle();
  s.multi = curl_multi_init();
  s.headers = detail::header_list(headers);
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

StreamingGet::~StreamingGet() {
  State& s = *state_;
  if (s.multi != nullptr && s.easy != nullptr) curl_multi_remove_handle(s.multi, s.easy);
  if (s.easy != nullptr) curl_easy_cleanup(s.easy);
  if (s.multi != nullptr) curl_multi_cleanup(s.multi);
}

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
      s.body.clear();
      return chunk;
    }
    if (s.done) {
      if (!s.reported_answer) return Failed{transfer_error_text(s.result, s.error)};
      if (s.result == CURLE_OK) return Ended{};
      return Broken{transfer_error_text(s.result, s.error)};
    }
    int running = 0;
    if (curl_multi_perform(s.multi, &running) != CURLM_OK) {
      s.done = true;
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
    curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(kStreamStopPoll.count()), nullptr);
  }
}

}  // namespace belmo::http
