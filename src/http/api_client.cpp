#include "http/api_client.hpp"

#include "http/transfer_setup.hpp"
#include "http/url_parts.hpp"
#include "json/bounded.hpp"
#include "util/kill_point.hpp"
#include "util/log.hpp"

#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace belmo::http {
namespace {

std::atomic<std::int64_t> g_connect_limit_ms{kConnectLimit.count()};
std::atomic<std::int64_t> g_total_limit_ms{kRequestLimit.count()};

// Room made at once for a reply's headers: the backend's replies carry a
// handful (Date, the sequence headers, the body's type and length).
constexpr std::size_t kUsualReplyHeaders = 8;

struct Transfer {
  HttpReply reply;
  bool final_headers_done = false;  // the blank line after a final (non-1xx) status
  bool in_interim = false;
  std::size_t body_limit = 0;
  std::size_t header_bytes = 0;  // every header line so far, interim replies' too
  bool headers_too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A reply whose header lines never end is stopped as a body past its
  // limit is: the short count makes curl end the transfer.
  if (n > kHeaderReplyLimit - transfer->header_bytes) {
    transfer->headers_too_large = true;
    return 0;
  }
  transfer->header_bytes += n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply or the final one. Headers of
    // an earlier reply are dropped.
    transfer->reply.headers.clear();
    const auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + (line[i] - '0');
      }
    }
    transfer->reply.status = static_cast<std::uint16_t>(status);
    transfer->in_interim = status >= 100 && status < 200;
    return n;
  }
  if (line.empty()) {
    if (!transfer->in_interim && transfer->reply.status != 0) transfer->final_headers_done = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  transfer->reply.headers.add(std::string(name), std::string(value));
  return n;
}

bool is_tls_refusal(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// Counts the decoded body against the request's limit. A piece that would
// pass it is refused whole: the short count makes curl stop the transfer at
// once (CURLE_WRITE_ERROR) instead of decoding the rest of a reply that
// could expand to gigabytes.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > transfer->body_limit - transfer->reply.body.size()) {
    transfer->reply.too_large = true;
    return 0;
  }
  transfer->reply.body.append(data, n);
  return n;
}

// The paths of the last few URLs without a query, as libcurl reads them:
// nearly every request goes to one of a handful of URLs (the sale's upload
// to the same one every time), and reading a URL costs a parser of its own.
// A URL with a query is never kept (a query may carry a code or a token).
struct RoutePaths {
  static constexpr std::size_t kKept = 8;
  std::mutex mutex;
  std::array<std::pair<std::string, std::string>, kKept> entries;  // (url, path)
  std::size_t next = 0;                                             // the place the next one takes
};

RoutePaths& route_paths() {
  static RoutePaths* paths = new RoutePaths;  // never destroyed: transfers may run on detached threads at exit
  return *paths;
}

std::string url_path_text(const std::string& url) {
  const bool keep = !url.empty() && url.find_first_of("?#") == std::string::npos;
  RoutePaths& paths = route_paths();
  if (keep) {
    std::lock_guard lock(paths.mutex);
    for (const auto& [kept_url, path] : paths.entries) {
      if (kept_url == url) return path;
    }
  }
  const auto parts = url_parts(url);
  std::string path = parts ? parts->path : std::string("?");
  if (keep && parts) {
    std::pair<std::string, std::string> entry{url, path};
    std::lock_guard lock(paths.mutex);
    paths.entries[paths.next] = std::move(entry);
    paths.next = (paths.next + 1) % RoutePaths::kKept;
  }
  return path;
}

// "GET /api/sync": the method and the URL's path, never its query (a query
// may carry a code or a token).
std::string route_text(std::string_view method, const std::string& url) {
  const std::string path = url_path_text(url);
  std::string text;
  text.reserve(method.size() + 1 + path.size());
  text += method;
  text += ' ';
  text += path;
  return text;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

struct ApiClient::Shared {
  std::atomic<CURLSH*> share{nullptr};  // set once, with libcurl's set-up done
  std::mutex setup;                     // serialises the set-up's attempts
  bool global_done = false;             // curl_global_init succeeded (under `setup`)
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};
// Never destroyed, and nothing to destroy: transfers may still run on
// detached threads at exit.
static_assert(std::is_trivially_destructible_v<ApiClient::Shared>);

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ApiClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<ApiClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

std::size_t reply_limit_of(const HttpRequest& request) {
  if (request.reply_limit) return *request.reply_limit;
  if (request.method == Method::Get) return reply_limit(ReplySize::Record);
  const std::size_t sent = request.body ? request.body->size() : request.multipart ? request.multipart->bytes.size() : 0;
  return write_reply_limit(sent);
}

std::size_t value_limit_of(const HttpRequest& request) {
  const std::size_t limit = value_limit(reply_limit_of(request));
  if (request.method == Method::Get || !request.body) return limit;
  // The reply may echo the record sent: its values may hold twice what the
  // body's own would, measured without building them (a body that is not
  // JSON counts what was read of it). A body too short for that to pass the
  // limit, such as a sale's, is not read.
  if (twice(json::held::kMostPerByte * request.body->size()) <= limit) return limit;
  json::ValueBudget body;
  (void)json::check_bounded(*request.body, body);
  return std::max(limit, twice(body.held()));
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

namespace {

ApiClient::Shared& shared_state() {
  static ApiClient::Shared shared;
  return shared;
}

// libcurl's process-wide set-up and the client's share handle, made by the
// first transfer that finds them missing rather than when the client is
// built: either can fail for want of memory, and a till short of it must
// go on selling. The transfer then fails as one that got no reply does (the
// work that sent it is tried again later, as it is offline), and the next
// transfer tries the set-up again. False while it is not done.
bool set_up(ApiClient::Shared& shared) noexcept {
  if (shared.share.load(std::memory_order_acquire) != nullptr) return true;
  std::lock_guard lock(shared.setup);
  if (shared.share.load(std::memory_order_acquire) != nullptr) return true;
  if (BELMO_FAULT_POINT_FAILS("client-setup")) return false;
  if (!shared.global_done) {
    // A failed curl_global_init undoes itself, so it may be called again.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    shared.global_done = true;
  }
  CURLSH* share = curl_share_init();
  if (share == nullptr) return false;
  const bool shared_ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &share_lock) == CURLSHE_OK &&
                         curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &share_unlock) == CURLSHE_OK &&
                         curl_share_setopt(share, CURLSHOPT_USERDATA, &shared) == CURLSHE_OK &&
                         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!shared_ok) {
    curl_share_cleanup(share);
    return false;
  }
  shared.share.store(share, std::memory_order_release);
  return true;
}

}  // namespace

// Allocates nothing and cannot fail: libcurl's own set-up waits for the first
// transfer (`set_up`).
ApiClient::ApiClient() : shared_(&shared_state()) {}

const ApiClient& api_client() {
  // Never destroyed (nothing to destroy): transfers may still run on
  // detached threads at exit.
  static const ApiClient client;
  return client;
}

namespace {

// What libcurl writes after Host when it is given a User-Agent and asked for
// every encoding it decodes: "Accept-Encoding" names them in the order of its
// decoders (deflate and gzip with zlib, then br, then zstd), or "identity"
// when it has none.
std::string decoded_encodings() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string names;
  const auto add = [&names](std::string_view name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  if (info != nullptr && (info->features & CURL_VERSION_LIBZ) != 0) {
    add("deflate");
    add("gzip");
  }
  if (info != nullptr && (info->features & CURL_VERSION_BROTLI) != 0) add("br");
  if (info != nullptr && (info->features & CURL_VERSION_ZSTD) != 0) add("zstd");
  return names.empty() ? std::string("identity") : names;
}

// The same two lines as the first of the request's own: a custom
// User-Agent takes the place of libcurl's, and a custom Accept-Encoding
// that of its own while its decoding stays on, so the request's bytes and
// their order are the same. libcurl prints its own two into lines of
// their own and then into the request, a byte at a time through its printf,
// every request; given as lines they are printed once. A caller's own
// User-Agent or Accept-Encoding keeps its place among its headers instead.
void append_client_lines(std::string& lines, const HeaderMap& headers) {
  static const std::string user_agent = "User-Agent: " + std::string(kUserAgent) + "\n";
  static const std::string accept_encoding = "Accept-Encoding: " + decoded_encodings() + "\n";
  const auto sends = [&headers](std::string_view name) {
    const std::string* value = headers.find(name);
    return value != nullptr && is_valid_header_value(*value);
  };
  if (!sends("User-Agent")) lines += user_agent;
  if (!sends("Accept-Encoding")) lines += accept_encoding;
}

// Each connection's socket closes at an exec: no program the till starts
// gets the backend's connection.
int close_on_exec(void*, curl_socket_t socket, curlsocktype) {
  const int flags = fcntl(socket, F_GETFD);
  if (flags >= 0) fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

}  // namespace

namespace detail {

void apply_common_settings(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &close_on_exec);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // Every encoding this libcurl can decode is asked for and decoded: a
  // compressed reply reads as the JSON it holds, and pulls travel smaller.
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
}

std::string header_lines(const HeaderMap& headers) {
  std::string lines;
  append_header_lines(lines, headers);
  return lines;
}

void append_header_lines(std::string& lines, const HeaderMap& headers) {
  std::size_t size = lines.size() + 16;
  for (const auto& [name, value] : headers.entries()) size += name.size() + value.size() + 3;
  lines.reserve(size);
  auto append = [&lines](std::string_view a, std::string_view b, std::string_view c) {
    lines += a;
    lines += b;
    lines += c;
    lines += '\n';
  };
  for (const auto& [name, value] : headers.entries()) {
    // A value that cannot stand in a header never reaches the wire (the
    // builders leave such values out already).
    if (!is_valid_header_value(value) || name.find_first_of(":\r\n") != std::string::npos) continue;
    // "Name;" sends a header with an empty value ("Name:" would remove it).
    if (value.empty()) {
      append(name, ";", {});
    } else {
      append(name, ": ", value);
    }
  }
  if (!headers.contains("Accept")) append("Accept:", {}, {});
  if (!headers.contains("Expect")) append("Expect:", {}, {});
}

HeaderList header_list_of_lines(std::string_view lines) {
  // A line libcurl finds no memory for fails the whole list: a request sent
  // without one of its headers (its session's, say) would be another request.
  HeaderList list;
  if (BELMO_FAULT_POINT_FAILS("header-list")) return list;
  // Each line ends with '\n', which no header line holds.
  std::string line;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    line.assign(lines.substr(0, end));
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return HeaderList{};
    (void)list.release();
    list.reset(next);
  }
  return list;
}

HeaderList header_list(const HeaderMap& headers) { return header_list_of_lines(header_lines(headers)); }

CURL* new_handle() {
  // None, as when libcurl has no memory for a handle, while its process-wide
  // set-up cannot be made.
  if (!set_up(shared_state())) return nullptr;
  return curl_easy_init();
}

}  // namespace detail

namespace {

// Transfer handles wait between requests on one shelf shared by every
// thread, and a request takes one from it: making a handle, and the
// transfer state libcurl builds inside it on its first transfer, costs more
// than many a request on a kept-alive connection. A shelved handle keeps
// the options libcurl keeps between transfers, and the settings that every
// request sets alike (the share, the protocols, the decoding, the reply
// callbacks) are made once, when the handle is first set up; each
// request sets what is its own (see ApiClient::send). Each
// handle also holds a pair of sockets libcurl keeps to wake its transfer, so
// the shelf keeps at most kShelvedHandles of them: a handle given back to a
// full shelf is cleaned up, and the descriptors the client holds stay the
// same however many threads have sent requests. A multipart upload (its
// parts belong to the handle) makes one of its own. A shelved handle stays
// on the client's share, which is never destroyed (see ApiClient::Shared),
// and keeps no pointer into a request that is over but its error buffer's,
// which is taken off.
constexpr std::size_t kShelvedHandles = 4;

// Handles given the settings every request sets alike, for the tests.
std::atomic<std::uint64_t> g_handle_setups{0};

// A handle waits with the header list of its last request and the lines it
// was made from: the next request that sends the same lines (a till sends
// the same few headers again and again) gives it to libcurl as it is.
struct ShelvedHandle {
  CURL* handle = nullptr;
  detail::HeaderList headers;
  std::string lines;
  bool set_up = false;  // the shared settings are in force (HandleLease::set_up)
};

// A fixed row of places: giving a handle back happens in a destructor, often
// while the stack unwinds from a std::bad_alloc, and must not allocate
// (moving a list and its lines does not).
struct HandleShelf {
  std::mutex mutex;
  std::array<ShelvedHandle, kShelvedHandles> handles{};
  std::size_t count = 0;
};

HandleShelf& handle_shelf() {
  static HandleShelf* shelf = new HandleShelf;  // never destroyed: transfers may run on detached threads at exit
  return *shelf;
}

class HandleLease {
 public:
  explicit HandleLease(bool reusable) : shelved_(reusable) {
    if (reusable) {
      HandleShelf& shelf = handle_shelf();
      std::lock_guard lock(shelf.mutex);
      if (shelf.count > 0) {
        ShelvedHandle& place = shelf.handles[--shelf.count];
        handle_.reset(std::exchange(place.handle, nullptr));
        headers_ = std::move(place.headers);
        lines_ = std::move(place.lines);
        set_up_ = std::exchange(place.set_up, false);
      }
    }
    if (!handle_) handle_.reset(detail::new_handle());
  }
  ~HandleLease() {
    if (!shelved_ || !handle_) return;
    // The buffer belongs to the request that is over. The header list stays:
    // it goes with the handle.
    curl_easy_setopt(handle_.get(), CURLOPT_ERRORBUFFER, nullptr);
    HandleShelf& shelf = handle_shelf();
    std::lock_guard lock(shelf.mutex);
    if (shelf.count < kShelvedHandles) {
      ShelvedHandle& place = shelf.handles[shelf.count++];
      place.handle = handle_.release();
      place.headers = std::move(headers_);
      place.lines = std::move(lines_);
      place.set_up = set_up_;
    }
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return handle_.get(); }

  // Gives the handle the settings every request of `send` sets alike, once
  // in its life: `share` and the reply callbacks included (their data, the
  // request's transfer, is the request's own).
  void set_up(CURLSH* share, curl_write_callback header_callback, curl_write_callback body_callback) {
    if (set_up_) return;
    CURL* c = handle_.get();
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    detail::apply_common_settings(c);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, body_callback);
    set_up_ = true;
    g_handle_setups.fetch_add(1, std::memory_order_relaxed);
  }

  // The list of `lines` (header_lines), kept with the handle. The handle's
  // own list serves when its last request sent as many lines, each of the
  // same length: a line that changed (the client's clock, a new token of
  // the same form) is written over its old text in place. Otherwise a new
  // one is made. Null when libcurl finds no memory for it.
  curl_slist* header_list(std::string lines) {
    if (headers_ && rewrite_in_place(lines)) {
      lines_ = std::move(lines);
      return headers_.get();
    }
    headers_.reset();
    lines_.clear();
    headers_ = detail::header_list_of_lines(lines);
    if (headers_) lines_ = std::move(lines);
    return headers_.get();
  }

 private:
  // Whether the kept list now holds `lines`, written where they differ.
  bool rewrite_in_place(std::string_view lines) const {
    if (lines == lines_) return true;
    if (lines.size() != lines_.size()) return false;
    // First a pass that only compares, so that a list that cannot take the
    // new lines is left whole.
    std::string_view now = lines;
    std::string_view before = lines_;
    std::size_t count = 0;
    for (const curl_slist* node = headers_.get(); node != nullptr; node = node->next, ++count) {
      const auto a = now.find('\n');
      const auto b = before.find('\n');
      if (a == std::string_view::npos || a != b) return false;
      now.remove_prefix(a + 1);
      before.remove_prefix(b + 1);
    }
    if (!now.empty() || count == 0) return false;
    now = lines;
    for (curl_slist* node = headers_.get(); node != nullptr; node = node->next) {
      const auto end = now.find('\n');
      if (end == std::string_view::npos) break;  // not so: the first pass counted them
      if (now.compare(0, end, node->data) != 0) std::memcpy(node->data, now.data(), end);
      now.remove_prefix(end + 1);
    }
    return true;
  }

 public:

 private:
  // Declared before the handle: it goes after the handle that refers to it.
  detail::HeaderList headers_;
  std::string lines_;
  std::unique_ptr<CURL, EasyDeleter> handle_;
  bool shelved_ = false;
  bool set_up_ = false;
};

}  // namespace

std::expected<HttpReply, TransportError> ApiClient::send(const HttpRequest& request) const {
  // Declared before the lease, so that they outlive the handle's use of them.
  Transfer transfer;
  transfer.reply.headers.reserve(kUsualReplyHeaders);
  transfer.body_limit = reply_limit_of(request);
  const std::string method(method_name(request.method));
  transfer.reply.route = route_text(method, request.url);
  transfer.reply.limit = transfer.body_limit;
  transfer.reply.value_limit = value_limit_of(request);
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  HandleLease easy(!request.multipart);
  if (easy.get() == nullptr) return std::unexpected(TransportError{"curl_easy_init failed"});
  CURL* c = easy.get();

  // The buffer first: libcurl may write to it from any call below.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer.data());
  easy.set_up(shared_->share.load(std::memory_order_acquire), &on_header, &on_body);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  const auto connect_ms = request.connect_limit ? request.connect_limit->count() : g_connect_limit_ms.load();
  const auto total_ms = request.total_limit ? request.total_limit->count() : g_total_limit_ms.load();
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms));
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  std::string lines;
  append_client_lines(lines, request.headers);
  detail::append_header_lines(lines, request.headers);
  curl_slist* const list = easy.header_list(std::move(lines));
  if (list == nullptr) return std::unexpected(TransportError{"no hay memoria para las cabeceras de la petición"});
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  // The method and the body are set whole for every request, none left from
  // the handle's last one: a POST's fields go before a GET (setting them
  // makes the request a POST, and the GET after them puts that back), and
  // a request with no custom method clears the last one's.
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (request.multipart) {
    mime.reset(curl_mime_init(c));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, request.multipart->part_name.c_str());
    curl_mime_filename(part, request.multipart->file_name.c_str());
    curl_mime_type(part, request.multipart->mime_type.c_str());
    curl_mime_data(part, request.multipart->bytes.data(), request.multipart->bytes.size());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (request.method != Method::Post) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method != Method::Post ? method.c_str() : nullptr);
  } else if (request.method == Method::Post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method != Method::Get ? method.c_str() : nullptr);
  }

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) return std::move(transfer.reply);
  if (transfer.reply.too_large) {
    util::log::error("La respuesta de {} pasa de {} bytes; se interrumpió", transfer.reply.route, transfer.body_limit);
    // What was read of it is no use to anyone: it goes at once.
    std::string().swap(transfer.reply.body);
  }
  if (transfer.headers_too_large) {
    util::log::error("Las cabeceras de la respuesta de {} pasan de {} bytes; se interrumpió", transfer.reply.route,
                     kHeaderReplyLimit);
    transfer.reply.headers = ReplyHeaders{};
  }
  if (transfer.final_headers_done) {
    // The reply was there; only its body was lost.
    transfer.reply.body_failed = true;
    transfer.reply.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    return std::move(transfer.reply);
  }
  std::string message = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
  return std::unexpected(TransportError{std::move(message), code == CURLE_OPERATION_TIMEDOUT, is_tls_refusal(code)});
}

std::expected<Download, std::string> download(const DownloadRequest& request) {
  const std::unique_ptr<CURL, EasyDeleter> easy(detail::new_handle());
  if (!easy) return std::unexpected(std::string("curl no se pudo iniciar"));
  CURL* c = easy.get();
  struct Sink {
    std::string body;
    std::size_t limit = 0;
    bool too_long = false;
  } sink{{}, request.max_bytes, false};
  auto write = +[](char* ptr, std::size_t size, std::size_t count, void* user) -> std::size_t {
    auto* into = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (n > into->limit - into->body.size()) {
      into->too_long = true;
      return 0;  // aborts the transfer
    }
    into->body.append(ptr, n);
    return n;
  };
  HeaderMap headers;
  headers.insert("Accept", "*/*");
  const detail::HeaderList list = detail::header_list(headers);
  if (!list) return std::unexpected(std::string("no hay memoria para las cabeceras de la petición"));
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  detail::apply_common_settings(c);
  // A file comes as it is stored, in no encoding of the transfer.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
  // A reply whose announced length is already too long is refused before
  // any of its body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(c);
  if (sink.too_long || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(fmt::format("la descarga pasa de {} bytes; se interrumpió", request.max_bytes));
  }
  if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
  Download reply;
  reply.body = std::move(sink.body);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

namespace testing {
void set_default_limits(std::optional<std::chrono::milliseconds> connect,
                        std::optional<std::chrono::milliseconds> total) {
  g_connect_limit_ms = connect ? connect->count() : kConnectLimit.count();
  g_total_limit_ms = total ? total->count() : kRequestLimit.count();
}

std::uint64_t handle_setups() { return g_handle_setups.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace belmo::http
