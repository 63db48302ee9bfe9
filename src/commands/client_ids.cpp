/*
 * Judges ids by a chain of checks, each giving the reason for a refusal or nothing:
 * client_id_error skips an absent id, client_id_problem adds the dot rule to named_id_problem.
 */
#include "commands/client_ids.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace belmo::commands {

std::optional<std::string> named_id_problem(std::string_view what, std::string_view id) {
  if (id.empty()) return fmt::format("{} must not be empty", what);
  const bool control = std::ranges::any_of(id, [](char ch) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character without this cast.
    const auto byte = static_cast<unsigned char>(ch);
    return byte < 0x20 || byte == 0x7F;
  });
  if (control) return fmt::format("{} must not hold control characters", what);
  return std::nullopt;
}

std::optional<std::string> client_id_problem(std::string_view what, std::string_view id) {
  if (auto problem = named_id_problem(what, id)) return problem;
  if (id == "." || id == "..") return fmt::format("{} must not be \"{}\"", what, id);
  return std::nullopt;
}

std::optional<ArgumentError> client_id_error(const Arguments& args, std::string_view key,
                                             const std::optional<std::string>& id) {
  // An id given but empty still goes on and is refused.
  if (!id) return std::nullopt;
  if (auto problem = client_id_problem("the id", *id)) return args.invalid(key, *problem);
  return std::nullopt;
}

}  // namespace belmo::commands
