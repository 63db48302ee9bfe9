/*
 * Reads a version's three numbers from text, strictly and without allocating, for comparison as a
 * SemanticVersion.
 */
#include "shell/app_identity.hpp"

#include <charconv>

namespace belmo::shell {

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto suffix = text.find_first_of("-+");
  const std::string_view core = text.substr(0, suffix);
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? core.find('.', start) : core.size();
    if (end == std::string_view::npos || end == start) return std::nullopt;
    const char* first = core.data() + start;
    const char* last = core.data() + end;
    auto [ptr, ec] = std::from_chars(first, last, parts[i]);
    if (ec != std::errc() || ptr != last) return std::nullopt;
    // No leading zeros, as semantic versions are written.
    if (end - start > 1 && *first == '0') return std::nullopt;
    start = end + 1;
  }
  // A separator with nothing after it, as in "1.2.3-", is refused.
  if (suffix != std::string_view::npos && suffix + 1 >= text.size()) return std::nullopt;
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

}  // namespace belmo::shell
