/*
 * Turns orders into ticket markup and prints it. An order is first split by station, and each
 * resulting ticket is again a whole order record, so the kitchen functions take it without knowing
 * about the split. The content builders collect markup lines and leave widths, wrapping and
 * centring to render_ticket_markup. The print functions open the printer, build the content for
 * that printer's width and hand both to the spooler job, whose outcome becomes their result.
 */
#include "print/kitchen.hpp"

#include "config/config.hpp"
#include "print/markup.hpp"
#include "print/tickets.hpp"
#include "records/customer.hpp"
#include "records/order_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace belmo::print {
namespace {

// Amounts in 64 bits: a large order's total never wraps.
std::uint64_t item_subtotal(const records::OrderItem& item) {
  // The cast sits on the operand, not on the product, so the multiplication itself already runs in
  // 64 bits.
  return static_cast<std::uint64_t>(item.quantity) * item.product_price;
}

std::uint64_t order_total(const records::Order& order) {
  std::uint64_t total = 0;
  for (const auto& item : order.items) total += item_subtotal(item);
  return total;
}

void add_note_block(std::vector<std::string>& lines, std::string_view title, std::string_view note) {
  lines.emplace_back(title);
  lines.emplace_back(note);
  lines.emplace_back();
}

}  // namespace

// stations and tickets grow in step: the ticket at an index belongs to the station at the same
// index. Items at stations B, A, B give two tickets, B with the first and third item, then A with
// the second.
std::vector<records::Order> build_kitchen_tickets(const records::Order& order) {
  std::vector<records::Order> tickets;
  std::vector<std::string> stations;
  for (const records::OrderItem& item : order.items) {
    if (!item.station_id || item.station_id->empty()) continue;
    const auto found = std::find(stations.begin(), stations.end(), *item.station_id);
    // Taken before the push_back below, which may invalidate found. For a new station it equals
    // the old size, which is the index the new ticket is about to get.
    std::size_t index = static_cast<std::size_t>(found - stations.begin());
    if (found == stations.end()) {
      stations.push_back(*item.station_id);
      // Copying the whole order and then emptying its items carries the other fields along,
      // including ones added later.
      records::Order ticket = order;
      ticket.items.clear();
      tickets.push_back(std::move(ticket));
    }
    tickets[index].items.push_back(item);
  }
  return tickets;
}

std::uint8_t kitchen_buzzer_count(const records::Order& ticket) {
  // The limit is applied before the narrowing cast; without it 256 items would wrap to 0 and the
  // buzzer would stay silent.
  return static_cast<std::uint8_t>(std::min<std::size_t>(ticket.items.size(), std::numeric_limits<std::uint8_t>::max()));
}

std::string kitchen_ticket_content(const records::Order& ticket, std::int32_t width, std::string_view time) {
  // Five empty strings, each rendered as a blank line above the order number.
  std::vector<std::string> header(5);
  header.push_back(fmt::format("# <100-c>Orden #{}</100-c>", ticket.order_number));
  header.push_back(fmt::format("**<100-c>Hora: {}</100-c>**", time));
  header.emplace_back();

  std::vector<std::string> items;
  for (const records::OrderItem& item : ticket.items) {
    // The width cell pads the quantity to four bytes, so 2 becomes "2" and three spaces and the
    // names line up. As the cell is the span that gets expanded, the <100> around it only pads the
    // line and does not wrap a long name.
    items.push_back(fmt::format("## <100><w=4>{}</w> {}     {}</100>", item.quantity, item.product_name,
                                records::destination_text(item.destination)));
  }

  std::vector<std::string> footer;
  if (ticket.kitchen_note && !ticket.kitchen_note->empty()) {
    footer.emplace_back("**<100-c>Nota</100-c>**");
    footer.push_back(fmt::format("## <100-c>{}</100-c>", util::to_upper(*ticket.kitchen_note)));
  }
  // Each entry renders as two line feeds, its own and the one that ends a rendered line, so the
  // pair feeds four lines.
  footer.emplace_back("\n");
  footer.emplace_back("\n");

  // A rendered block already ends its last line, so each line feed added between blocks gives a
  // blank line.
  std::string content = render_ticket_markup(std::move(header), width);
  content += '\n';
  content += render_ticket_markup(std::move(items), width);
  content += '\n';
  content += render_ticket_markup(std::move(footer), width);
  return content;
}

std::string delivery_ticket_content(const config::Config& settings, const records::Order& order,
                                    const records::Customer& customer, std::int32_t width, std::string_view date) {
  const std::uint64_t total = order_total(order);
  std::vector<std::string> lines = build_ticket_header(settings, date);
  // A "# " line is centred in half the width: at width 48 the 9 bytes of this title get (24 - 9) /
  // 2 = 7 leading spaces.
  lines.emplace_back("# <100-c>Domicilio</100-c>");
  lines.push_back(fmt::format("<100-c>Orden #{}</100-c>", order.order_number));
  lines.emplace_back();
  lines.emplace_back("**<100-c>DATOS DEL CLIENTE</100-c>**");
  lines.push_back(fmt::format("Nombre: {}", customer.name));
  if (customer.address) lines.push_back(fmt::format("Dirección: {}", *customer.address));
  if (customer.phone) lines.push_back(fmt::format("Teléfono: {}", *customer.phone));
  if (customer.email) lines.push_back(fmt::format("Email: {}", *customer.email));
  lines.push_back(fmt::format("**TOTAL: ${}**", total));
  lines.emplace_back();
  lines.emplace_back();
  if (order.note) add_note_block(lines, "**Nota del cliente:**", *order.note);
  if (customer.note) add_note_block(lines, "**Nota del cliente:**", *customer.note);
  if (order.kitchen_note && !order.kitchen_note->empty()) {
    add_note_block(lines, "**Nota de cocina:**", *order.kitchen_note);
  }
  if (order.payments) {
    lines.emplace_back("**Pagos:**");
    for (const records::OrderPayments& payment : *order.payments) {
      // A payment without a value stands for the whole total.
      const std::uint64_t amount = payment.value ? *payment.value : total;
      lines.push_back(fmt::format("- {}: ${}", records::payment_method_name(payment.payment_method), amount));
      // Each payment is compared with the total on its own, not with the sum of payments: 50000 on
      // a total of 45000 prints 5000. The strict comparison also keeps the unsigned subtraction
      // from wrapping.
      if (payment.payment_method == 0 && payment.value && *payment.value > total) {
        lines.push_back(fmt::format("  Vueltas: ${}", *payment.value - total));
      }
    }
    lines.emplace_back();
  }
  lines.emplace_back("**<100-c>PRODUCTOS</100-c>**");
  for (const records::OrderItem& item : order.items) {
    lines.push_back(fmt::format("- {} x {} = ${}", item.quantity, item.product_name, item_subtotal(item)));
  }
  for (int i = 0; i < 4; ++i) lines.emplace_back();
  return render_ticket_markup(std::move(lines), width);
}

std::expected<void, PrinterError> print_kitchen_ticket(const config::Config& settings, const records::Order& ticket) {
  util::log::plain("Printing kitchen order: {}", records::order_debug_fmt(ticket));
  auto handle = TRY(open_printer(settings.kitchen_printer_name));
  // The time is read here, at printing, and not from the order, so printing a ticket again shows a
  // new time.
  const std::string content =
      kitchen_ticket_content(ticket, ticket_width(settings.kitchen_printer_name), local_time_text());
  return job_result(print_spooler_job(std::move(handle), content, false, kitchen_buzzer_count(ticket)));
}

std::expected<void, PrinterError> print_delivery_ticket(const config::Config& settings, const records::Order& order,
                                                        const records::Customer& customer) {
  auto handle = TRY(open_printer(settings.printer_name));
  const std::string content =
      delivery_ticket_content(settings, order, customer, ticket_width(settings.printer_name), local_date_time_text());
  return job_result(print_spooler_job(std::move(handle), content, false, 0));
}

}  // namespace belmo::print
