#include "http/api_path.hpp"

#include "util/url.hpp"

#include <fmt/format.h>

namespace belmo::http {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The segment with "%2e" read as "."; only dots matter here.
bool is_dot_segment(std::string_view segment) {
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' && ascii_lower(segment[i + 2]) == 'e') {
      decoded += '.';
      i += 2;
    } else {
      decoded += segment[i];
    }
  }
  return decoded == "." || decoded == "..";
}

}  // namespace

std::expected<std::string, CommandError> path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return std::unexpected(
        CommandError::api_error(fmt::format("{}{:?}; no se envió al servidor", kUnsendableIdPrefix, id)));
  }
  return util::encode_path_segment(id);
}

bool is_unsendable_id_error(const CommandError& error) {
  return error.is(CommandError::Kind::ApiError) && error.text().starts_with(kUnsendableIdPrefix);
}

std::expected<std::string, CommandError> checked_api_path(std::string_view path) {
  const auto invalid = [] { return std::unexpected(CommandError::api_error(std::string(kInvalidApiPathMessage))); };
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    // URL readers drop tabs and line breaks anywhere, which could join dots.
    if (b < 0x20 || b == 0x7F) return invalid();
  }
  std::string_view rest = path.substr(0, path.find_first_of("?#"));
  while (true) {
    const auto end = rest.find_first_of("/\\");
    if (is_dot_segment(rest.substr(0, end))) return invalid();
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string(path);
}

}  // namespace belmo::http
