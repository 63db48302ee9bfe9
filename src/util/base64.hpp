// Base64 in the standard and the URL-safe unpadded alphabets (libsodium).
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace belmo::util {

enum class Base64 { Standard, UrlNoPadding };

std::string base64_encode(std::string_view bytes, Base64 variant = Base64::Standard);
// Nothing when the text is not valid in the given alphabet.
std::optional<std::string> base64_decode(std::string_view text, Base64 variant = Base64::Standard);

}  // namespace belmo::util
