// The business header, the recipe, kitchen and delivery tickets, printed on
// the directory spooler of a temporary folder.
#include "spool_fixture.hpp"

#include "config/config.hpp"
#include "print/kitchen.hpp"
#include "print/markup.hpp"
#include "print/printer.hpp"
#include "print/tickets.hpp"
#include "records/customer.hpp"
#include "records/order_record.hpp"
#include "support/captured_output.hpp"
#include "support/settable_clock.hpp"
#include "util/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace belmo::print {
namespace {

using test::bytes;
using test::hex;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// 07/03/2026 09:05 in the zone the tests set (UTC).
util::Instant printing_time() { return util::Instant(std::chrono::seconds(1772874300)); }

// Without a station the item stays out of the tickets that build_kitchen_tickets makes, so only
// the tests that group by station need to pass one.
records::OrderItem ticket_item(std::uint16_t quantity, std::string name, std::uint32_t price, records::Destination to,
                        std::optional<std::string> station = std::nullopt) {
  records::OrderItem out;
  // Reads the name before the move two lines below leaves it unspecified, so this line has to stay
  // above that one.
  out.product_id = "p-" + name;
  out.quantity = quantity;
  out.product_name = std::move(name);
  out.product_price = price;
  out.destination = to;
  out.station_id = std::move(station);
  return out;
}

// Three item lines with quantities 2, 1 and 3, one for each destination. The line count and the
// unit count differ (3 against 6), so a buzzer count of 3 shows that lines are counted.
records::Order order_12() {
  records::Order order;
  order.id = "o-1";
  order.order_number = "12";
  order.items = {ticket_item(2, "Pan", 1500, records::Destination::Mesa, "s1"),
                 ticket_item(1, "Café", 2000, records::Destination::Llevar, "s1"),
                 ticket_item(3, "Jugo", 4000, records::Destination::Delivery, "s1")};
  order.kitchen_note = "sin cebolla";
  return order;
}

// The lines of a rendered text (without their line ends).
std::vector<std::string> lines_of(const std::string& text) {
  // A line end closes a line and does not open another: "a\n\n" gives "a" and "", and an empty
  // text gives no lines.
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

// The lines from the one that starts with `first` up to, not including, the
// one that starts with `stop`.
std::vector<std::string> section(const std::string& text, std::string_view first, std::string_view stop) {
  // Stays empty when no line starts with `first`, so a missing heading shows up as a failed
  // comparison in the caller.
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : lines_of(text)) {
    if (!inside && line.starts_with(first)) inside = true;
    // Looked at only once inside, so a line with this prefix above the section does not end it. A
    // prefix that matches no line takes the rest of the text, which is how "never" is used below.
    if (inside && line.starts_with(stop)) break;
    if (inside) out.push_back(line);
  }
  return out;
}

// Fixes the zone and the clock, so that every ticket printed through the spooler carries
// 07/03/2026 09:05 and its bytes can be compared whole.
class TicketsTest : public ::testing::Test {
 protected:
  ::belmo::test::ScopedTimeZone zone{"UTC0"};
  ::belmo::test::ScopedClock clock{printing_time()};
  // A new folder for each test: a printer exists only once its folder is added, and only_job can
  // rely on no job being left from another test.
  test::SpoolFolder spool;
  // Holds what the print functions write to the standard output, which two of the tests look into.
  support::CapturedOutput out;

  // Settings naming both printers, each installed in the spool folder.
  config::Config installed(const std::string& main, const std::string& kitchen) {
    // The folder names and the names in the settings must be the same text, since a printer is
    // looked up by its exact name.
    spool.add_printer(kitchen);
    spool.add_printer(main);
    config::Config settings;
    settings.printer_name = main;
    settings.kitchen_printer_name = kitchen;
    return settings;
  }
};

// The two digits must stand together: "POS-80 USB" and "COCINA 80mm" give 48, while "Caja 8 0"
// gives 32 like a name without them.
TEST(TicketWidth, Is48ColumnsWhenThePrinterNameHolds80) {
  EXPECT_EQ(ticket_width("POS-80 USB"), 48);
  EXPECT_EQ(ticket_width("COCINA 80mm"), 48);
  EXPECT_EQ(ticket_width("POS-58"), 32);
  EXPECT_EQ(ticket_width("Caja 8 0"), 32);
  EXPECT_EQ(ticket_width(""), 32);
}

// Empty settings do not shorten the header: the name and address lines keep their markers around
// nothing, and the NIT and TEL labels print without a value.
TEST_F(TicketsTest, RecipeWithEmptyBusinessFieldsPrintsTheSevenHeaderLinesThenTheText) {
  spool.add_printer("POS-58");
  config::Config settings;
  settings.printer_name = "POS-58";
  ASSERT_TRUE(print_recipe_ticket(settings, "<w=3>x</w>\n**Total**"));

  const std::string expected = bytes("1D 7C 04") +
                               bytes("1B 21 30 1B 21 00") + "\n" +          // "# "
                               bytes("1B 45 01 1B 45 00") + "\n" +          // "****"
                               bytes("1B 45 01") + spaces(13) + "NIT:" + bytes("1B 45 00") + "\n" +
                               bytes("1B 45 01") + spaces(13) + "TEL:" + bytes("1B 45 00") + "\n" +
                               "\n" +
                               bytes("1B 45 01") + spaces(3) + "Fecha: 07/03/2026 09:05" + bytes("1B 45 00") + "\n" +
                               "\n" +
                               "\n" +
                               // The caller's text is not rendered; its prefixes still take effect.
                               "<w=3>x</w>\n" + bytes("1B 45 01") + "Total" + bytes("1B 45 00") + "\n" +
                               "\n" + bytes("1D 56 00");
  const auto job = spool.only_job("POS-58");
  ASSERT_TRUE(job);
  EXPECT_EQ(hex(*job), hex(expected));
  EXPECT_TRUE(out.wait_for_line(support::CapturedOutput::Stream::Out, "Printing recipe on printer: POS-58"));
}

// The width comes from the printer's name alone; nothing else in the settings asks for 48 columns.
TEST_F(TicketsTest, RecipeOnAnEightyMillimetrePrinterUses48Columns) {
  spool.add_printer("POS-80 USB");
  config::Config settings;
  settings.printer_name = "POS-80 USB";
  settings.enterprise_name = "Panadería La Esquina Dorada";
  settings.enterprise_nit = "900123";
  ASSERT_TRUE(print_recipe_ticket(settings, ""));

  // Margins count bytes, not letters. "Panadería La Esquina" has 20 letters but 21 bytes, as the í
  // takes two, so (24 - 21) / 2 = 1 space follows the "# " marker; "Dorada" gets (24 - 6) / 2 = 9.
  const std::string content = recipe_ticket_content(settings, "", "07/03/2026 09:05");
  // 24 columns of double size hold the whole name (28 bytes do not fit: two lines at 32).
  EXPECT_THAT(lines_of(content), ElementsAreArray(std::vector<std::string>{"#  Panadería La Esquina", "#          Dorada", "****",
                                                   "**" + spaces(17) + "NIT: 900123**", "**" + spaces(21) + "TEL:**", "",
                                                   "**" + spaces(11) + "Fecha: 07/03/2026 09:05**", "", ""}));
  const auto job = spool.only_job("POS-80 USB");
  ASSERT_TRUE(job);
  // The layout is pinned above, so this only checks that the job is that same content as a stream,
  // followed by an empty line and the cut.
  EXPECT_EQ(hex(*job), hex(ticket_stream(content) + "\n" + bytes("1D 56 00")));
}

TEST_F(TicketsTest, AnUnknownPrinterIsNotFoundAndNothingIsSent) {
  spool.add_printer("POS-58");
  config::Config settings;
  // One name differs in case, one is empty and one has a trailing space: the lookup neither folds
  // nor trims, and the error carries the name just as it was given.
  for (const std::string name : {"pos-58", "", "POS-58 "}) {
    settings.printer_name = name;
    const auto printed = print_recipe_ticket(settings, "x");
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error(), PrinterError::printer_not_found(name));
  }
  EXPECT_TRUE(spool.jobs("POS-58").empty());
}

TEST_F(TicketsTest, KitchenTicketOfThreeItemsRingsThreeTimesAfterTheCut) {
  // Neither name holds 80, so the kitchen ticket is 32 columns wide.
  const config::Config settings = installed("Caja", "Cocina");
  ASSERT_TRUE(print_kitchen_ticket(settings, order_12()));

  // Each item row is filled up with spaces to 32 bytes: Pan takes 17 + 15, Café 21 + 11 (its é
  // counts as two) and Jugo 22 + 10. The note is printed in capitals and centred: (32 - 11) / 2 =
  // 10 spaces after its "## " marker.
  const std::string content = "\n\n\n\n\n"
                              "#    Orden #12\n"
                              "**         Hora: 09:05**\n"
                              "\n"
                              "\n"
                              "## 2    Pan     Mesa" + spaces(15) + "\n"
                              "## 1    Café     Llevar" + spaces(11) + "\n"
                              "## 3    Jugo     Delivery" + spaces(10) + "\n"
                              "\n"
                              "**             Nota**\n"
                              "##           SIN CEBOLLA\n"
                              "\n\n"
                              "\n\n";
  EXPECT_EQ(kitchen_ticket_content(order_12(), 32, "09:05"), content);
  const auto job = spool.only_job("Cocina");
  ASSERT_TRUE(job);
  // The buzzer command follows the cut, and its 03 is the number of item lines. The recipe and
  // delivery jobs end at 1D 56 00.
  EXPECT_EQ(hex(*job), hex(ticket_stream(content) + "\n" + bytes("1D 56 00 1B 42 03 04")));
  EXPECT_TRUE(spool.jobs("Caja").empty());
  // The output line shows the order's note as it was entered, in small letters, and not the
  // capitals of the ticket.
  EXPECT_THAT(out.out(), HasSubstr("Printing kitchen order: "));
  EXPECT_THAT(out.out(), HasSubstr("sin cebolla"));
}

TEST_F(TicketsTest, KitchenTicketWithoutANoteAndOnAMissingPrinter) {
  records::Order order = order_12();
  // A note that is not set and one that is empty must give the same ticket, without the title.
  for (const std::optional<std::string>& note : {std::optional<std::string>(), std::optional<std::string>("")}) {
    order.kitchen_note = note;
    const std::string content = kitchen_ticket_content(order, 48, "09:05");
    EXPECT_THAT(content, Not(HasSubstr("Nota")));
    // At 48 columns the Jugo row is 22 + 26. The six line ends are the row's own, the empty line
    // under the items and the four that close the ticket.
    EXPECT_TRUE(content.ends_with("Delivery" + spaces(26) + "\n\n\n\n\n\n"));
  }
  config::Config settings;
  // This test adds no printer folder, so any name is unknown. The error must name the kitchen
  // printer, not the main one.
  settings.kitchen_printer_name = "COCINA 80mm";
  EXPECT_EQ(print_kitchen_ticket(settings, order).error(), PrinterError::printer_not_found("COCINA 80mm"));
}

// The count is sent as a single byte of the buzzer command. Without the limit 256 items would
// become 0 and 300 would become 44, so both sides of 255 are tried.
TEST(KitchenBuzzer, CountsTheItemsHeldAt255) {
  for (const auto& [items, count] : std::vector<std::pair<std::size_t, int>>{{0, 0}, {3, 3}, {255, 255}, {256, 255},
                                                                             {300, 255}}) {
    records::Order order;
    order.items.resize(items);
    EXPECT_EQ(kitchen_buzzer_count(order), count) << items;
  }
}

// Also checks that each ticket is a copy of the whole order with only the items cut down, so the
// kitchen still sees the number and the notes.
TEST(BuildKitchenTickets, OneTicketPerStationInOrderOfFirstAppearance) {
  records::Order order = order_12();
  order.note = "n";
  // The two "bar" items have others between them and must still share one ticket, in their own
  // order. "b" has no station and "d" an empty one, and both are left out.
  order.items = {ticket_item(1, "a", 1, records::Destination::Mesa, "bar"), ticket_item(1, "b", 1, records::Destination::Mesa),
                 ticket_item(1, "c", 1, records::Destination::Mesa, "grill"),
                 ticket_item(1, "d", 1, records::Destination::Mesa, ""), ticket_item(1, "e", 1, records::Destination::Mesa, "bar")};
  const auto tickets = build_kitchen_tickets(order);
  ASSERT_EQ(tickets.size(), 2u);
  std::vector<std::vector<std::string>> names;
  for (const records::Order& ticket : tickets) {
    EXPECT_EQ(ticket.id, order.id);
    EXPECT_EQ(ticket.order_number, order.order_number);
    EXPECT_EQ(ticket.note, order.note);
    EXPECT_EQ(ticket.kitchen_note, order.kitchen_note);
    std::vector<std::string> items;
    for (const auto& i : ticket.items) items.push_back(i.product_name);
    names.push_back(items);
  }
  EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"a", "e"}, {"c"}}));

  // With no item left to route there is no ticket at all, rather than one without items.
  order.items = {ticket_item(1, "b", 1, records::Destination::Mesa), ticket_item(1, "d", 1, records::Destination::Mesa, "")};
  EXPECT_TRUE(build_kitchen_tickets(order).empty());
}

// ---- the delivery ticket ----

records::Customer named(std::string name) {
  records::Customer customer;
  customer.id = "0";
  customer.name = std::move(name);
  return customer;
}

records::OrderPayments pay(std::uint8_t method, std::optional<std::uint32_t> value) {
  records::OrderPayments payment;
  payment.payment_method = method;
  payment.value = value;
  return payment;
}

// Total 43500: 2 x 15000 + 1 x 13500.
records::Order delivery_order() {
  records::Order order;
  order.id = "o-7";
  order.order_number = "7";
  // The items carry no station, which the delivery ticket does not need.
  order.items = {ticket_item(2, "Hamburguesa", 15000, records::Destination::Delivery),
                 ticket_item(1, "Papas", 13500, records::Destination::Delivery)};
  return order;
}

// Each case starts from the same order and customer and compares only the part between the
// customer's name and the products title, so the header can change without touching these lists.
TEST(DeliveryTicketContent, CustomerNotesAndPaymentsBlocks) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string name;
    // Gets a fresh order and customer to alter, so no case sees what another one set.
    std::function<void(records::Order&, records::Customer&)> change;
    Lines expected;  // from "Nombre:" up to the products title
  };
  const std::vector<Case> cases = {
      {"a customer with only a name", [](auto&, auto&) {},
       {"Nombre: Cliente no registrado", "**TOTAL: $43500**", "", ""}},
      {"every customer field and note",
       [](records::Order& o, records::Customer& c) {
         c.address = "Calle 1";
         c.phone = "300";
         c.email = "a@b.co";
         // Set but empty: the title and an empty line are still printed. The empty kitchen note of
         // the next case prints nothing, so the two kinds of note follow different rules. The
         // order's note comes first, under the same title as the customer's.
         c.note = "";
         o.note = "timbre";
         o.kitchen_note = "sin cebolla";
       },
       {"Nombre: Cliente no registrado", "Dirección: Calle 1", "Teléfono: 300", "Email: a@b.co",
        "**TOTAL: $43500**", "", "", "**Nota del cliente:**", "timbre", "", "**Nota del cliente:**", "", "",
        "**Nota de cocina:**", "sin cebolla", ""}},
      {"an empty kitchen note prints no block", [](records::Order& o, auto&) { o.kitchen_note = ""; },
       {"Nombre: Cliente no registrado", "**TOTAL: $43500**", "", ""}},
      {"cash with change, exact cash, a card without value, code 7",
       [](records::Order& o, auto&) {
         // Change is worked out for each cash payment against the whole total: 50000 - 43500 =
         // 6500, while the exact 43500 gets no Vueltas line. A card without a value shows the
         // total, and a code without a name of its own prints as Otro.
         o.payments = std::vector{pay(0, 50000), pay(0, 43500), pay(3, std::nullopt), pay(7, 100)};
       },
       {"Nombre: Cliente no registrado", "**TOTAL: $43500**", "", "", "**Pagos:**", "- Efectivo: $50000",
        "  Vueltas: $6500", "- Efectivo: $43500", "- Tarjeta: $43500", "- Otro: $100", ""}},
      {"an empty payment list", [](records::Order& o, auto&) { o.payments = std::vector<records::OrderPayments>{}; },
       {"Nombre: Cliente no registrado", "**TOTAL: $43500**", "", "", "**Pagos:**", ""}},
  };
  for (const Case& c : cases) {
    records::Order order = delivery_order();
    records::Customer customer = named("Cliente no registrado");
    c.change(order, customer);
    const std::string content = delivery_ticket_content({}, order, customer, 32, "07/03/2026 09:05");
    // The stop line is built with the margin of the title at 32 columns, (32 - 9) / 2 - 1 = 10. At
    // another width the section would run on to the end.
    EXPECT_EQ(section(content, "Nombre:", fmt::format("**{}PRODUCTOS", spaces(10))), c.expected) << c.name;
  }
}

TEST(DeliveryTicketContent, HeaderTitleAndProducts) {
  config::Config settings;
  settings.enterprise_name = "Pan";
  const std::string content = delivery_ticket_content(settings, delivery_order(), named("Ana"), 32, "07/03/2026 09:05");
  const auto lines = lines_of(content);
  // Guards the fixed indices below, which would read past the end of a shorter ticket.
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0], "#       Pan");
  // The date is at index 5 because the name fits on one line: name, address, NIT, TEL, an empty
  // line, date. A name that wraps onto a second line would move everything after it down by one.
  EXPECT_EQ(lines[5], "**   Fecha: 07/03/2026 09:05**");
  EXPECT_THAT(std::vector(lines.begin() + 7, lines.begin() + 11),
              ElementsAreArray(std::vector<std::string>{"#    Domicilio", spaces(12) + "Orden #7", "", "**" + spaces(6) + "DATOS DEL CLIENTE**"}));
  // No line starts with "never", so this takes the rest of the ticket, its closing empty lines
  // included.
  EXPECT_THAT(section(content, "**" + spaces(10) + "PRODUCTOS", "never"),
              ElementsAreArray(std::vector<std::string>{"**" + spaces(10) + "PRODUCTOS**", "- 2 x Hamburguesa = $30000", "- 1 x Papas = $13500",
                                "", "", "", ""}));
}

// Uses the largest quantity and price the fields can hold: 65535 x 4294967295 = 281470681677825,
// which needs 48 bits, plus 8589934590 for the second item.
TEST(DeliveryTicketContent, AmountsDoNotWrapPast32Bits) {
  records::Order order;
  order.order_number = "9";
  order.items = {ticket_item(65535, "A", 4294967295u, records::Destination::Delivery),
                 ticket_item(2, "B", 4294967295u, records::Destination::Delivery)};
  // The largest payment is still below the true total, so no change is due. A total cut to 32 bits
  // would be 4294901759 and would print a Vueltas line of 65536.
  order.payments = std::vector{pay(0, 4294967295u)};
  const std::string content = delivery_ticket_content({}, order, named("Ana"), 32, "d");
  EXPECT_THAT(content, HasSubstr("**TOTAL: $281479271612415**"));
  EXPECT_THAT(content, HasSubstr("- 65535 x A = $281470681677825\n"));
  EXPECT_THAT(content, HasSubstr("- 2 x B = $8589934590\n"));
  EXPECT_THAT(content, Not(HasSubstr("Vueltas")));
}

TEST_F(TicketsTest, DeliveryTicketGoesToTheMainPrinterWithoutBuzzer) {
  // The name without 80 gives the 32 columns used for the expected content below.
  config::Config settings = installed("POS-58", "Cocina");
  records::Order order = delivery_order();
  order.payments = std::vector{pay(0, 50000)};
  ASSERT_TRUE(print_delivery_ticket(settings, order, named("Ana")));
  const auto job = spool.only_job("POS-58");
  ASSERT_TRUE(job);
  const std::string content = delivery_ticket_content(settings, order, named("Ana"), 32, "07/03/2026 09:05");
  EXPECT_EQ(hex(*job), hex(ticket_stream(content) + "\n" + bytes("1D 56 00")));
  EXPECT_THAT(content, HasSubstr("  Vueltas: $6500\n"));
  EXPECT_TRUE(spool.jobs("Cocina").empty());

  // The kitchen printer is still installed here, so the error also shows that a missing main
  // printer is not replaced by the other one.
  settings.printer_name = "POS-80";
  EXPECT_EQ(print_delivery_ticket(settings, order, named("Ana")).error(), PrinterError::printer_not_found("POS-80"));
}

// ---- text from data ----

// A value holding printer commands prints as the same ticket with those bytes
// gone, on every ticket that takes text from data: the drawer pulse and the
// cut never come from data, and widths count only what is printed.
TEST_F(TicketsTest, ControlCharactersInDataPrintAsTextOnEveryTicket) {
  using namespace std::string_literals;
  // ESC p 0 (the drawer pulse), GS V 0 (the cut), a NUL.
  const std::string dirty = "Tim\x1Bp\x00\x19\u00fa" "bre\x1DV\x00!\x00" "9"s;
  // Only the control bytes disappear. The p after ESC, the V after GS and the "!" between the NULs
  // are ordinary characters and stay, but no longer act as part of a command.
  const std::string clean = "Tim" "p\u00fa" "breV!9";
  // Everything a ticket can take text from. Each print builds its own, so a value put in by one
  // case cannot reach the next.
  struct Inputs {
    config::Config settings;
    records::Order order;
    records::Customer customer;
    std::string text;
  };
  enum class Ticket { Kitchen, Delivery, Recipe };
  struct Case {
    std::string name;
    Ticket ticket;
    // Stores the value in the one field under test; it is called once with the dirty value and
    // once with the clean one.
    std::function<void(Inputs&, const std::string&)> put;
  };
  const std::vector<Case> cases = {
      {"kitchen note", Ticket::Kitchen, [](Inputs& in, const std::string& v) { in.order.kitchen_note = v; }},
      {"kitchen product name", Ticket::Kitchen, [](Inputs& in, const std::string& v) { in.order.items[0].product_name = v; }},
      {"kitchen order number", Ticket::Kitchen, [](Inputs& in, const std::string& v) { in.order.order_number = v; }},
      {"order note", Ticket::Delivery, [](Inputs& in, const std::string& v) { in.order.note = v; }},
      {"delivery kitchen note", Ticket::Delivery, [](Inputs& in, const std::string& v) { in.order.kitchen_note = v; }},
      {"delivery product name", Ticket::Delivery, [](Inputs& in, const std::string& v) { in.order.items[1].product_name = v; }},
      {"customer name", Ticket::Delivery, [](Inputs& in, const std::string& v) { in.customer.name = v; }},
      {"customer address", Ticket::Delivery, [](Inputs& in, const std::string& v) { in.customer.address = v; }},
      {"customer phone", Ticket::Delivery, [](Inputs& in, const std::string& v) { in.customer.phone = v; }},
      {"customer e-mail", Ticket::Delivery, [](Inputs& in, const std::string& v) { in.customer.email = v; }},
      {"customer note", Ticket::Delivery, [](Inputs& in, const std::string& v) { in.customer.note = v; }},
      {"business name", Ticket::Delivery, [](Inputs& in, const std::string& v) { in.settings.enterprise_name = v; }},
      {"business address", Ticket::Recipe, [](Inputs& in, const std::string& v) { in.settings.enterprise_address = v; }},
      {"tax number", Ticket::Recipe, [](Inputs& in, const std::string& v) { in.settings.enterprise_nit = v; }},
      {"telephone", Ticket::Recipe, [](Inputs& in, const std::string& v) { in.settings.enterprise_phone = v; }},
      {"recipe text", Ticket::Recipe, [](Inputs& in, const std::string& v) { in.text = "## " + v + "\r\n**" + v + "**"; }},
  };
  // One pair of printers serves all the cases, so their folders collect jobs from the whole loop.
  const config::Config printers = installed("POS-58", "Cocina");
  const auto print = [&](const Case& c, const std::string& value) {
    Inputs in{printers, c.ticket == Ticket::Kitchen ? order_12() : delivery_order(), named("Ana"), "receta"};
    c.put(in, value);
    switch (c.ticket) {
      case Ticket::Kitchen: EXPECT_TRUE(print_kitchen_ticket(in.settings, in.order)); break;
      case Ticket::Delivery: EXPECT_TRUE(print_delivery_ticket(in.settings, in.order, in.customer)); break;
      case Ticket::Recipe: EXPECT_TRUE(print_recipe_ticket(in.settings, in.text)); break;
    }
    // The job just printed is the last one, as jobs lists them in job order; only_job would give
    // nothing from the second print on.
    const auto jobs = spool.jobs(c.ticket == Ticket::Kitchen ? "Cocina" : "POS-58");
    // No job gives an empty text, which fails the search for the printed value below instead of
    // reading from an empty list.
    return jobs.empty() ? std::string() : test::read_file(jobs.back());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string printed = print(c, dirty);
    const std::string expected = print(c, clean);
    // Comparing whole jobs also checks the layout: if the removed bytes still counted towards a
    // width, the margins or the padding would differ.
    EXPECT_EQ(hex(printed), hex(expected));
    EXPECT_THAT(printed, Not(HasSubstr(bytes("1B 70"))));
    // The first cut must be the one that follows the last line end. With no cut at all the left
    // side is npos and the right side wraps to 0, so that fails too.
    EXPECT_EQ(printed.find(bytes("1D 56")), printed.rfind(bytes("0A 1D 56 00")) + 1) << "one cut, at the end";
    // The ú leaves as one byte, FA, or DA as a capital. Only the note on the kitchen ticket is
    // printed in capitals, and "delivery kitchen note" does not start with these words, so it
    // takes the other branch.
    EXPECT_THAT(printed, HasSubstr(c.name.starts_with("kitchen note") ? "TIMP\xDA" "BREV!9" : "Timp\xFA" "breV!9"));
  }
}

}  // namespace
}  // namespace belmo::print
