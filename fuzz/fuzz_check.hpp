// The fuzz targets' own check of a property that must hold for every input:
// a failed one prints what it was and aborts, which the fuzzing engine
// records as a finding with the input that caused it. Any thread.
#pragma once

#include <cstdio>
#include <cstdlib>

#define BELMO_FUZZ_CHECK(condition)                                                          \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

#include <string>
#include <string_view>

namespace belmo::fuzz {

// The text an input spells. An input that begins with 0x01 is written in a
// compact form: five fields after it, separated by 0x01 (a head, an opening
// unit, a middle, a closing unit, the rest; each unit 1 to 16 bytes), spell
// the head, the opening unit 100,000 times, the middle, the closing unit as
// many times, then the rest. The engine's inputs are short, and this lets
// them nest as deep as a reply or an input line that does. A unit holding a
// line feed would spell 100,000 request lines, which measures how fast lines
// are answered rather than how deep one nests, and may take longer than the
// engine's time per input: such an input spells itself, as does any other.
inline std::string spelled_input(std::string_view input) {
  constexpr std::size_t kRepeats = 100'000;
  constexpr std::size_t kMaxUnit = 16;
  if (input.empty() || input[0] != '\x01') return std::string(input);
  std::string_view fields[5];
  std::size_t from = 1;
  for (int k = 0; k < 4; ++k) {
    const std::size_t end = input.find('\x01', from);
    if (end == std::string_view::npos) return std::string(input);
    fields[k] = input.substr(from, end - from);
    from = end + 1;
  }
  fields[4] = input.substr(from);
  const std::string_view open = fields[1];
  const std::string_view close = fields[3];
  if (open.empty() || open.size() > kMaxUnit || close.size() > kMaxUnit) return std::string(input);
  if (open.find('\n') != std::string_view::npos || close.find('\n') != std::string_view::npos) {
    return std::string(input);
  }
  std::string out;
  out.reserve(input.size() + (open.size() + close.size()) * kRepeats);
  out += fields[0];
  for (std::size_t k = 0; k < kRepeats; ++k) out += open;
  out += fields[2];
  for (std::size_t k = 0; k < kRepeats; ++k) out += close;
  out += fields[4];
  return out;
}

}  // namespace belmo::fuzz
