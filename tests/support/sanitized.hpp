// Whether the tests are built with a sanitizer (scripts/sanitize). A
// sanitizer keeps freed memory in quarantine, maps shadow memory beside
// every allocation and answers glibc's own heap counts with zeros, so a
// test that holds the code to a bound of memory checks the bound only
// without one; everything else it checks stands either way.
#pragma once

namespace belmo::support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace belmo::support
