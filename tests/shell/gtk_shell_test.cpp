// The real window under Xvfb: the embedded page calls a command through the
// bridge and hears the event the back end emits. The test starts itself
// again under `xvfb-run -a dbus-run-session --` so that it has a display and
// a session bus of its own; it is skipped where neither can be had.
#include "shell/deep_links.hpp"
#include "shell/gtk_shell.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace belmo::shell {
namespace {

constexpr const char* kChildVariable = "BELMO_SHELL_WINDOW_CHILD";
constexpr const char* kRanMarker = "[window test child started]";

std::string run_captured(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  status = pclose(pipe);
  return out;
}

void run_in_window() {
  std::printf("%s\n", kRanMarker);
  std::fflush(stdout);

  std::shared_ptr<GtkShell> shell;
  std::mutex mutex;
  std::vector<std::string> commands;
  std::string page_text;

  GtkShellOptions options;
  options.run_blocking = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  options.commands = [&](std::string name, nlohmann::json, CommandCompletion done) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(name);
    }
    // The reply comes from another thread, as a command's on the pool does.
    std::thread([done, &shell] {
      done(ok_reply({{"pending", 3}}));
      (void)shell->emit("sync-queue-changed", nlohmann::json{{"pending", 3}});
    }).detach();
  };
  options.on_setup = [&] { remove_main_window_decorations(*shell); };
  shell = std::make_shared<GtkShell>(std::move(options));

  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      shell->evaluate(
          "[document.getElementById('version').textContent, document.getElementById('sync-status').textContent,"
          " document.getElementById('events').textContent].join('|')",
          [&](std::expected<std::string, std::string> result) {
            if (!result) return;
            std::lock_guard lock(mutex);
            page_text = *result;
            if (page_text.find("sync-queue-changed") != std::string::npos) stop = true;
          });
    }
    shell->quit(stop ? 0 : 2);
  });

  char name[] = "shell_tests";
  char* argv[] = {name, nullptr};
  const int code = shell->run(1, argv);
  stop = true;
  watcher.join();

  std::lock_guard lock(mutex);
  EXPECT_EQ(code, 0) << page_text;
  EXPECT_EQ(commands, std::vector<std::string>{"get_pending_sync_status"});
  // The version came through a shell operation past the access check, the
  // status through the command, the event through the bridge.
  EXPECT_NE(page_text.find("v0.8.11"), std::string::npos) << page_text;
  EXPECT_NE(page_text.find("\\\"pending\\\": 3"), std::string::npos) << page_text;
  EXPECT_NE(page_text.find("sync-queue-changed {\\\"pending\\\":3}"), std::string::npos) << page_text;
}

// Work handed to the window from another thread before its loop runs waits
// for the loop: it never runs on the thread that handed it over (no display
// is needed; the test thread turns the main context as the loop would).
TEST(GtkShellMainThread, WorkHandedOverBeforeTheLoopRunsOnTheLoopsThread) {
  GtkShell shell(GtkShellOptions{});
  std::mutex mutex;
  std::vector<std::thread::id> ran_on;
  std::thread::id caller_id;
  std::thread caller([&] {
    caller_id = std::this_thread::get_id();
    shell.evaluate("1", [&](const std::expected<std::string, std::string>&) {
      std::lock_guard lock(mutex);
      ran_on.push_back(std::this_thread::get_id());
    });
  });
  caller.join();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ran_on.empty()) << "ran on the calling thread";
  }
  while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran_on, std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_NE(caller_id, std::this_thread::get_id());
}

TEST(GtkShellWindow, ThePageCallsACommandAndHearsAnEvent) {
  if (std::getenv(kChildVariable) != nullptr) {
    run_in_window();
    return;
  }
  int status = 0;
  run_captured("command -v xvfb-run && command -v dbus-run-session", status);
  if (status != 0) GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = std::string(kChildVariable) + "=1 xvfb-run -a dbus-run-session -- '" + self.string() +
                              "' --gtest_filter=GtkShellWindow.ThePageCallsACommandAndHearsAnEvent";
  const std::string output = run_captured(command, status);
  if (output.find(kRanMarker) == std::string::npos) GTEST_SKIP() << "no X server could be started:\n" << output;
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace belmo::shell
