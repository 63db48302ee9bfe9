// "check_app_version" (version, platform): asks the backend's
// "app-versions/check" whether a newer version exists and whether it is
// mandatory, and answers with the keys updateAvailable, version, notes,
// mandatory, latestVersion in that order (absent texts null), or the error's
// JSON form. Nothing is cached, stored or logged. Registered with the
// dispatcher once at start-up; the body runs as a task.
#pragma once

namespace belmo::commands {

void register_app_versions_commands();

}  // namespace belmo::commands
