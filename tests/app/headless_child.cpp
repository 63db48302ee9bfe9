/*
 * Starts a program on three pipes and drives it from one thread. Requests go to its standard
 * input; fill_out turns its standard output into lines, kept parsed in lines_ and as written in
 * texts_ under the same index. Lines stay there once read, so searches by id or event name start
 * from the first one, and only next_line keeps a position. The waiting loops also empty standard
 * error, so that a child with much to print does not stall on a full pipe. The free functions at
 * the end build the tests' common requests on top of this.
 */
#include "headless_child.hpp"

#include "db/connection.hpp"
#include "support/jwt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace belmo::app::test {

namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

HeadlessChild::HeadlessChild(const std::string& data_home, const std::map<std::string, std::string>& env)
    : HeadlessChild(data_home, env, {BELMO_EXE, "--headless"}) {}

HeadlessChild::HeadlessChild(const std::string& data_home, const std::map<std::string, std::string>& env,
                             const std::vector<std::string>& command) {
  if (command.empty()) throw std::runtime_error("no command");
  int in[2], out[2], err[2];
  // Close-on-exec: a till started later must not hold this one's ends open,
  // or this till would see the end of its input only once that one exits.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open in the new program
  // while the pipe ends they came from are closed.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);

  // Keyed by name, so that a later value replaces an inherited one. The caller's values go in
  // last: they win over XDG_DATA_HOME too, and can bring BELMO_ENV back.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["XDG_DATA_HOME"] = data_home;
  vars.erase("BELMO_ENV");
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> texts;
  for (const auto& [k, v] : vars) texts.push_back(k + "=" + v);
  // Pointers are taken only once texts is complete: a push_back that reallocates would move the
  // strings and leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& t : texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A process group of its own, so that whatever the command starts (the
  // run script's backend) goes with it when it has to be killed.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is why signalling -pid_ later
  // reaches the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int spawned = posix_spawn(&pid_, args[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("spawn");
  // While this process held out[1] or err[1] open, reading the other end would never report the
  // end of output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  set_nonblocking(out_);
  set_nonblocking(err_);
  // Writing to a child that has ended must fail with an error send_line can see; by default
  // SIGPIPE would end the whole test program.
  signal(SIGPIPE, SIG_IGN);
}

HeadlessChild::~HeadlessChild() {
  if (in_ >= 0) close(in_);
  // A zero time-out looks just once: a child that has already ended is reaped, one still running
  // is killed without time to finish.
  if (pid_ > 0 && !wait_exit(std::chrono::milliseconds(0))) {
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void HeadlessChild::kill() {
  if (pid_ <= 0) return;
  if (!wait_exit(std::chrono::milliseconds(0))) {
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  drain_err();
}

void HeadlessChild::send_line(const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    // A pipe may take only part of the text, hence the loop. After an error the rest is dropped,
    // and the caller notices by the missing answer.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void HeadlessChild::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void HeadlessChild::close_output() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

void HeadlessChild::drain_err() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) return;
    err_buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string HeadlessChild::console() {
  drain_err();
  return err_buffer_;
}

// Adds exactly one line to lines_ and texts_, or returns false. A line already buffered is
// delivered even when the deadline has passed. With `{"id":1}`, a newline and `{"id"` in
// out_buffer_, the first object is delivered and the second waits for its own newline.
bool HeadlessChild::fill_out(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      // Parses without exceptions. Text that is not JSON is kept as a JSON string, so both vectors
      // grow together and a test can see the stray line.
      nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
      lines_.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
      texts_.push_back(std::move(line));
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (out_ < 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    // Waits at most 100 ms a turn: with 250 ms left, up to 100, 100 and 50. When only the console
    // had data, the read below finds nothing and the loop goes on.
    if (poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100))) < 0 && errno != EINTR) return false;
    drain_err();
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) out_buffer_.append(buf, static_cast<std::size_t>(n));
    if (n == 0) return false;  // end of output
  }
}

std::optional<nlohmann::json> HeadlessChild::next_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // consumed_ moves only here, so lines that answer_to or event read in the meantime are still
  // handed out, oldest first.
  if (consumed_ == lines_.size() && !fill_out(deadline)) return std::nullopt;
  return lines_[consumed_++];
}

std::optional<nlohmann::json> HeadlessChild::answer_to(const nlohmann::json& id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t i = 0;; ++i) {
    for (; i < lines_.size(); ++i) {
      if (lines_[i].is_object() && lines_[i].contains("id") && lines_[i]["id"] == id) return lines_[i];
    }
    if (!fill_out(deadline)) return std::nullopt;
    // Undoes the outer ++i: after 3 lines i is 3, the new line has index 3, and --i then ++i lands
    // on it. From 0 the unsigned index wraps and comes back to 0.
    --i;
  }
}

std::optional<std::string> HeadlessChild::answer_text_to(const nlohmann::json& id,
                                                        std::chrono::milliseconds timeout) {
  if (!answer_to(id, timeout)) return std::nullopt;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].is_object() && lines_[i].contains("id") && lines_[i]["id"] == id) return texts_[i];
  }
  return std::nullopt;
}

std::vector<std::vector<std::string>> HeadlessChild::event_member_names(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (!lines_[i].is_object() || lines_[i].value("event", "") != name) continue;
    // nlohmann::json sorts an object's keys, so the written order is recovered by parsing the raw
    // text again. A payload that is no object adds an empty list, keeping one entry per event.
    const auto written = nlohmann::ordered_json::parse(texts_[i], nullptr, false);
    std::vector<std::string> names;
    if (written.is_object() && written.contains("payload") && written["payload"].is_object()) {
      for (const auto& [key, value] : written["payload"].items()) names.push_back(key);
    }
    out.push_back(std::move(names));
  }
  return out;
}

std::optional<nlohmann::json> HeadlessChild::event(const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t i = 0;; ++i) {
    for (; i < lines_.size(); ++i) {
      if (lines_[i].is_object() && lines_[i].value("event", "") == name) return lines_[i];
    }
    if (!fill_out(deadline)) return std::nullopt;
    --i;
  }
}

std::optional<int> HeadlessChild::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A death by signal is reported as shells do it: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    drain_err();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The products table must exist already, so the child has to have opened the business before.
void seed_coffee_product(const std::filesystem::path& database) {
  auto db = db::Connection::open(database.string());
  ASSERT_TRUE(db) << db.error().text();
  auto done = db->execute("INSERT INTO products (id, name, price) VALUES ('p1', 'Café', 1500)");
  ASSERT_TRUE(done) << done.error().text();
}

double sql_number(const std::filesystem::path& database, const std::string& sql) {
  auto db = db::Connection::open(database.string());
  if (!db) return -1;
  return db->query_one(sql, [](const db::Row& r) { return r.real(0); }).value_or(-1);
}

void sign_in_later(HeadlessChild& child, const std::filesystem::path& database, const std::string& business) {
  {
    auto db = db::Connection::open(database.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("UPDATE outbox SET next_attempt_at = '2000-01-01T00:00:00+00:00'"));
  }
  sign_in(child, business);
}

nlohmann::json ask_command(HeadlessChild& child, const std::string& cmd, nlohmann::json args) {
  // Counted across all children of the test program, giving ids such as get_config-1 and
  // get_config-2. answer_to takes the first line with an id, so a reused one would return an old
  // answer.
  static std::atomic<int> requests{0};
  const nlohmann::json id = cmd + "-" + std::to_string(++requests);
  child.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
  const auto answer = child.answer_to(id);
  if (!answer) {
    ADD_FAILURE() << cmd << ": no answer\n" << child.console();
    return nlohmann::json();
  }
  return *answer;
}

void open_local_business(HeadlessChild& child, const std::string& business) {
  child.send({{"id", "open"}, {"cmd", "switch_local_business"}, {"args", {{"businessId", business}}}});
  ASSERT_EQ(child.answer_to("open"), (nlohmann::json{{"id", "open"}, {"ok", nullptr}}));
}

void send_sign_in(HeadlessChild& child, const std::string& business) {
  child.send({{"id", "login"},
              {"cmd", "set_user_authenticated"},
              {"args",
               {{"user",
                 {{"email", "ana@example.com"}, {"token", support::mint_token_for(business)}, {"refreshToken", "r1"}}}}}});
}

void sign_in(HeadlessChild& child, const std::string& business) {
  send_sign_in(child, business);
  ASSERT_TRUE(child.answer_to("login"));
}

nlohmann::json coffee_sale_args(int quantity) {
  // The extra braces make items an array of one object. Product, name and price match the row
  // seed_coffee_product writes.
  return {{"sale",
           {{"items", {{{"productId", "p1"}, {"quantity", quantity}, {"productUnitPrice", 1500}, {"productName", "Café"}}}},
            {"destination", "Llevar"},
            {"paymentMethod", 0}}}};
}

}  // namespace belmo::app::test
