/*
 * Lower-cases text by way of ICU's UTF-16 string; the root locale keeps the result independent of
 * the machine's language settings.
 */
#include "print/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace belmo::print {

std::string to_lower(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace belmo::print
