#include "http/api_path.hpp"

#include "util/url.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

namespace belmo::http {
namespace {

// A server or a proxy in front of it may decode a path once, or twice (or,
// behind several proxies, more often), before it splits it into segments. A
// segment of the caller's path is judged in each of those readings, until
// decoding changes nothing (each round shortens the text, so this ends): it
// may not hold a separator ("/" or "\") that only decoding reveals, nor
// read as "." or ".." once its parameters (from the first ";") are dropped.
// The till's own id segments ("a%2Fb") are made by path_segment and never
// judged here.
enum class SegmentVerdict { Plain, DotSegment, EncodedSeparator };

SegmentVerdict judge_segment(std::string_view segment) {
  std::string reading(segment);
  for (int round = 0;; ++round) {
    if (round > 0 && reading.find_first_of("/\\") != std::string::npos) return SegmentVerdict::EncodedSeparator;
    // A dot segment as sent or once decoded is the plain refusal of old; one
    // that only a second decoding shows is refused as encoded. A server that
    // drops a segment's parameters (from the first ";") before it resolves
    // dot segments reads "..;x" as "..", so the segment is judged without
    // them.
    const std::string_view bare = std::string_view(reading).substr(0, reading.find(';'));
    if (bare == "." || bare == "..") {
      return round < 2 ? SegmentVerdict::DotSegment : SegmentVerdict::EncodedSeparator;
    }
    std::string decoded = util::percent_decode_once(reading);
    if (decoded == reading) break;
    reading = std::move(decoded);
  }
  return SegmentVerdict::Plain;
}

// Whether the id, split at "/" or "\\" as sent or as a server decoding it
// once or more would split it, holds a "." or ".." piece: "../admin" is one
// segment for the till ("..%2Fadmin") but not for such a server.
bool id_holds_dot_piece(std::string_view id) {
  std::string reading(id);
  while (true) {
    std::string_view rest = reading;
    while (true) {
      const auto end = rest.find_first_of("/\\");
      const std::string_view piece = rest.substr(0, end);
      if (piece == "." || piece == "..") return true;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    std::string decoded = util::percent_decode_once(reading);
    if (decoded == reading) break;
    reading = std::move(decoded);
  }
  return false;
}

}  // namespace

std::expected<std::string, CommandError> path_segment(std::string_view id) {
  if (id.empty() || id_holds_dot_piece(id)) {
    return std::unexpected(
        CommandError::api_error(fmt::format("{}{:?}; no se envió al servidor", kUnsendableIdPrefix, id)));
  }
  return util::encode_path_segment(id);
}

std::expected<std::string, CommandError> api_path(std::initializer_list<PathPart> parts) {
  std::string path;
  bool first = true;
  for (const PathPart& part : parts) {
    if (!first) path += '/';
    first = false;
    if (!part.is_id) {
      path += part.text;
      continue;
    }
    auto segment = TRY(path_segment(part.text));
    path += segment;
  }
  return path;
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
    switch (judge_segment(rest.substr(0, end))) {
      case SegmentVerdict::Plain: break;
      case SegmentVerdict::DotSegment: return invalid();
      case SegmentVerdict::EncodedSeparator:
        return std::unexpected(CommandError::api_error(std::string(kEncodedSeparatorPathMessage)));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string(path);
}

}  // namespace belmo::http
