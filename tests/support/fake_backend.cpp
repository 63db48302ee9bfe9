/*
 * Runs a small HTTP/1.x server on the loopback address that answers from registered routes or from
 * scripted replies and faults. An accept thread gives each connection its own thread, which
 * repeats read, journal, respond and send until the connection ends. A request first takes a
 * matching script, which may delay, replace, hold or cut the reply; unless replaced, the newest
 * matching route answers with its business's state locked. Routes, scripts, journal, states and
 * the stop flag have separate mutexes, shared with the test's threads. Stopping wakes the waiting
 * threads before joining them.
 */
#include "support/fake_backend.hpp"

#include "support/jwt.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>

namespace belmo::support {
namespace {

constexpr std::string_view kApiRoot = "/api/";

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Makes the literal parts of a route match themselves: "a.b" becomes "a\.b", so the dot no longer
// stands for an arbitrary character.
std::string escape_regex(std::string_view literal) {
  static constexpr std::string_view kSpecial = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool method_matches(std::string_view wanted, std::string_view method) {
  return wanted == "*" || wanted == method;
}

// The head limit is checked between reads, so a head can pass it by up to one 16 KiB read before
// it is refused.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; anything else, a malformed sequence included, kept.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present, so a "%4" at the end stays as it is. "%41" gives 4 * 16 + 1 =
    // 65, the letter A.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<size_t> parse_size(std::string_view text, int base) {
  text = trim_blanks(text);
  if (text.empty()) return std::nullopt;
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be a number: for "12x" the parse stops at the 'x', short of the end, and
  // the result is nothing. A number too large for size_t is refused through the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into an error return; without it SIGPIPE could end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One connection's incoming bytes; a request's bytes are consumed from the
// front, what follows stays for the next request on the connection.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}

  // Reads until at least `n` bytes are buffered; false at the end of input.
  bool fill(size_t n) {
    while (buffer_.size() < n) {
      if (!read_more()) return false;
    }
    return true;
  }
  // The position of `needle` at or after `from`, reading as needed, within
  // `limit` buffered bytes.
  std::optional<size_t> find(std::string_view needle, size_t from, size_t limit) {
    // The buffer is searched before the socket is read, so a request that arrived together with
    // the previous one is found without waiting. Each pass searches again from `from`, which also
    // finds a needle split across two reads.
    for (;;) {
      if (const size_t at = buffer_.find(needle, from); at != std::string::npos) return at;
      if (buffer_.size() > limit || !read_more()) return std::nullopt;
    }
  }
  std::string& buffer() { return buffer_; }

 private:
  bool read_more() {
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buffer_;
};

// Closed ends the connection without a reply, Bad is answered with 400 and TooLarge with 413.
// After these three the connection is given up, because the start of a next request could not be
// found reliably.
enum class ReadResult { Ok, Closed, Bad, TooLarge };

// Reads one request: request line, header fields (values verbatim, blanks
// around them removed, empty values kept) and the body (Content-Length or
// chunked). Answers "100 Continue" when the client waits for it.
ReadResult read_request(int fd, Wire& wire, Request& out, bool& keep_alive) {
  const auto head_end = wire.find("\r\n\r\n", 0, kMaxHead);
  // With no end of head found, an empty buffer means the client closed between requests, and more
  // than the limit means an oversized head. What lies between was cut short and counts as closed.
  if (!head_end) return wire.buffer().empty() ? ReadResult::Closed : (wire.buffer().size() > kMaxHead ? ReadResult::TooLarge : ReadResult::Closed);
  const std::string head = wire.buffer().substr(0, *head_end);
  wire.buffer().erase(0, *head_end + 4);

  std::string_view rest = head;
  const size_t line_end = rest.find("\r\n");
  const std::string_view request_line = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return ReadResult::Bad;
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (out.method.empty() || out.target.empty() || !version.starts_with("HTTP/1.")) return ReadResult::Bad;
  std::string_view target = out.target;
  // The query is split off before decoding, so an encoded "%3F" becomes a '?' within the path
  // instead of starting a query. The query itself stays undecoded.
  if (const size_t q = target.find('?'); q != std::string_view::npos) {
    out.query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  out.path = percent_decode(target);

  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return ReadResult::Bad;
    out.header_fields.emplace_back(field.substr(0, colon), trim_blanks(field.substr(colon + 1)));
    out.headers.emplace(out.header_fields.back());
  }

  // HTTP/1.1 keeps the connection open unless the client asks to close it; other 1.x versions
  // close unless it asks for keep-alive.
  const std::string connection = to_lower(out.header("Connection").value_or(""));
  keep_alive = version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                     : connection.find("keep-alive") != std::string::npos;

  const bool chunked = to_lower(out.header("Transfer-Encoding").value_or("")).find("chunked") != std::string::npos;
  const auto length_text = out.header("Content-Length");
  // A missing length means an empty body, while one that cannot be read as a number makes the
  // request malformed. For a chunked body the length is ignored.
  const std::optional<size_t> length = length_text ? parse_size(*length_text, 10) : std::optional<size_t>(0);
  if (!chunked && !length) return ReadResult::Bad;
  if (!chunked && *length > kMaxBody) return ReadResult::TooLarge;
  // When body bytes are already buffered, the client is not waiting for the interim reply, so none
  // is sent.
  if (to_lower(out.header("Expect").value_or("")) == "100-continue" && (chunked || *length > 0) &&
      wire.buffer().empty()) {
    if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return ReadResult::Closed;
  }

  if (!chunked) {
    if (!wire.fill(*length)) return ReadResult::Closed;
    out.body = wire.buffer().substr(0, *length);
    wire.buffer().erase(0, *length);
    return ReadResult::Ok;
  }
  // A chunk is a size line in hex, with anything after ';' dropped, then the data and a line
  // break. For "1A;x" the size is 26, so 28 bytes are awaited and removed and 26 are kept.
  for (;;) {
    const auto size_end = wire.find("\r\n", 0, kMaxHead);
    if (!size_end) return ReadResult::Closed;
    std::string_view size_line = std::string_view(wire.buffer()).substr(0, *size_end);
    size_line = size_line.substr(0, size_line.find(';'));
    const auto size = parse_size(size_line, 16);
    if (!size) return ReadResult::Bad;
    wire.buffer().erase(0, *size_end + 2);
    if (*size == 0) {
      // trailer fields, up to the empty line
      for (;;) {
        const auto trailer_end = wire.find("\r\n", 0, kMaxHead);
        if (!trailer_end) return ReadResult::Closed;
        wire.buffer().erase(0, *trailer_end + 2);
        if (*trailer_end == 0) return ReadResult::Ok;
      }
    }
    if (out.body.size() + *size > kMaxBody) return ReadResult::TooLarge;
    if (!wire.fill(*size + 2)) return ReadResult::Closed;
    out.body.append(wire.buffer(), 0, *size);
    wire.buffer().erase(0, *size + 2);
  }
}

// Header text without line breaks, so no value can start a field of its own.
std::string field_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string reply_head(const Reply& reply, std::string_view content_type, size_t content_length, bool keep_alive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  for (const auto& [name, value] : reply.headers) {
    head += field_text(name) + ": " + field_text(value) + "\r\n";
  }
  // HTTP gives these statuses no body, so neither a type nor a length is written. The same test in
  // serve_connection holds back the bytes; the two must agree.
  const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (!bodiless) {
    if (!content_type.empty()) head += "Content-Type: " + field_text(content_type) + "\r\n";
    head += fmt::format("Content-Length: {}\r\n", content_length);
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// The gzip form of `bytes` (RFC 1952).
std::string gzip(std::string_view bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own. The output is
  // sized with deflateBound, so one call with Z_FINISH must reach the end of the stream; another
  // result is treated as fatal.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    util::fatal("gzip: deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (done != Z_STREAM_END) util::fatal("gzip: deflate failed");
  return out;
}

// Whether an Accept-Encoding value takes gzip (named, without "q=0").
bool accepts_gzip(std::string_view value) {
  // The first item that names gzip decides. In "br, gzip;q=0.5" the first item is passed over and
  // 0.5 > 0 accepts; "gzip;q=0" refuses, and a bare "*" does not count as naming it.
  const std::string lower = to_lower(value);
  std::string_view rest = lower;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto semicolon = item.find(';');
    std::string_view name = item.substr(0, semicolon);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name != "gzip" && name != "x-gzip") continue;
    if (semicolon == std::string_view::npos) return true;
    const std::string params(item.substr(semicolon + 1));
    const auto q = params.find("q=");
    return q == std::string::npos || std::strtod(params.c_str() + q + 2, nullptr) > 0;
  }
  return false;
}

void set_sequence_headers(Headers& headers, std::int64_t seq, std::optional<std::int64_t> first,
                          std::optional<std::int64_t> count) {
  // The earlier values go first, including the optional two, so a second call leaves nothing
  // behind from the first even when it sets fewer headers.
  headers.erase("x-sync-seq");
  headers.erase("x-sync-seq-first");
  headers.erase("x-sync-seq-count");
  headers.emplace("x-sync-seq", std::to_string(seq));
  if (first) headers.emplace("x-sync-seq-first", std::to_string(*first));
  if (count) headers.emplace("x-sync-seq-count", std::to_string(*count));
}

}  // namespace

// ---- small types ----------------------------------------------------------

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  // Names that differ just in case are less than each other in neither direction, so a container
  // ordered this way treats them as the same key.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

PathPattern::PathPattern(const char* pattern) : PathPattern(std::string_view(pattern)) {}
PathPattern::PathPattern(const std::string& pattern) : PathPattern(std::string_view(pattern)) {}

// Turns "orders/{id}/x" into the expression "orders/([^/]+)/x" and remembers "id". A capture needs
// at least one character and does not cross a slash. A '{' without a closing '}' is taken
// literally together with the rest of the text.
PathPattern::PathPattern(std::string_view pattern) : text_(pattern), rooted_(pattern.starts_with('/')) {
  std::string expression;
  size_t at = 0;
  while (at < pattern.size()) {
    const size_t open = pattern.find('{', at);
    const size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    if (open == std::string_view::npos || close == std::string_view::npos) {
      expression += escape_regex(pattern.substr(at));
      break;
    }
    expression += escape_regex(pattern.substr(at, open - at));
    names_.emplace_back(pattern.substr(open + 1, close - open - 1));
    expression += "([^/]+)";
    at = close + 1;
  }
  regex_ = std::regex(expression, std::regex::ECMAScript);
}

PathPattern PathPattern::regex(std::string_view expression) {
  PathPattern p;
  p.text_ = expression;
  // A rooted pattern is matched against the full path, other patterns against what follows
  // "/api/". An expression may mark its start with '^', so that form counts as rooted as well.
  p.rooted_ = expression.starts_with('/') || expression.starts_with("^/");
  try {
    p.regex_ = std::regex(std::string(expression), std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    // A pattern that is not a regular expression matches nothing.
    p.regex_ = std::regex("(?!)");
  }
  return p;
}

std::string PathPattern::display() const {
  if (text_ == "*") return text_;
  std::string out = rooted_ ? std::string() : std::string(kApiRoot);
  // Names exist just for patterns with placeholders, so "orders/{id}" is shown as
  // "/api/orders/:id". A regular expression has none and is shown as written, since its braces may
  // be repeat counts.
  if (!names_.empty()) {
    // A plain pattern: each `{name}` becomes ":name".
    for (size_t at = 0; at < text_.size(); ++at) {
      const size_t close = text_[at] == '{' ? text_.find('}', at) : std::string::npos;
      if (close == std::string::npos) {
        out += text_[at];
      } else {
        out += ':';
        out.append(text_, at + 1, close - at - 1);
        at = close;
      }
    }
    return out;
  }
  return out + text_;
}

PathPattern PathPattern::any() {
  // Starting with a slash makes the pattern rooted, so it also covers paths outside "/api/". The
  // text is replaced afterwards for display and does not affect matching.
  PathPattern p = regex("/.*");
  p.text_ = "*";
  return p;
}

std::optional<std::map<std::string, std::string>> PathPattern::match(std::string_view path) const {
  std::string subject;
  if (rooted_) {
    subject = path;
  } else {
    if (!path.starts_with(kApiRoot)) return std::nullopt;
    subject = path.substr(kApiRoot.size());
  }
  // The whole subject has to match, not a part of it. The match object keeps iterators into
  // `subject`, which therefore has to be a string that outlives it.
  std::smatch m;
  if (!std::regex_match(subject, m, regex_)) return std::nullopt;
  std::map<std::string, std::string> captures;
  for (size_t i = 1; i < m.size(); ++i) {
    // Groups without a name get their number as key, starting at "1", which is how handlers read
    // the captures of a regular expression. An empty map is still a match.
    const std::string key = i - 1 < names_.size() ? names_[i - 1] : std::to_string(i);
    captures[key] = m[i].str();
  }
  return captures;
}

std::optional<std::string> Request::header(std::string_view name) const {
  const auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::bearer_token() const {
  const auto value = header("Authorization");
  // Seven characters cover "bearer" and its blank, compared without regard to case. A header with
  // nothing after them gives an empty token, not a missing one.
  if (!value || value->size() < 7 || to_lower(value->substr(0, 7)) != "bearer ") return std::nullopt;
  return value->substr(7);
}

std::string_view Request::api_path() const {
  std::string_view p = path;
  if (p.starts_with(kApiRoot)) p.remove_prefix(kApiRoot.size());
  return p;
}

nlohmann::json Request::json_body() const {
  // Text that is not JSON gives a discarded value instead of an exception. Type tests such as
  // is_object are false for it, so handlers have to test the type before reading fields.
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::streaming(int status, std::string content_type, StreamProducer producer) {
  Reply reply;
  reply.status = status;
  reply.content_type = std::move(content_type);
  reply.stream = std::move(producer);
  return reply;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::error(int status, std::string_view code, std::string_view message) {
  return json(status, {{"error", code}, {"message", message}});
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::sequence(std::int64_t seq, std::optional<std::int64_t> first, std::optional<std::int64_t> count) {
  set_sequence_headers(headers, seq, first, count);
  return *this;
}

bool BusinessState::insert_once(std::string_view collection, const std::string& id, nlohmann::json record) {
  auto it = collections.find(collection);
  if (it == collections.end()) it = collections.emplace(std::string(collection), std::map<std::string, nlohmann::json>{}).first;
  // The return value tells whether the id was new. An existing record is left untouched, so a
  // handler can recognise a repeated request, whereas upsert overwrites it.
  return it->second.emplace(id, std::move(record)).second;
}

void BusinessState::upsert(std::string_view collection, const std::string& id, nlohmann::json record) {
  auto it = collections.find(collection);
  if (it == collections.end()) it = collections.emplace(std::string(collection), std::map<std::string, nlohmann::json>{}).first;
  it->second[id] = std::move(record);
}

const nlohmann::json* BusinessState::find(std::string_view collection, std::string_view id) const {
  const auto it = collections.find(collection);
  if (it == collections.end()) return nullptr;
  const auto record = it->second.find(std::string(id));
  // The pointer leads into the stored record, so it shows later upserts of the same id and must be
  // used under the lock that guards this state.
  return record == it->second.end() ? nullptr : &record->second;
}

size_t BusinessState::count(std::string_view collection) const {
  const auto it = collections.find(collection);
  return it == collections.end() ? 0 : it->second.size();
}

std::string http_date(std::chrono::system_clock::time_point at) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // Fixed name tables keep the date independent of the process locale. gmtime_r gives UTC with
  // years counted from 1900 and months from 0; a time it cannot convert yields an empty string.
  if (gmtime_r(&t, &tm) == nullptr) return {};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---- scripts --------------------------------------------------------------

ScriptBuilder::~ScriptBuilder() { backend_->add_script(std::move(script_)); }

// The setters just fill in the rule and return the builder for chaining. The rule reaches the
// backend when the builder is destroyed, so one kept in a variable has no effect until then.
ScriptBuilder& ScriptBuilder::status(int status) {
  script_.status = status;
  return *this;
}
ScriptBuilder& ScriptBuilder::header(std::string name, std::string value) {
  script_.headers.emplace(std::move(name), std::move(value));
  return *this;
}
ScriptBuilder& ScriptBuilder::body(std::string body, std::string content_type) {
  script_.body = std::move(body);
  script_.content_type = std::move(content_type);
  return *this;
}
ScriptBuilder& ScriptBuilder::json(const nlohmann::json& body) { return this->body(body.dump()); }
ScriptBuilder& ScriptBuilder::sequence(std::int64_t seq, std::optional<std::int64_t> first,
                                       std::optional<std::int64_t> count) {
  set_sequence_headers(script_.headers, seq, first, count);
  return *this;
}
ScriptBuilder& ScriptBuilder::delay(std::chrono::milliseconds delay) {
  script_.delay = delay;
  return *this;
}
// Shares its length with `delay`, so a rule has one delay and the last length set wins. The flag
// moves the wait to after the route has run.
ScriptBuilder& ScriptBuilder::delay_after_route(std::chrono::milliseconds delay) {
  script_.delay = delay;
  script_.delay_after_route = true;
  return *this;
}
ScriptBuilder& ScriptBuilder::hold_after_route() {
  script_.hold_after_route = true;
  return *this;
}
ScriptBuilder& ScriptBuilder::hold_until(std::string gate) {
  script_.gate_before_route = std::move(gate);
  return *this;
}
ScriptBuilder& ScriptBuilder::hold_reply_until(std::string gate) {
  script_.gate_after_route = std::move(gate);
  return *this;
}
// A rule holds a single fault; a later call to another fault setter replaces it.
ScriptBuilder& ScriptBuilder::drop_connection() {
  script_.fault = Script::Fault::DropConnection;
  return *this;
}
ScriptBuilder& ScriptBuilder::truncate_body() {
  script_.fault = Script::Fault::TruncateBody;
  return *this;
}
ScriptBuilder& ScriptBuilder::drop_after_route() {
  script_.fault = Script::Fault::DropAfterRoute;
  return *this;
}
ScriptBuilder& ScriptBuilder::hang() {
  script_.fault = Script::Fault::Hang;
  return *this;
}

ScriptBuilder& ScriptBuilder::truncate_after_route() {
  script_.fault = Script::Fault::TruncateAfterRoute;
  return *this;
}
ScriptBuilder& ScriptBuilder::without_date() {
  script_.omit_date = true;
  return *this;
}
ScriptBuilder& ScriptBuilder::bomb(Bomb kind, std::size_t expanded) {
  script_.body = bomb_body(kind, expanded);
  script_.headers.erase("Content-Encoding");
  script_.headers.emplace("Content-Encoding", std::string(bomb_encoding(kind)));
  return *this;
}
// The body is stored already compressed. The header set here tells the client so and also keeps
// serve_connection from compressing the body a second time.
ScriptBuilder& ScriptBuilder::repeated(std::string_view head, std::string_view piece, std::size_t count,
                                      std::string_view tail) {
  script_.body = gzip_repeated(head, piece, count, tail);
  script_.headers.erase("Content-Encoding");
  script_.headers.emplace("Content-Encoding", "gzip");
  return *this;
}
ScriptBuilder& ScriptBuilder::oversized_body(std::size_t bytes) {
  script_.streamed_bytes = bytes;
  return *this;
}
ScriptBuilder& ScriptBuilder::oversized_headers(std::size_t bytes) {
  script_.streamed_header_bytes = bytes;
  return *this;
}
// A rule with 0 uses is dropped when it is added, and a negative count is not used up, because
// take_script counts down just from values above zero.
ScriptBuilder& ScriptBuilder::times(int n) {
  script_.remaining = n;
  return *this;
}
ScriptBuilder& ScriptBuilder::share(int per, int of, std::uint64_t seed) {
  script_.share_per = per;
  script_.share_of = of;
  script_.share_seed = seed;
  return *this;
}

// ---- the server -----------------------------------------------------------

struct FakeBackend::Impl {
  // The flag is shared between this entry and the connection's thread, which sets it after serving
  // has ended. That lets `reap` pick out threads it can join without a long wait.
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  int listen_fd = -1;
  int wake_fd = -1;  // an eventfd that wakes the accept loop for `stop`
  bool started = false;
  std::mutex connections_mutex;
  std::list<Connection> connections;

  // Joins and closes the connections whose thread has finished. A
  // connection's socket stays open until its thread is joined, so `stop`
  // never shuts a descriptor number that was reused meanwhile.
  void reap(bool all) {
    std::list<Connection> finished;
    {
      std::lock_guard lock(connections_mutex);
      for (auto it = connections.begin(); it != connections.end();) {
        if (all || it->done->load()) {
          // Shutting the socket down makes a blocked recv or send return, so the joins below can
          // finish. Those joins happen outside the lock, on entries moved to a local list; `it++`
          // steps on before the splice moves the node away.
          if (all) ::shutdown(it->fd, SHUT_RDWR);
          finished.splice(finished.end(), connections, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : finished) {
      c.thread.join();
      ::close(c.fd);
    }
  }
};

// Each business has its own lock, so handlers for one business take turns while those for
// different businesses can run at the same time.
struct FakeBackend::Slot {
  std::mutex mutex;
  BusinessState state;
};

// What `respond` decided for serve_connection to carry out. The reply has no meaning when no_reply
// is set or the connection is dropped. The streamed sizes describe filler that is produced while
// sending, so large replies need not be held in memory.
struct FakeBackend::Outcome {
  Reply reply;
  std::string route;  // the pattern that answered, as log lines show it
  Script::Fault fault = Script::Fault::None;
  bool no_reply = false;  // stopping during a delay
  std::size_t streamed_bytes = 0;  // Script::streamed_bytes
  std::size_t streamed_header_bytes = 0;  // Script::streamed_header_bytes
};

FakeBackend::FakeBackend() : FakeBackend(Options{}) {}

FakeBackend::FakeBackend(Options options) : options_(options), impl_(std::make_unique<Impl>()) {
  if (options_.start) {
    // A backend that starts itself treats a failure to listen as fatal; with the option off, the
    // test calls `start` and gets the error as a value.
    if (auto started = start(); !started) util::fatal(started.error());
  }
}

FakeBackend::~FakeBackend() { stop(); }

std::expected<void, std::string> FakeBackend::start() {
  // The flag is set on success alone, so a failed start can be tried again. `stop` does not reset
  // it, so a backend that was stopped cannot be started anew.
  if (impl_->started) return std::unexpected(std::string("fake backend: ya está iniciado"));
  const auto fail = [&](std::string_view what) {
    // The message is built before the socket is closed, because close may change errno.
    const std::string message = fmt::format("fake backend: no se pudo escuchar en 127.0.0.1:{} ({}: {})",
                                            options_.port, what, std::strerror(errno));
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
    return std::unexpected(message);
  };
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) return fail("socket");
  // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT. It
  // has to be set before bind.
  const int yes = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail("bind");
  if (::listen(impl_->listen_fd, 128) != 0) return fail("listen");
  // With port 0 the kernel picks a free port; reading the address back is how port_, and so
  // `origin`, learns the real number.
  socklen_t length = sizeof address;
  if (::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail("getsockname");
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->wake_fd < 0) return fail("eventfd");
  port_ = ntohs(address.sin_port);
  impl_->started = true;
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = false;
  }
  // The socket listens already: connections made from now on queue up until
  // the accept loop takes them.
  accept_thread_ = std::thread([this] { accept_loop(); });
  return {};
}

void FakeBackend::stop() {
  // The order matters. The flag and the notification release threads in delays, gates and holds,
  // and the eventfd ends the accept loop. Once that loop is joined no connection can be added, so
  // the reap reaches the complete list. The descriptors close last because the loop polls them. A
  // later call finds no joinable thread and returns.
  if (!accept_thread_.joinable()) return;
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(impl_->wake_fd, &one, sizeof one);
  accept_thread_.join();
  impl_->reap(/*all=*/true);
  ::close(impl_->listen_fd);
  ::close(impl_->wake_fd);
  impl_->listen_fd = impl_->wake_fd = -1;
}

void FakeBackend::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{impl_->listen_fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listening socket, so a stop wins over connections that are still queued.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // Finished connections are collected when the next one arrives; the last ones wait for `stop`.
    impl_->reap(/*all=*/false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(impl_->connections_mutex);
    impl_->connections.push_back({fd, std::thread([this, fd, done] {
                                    serve_connection(fd);
                                    done->store(true);
                                  }),
                                  done});
  }
}

std::string FakeBackend::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string FakeBackend::base_url() const { return origin() + std::string(kApiRoot); }

void FakeBackend::route(std::string method, PathPattern pattern, RouteHandler handler) {
  std::lock_guard lock(routes_mutex_);
  routes_.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

std::vector<std::string> FakeBackend::route_list() const {
  std::lock_guard lock(routes_mutex_);
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const Route& r : routes_) out.push_back(r.method + " " + r.pattern.display());
  return out;
}

namespace {

// Whether a rule with a share answers this request: one draw of its
// generator (splitmix64 over the state kept in `share_seed`).
bool share_applies(Script& script) {
  // These cases need no draw: the rule applies whenever share_per is positive. Otherwise a share
  // of 1 in 4 applies when the draw modulo 4 is 0. The state moves on with each draw, so one seed
  // repeats the same run of choices.
  if (script.share_of <= 1 || script.share_per >= script.share_of) return script.share_per > 0;
  if (script.share_per <= 0) return false;
  std::uint64_t z = (script.share_seed += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z % static_cast<std::uint64_t>(script.share_of) < static_cast<std::uint64_t>(script.share_per);
}

}  // namespace

ScriptBuilder FakeBackend::script(std::string method, PathPattern pattern) {
  Script s;
  s.method = std::move(method);
  s.pattern = std::move(pattern);
  return ScriptBuilder(*this, std::move(s));
}

void FakeBackend::add_script(Script script) {
  // take_script removes a rule when its count drops to zero, so one added with zero would stay in
  // the list and keep matching.
  if (script.remaining == 0) return;
  std::lock_guard lock(scripts_mutex_);
  if (script.first) {
    scripts_.insert(scripts_.begin(), std::move(script));
  } else {
    scripts_.push_back(std::move(script));
  }
}

void FakeBackend::clear_scripts() {
  {
    std::lock_guard lock(scripts_mutex_);
    scripts_.clear();
  }
  {
    std::lock_guard lock(stop_mutex_);
    // Held requests compare this counter with the value they noted earlier, so raising it frees
    // them. Delays and gates do not look at it and go on waiting.
    ++hang_releases_;
  }
  stop_changed_.notify_all();
}

size_t FakeBackend::active_scripts() const {
  std::lock_guard lock(scripts_mutex_);
  return scripts_.size();
}

std::optional<Script> FakeBackend::take_script(const Request& request) {
  std::lock_guard lock(scripts_mutex_);
  // The first rule that matches and wins its draw is used, so at most one script acts on a
  // request. A lost draw passes the request on to the next rule. The rule is copied before its
  // count drops, since the erase destroys the entry.
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (!method_matches(it->method, request.method) || !it->pattern.match(request.path)) continue;
    if (!share_applies(*it)) continue;
    Script taken = *it;
    if (it->remaining > 0 && --it->remaining == 0) scripts_.erase(it);
    return taken;
  }
  return std::nullopt;
}

std::vector<Request> FakeBackend::journal() const {
  std::lock_guard lock(journal_mutex_);
  return journal_;
}

std::vector<Request> FakeBackend::requests(std::string_view method, const PathPattern& pattern) const {
  std::lock_guard lock(journal_mutex_);
  std::vector<Request> out;
  for (const auto& r : journal_) {
    if (method_matches(method, r.method) && pattern.match(r.path)) out.push_back(r);
  }
  return out;
}

size_t FakeBackend::count(std::string_view method, const PathPattern& pattern) const {
  return requests(method, pattern).size();
}

bool FakeBackend::wait_for(std::string_view method, const PathPattern& pattern, size_t n,
                           std::chrono::milliseconds timeout) const {
  return wait_for([&](const Request& r) { return method_matches(method, r.method) && pattern.match(r.path); }, n,
                  timeout);
}

bool FakeBackend::wait_for(const std::function<bool(const Request&)>& matches, size_t n,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(journal_mutex_);
  // Requests that arrived before this call count as well. The predicate runs with the journal
  // locked, so it must not call a method that reads the journal.
  return journal_changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(journal_.begin(), journal_.end(), matches)) >= n;
  });
}

void FakeBackend::clear_journal() {
  std::lock_guard lock(journal_mutex_);
  journal_.clear();
}

FakeBackend::Slot& FakeBackend::slot(std::string_view business) {
  std::lock_guard lock(states_mutex_);
  auto it = states_.find(business);
  // Asking for an unknown business creates it, so reading its state is enough to make `businesses`
  // list it. The slot's own mutex is left for the caller to take after this lookup.
  if (it == states_.end()) {
    auto fresh = std::make_unique<Slot>();
    fresh->state.business_id = business;
    it = states_.emplace(std::string(business), std::move(fresh)).first;
  }
  return *it->second;  // slots are never removed, so the reference stays valid
}

void FakeBackend::with_state(std::string_view business, const std::function<void(BusinessState&)>& fn) {
  Slot& s = slot(business);
  std::lock_guard lock(s.mutex);
  // Runs with the slot locked, which keeps handlers for this business out meanwhile. A handler
  // must not call this for its own business, because its thread already holds that lock.
  fn(s.state);
}

BusinessState FakeBackend::state(std::string_view business) {
  Slot& s = slot(business);
  std::lock_guard lock(s.mutex);
  return s.state;
}

std::vector<std::string> FakeBackend::businesses() const {
  std::lock_guard lock(states_mutex_);
  std::vector<std::string> out;
  for (const auto& [id, _] : states_) out.push_back(id);
  return out;
}

void FakeBackend::set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(clock_mutex_);
  clock_ = std::move(clock);
}

bool FakeBackend::sleep_unless_stopped(std::chrono::milliseconds delay) {
  std::unique_lock lock(stop_mutex_);
  // True when the full delay passed, false when the backend is stopping. Opening a gate or
  // clearing scripts wakes the wait too, but the condition sends it back to sleep for the time
  // left.
  return !stop_changed_.wait_for(lock, delay, [&] { return stopping_; });
}

std::uint64_t FakeBackend::hang_releases() const {
  std::lock_guard lock(stop_mutex_);
  return hang_releases_;
}

void FakeBackend::hang_until_released(std::uint64_t since) {
  std::unique_lock lock(stop_mutex_);
  stop_changed_.wait(lock, [&] { return stopping_ || hang_releases_ != since; });
}

bool FakeBackend::wait_for_gate(const std::string& gate) {
  std::unique_lock lock(stop_mutex_);
  // An opened gate stays in the set after a request passes, so a later request with the same gate
  // goes straight through. False tells the caller that the backend is stopping.
  stop_changed_.wait(lock, [&] { return stopping_ || open_gates_.contains(gate); });
  return !stopping_;
}

void FakeBackend::open_gate(const std::string& gate) {
  {
    std::lock_guard lock(stop_mutex_);
    open_gates_.insert(gate);
  }
  stop_changed_.notify_all();
}

Reply FakeBackend::answer_from_routes(Request& request, std::string& route) {
  RouteHandler handler;
  route = "(sin ruta)";
  {
    std::lock_guard lock(routes_mutex_);
    // Newest first, so a test can override a route by registering another one later. The handler
    // is copied out and run without the routes lock, so it may register routes itself.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (!method_matches(it->method, request.method)) continue;
      if (auto captures = it->pattern.match(request.path)) {
        request.params = std::move(*captures);
        handler = it->handler;
        route = it->pattern.display();
        break;
      }
    }
  }
  if (!handler) {
    return Reply::error(404, "not_found", fmt::format("no route for {} {}", request.method, request.path));
  }
  Slot& s = slot(request.business);
  std::lock_guard lock(s.mutex);
  // An exception that left the connection's thread would terminate the process, so a failing
  // handler is turned into a 500 that carries its message.
  try {
    return handler(request, s.state);
  } catch (const std::exception& e) {
    return Reply::error(500, "internal", e.what());
  } catch (...) {
    return Reply::error(500, "internal", "unknown failure");
  }
}

FakeBackend::Outcome FakeBackend::respond(Request& request) {
  Outcome outcome;
  // A hold counts the releases from before its script is taken: a clear that
  // comes once the request (or its route's effect) is seen, but before the
  // hold begins, still ends it.
  const std::uint64_t releases = hang_releases();
  const std::optional<Script> script = take_script(request);
  if (script) outcome.route = script->pattern.display();
  if (script && !script->delay_after_route && script->delay.count() > 0 && !sleep_unless_stopped(script->delay)) {
    outcome.no_reply = true;
    return outcome;
  }
  if (script && !script->gate_before_route.empty() && !wait_for_gate(script->gate_before_route)) {
    outcome.no_reply = true;
    return outcome;
  }
  if (script) outcome.fault = script->fault;
  // Returned before a route can run, so the state stays unchanged. DropAfterRoute goes on below
  // and loses the reply after the route has done its work.
  if (outcome.fault == Script::Fault::DropConnection) return outcome;
  if (outcome.fault == Script::Fault::Hang) {
    hang_until_released(releases);
    outcome.no_reply = true;
    return outcome;
  }

  Reply& reply = outcome.reply;
  // A script that sets a status, body or filler size replaces the route, which then does not run;
  // with a body alone the status is 200. A script with just delays, gates, holds or headers lets
  // the route answer and then shapes its reply.
  if (script && (script->status || script->body || script->streamed_bytes > 0 ||
                 script->streamed_header_bytes > 0 || script->fault == Script::Fault::TruncateBody)) {
    reply.status = script->status.value_or(200);
    reply.body = script->body.value_or("");
    reply.content_type = script->content_type;
    outcome.streamed_bytes = script->streamed_bytes;
    outcome.streamed_header_bytes = script->streamed_header_bytes;
  } else {
    reply = answer_from_routes(request, outcome.route);
  }
  if (script && script->delay_after_route && script->delay.count() > 0 && !sleep_unless_stopped(script->delay)) {
    outcome.no_reply = true;
    return outcome;
  }
  if (script && !script->gate_after_route.empty() && !wait_for_gate(script->gate_after_route)) {
    outcome.no_reply = true;
    return outcome;
  }
  if (script && script->hold_after_route) {
    hang_until_released(releases);
    // The wait does not say why it ended, so the flag is read again: a cleared hold sends the
    // reply, a stop does not.
    std::lock_guard lock(stop_mutex_);
    if (stopping_) {
      outcome.no_reply = true;
      return outcome;
    }
  }
  if (script) {
    // emplace does not overwrite, so the route's values for these names are removed first. The
    // separate pass keeps it from removing a value the script has just added.
    for (const auto& [name, value] : script->headers) reply.headers.erase(name);
    for (const auto& [name, value] : script->headers) reply.headers.emplace(name, value);
  }
  // A Content-Type among the headers wins over the reply's own.
  if (const auto it = reply.headers.find("Content-Type"); it != reply.headers.end()) {
    reply.content_type = it->second;
    reply.headers.erase("Content-Type");
  }
  // The sending code writes length and connection fields to match the bytes it really sends;
  // copies left here could contradict them.
  reply.headers.erase("Content-Length");
  reply.headers.erase("Connection");
  if (!(script && script->omit_date) && reply.headers.find("Date") == reply.headers.end()) {
    std::function<std::chrono::system_clock::time_point()> clock;
    {
      std::lock_guard lock(clock_mutex_);
      // The clock is copied and called without the lock, so it may take its time or call
      // set_clock.
      clock = clock_;
    }
    reply.headers.emplace("Date", http_date(clock ? clock() : std::chrono::system_clock::now()));
  }
  return outcome;
}

bool FakeBackend::stopping() const {
  std::lock_guard lock(stop_mutex_);
  return stopping_;
}

void FakeBackend::serve_stream(int fd, const Reply& reply) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  for (const auto& [name, value] : reply.headers) head += field_text(name) + ": " + field_text(value) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + field_text(reply.content_type) + "\r\n";
  // No length is announced, so the end of the connection marks the end of the body;
  // serve_connection therefore leaves its loop after a stream.
  head += "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, head)) return;
  while (!stopping()) {
    std::optional<std::string> piece = reply.stream();
    // A missing piece ends the stream, while an empty one means there is nothing to send for now
    // and the producer is asked again after the wait below.
    if (!piece) return;
    if (!piece->empty()) {
      if (!send_all(fd, *piece)) return;
      continue;
    }
    // Nothing to send yet: a short wait that notices a client that left
    // and the shutdown of the socket by `stop`.
    pollfd watch{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&watch, 1, 20) <= 0) continue;
    if ((watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    char sink[512];
    // Bytes from the client are read and dropped; left in place they would make the next poll
    // return at once and the loop spin. A result of 0 means the client has closed its side.
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
}

void FakeBackend::serve_connection(int fd) {
  // Lives as long as the connection, because the first bytes of the next request may already be
  // buffered when one request ends.
  Wire wire(fd);
  for (;;) {
    Request request;
    bool keep_alive = false;
    const ReadResult read = read_request(fd, wire, request, keep_alive);
    if (read == ReadResult::Closed) break;
    if (read != ReadResult::Ok) {
      Reply refusal = read == ReadResult::Bad ? Reply::error(400, "bad_request", "malformed request")
                                              : Reply::error(413, "too_large", "request too large");
      send_all(fd, reply_head(refusal, refusal.content_type, refusal.body.size(), false) + refusal.body);
      break;
    }
    request.received_at = std::chrono::system_clock::now();
    if (const auto token = request.bearer_token()) {
      if (auto bid = token_bid(*token)) request.business = std::move(*bid);
    }
    {
      // Recorded before responding, so wait_for sees a request while a script still holds it. The
      // copy has no route captures, since these are filled in later on the local request.
      std::lock_guard lock(journal_mutex_);
      journal_.push_back(request);
    }
    journal_changed_.notify_all();

    const Outcome outcome = respond(request);
    if (outcome.no_reply || outcome.fault == Script::Fault::DropConnection ||
        outcome.fault == Script::Fault::DropAfterRoute) {
      if (options_.log_requests) util::log::warn("{} {} -> conexión cortada", request.method, outcome.route);
      break;
    }
    Reply reply = outcome.reply;
    if (options_.log_requests) util::log::idle("{} {} -> {}", request.method, outcome.route, reply.status);
    // Done before the head is built, so the announced length is that of the compressed bytes.
    // Replies with a fault are left alone, which makes a truncated body lose half of its original
    // bytes.
    if (gzip_when_accepted_ && !reply.stream && outcome.fault == Script::Fault::None && !reply.body.empty() &&
        reply.headers.find("Content-Encoding") == reply.headers.end() &&
        accepts_gzip(request.header("Accept-Encoding").value_or(""))) {
      reply.body = gzip(reply.body);
      reply.headers.erase("Content-Encoding");
      reply.headers.emplace("Content-Encoding", "gzip");
      ++gzipped_replies_;
    }
    if (reply.stream && request.method != "HEAD") {
      serve_stream(fd, reply);
      break;
    }
    if (outcome.fault == Script::Fault::TruncateBody || outcome.fault == Script::Fault::TruncateAfterRoute) {
      // Announce the body (at least one byte), send half of it, and close.
      const size_t length = std::max<size_t>(reply.body.size(), 1);
      // A body of 10 bytes is announced as 10 and 5 are sent; an empty one is announced as 1 and
      // none follow. The connection then ends before the announced length is reached.
      send_all(fd, reply_head(reply, reply.content_type, length, true) + reply.body.substr(0, reply.body.size() / 2));
      break;
    }
    if (outcome.streamed_header_bytes > 0) {
      // The status line, then filler lines until they are all sent; the
      // reply's own headers and body follow as usual.
      std::string head = reply_head(reply, reply.content_type, reply.body.size(), keep_alive);
      // The 2 takes in the line break, so the status line goes out complete and the filler starts
      // on a line of its own.
      const std::size_t status_end = head.find("\r\n") + 2;
      if (!send_all(fd, std::string_view(head).substr(0, status_end))) break;
      const std::string filler = "X-Filler: " + std::string(1000, 'x') + "\r\n";
      std::size_t left = outcome.streamed_header_bytes;
      while (left > 0 && !stopping()) {
        if (!send_all(fd, filler)) break;
        // Filler goes out in whole lines of 1012 bytes, so asking for 2000 sends two lines, 2024
        // bytes. The min keeps the unsigned count from wrapping below zero.
        left -= std::min(left, filler.size());
      }
      // The break above leaves just the filler loop. Bytes still left mean a failed send or a
      // stop, and either one ends the connection.
      if (left > 0) break;
      std::string rest = head.substr(status_end);
      if (request.method != "HEAD") rest += reply.body;
      if (!send_all(fd, rest) || !keep_alive) break;
      continue;
    }
    if (outcome.streamed_bytes > 0) {
      if (!send_all(fd, reply_head(reply, reply.content_type, outcome.streamed_bytes, keep_alive))) break;
      // One block of blanks is sent repeatedly, so a huge body costs 64 KiB of memory. A HEAD
      // request gets the announced length but none of the bytes.
      const std::string piece(64 * 1024, ' ');
      std::size_t left = request.method == "HEAD" ? 0 : outcome.streamed_bytes;
      while (left > 0 && !stopping()) {
        const std::size_t n = std::min(left, piece.size());
        if (!send_all(fd, std::string_view(piece.data(), n))) break;
        left -= n;
      }
      if (left > 0 || !keep_alive) break;
      continue;
    }
    std::string bytes = reply_head(reply, reply.content_type, reply.body.size(), keep_alive);
    const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
    // A reply to HEAD keeps the length the body would have but leaves the body out; the client
    // would otherwise take those bytes for the start of the next reply.
    if (request.method != "HEAD" && !bodiless) bytes += reply.body;
    if (!send_all(fd, bytes) || !keep_alive) break;
  }
  // No more bytes either way; the socket itself is closed when this thread
  // is joined.
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace belmo::support
