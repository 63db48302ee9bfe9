/*
 * Checks the JSON text of the event for a dropped duplicate sale and the equality of lists of
 * order items and of payments. The equality tests build variants that differ from a base record in
 * one field, then run a table of list pairs with the expected answer. Absent values are kept
 * distinct from empty or zero ones throughout.
 */
#include "records/small_payloads.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace belmo::records {
namespace {

// An absent business identifier is written as null instead of being left out, so a receiver finds
// the same four keys each time.
TEST(SaleDuplicateDropped, PayloadKeepsEveryKey) {
  SaleDuplicateDroppedEvent e{"s-1", "o-1", "La orden \"7\" ya fue cobrada en otra caja", "b-1"};
  EXPECT_EQ(sale_duplicate_dropped_event_to_json(e),
            R"({"saleId":"s-1","orderId":"o-1","message":"La orden \"7\" ya fue cobrada en otra caja","businessId":"b-1"})");
  e.business_id.reset();
  EXPECT_EQ(sale_duplicate_dropped_event_to_json(e),
            R"({"saleId":"s-1","orderId":"o-1","message":"La orden \"7\" ya fue cobrada en otra caja","businessId":null})");
}

// Everything but the product is fixed, so two calls with the same identifier give equal items and
// a changed copy differs in just the field that was set.
OrderItem item(std::string product_id) {
  return OrderItem{.product_id = std::move(product_id),
                   .quantity = 2,
                   .order_id = "o-1",
                   .destination = Destination::Mesa,
                   .product_name = "Café",
                   .product_price = 3500,
                   .station_id = "st-1",
                   .station_name = "Barra",
                   .station_type = "bar",
                   .printer = std::nullopt};
}

TEST(OrderListEquality, Items) {
  const OrderItem a = item("p-1");
  const OrderItem b = item("p-2");
  OrderItem printed = a;
  printed.printer = "Cocina";
  OrderItem empty_printer = a;
  empty_printer.printer = "";
  OrderItem spaced = a;
  spaced.product_name = "Café ";
  OrderItem other_destination = a;
  other_destination.destination = Destination::Llevar;

  using L = std::vector<OrderItem>;
  struct Case {
    L left, right;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{}, {a}, false},
      {{a, b}, {a, b}, true},
      {{a, b}, {b, a}, false},  // order counts
      {{a}, {a, a}, false},
      {{a}, {printed}, false},  // differ only in printer
      {{a}, {item("p-1")}, true},  // printer absent on both sides
      {{a}, {empty_printer}, false},  // absent is not an empty text
      {{a}, {spaced}, false},
      {{a}, {other_destination}, false},
  };
  // Each pair is compared in both directions, since the answer must not depend on which list comes
  // first; {a} against {a, a} would reveal a comparison that stops at the end of the left list.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(order_items_equal(cases[i].left, cases[i].right), cases[i].equal) << "case " << i;
    EXPECT_EQ(order_items_equal(cases[i].right, cases[i].left), cases[i].equal) << "case " << i;
  }
}

// Each variant changes one field of cash, so an unequal answer can be traced to that field.
// Swapping two payments also makes the lists unequal.
TEST(OrderListEquality, Payments) {
  const OrderPayments cash{"o-1", 0, 10000, std::nullopt};
  OrderPayments total = cash;
  total.value.reset();
  OrderPayments zero = cash;
  zero.value = 0;
  OrderPayments nequi = cash;
  nequi.payment_method = 1;
  OrderPayments origin = cash;
  origin.origen = "";

  using L = std::vector<OrderPayments>;
  struct Case {
    L left, right;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{cash}, {cash}, true},
      {{total}, {zero}, false},  // absent value is not 0
      {{cash}, {nequi}, false},
      {{cash}, {origin}, false},
      {{cash, nequi}, {nequi, cash}, false},
      {{cash}, {}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(order_payments_equal(cases[i].left, cases[i].right), cases[i].equal) << "case " << i;
  }
}

}  // namespace
}  // namespace belmo::records
