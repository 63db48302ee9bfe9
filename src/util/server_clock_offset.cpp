/*
 * Holds one process-wide optional behind a mutex, since its flag and its number could otherwise be
 * read half-written by another thread.
 */
#include "util/server_clock_offset.hpp"

#include <mutex>

namespace belmo::util {
namespace {

std::mutex g_mutex;
std::optional<std::int64_t> g_offset_ms;

}  // namespace

std::optional<std::int64_t> server_clock_offset_ms() {
  std::lock_guard lock(g_mutex);
  return g_offset_ms;
}

void set_server_clock_offset_ms(std::optional<std::int64_t> offset_ms) {
  std::lock_guard lock(g_mutex);
  g_offset_ms = offset_ms;
}

}  // namespace belmo::util
