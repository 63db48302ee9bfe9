#include "util/memory_reserve.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>

namespace belmo::util {
namespace {

// Enough for the unwinding of a command and the error it answers; small beside
// what the till needs to start (a few hundred megabytes of address space).
constexpr std::size_t kReserveBlocks = 4;
constexpr std::size_t kReserveBlockBytes = std::size_t{1} << 20;

// Mapped without touching: the blocks hold address space (what a limit on it
// counts) but no memory, and unmapped they give it straight back, where a
// freed allocation would stay in the allocator's heaps.
std::array<void*, kReserveBlocks> g_reserve_blocks{};
std::mutex g_reserve_mutex;                       // locking it never allocates
std::atomic<std::size_t> g_given_out{0};  // blocks unmapped, not mapped again

void* map_reserve_block() noexcept {
  void* block = mmap(nullptr, kReserveBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

// Unmaps one block, keeping the last unless `last_too`.
bool give_out_block(bool last_too) noexcept {
  std::lock_guard lock(g_reserve_mutex);
  std::size_t held = 0;
  for (void* block : g_reserve_blocks) held += block != nullptr;
  if (held == 0 || (held == 1 && !last_too)) return false;
  for (void*& block : g_reserve_blocks) {
    if (block == nullptr) continue;
    munmap(block, kReserveBlockBytes);
    block = nullptr;
    g_given_out.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

// Called by operator new when the allocator has no memory: returning makes
// it try again. A thread whose stack unwinds (a destructor, a handler on the
// way out) may take the last block; anyone else gets std::bad_alloc once only
// the last is left, as it would without a reserve.
void on_no_memory() {
  if (give_out_block(/*last_too=*/std::uncaught_exceptions() > 0)) return;
  throw std::bad_alloc();
}

}  // namespace

void install_memory_reserve() noexcept {
  {
    std::lock_guard lock(g_reserve_mutex);
    for (void*& block : g_reserve_blocks) {
      if (block == nullptr) block = map_reserve_block();
      if (block == nullptr) g_given_out.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::set_new_handler(on_no_memory);
}

void refill_memory_reserve() noexcept {
  if (g_given_out.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(g_reserve_mutex);
  for (void*& block : g_reserve_blocks) {
    if (block != nullptr) continue;
    block = map_reserve_block();
    if (block == nullptr) return;  // still short: the next task's end tries again
    g_given_out.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace belmo::util
