// Runs `belmo --headless` (or another command) as a child process with its own application folder
// and talks the protocol with it: requests written to its standard input,
// protocol lines read from its standard output, console lines collected from
// its standard error. For tests; one thread drives it.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace belmo::app::test {

class HeadlessChild {
 public:
  // Starts the program with XDG_DATA_HOME = `data_home` and the extra
  // environment values given.
  HeadlessChild(const std::string& data_home, const std::map<std::string, std::string>& env = {});
  // Runs `command` (the program's path, then its arguments) in place of
  // `belmo --headless`, with the same environment and pipes.
  HeadlessChild(const std::string& data_home, const std::map<std::string, std::string>& env,
                const std::vector<std::string>& command);
  ~HeadlessChild();
  HeadlessChild(const HeadlessChild&) = delete;
  HeadlessChild& operator=(const HeadlessChild&) = delete;

  void send_line(const std::string& line);
  void send(const nlohmann::json& request) { send_line(request.dump()); }
  // Closes the child's standard input (end of the protocol session).
  void close_input();
  // Closes the reading end of the child's standard output, as a front end
  // that went away does: the child's next write finds no reader.
  void close_output();

  // The next protocol line, parsed; none at the time-out or the end of output.
  // Lines that are not JSON are kept as strings.
  std::optional<nlohmann::json> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads lines until the answer to `id` arrives (events in between are kept).
  std::optional<nlohmann::json> answer_to(const nlohmann::json& id,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The same answer as the child wrote it, byte for byte.
  std::optional<std::string> answer_text_to(const nlohmann::json& id,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // For every event `name` read so far, the member names of its payload in
  // the order the child wrote them.
  std::vector<std::vector<std::string>> event_member_names(const std::string& name) const;
  // Reads lines until the event arrives.
  std::optional<nlohmann::json> event(const std::string& name,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Ends the process (and its process group) with SIGKILL and reaps it, as a
  // power cut would; the output read so far stays readable.
  void kill();

  // Waits for the process to end; its exit status, or none at the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything read so far: protocol lines and the console (stderr).
  const std::vector<nlohmann::json>& lines() const { return lines_; }
  // The process id while it runs (-1 once reaped).
  pid_t pid() const { return pid_; }
  std::string console();

 private:
  bool fill_out(std::chrono::steady_clock::time_point deadline);
  void drain_err();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  std::vector<nlohmann::json> lines_;
  std::vector<std::string> texts_;  // lines_ as written
  std::size_t consumed_ = 0;
};

// The one product the end-to-end sales name: "p1", "Café" at 1500, written
// into a business's database.sqlite (the catalogue has no commands yet).
void seed_coffee_product(const std::filesystem::path& database);

// The first column of the one row `sql` reads from `database` (opened on its
// own connection while the child runs), or -1 when it cannot be read.
double sql_number(const std::filesystem::path& database, const std::string& sql);

// Sends `cmd` with `args` under an id no other line of the process used and
// answers its reply line; a test failure (and null) when none comes.
nlohmann::json ask_command(HeadlessChild& child, const std::string& cmd, nlohmann::json args);

// "switch_local_business" to `business`; waits for its success.
void open_local_business(HeadlessChild& child, const std::string& business);

// The user of `business` ("ana@example.com", refresh token "r1") signs in;
// waits for the child's answer.
void sign_in(HeadlessChild& child, const std::string& business);
// The same sign-in (id "login"), sent without waiting for the answer: for a
// child that may end before it has written it.
void send_sign_in(HeadlessChild& child, const std::string& business);

// Some time after the changes were made offline (their rows' head start is
// over: they are made due now), the user of `business` signs in; waits for
// the child's answer.
void sign_in_later(HeadlessChild& child, const std::filesystem::path& database, const std::string& business);

// The "create_sale" arguments of a take-away sale of `quantity` "p1".
nlohmann::json coffee_sale_args(int quantity);

}  // namespace belmo::app::test
