#include "commands/dispatcher.hpp"

#include "runtime/task_pool.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

namespace belmo::commands {

struct Responder::State {
  std::string command;
  Sink sink;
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

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

void Responder::answer(const Reply& reply) const {
  if (state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(reply);
}

bool Responder::answered() const { return state_->answered.load(); }

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, Body, std::less<>> bodies;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: tasks may still dispatch at exit
  return *r;
}

Body body_of(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.bodies.find(name);
  return it == r.bodies.end() ? Body{} : it->second;
}

// An invocation's arguments, sorted, and as they came when the caller kept
// their order.
struct Invocation {
  nlohmann::json sorted;
  std::optional<nlohmann::ordered_json> in_order;
};

void run_body(const std::string& name, const Body& body, const Invocation& args, const Responder& responder) {
  try {
    Arguments arguments(name, args.sorted, args.in_order ? &*args.in_order : nullptr);
    responder.answer(body(arguments));
  } catch (const std::exception& e) {
    util::log::error("[comando] {} terminó con un error interno: {}", name, e.what());
    responder.answer(std::unexpected(nlohmann::ordered_json(fmt::format("command {} failed: {}", name, e.what()))));
  }
}

}  // namespace

bool register_command(std::string_view name, Body body) {
  if (find_catalogue_entry(name) == nullptr) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.bodies[std::string(name)] = std::move(body);
  return true;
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

bool dispatch_invocation(std::string_view name, Invocation args, Responder responder) {
  const CatalogueEntry* entry = find_catalogue_entry(name);
  if (entry == nullptr) return false;
  Body body = body_of(name);
  if (!body) return false;
  std::string command(name);
  if (entry->mode == CommandMode::Synchronous) {
    run_body(command, body, args, responder);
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

bool dispatch_command(std::string_view name, nlohmann::json args, Responder responder) {
  return dispatch_invocation(name, Invocation{std::move(args), std::nullopt}, std::move(responder));
}

bool dispatch_command(std::string_view name, nlohmann::ordered_json args, Responder responder) {
  nlohmann::json sorted(args);  // nests no deeper than the shells' readers let it
  return dispatch_invocation(name, Invocation{std::move(sorted), std::move(args)}, std::move(responder));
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
