// How the window shell hands the front end's calls to the application's
// command dispatcher without knowing the commands. The handler is called on
// the GTK main thread and must not block it: it starts the work (on the task
// pool) and calls `done` exactly once, from any thread, with either
// {"ok": reply} or {"error": value}; the shell carries the reply back to the
// page on the main thread, written with its members in the order they have.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::shell {

// What `done` takes: the answer as a value, {"ok": reply} or {"error":
// value}, or a success whose text the application has already written (a
// long list, written straight from its records).
struct PageAnswer {
  PageAnswer(nlohmann::ordered_json answer) : value(std::move(answer)) {}  // NOLINT: every value is an answer
  // {"ok": <value_text>}; `value_text` is compact JSON, valid UTF-8.
  static PageAnswer ok_text(std::string_view value_text);

  nlohmann::ordered_json value;
  std::optional<std::string> text;  // the whole answer's text, when written
};
using CommandCompletion = std::function<void(PageAnswer reply)>;
// The arguments keep the order their members came in.
using CommandHandler = std::function<void(std::string name, nlohmann::ordered_json args, CommandCompletion done)>;

inline nlohmann::ordered_json ok_reply(nlohmann::ordered_json value) {
  return nlohmann::ordered_json{{"ok", std::move(value)}};
}
inline nlohmann::ordered_json error_reply(nlohmann::ordered_json value) {
  return nlohmann::ordered_json{{"error", std::move(value)}};
}

// The text of an answer to the page, written as the records and the protocol's
// lines are (`json::write_json_text_replacing`), so that numbers read the same
// in every reply; any thread.
std::string write_answer(const nlohmann::ordered_json& answer);
// The text of a page answer: its written text, or its value's.
std::string write_answer(const PageAnswer& answer);

// One call posted by the page's bridge: {"cmd": "<name>", "args": {...}}.
// Absent or null args are an empty object; members stay in the order the page
// wrote them.
struct BridgeCall {
  std::string name;
  nlohmann::ordered_json args;
};

// Reads the page's message text; an error text for anything else (never
// throws).
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text);

}  // namespace belmo::shell
