#include "util/uuid.hpp"

#include "util/fatal.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace belmo::util {
namespace {

void ensure_sodium() {
  // sodium_init may be called from several threads; the static makes the
  // first call the only one that does any work.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("Failed to initialise the random source");
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text of a UUID from 16 random bytes, with its version and variant set.
std::string uuid_text(const std::uint8_t* random) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy(random, random + bytes.size(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10

  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string new_uuid_v4() {
  ensure_sodium();
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return uuid_text(bytes.data());
}

std::vector<std::string> new_uuids_v4(std::size_t count) {
  std::vector<std::string> out;
  if (count == 0) return out;
  ensure_sodium();
  std::vector<std::uint8_t> random(count * 16);
  randombytes_buf(random.data(), random.size());
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(uuid_text(random.data() + i * 16));
  return out;
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace belmo::util
