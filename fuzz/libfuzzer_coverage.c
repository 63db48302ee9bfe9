/* Edge coverage for the in-process fuzzing engine from GCC's
 * -fsanitize-coverage=trace-pc: the compiler calls __sanitizer_cov_trace_pc
 * at the start of every basic block, and each call bumps the counter of the
 * edge (previous block, this block) in a table of 8-bit counters that the
 * engine reads after every input, as it reads the counters its own compiler
 * would place. The engine needs a table of code addresses beside the
 * counters, one per counter; it only prints them, so they are the counters'
 * numbers. The comparisons GCC reports with -fsanitize-coverage=trace-cmp go
 * to the engine directly, except the floating ones, which it does not take.
 *
 * Linked first into the fuzz targets built for the engine, so that its
 * __sanitizer_cov_trace_pc is the one used; this file itself is compiled
 * without coverage. Called from whatever thread runs the code. */
#include <stdint.h>

enum { kEdges = 1 << 16 };

static uint8_t edge_counters[kEdges];
static uintptr_t edge_table[2 * kEdges];
static __thread uint32_t previous_block;

void __sanitizer_cov_8bit_counters_init(uint8_t *begin, uint8_t *end);
void __sanitizer_cov_pcs_init(const uintptr_t *begin, const uintptr_t *end);

__attribute__((constructor)) static void register_edge_counters(void) {
  for (uintptr_t i = 0; i < kEdges; ++i) {
    edge_table[2 * i] = i + 1;
    edge_table[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(edge_counters, edge_counters + kEdges);
  __sanitizer_cov_pcs_init(edge_table, edge_table + 2 * kEdges);
}

__attribute__((no_sanitize_address, no_sanitize_undefined, no_sanitize_coverage)) void __sanitizer_cov_trace_pc(void) {
  const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  const uint32_t block = (uint32_t)((pc >> 4) ^ (pc << 8)) & (kEdges - 1);
  uint8_t *counter = &edge_counters[block ^ previous_block];
  *counter = (uint8_t)(*counter + 1);
  previous_block = block >> 1;
}

void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
