// The one entry point of the named commands: `dispatch_command` matches an
// invocation's name in the catalogue, reads its arguments and runs its body
// (as a task on the runtime's pool, or at once on the calling thread for the
// synchronous commands), and answers the invocation exactly once with a JSON
// success value or a JSON error value. Both shells (the window and the
// headless protocol) hand every invocation to it.
//
// Bodies are registered once at start-up, before the first dispatch, by the
// layers that own them; registration and dispatch are safe from any thread.
// The dispatcher keeps no other state, takes no lock around a body and adds
// no business scope: each body sets up what it needs.
#pragma once

#include "commands/arguments.hpp"
#include "commands/catalogue.hpp"
#include "http/command_error.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace belmo::commands {

// A command's answer: the success value, or the error value, as JSON whose
// members stay in the order they were put in: a record's declared order, a
// relayed backend body's order as received. Both shells write it as it is.
using Reply = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

// A success value already written as compact JSON text: valid UTF-8, numbers
// and texts as both shells write a Reply's value. A list of thousands of
// records is written straight from them, so that no JSON value of tens of
// thousands of nodes is built, written out and freed again for each answer.
struct ReplyText {
  std::string json;
};
// What a body that may write its success itself returns: that text, or any
// other answer as a Reply.
using TextReply = std::variant<ReplyText, Reply>;

// The answering channel of one invocation: the first answer is delivered, any
// later one is dropped. An invocation dropped unanswered is answered with an
// error naming the command. Copies share the channel; any thread.
class Responder {
 public:
  using Sink = std::function<void(const Reply&)>;
  // Where a shell takes a success already written as text. A responder
  // without one reads the text back into the value `sink` gets, the value a
  // body building it would have answered.
  using TextSink = std::function<void(std::string_view json)>;
  // A shell that writes events and answers on one stream may gather the
  // events a body gives on its own thread and write them with its answer,
  // in one write: `hold` is called on the body's thread just before the body
  // of a command whose answer follows its events at once (see
  // `AnswerTiming`), `release` just after it, whatever happened (any event
  // still gathered is then the shell's to write). Neither may throw.
  struct Gathering {
    std::function<void()> hold;
    std::function<void()> release;
  };
  Responder(std::string command, Sink sink, TextSink text_sink = {}, Gathering gathering = {});
  void answer(const Reply& reply) const;
  void answer(const ReplyText& text) const;
  bool answered() const;
  // Runs `body`, between the gathering's hold and release when `gather`.
  void run(bool gather, const std::function<void()>& body) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Body = std::function<Reply(const Arguments&)>;
using TextBody = std::function<TextReply(const Arguments&)>;

// When a body's answer comes after the events it gives on its thread.
// `RightAfterEvents` says that nothing slow lies between its last event and
// its answer (no request, no wait, no long work), so that a shell may hold
// those events back until the answer and write both at once; a body that
// gives an event before slow work keeps the default, and its events are
// written as they come.
enum class AnswerTiming : unsigned char { Any, RightAfterEvents };

// The one argument of a command that a shell reading its requests as text
// may read straight from that text, before the dispatch: `read` gives what
// `Arguments::record` would give for `key`, or none when the text does not
// read as it (the request is then read as any other, and its body answers
// what it answers then). `read` must accept only what the record reader
// accepts from the text's value, and give the same record: see
// `read_ahead_as`.
struct ReadAhead {
  std::string key;
  std::function<std::optional<std::any>(std::string_view text)> read;
};
// A record of type T read whole by the text reader: for a record that holds
// no free JSON value, which the text reader and the value reader read alike
// (only the order their errors come in differs, and an error gives none).
template <class T>
ReadAhead read_ahead_as(std::string key) {
  return {std::move(key), [](std::string_view text) -> std::optional<std::any> {
            auto read = json::parse_json_reply<T>(text);
            if (!read) return std::nullopt;
            return std::any(std::move(*read));
          }};
}

// Registers the body of a catalogue command (replacing an earlier one).
// False, registering nothing, for a name the catalogue lacks.
bool register_command(std::string_view name, Body body, AnswerTiming timing = AnswerTiming::Any);
// The same for a body that may answer with its success already written,
// and may have one argument read ahead.
bool register_text_command(std::string_view name, TextBody body, AnswerTiming timing = AnswerTiming::Any,
                           ReadAhead ahead = {});

// Whether `name` has a body.
bool is_registered(std::string_view name);
std::vector<std::string> registered_commands();

// Dispatches one invocation. False for a name with no body (the invocation is
// then not answered; the caller answers with `command_not_found`).
bool dispatch_command(std::string_view name, nlohmann::json args, Responder responder);
// The same for arguments that keep the order their members came in, as both
// shells read them: the readers see them sorted, and `Arguments::any` gives
// a value in that order.
bool dispatch_command(std::string_view name, nlohmann::ordered_json args, Responder responder);
// Where a short task (`CommandMode::ShortTask`) runs: on the pool as any
// task, or on the calling thread before the dispatch returns, which a shell
// asks for when it would only wait for the answer meanwhile (nothing else
// of it is in flight): handing the command to a worker costs a wake-up on
// each side, more than the command's own work. Other commands run where
// their mode says whatever is asked.
enum class Placement : unsigned char { Pool, CallerWhenShort };

// The same for sorted arguments whose form in the order they came in is
// built by `in_order` only if the body asks for it (from the request's text,
// kept by the caller's function): a shell that reads its requests as text
// builds one value of them, not two.
bool dispatch_command(std::string_view name, nlohmann::json args, std::function<nlohmann::ordered_json()> in_order,
                      Responder responder, Placement placement = Placement::Pool);

// The argument `key` of `name` read from `text`, the text of its value in
// the request, when the command registered `key` to be read ahead and the
// text reads as it; none otherwise.
std::optional<ArgumentReadAhead> read_argument_ahead(std::string_view name, std::string_view key,
                                                     std::string_view text);
// The same as the dispatch above for a request with its one argument read
// ahead: `sorted` builds its arguments, sorted, from the request's text,
// only if the body asks for anything else.
bool dispatch_command(std::string_view name, ArgumentReadAhead ahead, std::function<nlohmann::json()> sorted,
                      std::function<nlohmann::ordered_json()> in_order, Responder responder,
                      Placement placement = Placement::Pool);

// The shell's error for a name no command has.
nlohmann::ordered_json command_not_found(std::string_view name);

// ---- the reply forms ----
// A record in its declared key order.
template <class T>
Reply reply_record(const T& value) {
  return json::to_json_value<T, nlohmann::ordered_json>(value);
}
// A record, written as text straight from it; a record with a text that is
// not UTF-8 is answered as a value, which each shell writes its own way.
template <class T>
TextReply reply_record_text(const T& value) {
  if (auto text = json::to_json_text_checked(value)) return ReplyText{std::move(*text)};
  return reply_record(value);
}
// A list of records, written as text straight from them; only a list with a
// text that is not UTF-8 is answered as a value, which each shell writes its
// own way.
template <class T>
TextReply reply_list(std::span<const T> records) {
  if (auto text = json::to_json_array_text(records)) return ReplyText{std::move(*text)};
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& record : records) out.push_back(json::to_json_value<T, nlohmann::ordered_json>(record));
  return Reply(std::move(out));
}
template <class T>
TextReply reply_list(const std::vector<T>& records) {
  return reply_list(std::span<const T>(records.data(), records.size()));
}
inline Reply reply_value(nlohmann::ordered_json value) { return value; }
inline Reply reply_null() { return nlohmann::ordered_json(nullptr); }
inline Reply reply_error(const http::CommandError& error) {
  return std::unexpected(http::command_error_to_json_value(error));
}
inline Reply reply_message(std::string message) { return std::unexpected(nlohmann::ordered_json(std::move(message))); }
inline Reply reply_argument_error(const ArgumentError& error) {
  return std::unexpected(nlohmann::ordered_json(error.message));
}

namespace testing {
// Forgets every registered body. Tests only.
void reset_commands();
}  // namespace testing

}  // namespace belmo::commands
