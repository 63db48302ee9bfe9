/*
 * Turns a relay entry into a registered command. At registration the entry is looked up by name;
 * at each invocation its argument list drives the reading of the arguments, which then go to the
 * relay call, whose answer or error becomes the reply.
 */
#include "commands/handlers/relay_commands.hpp"

#include "account/team_relay.hpp"
#include "commands/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace belmo::commands {

void register_team_relay(std::string_view command) {
  const account::TeamRelay* relay = account::find_team_relay(command);
  if (relay == nullptr) return;
  // The handler keeps only the pointer, so the relay entry must outlive the registration.
  register_command(command, [relay](const Arguments& args) -> Reply {
    std::vector<std::string> texts;
    std::optional<nlohmann::ordered_json> data;  // members in the order they came
    // Texts are collected in the entry's order, while an argument of another kind goes to the
    // single data slot. Text, other, Text gives two texts and one data value; a second non-text
    // argument would replace the first.
    for (const account::RelayArgument& argument : relay->arguments) {
      if (argument.kind == account::RelayArgument::Kind::Text) {
        auto value = args.text(argument.key);
        if (!value) return reply_argument_error(value.error());
        texts.push_back(std::move(*value));
      } else {
        auto value = args.any(argument.key);
        if (!value) return reply_argument_error(value.error());
        data = std::move(*value);
      }
    }
    // Null tells the relay that its entry has no data argument, which differs from data that was
    // sent as JSON null.
    auto reply = account::run_team_relay(*relay, texts, data ? &*data : nullptr);
    if (!reply) return reply_error(reply.error());
    return reply_value(std::move(*reply));
  });
}

}  // namespace belmo::commands
