// Random identifiers: version 4 UUIDs drawn from a ChaCha20 stream of each
// thread keyed from libsodium's random source,
// written the usual way (36 lower-case characters, hyphens at 8-4-4-4-12).
// Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::util {

// A fresh random UUID, for example "3f2b8c1e-9a4d-4e7f-b2c5-0d1e6a7b8c9f":
// version nibble 4, variant bits 10 (RFC 4122).
std::string new_uuid_v4();

// `count` fresh random UUIDs as new_uuid_v4 makes them, their randomness
// drawn in one call to the stream (a sale's items take one each).
std::vector<std::string> new_uuids_v4(std::size_t count);

// Whether `text` is a UUID in the hyphenated 8-4-4-4-12 form, hexadecimal
// digits of either case, any version.
bool is_uuid(std::string_view text);

namespace testing {
// The keys drawn from the system's source so far: one for each thread that
// made an id, and one more in a child of fork() that makes one.
std::uint64_t keys_drawn();
}  // namespace testing

}  // namespace belmo::util
