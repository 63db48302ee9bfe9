/*
 * Wraps libsodium's base64 calls: each direction sizes its buffer beforehand, then cuts it to the
 * length really written.
 */
#include "util/base64.hpp"

#include <sodium.h>

namespace belmo::util {
namespace {

int sodium_variant(Base64 v) {
  return v == Base64::Standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64 variant) {
  const int v = sodium_variant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), v);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64 variant) {
  // Four characters carry three bytes; the extra three cover an incomplete last group. Six
  // unpadded characters get 6 bytes of room and decode to 4.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can succeed having stopped early, hence the comparison with
  // the text's end.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_variant(variant)) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace belmo::util
