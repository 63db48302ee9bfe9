// The data set of the sale benchmarks, shared by the in-process benchmark,
// the headless driver and the floor's setup: two products with a recipe each
// (two ingredients in stock), and the sale every run records: two items, one
// of each product. Besides them, the big sale's catalogue: 200 products
// "big-001".."big-200", each with a recipe of two ingredients (one of the 20
// "ing-big-NN", and the beans), so that a sale of up to 200 items has a
// product and a recipe for each item. Plain C-compatible text so the floor
// can use the same SQL and the same items.
#pragma once

#include <stdio.h>
#include <string.h>

// Written once into a migrated database.sqlite of the business.
#define BELMO_BENCH_SALE_SEED_SQL                                                              \
  "INSERT INTO ingredients (id, name, stock, unit) VALUES ('ing-milk', 'Leche', 1000000, 'ml'), " \
  "('ing-beans', 'Café en grano', 1000000, 'g');"                                            \
  "INSERT INTO products (id, name, price) VALUES ('p1', 'Café con leche', 3500), "              \
  "('p2', 'Tinto', 2000);"                                                                    \
  "INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p1', 'ing-milk', 150), "  \
  "('p1', 'ing-beans', 18), ('p2', 'ing-beans', 12);"                                          \
  BELMO_BENCH_BIG_SEED_SQL

// The big sale's catalogue (see belmo_bench_big_item for its items).
#define BELMO_BENCH_BIG_ITEMS 200
#define BELMO_BENCH_BIG_N(last) "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " last ") "
#define BELMO_BENCH_BIG_SEED_SQL                                                                        \
  "INSERT INTO ingredients (id, name, stock, unit) " BELMO_BENCH_BIG_N("20")                          \
  "SELECT printf('ing-big-%02d', i - 1), printf('Insumo %02d', i - 1), 1000000000, 'g' FROM n;"       \
  "INSERT INTO products (id, name, price) " BELMO_BENCH_BIG_N("200")                                  \
  "SELECT printf('big-%03d', i), printf('Producto %03d', i), 1000 + 10 * i FROM n;"                   \
  "INSERT INTO recipes (product_id, ingredient_id, quantity) " BELMO_BENCH_BIG_N("200")               \
  "SELECT printf('big-%03d', i), printf('ing-big-%02d', i % 20), 10 + i % 7 FROM n "                 \
  "UNION ALL SELECT printf('big-%03d', i), 'ing-beans', 5 FROM n;"

// The business every run opens.
#define BELMO_BENCH_SALE_BUSINESS "bench-sale"

// The "create_sale" arguments, as the front end sends them.
#define BELMO_BENCH_SALE_ARGS                                                                    \
  "{\"sale\":{\"items\":[{\"productId\":\"p1\",\"productName\":\"Café con leche\","           \
  "\"productUnitPrice\":3500,\"quantity\":2},{\"productId\":\"p2\",\"productName\":\"Tinto\"," \
  "\"productUnitPrice\":2000,\"quantity\":1}],\"destination\":\"Mesa\",\"paymentMethod\":1}}"

// Item `i` (1..BELMO_BENCH_BIG_ITEMS) of a big sale: one of each product of
// the big catalogue, at its price, 1 to 3 of it.
static inline void belmo_bench_big_item(int i, char id[16], char name[32], long long* unit_price,
                                        long long* quantity) {
  snprintf(id, 16, "big-%03d", i);
  snprintf(name, 32, "Producto %03d", i);
  *unit_price = 1000 + 10LL * i;
  *quantity = 1 + i % 3;
}

// The "create_sale" arguments of a sale of `items` items: the two-item sale
// above for 2, else items 1..`items` of the big sale (at most
// BELMO_BENCH_BIG_ITEMS). Gives the text's length, or 0 when `size` is too
// small or `items` out of range.
static inline size_t belmo_bench_sale_args(int items, char* out, size_t size) {
  if (items == 2) {
    const size_t n = strlen(BELMO_BENCH_SALE_ARGS);
    if (n >= size) return 0;
    memcpy(out, BELMO_BENCH_SALE_ARGS, n + 1);
    return n;
  }
  if (items < 1 || items > BELMO_BENCH_BIG_ITEMS) return 0;
  size_t used = snprintf(out, size, "{\"sale\":{\"items\":[");
  for (int i = 1; i <= items && used < size; ++i) {
    char id[16], name[32];
    long long price, quantity;
    belmo_bench_big_item(i, id, name, &price, &quantity);
    used += snprintf(out + used, size - used,
                     "%s{\"productId\":\"%s\",\"productName\":\"%s\",\"productUnitPrice\":%lld,\"quantity\":%lld}",
                     i > 1 ? "," : "", id, name, price, quantity);
  }
  if (used < size) used += snprintf(out + used, size - used, "],\"destination\":\"Mesa\",\"paymentMethod\":1}}");
  return used < size ? used : 0;
}
