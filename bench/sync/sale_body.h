/* The queued sale of the drain benchmarks: the payload bench_sync_drain and
   bench_sale_busy queue, the same text, byte for byte, as the drain's batch
   body carries it (members in name order, no spaces), so that the floor,
   which sends the queued payloads as they are, sends the same bytes. */
#ifndef BELMO_BENCH_SALE_BODY_H
#define BELMO_BENCH_SALE_BODY_H

#include <stdio.h>

/* Writes sale number `n`'s id into `out`; gives its length. */
static inline int bench_sale_id(char* out, size_t size, int n) { return snprintf(out, size, "bench-sale-%06d", n); }

/* Writes sale number `n` into `out`; gives its length. */
static inline int bench_sale_json(char* out, size_t size, int n) {
  return snprintf(out, size,
                  "{\"createdAt\":\"2026-12-15T12:%02d:%02d.000Z\",\"destination\":\"local\",\"id\":\"bench-sale-%06d\","
                  "\"items\":[{\"productId\":\"p-cafe\",\"quantity\":1,\"unitPrice\":3500},"
                  "{\"productId\":\"p-medialuna\",\"quantity\":2,\"unitPrice\":1200}],"
                  "\"paymentMethod\":1,\"total\":5900}",
                  (n / 60) % 60, n % 60, n);
}

#endif
