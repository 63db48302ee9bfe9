#include "app/headless_protocol.hpp"

#include "app/request_line.hpp"

#include "commands/dispatcher.hpp"
#include "json/bounded.hpp"
#include "json/dispose.hpp"
#include "json/write.hpp"
#include "runtime/background.hpp"
#include "runtime/thread.hpp"
#include "shell/child_process.hpp"
#include "util/kill_point.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <ostream>
#include <streambuf>
#include <string>
#include <variant>
#include <utility>
#include <vector>

extern char** environ;

namespace belmo::app {

namespace {

// The text of one line, numbers as the record writer puts them. An answer
// that cannot be written as JSON (text that is not UTF-8) is answered with
// the writer's description instead; an event, a notice the front end reads
// as the window would, has each such byte written as U+FFFD.
std::string line_text(const nlohmann::ordered_json& line) {
  if (line.is_object() && line.contains("event")) return json::write_json_text_replacing(line);
  auto text = json::write_json_text(line);
  if (text) return std::move(*text);
  nlohmann::ordered_json fallback = nlohmann::ordered_json::object();
  if (line.is_object() && line.contains("id")) fallback["id"] = line["id"];
  fallback["error"] = text.error();
  return json::write_json_text_replacing(fallback);
}

// Counts the requests not answered yet, so the end of input can wait for them.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    changed_.notify_all();
  }
  // None is unanswered: nothing runs for this session that a command run
  // by the reader would hold back.
  bool none() {
    std::lock_guard lock(mutex_);
    return count_ == 0;
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ == 0; });
  }
  // False when some are still unanswered at `deadline`.
  bool wait_all_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// The way of a termination signal (or of the output's close) to the input
// reader and to the end's watcher: the handler writes one byte (all it may
// safely do), which nobody reads: both see it beside their own waits.
int g_stop_pipe[2] = {-1, -1};
std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_output_closed{false};

void ask_for_the_end() {
  const char byte = 1;
  if (g_stop_pipe[1] >= 0) (void)!::write(g_stop_pipe[1], &byte, 1);
}

void on_termination_signal(int signal) {
  g_stop_signal.store(signal);
  ask_for_the_end();
}

// A write to a closed output then fails with EPIPE, which the writer sees,
// instead of ending the process; a program the till starts gets the default
// action back at its exec.
void on_broken_pipe(int) {}

bool end_asked() { return g_stop_signal.load() != 0 || g_output_closed.load() || runtime::orderly_end_begun(); }

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGTERM";
  }
}

// A descriptor read in blocks of 64 KiB; a read error ends the input as its
// end does, and so does a termination signal.
class DescriptorInput final : public std::streambuf {
 public:
  explicit DescriptorInput(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    for (;;) {
      if (g_stop_pipe[0] >= 0) {
        std::array<pollfd, 2> polled{pollfd{fd_, POLLIN, 0}, pollfd{g_stop_pipe[0], POLLIN, 0}};
        if (::poll(polled.data(), polled.size(), -1) < 0) {
          if (errno == EINTR) continue;
          return traits_type::eof();
        }
        if (polled[1].revents != 0) return traits_type::eof();
      }
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n > 0) {
        setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
        return traits_type::to_int_type(buffer_[0]);
      }
      if (n < 0 && errno == EINTR) continue;
      return traits_type::eof();
    }
  }

  // With nothing left of the last block: 1 when more can be read at once.
  std::streamsize showmanyc() override {
    pollfd polled{fd_, POLLIN, 0};
    return ::poll(&polled, 1, 0) > 0 && (polled.revents & POLLIN) != 0 ? 1 : 0;
  }

 private:
  int fd_;
  std::array<char, 64 * 1024> buffer_{};
};

// The event lines a thread keeps for the answer it is about to write: the
// writer they are for (none while the thread keeps none) and their text,
// each line ended (none or empty while nothing is kept). The text's block
// is the writer's: lent to the thread at its first kept line and given back
// once written, so that a sale's gathered notice costs no allocation and
// no block stays with a thread that ends.
// Plain pointers: a thread_local with a destructor registers it at the
// thread's first use, an allocation that ends the process when it fails.
struct KeptLines {
  const ProtocolWriter* writer = nullptr;
  std::string* text = nullptr;
};
static_assert(std::is_trivially_destructible_v<KeptLines>);
thread_local KeptLines t_kept;

// A block that grew past this (a command that gave many events) is freed
// rather than kept for the next.
constexpr std::size_t kKeptBlockKept = 4096;

bool has_kept_text() { return t_kept.text != nullptr && !t_kept.text->empty(); }

}  // namespace

void ProtocolWriter::hold_events() noexcept {
  // A body run inside another's on the same thread keeps to the outer hold.
  if (t_kept.writer == nullptr) t_kept.writer = this;
}

void ProtocolWriter::release_events() noexcept {
  if (t_kept.writer != this) return;
  try {
    std::lock_guard lock(mutex_);
    if (has_kept_text()) put_pieces({});
    give_back_kept_block();
  } catch (...) {
    runtime::detail::report_escaped_exception("Un aviso del protocolo");
  }
  delete std::exchange(t_kept.text, nullptr);  // only when the lock could not be had
  t_kept.writer = nullptr;
}

std::string& ProtocolWriter::kept_block() {
  if (t_kept.text == nullptr) t_kept.text = spare_kept_ ? spare_kept_.release() : new std::string;
  return *t_kept.text;
}

void ProtocolWriter::give_back_kept_block() noexcept {
  std::string* text = std::exchange(t_kept.text, nullptr);
  if (text == nullptr) return;
  text->clear();
  if (spare_kept_ || text->capacity() > kKeptBlockKept) {
    delete text;
  } else {
    spare_kept_.reset(text);
  }
}

void ProtocolWriter::write(const nlohmann::ordered_json& line) { put(line_text(line)); }

void ProtocolWriter::write_answer(const nlohmann::ordered_json& id, bool ok, const nlohmann::ordered_json& value) {
  auto value_text = json::write_json_text(value);
  if (!value_text || !put_answer(id, ok, *value_text)) {
    // Text that is not UTF-8: the whole line takes the writer's fallback.
    write(nlohmann::ordered_json{{"id", id}, {ok ? "ok" : "error", value}});
  }
}

void ProtocolWriter::write_answer_text(const nlohmann::ordered_json& id, std::string_view value_text) {
  if (!put_answer(id, true, value_text)) write_answer(id, true, nlohmann::ordered_json::parse(value_text));
}

namespace {

// An event line up to its payload: `{"event":NAME,"payload":`. Each byte of a
// name that is not UTF-8 is written as U+FFFD, as `line_text` writes the
// whole line.
std::string event_line_head(std::string_view name) {
  std::string head = "{\"event\":";
  if (json::detail::is_utf8(name)) {
    json::append_json_string(head, name);
  } else {
    head += json::write_json_text_replacing(nlohmann::ordered_json(name));
  }
  head += ",\"payload\":";
  return head;
}

}  // namespace

std::string_view ProtocolWriter::null_event_line(std::string_view name) {
  if (null_event_line_.empty() || name != null_event_name_) {
    std::string line = event_line_head(name);
    line += "null}\n";
    std::string kept_name(name);
    null_event_line_ = std::move(line);
    null_event_name_ = std::move(kept_name);
  }
  return null_event_line_;
}

void ProtocolWriter::write_event(std::string_view name, const nlohmann::ordered_json& payload) {
  const bool keep = t_kept.writer == this;
  if (payload.is_null()) {
    std::lock_guard lock(mutex_);
    const std::string_view line = null_event_line(name);
    if (!keep) return put_pieces({line});
    kept_block() += line;
    return;
  }
  std::string text = event_line_head(name);
  text += json::write_json_text_replacing(payload);
  text += '}';
  if (keep) {
    std::lock_guard lock(mutex_);
    std::string& kept = kept_block();
    kept += text;
    kept += '\n';
    return;
  }
  put(text);
}

bool ProtocolWriter::put_answer(const nlohmann::ordered_json& id, bool ok, std::string_view value_text) {
  auto id_text = json::write_json_text(id);
  if (!id_text) return false;
  const std::string_view head = ok ? ",\"ok\":" : ",\"error\":";
  // Written in its pieces: a long list's text is not copied into the line.
  std::lock_guard lock(mutex_);
  put_pieces({"{\"id\":", *id_text, head, value_text, "}\n"});
  return true;
}

void ProtocolWriter::put(std::string_view text) {
  std::lock_guard lock(mutex_);
  put_pieces({text, "\n"});
}

void ProtocolWriter::put_pieces(std::initializer_list<std::string_view> pieces) {
  const bool kept = t_kept.writer == this && has_kept_text();
  if (fd_ >= 0) {
    if (kept) {
      const std::string_view kept_text = *t_kept.text;
      std::array<std::string_view, 6> all{};
      std::size_t count = 0;
      all[count++] = kept_text;
      for (const std::string_view piece : pieces) all[count++] = piece;
      write_descriptor(std::span<const std::string_view>(all.data(), count));
    } else {
      write_descriptor(std::span<const std::string_view>(pieces.begin(), pieces.size()));
    }
  } else {
    if (kept) *out_ << *t_kept.text;
    for (const std::string_view piece : pieces) *out_ << piece;
    out_->flush();
  }
  if (kept) give_back_kept_block();
  note_failed_output();
}

void ProtocolWriter::write_descriptor(std::span<const std::string_view> pieces) {
  if (fd_failed_) return;
  std::array<iovec, 6> vectors{};
  std::size_t count = 0;
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;
    vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  iovec* next = vectors.data();
  while (count > 0) {
    const ssize_t written = ::writev(fd_, next, static_cast<int>(count));
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // An output left non-blocking by whoever opened it: wait until the
        // reader takes some.
        pollfd polled{fd_, POLLOUT, 0};
        if (::poll(&polled, 1, -1) >= 0 || errno == EINTR) continue;
      }
      fd_failed_ = true;
      return;
    }
    // What a short write left out goes in the next one.
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

void ProtocolWriter::note_failed_output() {
  // Nobody reads the answers any more (the output was closed): the session
  // ends as at a termination signal. The stream writes nothing from now on.
  const bool failed = fd_ >= 0 ? fd_failed_ : !*out_;
  if (!failed || g_output_closed.exchange(true)) return;
  ask_for_the_end();
}

std::expected<void, std::string> ProtocolShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  writer_->write_event(event, payload);
  return {};
}

std::expected<void, std::string> ProtocolShell::open_url(std::string_view url) {
  const char* browser = std::getenv("BELMO_BROWSER");
  if (browser == nullptr || *browser == '\0') return std::unexpected(std::string("BELMO_BROWSER is not set"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The protocol's input is not the browser's, and its output is ours alone.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  // Nothing else of the till's: not its sockets (the backend's connection,
  // its own socket pairs), not its files, not its secrets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> environment = shell::environment_without_secrets();
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program(browser);
  std::string argument(url);
  std::array<char*, 3> argv{program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(fmt::format("the browser could not be started: {}", std::strerror(spawned)));
  // Reaped whenever it ends, so that no zombie stays behind.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<void, std::string> ProtocolShell::focus_window(std::string_view label) {
  (void)label;
  return {};
}

void route_console_to_stderr() { util::log::send_everything_to_stderr(); }

void end_in_order_on_termination_signals() {
  struct sigaction broken {};
  broken.sa_handler = &on_broken_pipe;
  sigemptyset(&broken.sa_mask);
  broken.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &broken, nullptr);
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    util::log::warn("No se pudo preparar la salida ordenada ante señales: {}", std::strerror(errno));
    g_stop_pipe[0] = g_stop_pipe[1] = -1;
    return;
  }
  // The end begins the moment it is asked for, whatever the reader is
  // doing then: from there on no command and no upload begins.
  std::thread([] {
    pollfd polled{g_stop_pipe[0], POLLIN, 0};
    while (::poll(&polled, 1, -1) <= 0 || polled.revents == 0) {
      if (errno != EINTR) return;  // the reader still sees the end when it comes
    }
    runtime::begin_orderly_end();
  }).detach();
  struct sigaction action {};
  action.sa_handler = &on_termination_signal;
  sigemptyset(&action.sa_mask);
  // The first signal asks for the orderly end; a second one ends the
  // process at once, as a signal always did. A closed terminal (SIGHUP)
  // ends it as SIGTERM does.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

namespace {

// The answer to a line whose handling threw (no memory for it, mostly): the
// command's usual internal-error answer when the command is known.
void answer_failed_line(ProtocolWriter& writer, const nlohmann::ordered_json& id, const std::string& cmd,
                        const char* what) noexcept {
  try {
    util::log::error("[protocolo] una línea de entrada falló: {}", what);
    // The line is written from its pieces: an object built while memory is
    // short ends the process when its building fails half-way.
    writer.write_answer(id, false,
                        nlohmann::ordered_json(cmd.empty() ? fmt::format("request failed: {}", what)
                                                           : fmt::format("command {} failed: {}", cmd, what)));
  } catch (...) {
    runtime::detail::report_escaped_exception("Una línea del protocolo");
  }
}

// The id of a request, as the answer echoes it: a number or a text.
nlohmann::ordered_json echoed_id(const nlohmann::json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return id.get<std::string>();
}

// The "args" of a request line: sorted, as the line read as a value gives
// them (nlohmann::json), or in the order their members came in
// (nlohmann::ordered_json).
template <class J>
J args_of_line(const std::string& text) {
  J request;
  if constexpr (std::is_same_v<J, nlohmann::json>) {
    request = json::parse_pruned_line(text);
  } else {
    request = json::parse_ordered_pruned(text);
  }
  const json::DisposeAtExit dispose_request(request);
  J args = J::object();
  if (request.is_object()) {
    if (auto found = request.find("args"); found != request.end()) args = std::move(*found);
  }
  return args;
}

// Where a request's answer goes.
struct AnswerTo {
  std::shared_ptr<ProtocolWriter> writer;
  std::shared_ptr<Outstanding> outstanding;
  nlohmann::ordered_json id;
};

// `more_input`: the input holds more already, read or waiting to be.
void serve_line(std::string text, const std::shared_ptr<ProtocolWriter>& writer,
                const std::shared_ptr<Outstanding>& outstanding, bool more_input) {
  nlohmann::ordered_json id = nullptr;
  std::string cmd;
  std::optional<commands::Responder> responder;
  try {
    // A line of the plainest form whose command reads its one argument
    // ahead is read straight into that argument's record; any other line,
    // and one whose argument does not read so, is read as a value below,
    // which gives the answers it always gave.
    std::optional<commands::ArgumentReadAhead> ahead;
    if (const auto plain = read_plain_request(text)) {
      ahead = commands::read_argument_ahead(plain->cmd, plain->key, plain->value);
      if (ahead) {
        if (const auto* number = std::get_if<std::uint64_t>(&plain->id)) {
          id = *number;
        } else {
          id = std::string(std::get<std::string_view>(plain->id));
        }
        cmd = std::string(plain->cmd);
      }
    }
    nlohmann::json args = nlohmann::json::object();
    const json::DisposeAtExit dispose_args(args);
    if (!ahead) {
      // A member nested too deep is not built: it stands as a marker that
      // the command's argument reader refuses, so the line is still
      // answered. The arguments are read sorted, as the readers see them;
      // their order is read from the line again only for a body that asks
      // for it.
      nlohmann::json request = json::parse_pruned_line(text);
      const json::DisposeAtExit dispose_request(request);  // freed without allocating, also when memory ran out
      const nlohmann::json* given_id = nullptr;
      if (request.is_object()) {
        if (auto found = request.find("id"); found != request.end()) given_id = &*found;
      }
      if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string() || given_id == nullptr ||
          !(given_id->is_number_integer() || given_id->is_number_unsigned() || given_id->is_string())) {
        // The id echoed as it came, its members in their order.
        nlohmann::ordered_json line = json::parse_ordered_pruned(text);
        const json::DisposeAtExit dispose_line(line);
        if (line.is_object() && line.contains("id")) id = std::move(line["id"]);
        if (!json::within_nesting(id)) id = nullptr;  // a marker is no JSON to echo
        writer->write_answer(id, false,
                             nlohmann::ordered_json("invalid request: expected {\"id\": <number or string>, \"cmd\": "
                                                    "<text>, \"args\": {...}}"));
        return;
      }
      id = echoed_id(*given_id);
      cmd = request["cmd"].get<std::string>();
      if (auto found = request.find("args"); found != request.end()) args = std::move(*found);
    }
    BELMO_KILL_POINT("protocol-line");
    // A command whose answer follows its events at once has them written
    // with its answer. The writer outlives the gathering: the sinks beside
    // it in the responder hold it.
    commands::Responder::Gathering gathering{[w = writer.get()] { w->hold_events(); },
                                             [w = writer.get()] { w->release_events(); }};
    // The two ways of answering share one record of where the answer goes.
    const auto answer_to = std::make_shared<const AnswerTo>(AnswerTo{writer, outstanding, id});
    responder.emplace(
        cmd,
        [answer_to](const commands::Reply& reply) {
          try {
            answer_to->writer->write_answer(answer_to->id, reply.has_value(), reply ? *reply : reply.error());
          } catch (...) {
            runtime::detail::report_escaped_exception("Una respuesta del protocolo");
          }
          answer_to->outstanding->done();
        },
        [answer_to](std::string_view written) {
          try {
            answer_to->writer->write_answer_text(answer_to->id, written);
          } catch (...) {
            runtime::detail::report_escaped_exception("Una respuesta del protocolo");
          }
          answer_to->outstanding->done();
        },
        std::move(gathering));
    // With no other request unanswered and no more input come, the reader
    // would only wait for this one: a short command (a sale) runs here,
    // which spares the wake-up of a worker and of the reader again. With
    // others in flight, or lines sent ahead behind it, it goes to the pool
    // as any task: the reader reads on, and the sales sent together queue
    // at the write gate together, ahead of background writers, instead of
    // coming to it one by one.
    const auto placement = !more_input && outstanding->none() ? commands::Placement::CallerWhenShort
                                                               : commands::Placement::Pool;
    outstanding->add();
    bool dispatched = false;
    if (ahead) {
      const auto line = std::make_shared<const std::string>(std::move(text));
      dispatched = commands::dispatch_command(
          cmd, std::move(*ahead), [line] { return args_of_line<nlohmann::json>(*line); },
          [line] { return args_of_line<nlohmann::ordered_json>(*line); }, *responder, placement);
    } else {
      dispatched = commands::dispatch_command(
          cmd, std::move(args), [line = std::move(text)] { return args_of_line<nlohmann::ordered_json>(line); },
          *responder, placement);
    }
    if (!dispatched) {
      responder->answer(std::unexpected(commands::command_not_found(cmd)));
    }
  } catch (const std::exception& e) {
    if (!responder) return answer_failed_line(*writer, id, cmd, e.what());
    // Answered once: an answer the command gave already stands.
    try {
      responder->answer(std::unexpected(nlohmann::ordered_json(fmt::format("command {} failed: {}", cmd, e.what()))));
    } catch (...) {
      runtime::detail::report_escaped_exception("Una línea del protocolo");
    }
  }
}

}  // namespace

int serve_protocol(std::istream& in, const std::shared_ptr<ProtocolWriter>& writer) {
  auto outstanding = std::make_shared<Outstanding>();
  std::string text;
  // The lines read ahead of an asked end are not served.
  while (!end_asked() && std::getline(in, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    serve_line(std::move(text), writer, outstanding, in.rdbuf()->in_avail() != 0);
  }
  if (!end_asked()) {
    outstanding->wait_all();
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  runtime::begin_orderly_end();
  if (const int signal = g_stop_signal.load(); signal != 0) {
    util::log::warn("Señal {} recibida: no se leen más peticiones y se espera a las que están en curso",
                    signal_name(signal));
  } else {
    util::log::warn("La salida del protocolo se cerró: no se leen más peticiones y se espera a las que están en "
                    "curso");
  }
  // The commands that began answer (the others are answered at once, not
  // begun); then the uploads on their way write what the server said.
  if (!outstanding->wait_all_until(deadline)) {
    util::log::warn("Quedan peticiones sin responder tras {} s; la aplicación se cierra igualmente (lo guardado "
                    "queda guardado)",
                    kStopGrace.count());
  } else if (!runtime::wait_for_unawaited_work(deadline)) {
    util::log::warn("Quedan subidas en curso tras {} s; la aplicación se cierra igualmente (lo que no quedó "
                    "confirmado se vuelve a enviar en el próximo arranque)",
                    kStopGrace.count());
  }
  return 0;
}

int serve_standard_input(const std::shared_ptr<ProtocolWriter>& writer) {
  auto buffer = std::make_unique<DescriptorInput>(STDIN_FILENO);
  std::istream in(buffer.get());
  return serve_protocol(in, writer);
}

}  // namespace belmo::app
