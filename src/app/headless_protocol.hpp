// `belmo --headless`: the line-by-line JSON protocol that drives the same
// dispatcher as the window, for tests, automation and servers.
//
// Input, one JSON object per line: {"id": <number or string>, "cmd":
// "<command>", "args": {...}} ("args" may be left out; a member nested
// deeper than the JSON readers go is not kept, and the argument holding it is
// refused as the readers refuse it, while the request is still answered).
// Output, one JSON
// object per line and nothing else: {"id": ..., "ok": <reply>} or
// {"id": ..., "error": <the error as the command answers it>} for every
// request, in the order the answers come, and {"event": "<name>",
// "payload": <JSON>} for every event. Lines keep the members in the order
// they were put in: "id" first, and a reply's members as the command gave
// them. Console log lines go to standard error
// in this mode. End of input ends the session once every request that was
// read has been answered.
//
// One protocol session per process, driven from the main thread; answers and
// events may be written from any thread (each line is written whole).
#pragma once

#include "shell/shell.hpp"

#include <iosfwd>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace belmo::app {

// Writes protocol lines, one at a time, each as compact JSON text with its
// members in their order.
class ProtocolWriter {
 public:
  explicit ProtocolWriter(std::ostream& out) : out_(&out) {}
  // Writes to the descriptor `fd` itself (the process's standard output):
  // each line, with the event lines kept for it, in one system call and
  // without a copy into a stream's buffer. A write that fails (the reader
  // went away) ends the session as a closed stream does; nothing is written
  // after it.
  explicit ProtocolWriter(int fd) : fd_(fd) {}
  void write(const nlohmann::ordered_json& line);
  // The answer's line, {"id": id, "ok": value} (or "error" when `ok` is
  // false), written as `write` would write it, without a copy of the value.
  void write_answer(const nlohmann::ordered_json& id, bool ok, const nlohmann::ordered_json& value);
  // The same for a success already written as compact JSON text.
  void write_answer_text(const nlohmann::ordered_json& id, std::string_view value_text);
  // The event's line, {"event": name, "payload": payload}, written as
  // `write` would write it, without a copy of the payload.
  void write_event(std::string_view name, const nlohmann::ordered_json& payload);

  // From `hold_events` on, until `release_events`, the event lines this
  // thread writes here are kept and go out in the same write as the next
  // line this thread writes (the answer of the command it runs), before it;
  // `release_events` writes any line still kept. For a command whose answer
  // follows its events at once: the front end reads both in one go.
  void hold_events() noexcept;
  void release_events() noexcept;

 private:
  // False, writing nothing, for an id that cannot be written as JSON.
  bool put_answer(const nlohmann::ordered_json& id, bool ok, std::string_view value_text);
  // `text` and its line break, after the lines this thread kept for this
  // writer.
  void put(std::string_view text);
  // Under `mutex_`: the lines this thread kept for this writer (none when
  // it keeps none), then `pieces`, in one write; what was kept is gone.
  void put_pieces(std::initializer_list<std::string_view> pieces);
  void write_descriptor(std::span<const std::string_view> pieces);
  // Under `mutex_`: the whole line of an event with a null payload, its
  // line break included, made once for the last name it was asked for (a
  // till sends the same notice over and over).
  std::string_view null_event_line(std::string_view name);
  // Under `mutex_`: the block of the lines this thread keeps for this
  // writer, lent from `spare_kept_` (or made) at its first line; given back
  // empty once they are written.
  std::string& kept_block();
  void give_back_kept_block() noexcept;
  // A write that failed (the output was closed) asks for the session's end.
  void note_failed_output();

  std::mutex mutex_;
  std::ostream* out_ = nullptr;
  int fd_ = -1;
  bool fd_failed_ = false;
  std::string null_event_name_;
  std::string null_event_line_;
  std::unique_ptr<std::string> spare_kept_;
};

// The shell of the headless mode: every event becomes one protocol line.
// A URL is opened by starting the program named by the environment variable
// BELMO_BROWSER with the URL as its only argument (no shell; its standard
// input is /dev/null and its output goes to standard error, so the
// protocol's output stays clean; it is not waited for, only reaped). Without
// BELMO_BROWSER opening fails. Focusing a window succeeds doing nothing.
class ProtocolShell final : public shell::Shell {
 public:
  explicit ProtocolShell(std::shared_ptr<ProtocolWriter> writer) : writer_(std::move(writer)) {}
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;

 private:
  std::shared_ptr<ProtocolWriter> writer_;
};

// Sends every console line to standard error.
void route_console_to_stderr();

// Reads requests from `in` until its end, dispatching each; returns once all
// of them have been answered. Returns 0.
int serve_protocol(std::istream& in, const std::shared_ptr<ProtocolWriter>& writer);

// The same for the process's standard input, read in blocks straight from
// its descriptor (std::cin, kept in step with the C library, hands a line
// over one character at a time). A termination signal or a closed output
// (see below) ends the input as its end does, in order.
int serve_standard_input(const std::shared_ptr<ProtocolWriter>& writer);

// SIGTERM, SIGINT and SIGHUP (a closed terminal) end the headless session
// in order from now on, and so does a write to a closed standard output
// (SIGPIPE no longer ends the process): no line read after that is served,
// no command or upload that had not begun begins (such a command is answered
// with an error), the commands that began answer and the uploads on their
// way settle, within kStopGrace, and the caller closes the databases and
// exits with 0. A second signal ends the process at once, as before. Call
// once, on the main thread, before the session starts.
inline constexpr std::chrono::seconds kStopGrace{5};
void end_in_order_on_termination_signals();

}  // namespace belmo::app
