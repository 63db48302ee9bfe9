// The period commands of the front end ("get_period_summary",
// "get_pending_period_amounts"), registered with the dispatcher once at
// start-up, before the first dispatch. Each body runs as a task of its
// invocation and answers a failure as the CommandError's JSON form.
#pragma once

namespace belmo::commands {

void register_period_commands();

}  // namespace belmo::commands
