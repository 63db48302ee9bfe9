// Fuzz target: the headless protocol's line reader and the dispatcher's
// argument reading.
//
// The input is the protocol's standard input: request lines, one per line
// feed. The commands answering them here are synchronous catalogue commands
// whose bodies only read their arguments with every reader (texts, flags,
// whole numbers, objects, free values, records and lists of records), write
// the free values they read as the system writes and logs them, and answer
// what they read, so no database or network is touched. Inputs may spell
// long lines compactly (fuzz_check.hpp), so that arguments nest far past the
// readers' limit.
// "create_sale" here reads its sale ahead from the line's text, as the
// till's does.
// Properties: every request line that is not blank is answered exactly once,
// with one output line of valid JSON, whatever the line held; a line read
// without building it as a value has the parts the line read as a value
// has, and a sale read from its text is the sale the argument reader gives.
#include "fuzz_check.hpp"

#include "app/headless_protocol.hpp"
#include "app/request_line.hpp"
#include "commands/dispatcher.hpp"
#include "json/debug.hpp"
#include "json/write.hpp"
#include "records/order_item.hpp"
#include "records/order_record.hpp"
#include "records/sale_create.hpp"
#include "records/sale_record.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace belmo;
using commands::Arguments;
using commands::Reply;

// The value read, or the command's argument error.
#define READ_OR_ANSWER(name, expression)                                        \
  auto name = (expression);                                                   \
  if (!name) return commands::reply_argument_error(name.error())

void register_bodies() {
  util::log::set_sink([](util::log::Stream, std::string_view) {});
  commands::register_command("get_stations", [](const Arguments& args) -> Reply {
    READ_OR_ANSWER(name, args.text("name"));
    READ_OR_ANSWER(note, args.optional_text("note"));
    READ_OR_ANSWER(flag, args.optional_bool("flag"));
    READ_OR_ANSWER(count, args.optional_whole("count"));
    READ_OR_ANSWER(object, args.optional_object("object"));
    READ_OR_ANSWER(value, args.any("value"));
    (void)json::write_json_value(*value);
    (void)json::debug_value(*value);
    if (*object) (void)json::write_json_value(**object);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["name"] = *name;
    if (*note) reply["note"] = **note;
    if (*flag) reply["flag"] = **flag;
    if (*count) reply["count"] = **count;
    if (*object) reply["object"] = **object;
    reply["value"] = *value;
    return commands::reply_value(std::move(reply));
  });
  commands::register_command("create_stations", [](const Arguments& args) -> Reply {
    READ_OR_ANSWER(sale, args.record<records::Sale>("sale"));
    return commands::reply_record(*sale);
  });
  commands::register_command("update_stations", [](const Arguments& args) -> Reply {
    READ_OR_ANSWER(items, args.records<records::OrderItem>("items"));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& item : *items) list.push_back(*commands::reply_record(item));
    return commands::reply_value(std::move(list));
  });
  commands::register_command("delete_stations", [](const Arguments& args) -> Reply {
    READ_OR_ANSWER(order, args.optional_record<records::Order>("order"));
    if (!*order) return commands::reply_null();
    return commands::reply_record(**order);
  });
  commands::register_text_command(
      "create_sale",
      [](const Arguments& args) -> commands::TextReply {
        READ_OR_ANSWER(sale, args.record<records::SaleCreate>("sale"));
        return commands::reply_value(nlohmann::ordered_json(sale->items.size()));
      },
      commands::AnswerTiming::Any, commands::read_ahead_as<records::SaleCreate>("sale"));
  commands::register_command("get_ingredients", [](const Arguments& args) -> Reply {
    READ_OR_ANSWER(reason, args.text("reason"));
    throw std::runtime_error(*reason);
  });
}

// A plain line's parts are those of the line read as a value, and its sale,
// when read from the text, is the one the value gives.
void check_plain(std::string_view line) {
  const auto plain = app::read_plain_request(line);
  if (!plain) return;
  const auto value = json::parse_json_value(plain->value);
  if (!value) return;
  const nlohmann::json request = json::parse_pruned_line(line);
  BELMO_FUZZ_CHECK(request.is_object() && request.size() == 3);
  if (const auto* number = std::get_if<std::uint64_t>(&plain->id)) {
    BELMO_FUZZ_CHECK(request["id"].is_number_unsigned() && request["id"].get<std::uint64_t>() == *number);
  } else {
    BELMO_FUZZ_CHECK(request["id"] == std::get<std::string_view>(plain->id));
  }
  BELMO_FUZZ_CHECK(request["cmd"] == plain->cmd);
  const nlohmann::json& args = request["args"];
  BELMO_FUZZ_CHECK(args.is_object() && args.size() == 1 && args.contains(plain->key));
  BELMO_FUZZ_CHECK(args[std::string(plain->key)] == *value);
  const auto from_text = json::parse_json_reply<records::SaleCreate>(plain->value);
  if (!from_text) return;
  const auto from_value = json::deserialize_from_value<records::SaleCreate>(args[std::string(plain->key)]);
  BELMO_FUZZ_CHECK(from_value && *from_value == *from_text);
}

std::size_t request_lines(std::string_view input) {
  std::size_t count = 0;
  std::size_t from = 0;
  while (from < input.size()) {
    std::size_t end = input.find('\n', from);
    if (end == std::string_view::npos) end = input.size();
    if (input.substr(from, end - from).find_first_not_of(" \t\r") != std::string_view::npos) ++count;
    check_plain(input.substr(from, end - from));
    from = end + 1;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = (register_bodies(), true);
  (void)registered;
  const std::string spelled = fuzz::spelled_input(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view input(spelled);

  std::istringstream in{std::string(input)};
  std::ostringstream out;
  auto writer = std::make_shared<app::ProtocolWriter>(out);
  BELMO_FUZZ_CHECK(app::serve_protocol(in, writer) == 0);

  const std::string written = out.str();
  std::size_t answers = 0;
  std::size_t from = 0;
  while (from < written.size()) {
    const std::size_t end = written.find('\n', from);
    BELMO_FUZZ_CHECK(end != std::string::npos);
    const auto line = nlohmann::json::parse(std::string_view(written).substr(from, end - from), nullptr, false);
    BELMO_FUZZ_CHECK(!line.is_discarded());
    BELMO_FUZZ_CHECK(line.is_object() && line.contains("id") && (line.contains("ok") || line.contains("error")));
    ++answers;
    from = end + 1;
  }
  BELMO_FUZZ_CHECK(answers == request_lines(input));
  return 0;
}
