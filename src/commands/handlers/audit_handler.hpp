// "get_audit_log" (businessId, querySuffix): the business's audit log as the
// backend answers it, or the API client's error in its JSON form.
// Registered with the dispatcher once at start-up; the body runs as a task.
#pragma once

namespace belmo::commands {

void register_audit_commands();

}  // namespace belmo::commands
