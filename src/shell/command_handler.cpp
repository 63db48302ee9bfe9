/*
 * Turns the page's message text into a command name with arguments, and answers back into text.
 * Answers already written as text skip the JSON writer.
 */
#include "shell/command_handler.hpp"

#include "json/write.hpp"

namespace belmo::shell {

std::string write_answer(const nlohmann::ordered_json& answer) { return json::write_json_text_replacing(answer); }

PageAnswer PageAnswer::ok_text(std::string_view value_text) {
  PageAnswer answer(nullptr);
  std::string text;
  // Seven is the wrapper's length: six bytes for {"ok": and one for the closing brace.
  text.reserve(value_text.size() + 7);
  text += "{\"ok\":";
  text += value_text;
  text += '}';
  answer.text = std::move(text);
  return answer;
}

std::string write_answer(const PageAnswer& answer) { return answer.text ? *answer.text : write_answer(answer.value); }

std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value, which the next check
  // turns into an error.
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected("invalid bridge message");
  const auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return std::unexpected("invalid bridge message: missing `cmd`");
  }
  BridgeCall call{cmd->get<std::string>(), nlohmann::ordered_json::object()};
  const auto args = value.find("args");
  if (args != value.end() && !args->is_null()) call.args = std::move(*args);  // moved: a copy recurses
  return call;
}

}  // namespace belmo::shell
