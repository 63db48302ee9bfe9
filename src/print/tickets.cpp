/*
 * Builds the business header and the recipe ticket, and prints the latter. Only the header passes
 * through the markup renderer, at a width derived from the printer's name; the recipe text is
 * appended behind it. Printing opens the printer first, then builds and logs the content, and
 * returns the job's result.
 */
#include "print/tickets.hpp"

#include "config/config.hpp"
#include "print/markup.hpp"
#include "util/clock.hpp"
#include "util/local_zone.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace belmo::print {
namespace {

util::LocalDateTime local_now() { return util::LocalZone::local_of(util::now()); }

std::string hours_minutes(const util::LocalDateTime& local) {
  // The cast drops the seconds without rounding: 09:05:59 is 545 minutes, which gives 545 / 60 = 9
  // and 545 % 60 = 5, so "09:05".
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(local.time_of_day).count();
  return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

}  // namespace

std::int32_t ticket_width(std::string_view printer_name) {
  // A plain substring test: "Caja 80mm" gives 48, but so does "Bar 180".
  return printer_name.find("80") != std::string_view::npos ? 48 : 32;
}

std::string local_date_time_text() {
  const util::LocalDateTime local = local_now();
  return fmt::format("{:02}/{:02}/{:04} {}", static_cast<unsigned>(local.date.day()),
                     static_cast<unsigned>(local.date.month()), static_cast<int>(local.date.year()),
                     hours_minutes(local));
}

std::string local_time_text() { return hours_minutes(local_now()); }

std::vector<std::string> build_ticket_header(const config::Config& settings, std::string_view date) {
  return {
      fmt::format("# <100-c>{}</100-c>", settings.enterprise_name),
      fmt::format("**<100-c>{}</100-c>**", settings.enterprise_address),
      fmt::format("**<100-c>NIT: {}</100-c>**", settings.enterprise_nit),
      fmt::format("**<100-c>TEL: {}</100-c>**", settings.enterprise_phone),
      "",
      fmt::format("**<100-c>Fecha: {}</100-c>**", date),
      "",
  };
}

std::string recipe_ticket_content(const config::Config& settings, std::string_view text, std::string_view date) {
  std::string content =
      render_ticket_markup(build_ticket_header(settings, date), ticket_width(settings.printer_name));
  // The rendered header already ends in a line feed, so this one leaves a blank line before the
  // text.
  content += '\n';
  content += printable_text(text);
  return content;
}

std::expected<void, PrinterError> print_recipe_ticket(const config::Config& settings, std::string_view text) {
  const std::string printer = settings.printer_name;
  util::log::plain("Printing recipe on printer: {}", printer);
  // TRY returns the opening error at once, before the clock is read or any content is built.
  auto handle = TRY(open_printer(printer));
  const std::string content = recipe_ticket_content(settings, text, local_date_time_text());
  util::log::plain(content);
  return job_result(print_spooler_job(std::move(handle), content, false, 0));
}

}  // namespace belmo::print
