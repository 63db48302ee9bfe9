// The business header and the recipe ticket. The header is the block of seven
// markup lines (name, address, tax number, telephone, date) that opens the
// recipe and delivery tickets; the recipe ticket is that header followed by
// the front end's own text, printed on the main printer.
//
// The builders are pure; `print_recipe_ticket` opens the printer and blocks
// its thread until the spooler job's confirmation ends. Any thread; each call
// works on the settings copy it is given.
#pragma once

#include "print/printer.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::config {
struct Config;
}

namespace belmo::print {

// 48 columns when the printer's name contains "80" anywhere, 32 otherwise.
std::int32_t ticket_width(std::string_view printer_name);

// The current local date and time as "%d/%m/%Y %H:%M" ("07/03/2026 09:05"),
// and the local time alone as "%H:%M"; read from util::now().
std::string local_date_time_text();
std::string local_time_text();

// The seven header lines; no line is left out when its value is empty.
std::vector<std::string> build_ticket_header(const config::Config& settings, std::string_view date);

// The recipe ticket's content: the rendered header, "\n", then `text` as
// given but made printable (`printable_text`); it is not rendered.
std::string recipe_ticket_content(const config::Config& settings, std::string_view text, std::string_view date);

// Prints the recipe ticket on the settings' `printer_name`: no drawer pulse,
// no buzzer. The printer's error unchanged, JobFailed when the spooler
// reported a fault; a confirmation that never came counts as printed.
std::expected<void, PrinterError> print_recipe_ticket(const config::Config& settings, std::string_view text);

}  // namespace belmo::print
