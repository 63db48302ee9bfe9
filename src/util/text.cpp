#include "util/text.hpp"

#include "util/windows1252.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace belmo::util {
namespace {

// The longest UTF-8 sequence; decoding looks at no more than this many bytes
// at a time, so the helpers work on texts of any length with ICU's 32-bit
// offsets.
constexpr size_t kMaxSequence = 4;

const auto* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// Decodes the character that starts at `pos`. Sets `length` to the bytes it
// takes; a malformed sequence gives a negative code point and a length of
// at least one byte.
UChar32 decode_at(std::string_view text, size_t pos, size_t& length) {
  const auto window = static_cast<int32_t>(std::min(kMaxSequence, text.size() - pos));
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes_of(text) + pos, i, window, c);
  length = static_cast<size_t>(i);
  return c;
}

// Decodes the character that ends just before `end` and starts no earlier
// than `floor`, as decode_at does.
UChar32 decode_before(std::string_view text, size_t floor, size_t end, size_t& length) {
  const size_t start = end - std::min(kMaxSequence, end - floor);
  auto i = static_cast<int32_t>(end - start);
  UChar32 c = 0;
  // ICU's macro casts in the old style inside its own expansion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
  U8_PREV(bytes_of(text) + start, 0, i, c);
#pragma GCC diagnostic pop
  length = end - start - static_cast<size_t>(i);
  return c;
}

// The case maps between upper-casings, on one shelf shared by every thread: a
// UCaseMap may not be used by two threads at once, and a map kept per thread
// would need a thread_local with a destructor, whose registration at the
// thread's first call allocates and, when that fails, ends the process. A
// call takes a map from the shelf (or opens one) and puts it back; a map put
// back to a full shelf is closed.
constexpr size_t kShelvedCaseMaps = 4;

struct CaseMapShelf {
  std::mutex mutex;
  std::array<UCaseMap*, kShelvedCaseMaps> maps{};
  size_t count = 0;
};

CaseMapShelf& case_map_shelf() {
  static CaseMapShelf* shelf = new CaseMapShelf;  // never destroyed: any thread may upper-case until the end
  return *shelf;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const {
    if (map == nullptr) return;
    CaseMapShelf& shelf = case_map_shelf();
    {
      std::lock_guard lock(shelf.mutex);
      if (shelf.count < kShelvedCaseMaps) {
        shelf.maps[shelf.count++] = map;
        return;
      }
    }
    ucasemap_close(map);
  }
};

// A map of the root locale, off the shelf or new; none when ICU cannot open
// one.
std::unique_ptr<UCaseMap, CaseMapCloser> take_case_map() {
  CaseMapShelf& shelf = case_map_shelf();
  {
    std::lock_guard lock(shelf.mutex);
    if (shelf.count > 0) return std::unique_ptr<UCaseMap, CaseMapCloser>(shelf.maps[--shelf.count]);
  }
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* opened = ucasemap_open("", 0, &status);  // "" is the root locale
  if (U_FAILURE(status)) {
    ucasemap_close(opened);
    return nullptr;
  }
  return std::unique_ptr<UCaseMap, CaseMapCloser>(opened);
}

}  // namespace

bool is_white_space(char32_t code_point) {
  return code_point <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

std::string trim_white_space(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    size_t length = 0;
    const UChar32 c = decode_at(text, begin, length);
    if (c < 0 || u_isUWhiteSpace(c) == 0) break;
    begin += length;
  }
  while (end > begin) {
    size_t length = 0;
    const UChar32 c = decode_before(text, begin, end, length);
    if (c < 0 || u_isUWhiteSpace(c) == 0) break;
    end -= length;
  }
  return std::string(text.substr(begin, end - begin));
}

double number_or_zero(std::string_view text) {
  const std::string trimmed = trim_white_space(text);
  double value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (ec != std::errc{} || end != trimmed.data() + trimmed.size() || !std::isfinite(value)) return 0;
  return value;
}

std::string to_upper(std::string_view text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX - 16)) return std::string(text);
  const std::unique_ptr<UCaseMap, CaseMapCloser> map = take_case_map();
  if (!map) return std::string(text);

  // Most texts keep their length; when the buffer is too small ICU says how
  // long the result is and the mapping runs once more.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                 text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && written > 0) {
      out.assign(static_cast<size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status) || written < 0 || static_cast<size_t>(written) > out.size()) break;
    out.resize(static_cast<size_t>(written));
    return out;
  }
  return std::string(text);
}

bool is_valid_utf8(std::string_view text) {
  // The ASCII between the other characters (nearly all of most texts) is
  // passed over eight bytes at a time: each ASCII byte is a character of
  // its own, and a character of more bytes holds no ASCII byte.
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  size_t pos = 0;
  while (pos < text.size()) {
    for (std::uint64_t word = 0; pos + 8 <= text.size(); pos += 8) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & kHighs) != 0) break;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    if (pos == text.size()) break;
    size_t length = 0;
    if (decode_at(text, pos, length) < 0) return false;
    pos += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    const char32_t c = utf8_code_point_at(text, pos, length);
    if (c == U'\uFFFD') {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length == 0 ? 1 : length;
  }
  return out;
}

}  // namespace belmo::util
