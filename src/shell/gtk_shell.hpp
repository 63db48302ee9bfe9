// The real window shell on Linux: a single-instance GtkApplication (a second
// start hands its URLs to the running one over D-Bus), the window "main" with
// a WebKitGTK web view showing the embedded front end under the scheme
// "belmo", the bridge that takes the page's calls (application commands to
// the CommandHandler, shell operations past the access check) and the
// delivery of events to the page.
//
// Construct it and call `run` on the main thread; `run` returns when the
// application quits. `emit`, `quit` and `evaluate` may be called from any
// thread; the GTK main thread itself never blocks.
#pragma once

#include "shell/access.hpp"
#include "shell/command_handler.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"
#include "shell/updater.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace belmo::shell {

struct GtkShellOptions {
  std::string application_id = "com.belmo.dev";
  EmbeddedAssetStore assets = EmbeddedAssetStore::built_in();
  const AccessAuthority* authority = &AccessAuthority::built_in();
  // The application's named commands.
  CommandHandler commands;
  // The set-up step: on the main thread, once the window "main" exists and
  // before it is shown or any other event runs.
  std::function<void()> on_setup;
  // Run on the main thread right after the window "main" is first shown.
  std::function<void()> on_shown;
  // Where blocking shell work (the updater) runs; the task pool's blocking
  // threads when empty.
  std::function<void(std::function<void()>)> run_blocking;
  UpdaterConfig updater = default_updater_config();
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Runs the application: opens the display, registers on the session bus,
  // creates the window on the first start and runs the event loop. Returns
  // the process's exit code (1 when no display can be opened). When the
  // front end asked for a restart, the executable is started anew instead.
  int run(int argc, char** argv);

  // Ends the event loop with `code`.
  void quit(int code = 0);

  std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  std::optional<std::expected<void, std::string>> set_window_decorations(std::string_view label, bool on) override;
  void set_deep_link_listener(std::function<void(const std::string& urls_json)> listener) override;
  // Launches the desktop's default handler for `url` on the main thread;
  // from another thread it waits (at most 30 s) for the launch's outcome.
  std::expected<void, std::string> open_url(std::string_view url) override;
  // Presents the window "main" on the main thread (other labels fail).
  std::expected<void, std::string> focus_window(std::string_view label) override;

  // Evaluates `script` in the page; `done` gets its result as JSON text, on
  // the main thread.
  void evaluate(std::string script, std::function<void(std::expected<std::string, std::string>)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace belmo::shell
