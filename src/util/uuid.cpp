#include "util/uuid.hpp"

#include "util/fatal.hpp"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace belmo::util {
namespace {

void ensure_sodium() {
  // sodium_init may be called from several threads; the static makes the
  // first call the only one that does any work.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("Failed to initialise the random source");
}

// The random bytes of the ids come from a stream of each thread: ChaCha20
// under a key drawn once from the system's source, with a new nonce for
// every draw. An id then costs no system call, as a sale's draw did when
// each went to the kernel. A child of fork() starts from a copy of its
// parent's stream, which would repeat the parent's next ids: the first draw
// in a child takes a key of its own.
std::atomic<std::uint64_t> g_forks{0};
std::atomic<std::uint64_t> g_keys_drawn{0};

void count_fork_in_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

struct RandomStream {
  std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> key{};
  std::uint64_t draws = 0;
  std::uint64_t forks_seen = 0;
  bool keyed = false;
};

void draw_random(std::uint8_t* out, std::size_t size) {
  static const bool watching_forks = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  if (!watching_forks) {
    randombytes_buf(out, size);
    return;
  }
  thread_local RandomStream stream;
  const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (!stream.keyed || stream.forks_seen != forks) {
    randombytes_buf(stream.key.data(), stream.key.size());
    stream.draws = 0;
    stream.forks_seen = forks;
    stream.keyed = true;
    g_keys_drawn.fetch_add(1, std::memory_order_relaxed);
  }
  std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
  std::memcpy(nonce.data(), &stream.draws, sizeof stream.draws);
  ++stream.draws;
  crypto_stream_chacha20_ietf(out, size, nonce.data(), stream.key.data());
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text of a UUID from 16 random bytes, with its version and variant set.
std::string uuid_text(const std::uint8_t* random) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy(random, random + bytes.size(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10

  static constexpr char digits[] = "0123456789abcdef";
  // Every sale draws a few: written in place, hyphens first, rather than a
  // byte at a time through the string's appends.
  std::string out(36, '-');
  std::size_t at = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = digits[bytes[i] >> 4];
    out[at++] = digits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string new_uuid_v4() {
  ensure_sodium();
  std::array<std::uint8_t, 16> bytes{};
  draw_random(bytes.data(), bytes.size());
  return uuid_text(bytes.data());
}

std::vector<std::string> new_uuids_v4(std::size_t count) {
  std::vector<std::string> out;
  if (count == 0) return out;
  ensure_sodium();
  // A sale's ids fit here; a longer list takes a buffer.
  std::array<std::uint8_t, 16 * 16> inline_random{};
  std::vector<std::uint8_t> heap_random;
  std::uint8_t* random = inline_random.data();
  if (count > 16) {
    heap_random.resize(count * 16);
    random = heap_random.data();
  }
  draw_random(random, count * 16);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(uuid_text(random + i * 16));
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

namespace testing {
std::uint64_t keys_drawn() { return g_keys_drawn.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace belmo::util
