// The data set of the sale benchmarks, shared by the in-process benchmark,
// the headless driver and the floor's setup: two products with a recipe each
// (two ingredients in stock), and the sale every run records: two items, one
// of each product. Plain C-compatible text so the floor can use the same SQL.
#pragma once

// Written once into a migrated database.sqlite of the business.
#define BELMO_BENCH_SALE_SEED_SQL                                                              \
  "INSERT INTO ingredients (id, name, stock, unit) VALUES ('ing-milk', 'Leche', 1000000, 'ml'), " \
  "('ing-beans', 'Café en grano', 1000000, 'g');"                                            \
  "INSERT INTO products (id, name, price) VALUES ('p1', 'Café con leche', 3500), "              \
  "('p2', 'Tinto', 2000);"                                                                    \
  "INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p1', 'ing-milk', 150), "  \
  "('p1', 'ing-beans', 18), ('p2', 'ing-beans', 12);"

// The business every run opens.
#define BELMO_BENCH_SALE_BUSINESS "bench-sale"

// The "create_sale" arguments, as the front end sends them.
#define BELMO_BENCH_SALE_ARGS                                                                    \
  "{\"sale\":{\"items\":[{\"productId\":\"p1\",\"productName\":\"Café con leche\","           \
  "\"productUnitPrice\":3500,\"quantity\":2},{\"productId\":\"p2\",\"productName\":\"Tinto\"," \
  "\"productUnitPrice\":2000,\"quantity\":1}],\"destination\":\"Mesa\",\"paymentMethod\":1}}"
