// The queue commands of the outbox: none reads an argument; each answers its
// body's reply (keys in the order the body put them) or its CommandError.
#include "commands/dispatcher.hpp"
#include "commands/registration.hpp"
#include "outbox/queue_commands.hpp"

namespace belmo::commands {

void register_sync_commands() {
  for (const outbox::QueueCommand& command : outbox::queue_commands()) {
    register_command(command.name, [body = command.body](const Arguments&) -> Reply {
      auto reply = body();
      if (!reply) return reply_error(reply.error());
      return std::move(*reply);
    });
  }
}

}  // namespace belmo::commands
