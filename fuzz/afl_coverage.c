/* Edge coverage for the fuzzing engine from GCC's -fsanitize-coverage=trace-pc:
 * the compiler calls __sanitizer_cov_trace_pc at the start of every basic
 * block, and each call marks the edge (previous block, this block) in the
 * engine's shared coverage map, as the engine's own instrumentation would.
 * Linked only into the fuzz targets built for the engine; this file itself is
 * compiled without coverage. Called from whatever thread runs the code. */
#include <stdint.h>

extern uint8_t *__afl_area_ptr;

static __thread uint32_t previous_block;

__attribute__((no_sanitize_address, no_sanitize_undefined, no_sanitize_coverage)) void __sanitizer_cov_trace_pc(void) {
  const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  const uint32_t block = (uint32_t)((pc >> 4) ^ (pc << 8)) & 0xFFFFu;
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}
