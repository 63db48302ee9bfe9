#include "commands/dispatcher.hpp"

#include "json/dispose.hpp"
#include "runtime/background.hpp"
#include "runtime/task_pool.hpp"
#include "util/log.hpp"
#include "util/memory_return.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

namespace belmo::commands {

struct Responder::State {
  std::string command;
  Sink sink;
  TextSink text_sink;
  Gathering gathering;
  std::atomic<bool> answered{false};

  ~State() {
    if (answered.load() || !sink) return;
    try {
      sink(std::unexpected(nlohmann::ordered_json(fmt::format("command {} ended without an answer", command))));
    } catch (...) {
      // No memory for the answer: a destructor lets nothing out.
      runtime::detail::report_escaped_exception("La respuesta de un comando");
    }
  }
};

Responder::Responder(std::string command, Sink sink, TextSink text_sink, Gathering gathering)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
  state_->text_sink = std::move(text_sink);
  state_->gathering = std::move(gathering);
}

void Responder::run(bool gather, const std::function<void()>& body) const {
  const Gathering& gathering = state_->gathering;
  if (!gather || !gathering.hold || !gathering.release) {
    body();
    return;
  }
  struct Released {
    const Gathering& gathering;
    ~Released() { gathering.release(); }
  };
  gathering.hold();
  const Released released{gathering};
  body();
}

void Responder::answer(const Reply& reply) const {
  if (state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(reply);
}

void Responder::answer(const ReplyText& text) const {
  if (state_->answered.exchange(true)) return;
  if (state_->text_sink) {
    state_->text_sink(text.json);
    return;
  }
  // Read back, non-negative integers are unsigned and floats the same
  // doubles, as in a value built from the records.
  if (state_->sink) state_->sink(nlohmann::ordered_json::parse(text.json));
}

bool Responder::answered() const { return state_->answered.load(); }

namespace {

// A registered body, run with its invocation's arguments and answering on
// its responder, whichever form of answer it gives.
using RunBody = std::function<void(const Arguments&, const Responder&)>;

struct Runner {
  RunBody run;
  AnswerTiming timing = AnswerTiming::Any;
  ReadAhead ahead;
  explicit operator bool() const { return static_cast<bool>(run); }
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Runner, std::less<>> bodies;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: tasks may still dispatch at exit
  return *r;
}

Runner body_of(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.bodies.find(name);
  return it == r.bodies.end() ? Runner{} : it->second;
}

// An invocation's arguments, sorted, and as they came when the caller kept
// their order.
// Freed without allocating: the task that ran the command may be destroyed
// while memory is short.
// The form in their order may be built only when the body first asks for
// it, on the body's thread; so may the sorted form of an invocation that
// came with an argument read ahead.
struct Invocation {
  mutable nlohmann::json sorted;
  mutable std::optional<nlohmann::ordered_json> in_order;
  std::function<nlohmann::ordered_json()> read_in_order;
  std::function<nlohmann::json()> read_sorted;
  mutable bool sorted_read = false;
  mutable std::optional<ArgumentReadAhead> ahead;

  Invocation(nlohmann::json sorted_args, std::optional<nlohmann::ordered_json> ordered_args,
             std::function<nlohmann::ordered_json()> read_ordered = {})
      : sorted(std::move(sorted_args)), in_order(std::move(ordered_args)), read_in_order(std::move(read_ordered)) {}
  Invocation(ArgumentReadAhead read_ahead, std::function<nlohmann::json()> read_sorted_args,
             std::function<nlohmann::ordered_json()> read_ordered)
      : read_in_order(std::move(read_ordered)), read_sorted(std::move(read_sorted_args)), ahead(std::move(read_ahead)) {}
  Invocation(const Invocation&) = default;
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(const Invocation&) = delete;
  ~Invocation() {
    json::dispose(sorted);
    if (in_order) json::dispose(*in_order);
  }

  Arguments arguments(const std::string& name) const {
    if (ahead) {
      return Arguments(
          name,
          [this]() -> const nlohmann::json* {
            if (!sorted_read) {
              sorted = read_sorted();
              sorted_read = true;
            }
            return &sorted;
          },
          [this]() -> const nlohmann::ordered_json* { return ordered(); }, &*ahead);
    }
    if (!read_in_order) return Arguments(name, sorted, in_order ? &*in_order : nullptr);
    return Arguments(name, sorted, [this]() -> const nlohmann::ordered_json* { return ordered(); });
  }

 private:
  const nlohmann::ordered_json* ordered() const {
    if (!in_order && read_in_order) in_order.emplace(read_in_order());
    return in_order ? &*in_order : nullptr;
  }
};

void run_body(const std::string& name, const Runner& body, const Invocation& args, const Responder& responder) {
  // Once the process ends in order, a command that has not begun does not:
  // it is answered at once, and nothing of it is stored.
  const runtime::CommandRun run;
  if (!run) {
    responder.answer(
        std::unexpected(nlohmann::ordered_json(fmt::format("command {} not run: the application is closing", name))));
    return;
  }
  // The registered runners answer on this thread, before they return: the
  // events gathered for a body that answers right after them go out with
  // its answer.
  responder.run(body.timing == AnswerTiming::RightAfterEvents, [&] {
    try {
      const Arguments arguments = args.arguments(name);
      body.run(arguments, responder);
    } catch (const std::exception& e) {
      util::log::error("[comando] {} terminó con un error interno: {}", name, e.what());
      responder.answer(std::unexpected(nlohmann::ordered_json(fmt::format("command {} failed: {}", name, e.what()))));
    }
  });
}

bool register_runner(std::string_view name, RunBody run, AnswerTiming timing, ReadAhead ahead = {}) {
  if (find_catalogue_entry(name) == nullptr) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.bodies[std::string(name)] = Runner{std::move(run), timing, std::move(ahead)};
  return true;
}

}  // namespace

bool register_command(std::string_view name, Body body, AnswerTiming timing) {
  return register_runner(
      name, [body = std::move(body)](const Arguments& args, const Responder& responder) { responder.answer(body(args)); },
      timing);
}

bool register_text_command(std::string_view name, TextBody body, AnswerTiming timing, ReadAhead ahead) {
  return register_runner(name, [body = std::move(body)](const Arguments& args, const Responder& responder) {
    std::size_t written = 0;
    {
      const TextReply reply = body(args);
      if (const auto* text = std::get_if<ReplyText>(&reply)) written = text->json.size();
      std::visit([&](const auto& answer) { responder.answer(answer); }, reply);
    }
    // The answer and what it was written from are freed by now.
    util::release_memory_after_answer(written);
  }, timing, std::move(ahead));
}

bool is_registered(std::string_view name) { return static_cast<bool>(body_of(name)); }

std::vector<std::string> registered_commands() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  for (const auto& [name, body] : r.bodies) names.push_back(name);
  return names;
}

namespace {

bool dispatch_invocation(std::string_view name, Invocation args, Responder responder,
                         Placement placement = Placement::Pool) {
  const CatalogueEntry* entry = find_catalogue_entry(name);
  if (entry == nullptr) return false;
  Runner body = body_of(name);
  if (!body) return false;
  std::string command(name);
  if (entry->mode == CommandMode::Synchronous) {
    run_body(command, body, args, responder);
    return true;
  }
  if (entry->mode == CommandMode::ShortTask && placement == Placement::CallerWhenShort) {
    // As the pool would run it, on this thread: the body sees a task's
    // fresh context, and nothing it throws gets past.
    runtime::run_task_here([&] { run_body(command, body, args, responder); });
    return true;
  }
  auto task = [command = std::move(command), body = std::move(body), args = std::move(args),
               responder = std::move(responder)] { run_body(command, body, args, responder); };
  // A command that waits for the user (the sign-in's browser round trip)
  // must not hold one of the few workers for minutes.
  if (entry->mode == CommandMode::LongWait) {
    runtime::pool().spawn_blocking(std::move(task));
  } else {
    runtime::pool().spawn(std::move(task));
  }
  return true;
}

}  // namespace

// The arguments are the caller's to free when this throws: they go flat
// first, as memory is short then.
bool dispatch_command(std::string_view name, nlohmann::json args, Responder responder) {
  const json::DisposeAtExit dispose_args(args);
  return dispatch_invocation(name, Invocation{std::move(args), std::nullopt}, std::move(responder));
}

bool dispatch_command(std::string_view name, nlohmann::ordered_json args, Responder responder) {
  const json::DisposeAtExit dispose_args(args);
  // Nests no deeper than the shells' readers let it; a copy short of memory
  // half-way is freed without allocating.
  nlohmann::json sorted = json::sorted_copy(args);
  return dispatch_invocation(name, Invocation{std::move(sorted), std::move(args)}, std::move(responder));
}

bool dispatch_command(std::string_view name, nlohmann::json args, std::function<nlohmann::ordered_json()> in_order,
                      Responder responder, Placement placement) {
  const json::DisposeAtExit dispose_args(args);
  return dispatch_invocation(name, Invocation{std::move(args), std::nullopt, std::move(in_order)},
                             std::move(responder), placement);
}

std::optional<ArgumentReadAhead> read_argument_ahead(std::string_view name, std::string_view key,
                                                     std::string_view text) {
  std::function<std::optional<std::any>(std::string_view)> read;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.bodies.find(name);
    if (it == r.bodies.end() || !it->second.ahead.read || it->second.ahead.key != key) return std::nullopt;
    read = it->second.ahead.read;
  }
  auto value = read(text);
  if (!value) return std::nullopt;
  return ArgumentReadAhead{std::string(key), std::move(*value)};
}

bool dispatch_command(std::string_view name, ArgumentReadAhead ahead, std::function<nlohmann::json()> sorted,
                      std::function<nlohmann::ordered_json()> in_order, Responder responder, Placement placement) {
  return dispatch_invocation(name, Invocation{std::move(ahead), std::move(sorted), std::move(in_order)},
                             std::move(responder), placement);
}

nlohmann::ordered_json command_not_found(std::string_view name) { return fmt::format("command {} not found", name); }

namespace testing {
void reset_commands() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.bodies.clear();
}
}  // namespace testing

}  // namespace belmo::commands
