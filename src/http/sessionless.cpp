#include "http/sessionless.hpp"

#include "http/request_headers.hpp"
#include "http/send.hpp"

namespace belmo::http {

std::expected<HttpReply, CommandError> dispatch_sessionless(std::string_view url, const RequestKind& kind) {
  HttpRequest request;
  request.url = std::string(url);
  request.headers = base_headers();
  switch (kind.type) {
    case RequestKind::Type::Get: request.method = Method::Get; break;
    case RequestKind::Type::Post:
      request.method = Method::Post;
      request.body = std::string(kind.json);
      break;
    case RequestKind::Type::Patch:
      request.method = Method::Patch;
      request.body = std::string(kind.json);
      break;
    case RequestKind::Type::Delete: request.method = Method::Delete; break;
    case RequestKind::Type::Pdf:
      request.method = Method::Post;
      request.multipart = MultipartFile{std::string(kind.part_name), std::string(kind.file_name), "application/pdf",
                                        std::string(kind.bytes)};
      // The form sends its own multipart type with its boundary.
      request.headers.remove("Content-Type");
      break;
  }
  auto reply = send_tracked(std::move(request));
  if (!reply) return std::unexpected(CommandError::network());
  return std::move(*reply);
}

}  // namespace belmo::http
