/*
 * Answers account, team and company requests with settable or echoed replies, so a test can check
 * what a client really sent. The constructor hooks its handlers onto a backend, which runs them on
 * connection threads, while the setters change the stored JSON from the test's side; one mutex
 * guards that shared data. Uploads go through a multipart parser that yields the complete list of
 * parts or nothing, and they come back as JSON with the bytes in base64.
 */
#include "support/fake_account_api.hpp"

#include "util/base64.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

namespace belmo::support {
namespace {

// The result has the same length as the text, so a position found in it is valid in the original
// too; header_attribute relies on that. std::tolower is undefined for negative values, hence the
// cast to unsigned char.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of `attribute` (name="…" or name=…) in a header value; the
// attribute name is matched without regard to case.
std::optional<std::string> header_attribute(std::string_view value, std::string_view attribute) {
  const std::string needle = lower(attribute) + "=";
  const std::string low = lower(value);
  std::size_t at = 0;
  // In `form-data; filename="a"; name="b"` the first "name=" sits inside "filename=" with an 'e'
  // before it, so the search goes on to the one after the blank.
  while ((at = low.find(needle, at)) != std::string::npos) {
    // Only a whole attribute name: at the start or after ';' / blank.
    if (at == 0 || low[at - 1] == ';' || low[at - 1] == ' ') break;
    at += needle.size();
  }
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = value.substr(at + needle.size());
  // A quoted value may contain ';' because it runs to the next quote; a backslash has no special
  // meaning here. A quote that is left open yields nothing, while an unquoted value ends at ';' or
  // at the end of the text.
  if (rest.starts_with('"')) {
    const auto end = rest.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, end - 1));
  }
  return std::string(rest.substr(0, rest.find(';')));
}

Reply echo(const Request& r) {
  return Reply::json({{"method", r.method},
                      {"target", r.target},
                      {"body", r.body},
                      {"authorization", r.header("Authorization").has_value()}});
}

}  // namespace

// A body cut off before its closing delimiter gives nothing rather than the parts read so far.
// Bytes ahead of the first delimiter are skipped.
std::optional<std::vector<FormPart>> parse_multipart(std::string_view content_type, std::string_view body) {
  if (!lower(content_type).starts_with("multipart/form-data")) return std::nullopt;
  const auto boundary = header_attribute(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  std::vector<FormPart> parts;
  std::size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return std::nullopt;
  while (true) {
    // Here `at` points to the first dash of a delimiter, on the first pass as on later ones.
    at += delimiter.size();
    if (body.substr(at, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return std::nullopt;
    FormPart part;
    std::string_view head = body.substr(at, head_end - at);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (name == "content-disposition") {
        part.name = header_attribute(value, "name").value_or("");
        part.file_name = header_attribute(value, "filename");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    // The line break before the next delimiter belongs to that delimiter, so it is left out of the
    // part's bytes. Adding 2 to `next` steps over it and lands on the dashes.
    const std::size_t content = head_end + 4;
    const auto next = body.find("\r\n" + delimiter, content);
    if (next == std::string_view::npos) return std::nullopt;
    part.bytes = std::string(body.substr(content, next - content));
    parts.push_back(std::move(part));
    at = next + 2;
  }
}

FakeAccountApi::FakeAccountApi(FakeBackend& backend) : stops_serving_(backend) {
  for (const char* pattern : {"business/.*/access-codes(/.*)?", "business/.*/anonymous-sessions/.*",
                              "access/preview/.*", "access/redeem", "me/.*", "roles", "business/.*/members(/.*)?",
                              "invitations/.*"}) {
    backend.route("*", PathPattern::regex(pattern), [](const Request& r, BusinessState&) { return echo(r); });
  }
  backend.route("GET", "app-versions/check", [this](const Request&, BusinessState&) {
    std::lock_guard lock(mutex_);
    return Reply::json(app_version_);
  });
  backend.route("GET", "einvoice-config/", [this](const Request&, BusinessState&) {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      // The callback is copied out and run without the mutex, so it may call the setters. The body
      // is read afterwards, so a status set by the callback is already in this very reply. The
      // backend still holds the business's state lock meanwhile, so the callback must not ask for
      // that state.
      during = during_einvoice_;
    }
    if (during) during();
    std::lock_guard lock(mutex_);
    return Reply::json(einvoice_);
  });
  backend.route("GET", "company/", [this](const Request&, BusinessState&) {
    std::lock_guard lock(mutex_);
    return Reply::json(company_status_);
  });
  backend.route("POST", "company/test-set",
                [](const Request&, BusinessState&) { return Reply::json({{"testSet", "created"}}); });
  for (const char* path : {"company/rut", "company/rut-representative", "company/document-representative"}) {
    backend.route("POST", path, [](const Request& r, BusinessState&) {
      const auto parts = parse_multipart(r.header("Content-Type").value_or(""), r.body);
      if (!parts) return Reply::error(400, "BAD_FORM", "not a multipart form");
      nlohmann::json out = nlohmann::json::array();
      for (const FormPart& part : *parts) {
        // Both arms of the conditional are wrapped as JSON because they need one common type;
        // nullptr becomes a JSON null.
        out.push_back({{"name", part.name},
                       {"fileName", part.file_name ? nlohmann::json(*part.file_name) : nlohmann::json(nullptr)},
                       {"contentType", part.content_type},
                       {"bytesBase64", util::base64_encode(part.bytes)}});
      }
      return Reply::json({{"parts", out}});
    });
  }
}

void FakeAccountApi::set_app_version_reply(nlohmann::json body) {
  std::lock_guard lock(mutex_);
  app_version_ = std::move(body);
}

void FakeAccountApi::set_einvoice_status(nlohmann::json body) {
  std::lock_guard lock(mutex_);
  einvoice_ = std::move(body);
}

void FakeAccountApi::on_einvoice_status(std::function<void()> during_request) {
  std::lock_guard lock(mutex_);
  during_einvoice_ = std::move(during_request);
}

void FakeAccountApi::set_company_status(nlohmann::json body) {
  std::lock_guard lock(mutex_);
  company_status_ = std::move(body);
}

}  // namespace belmo::support
