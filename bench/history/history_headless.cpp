// One history command timed through `belmo --headless`: starts the program
// (its environment is this one's: XDG_DATA_HOME the data folder with the
// business open, TZ the till's zone), sends the command with its "date"
// argument WARMUP times untimed, then CALLS times timed, each sent once the
// previous one is answered. A call's time is from writing its request line to
// reading its answer line. The till's console goes to LOG (or /dev/null).
//
//   bench_history_headless BELMO COMMAND DATE CALLS WARMUP [REPLY [LOG]]
//
// Prints one line: "calls=N p50_ms=X min_ms=Y max_ms=Z reply_bytes=B
// cpu_ms_per_call=C" (C: the till's user + system time over the timed calls,
// every thread, from /proc/PID/stat, per call); the
// last answer line is written to REPLY when given (to compare replies across
// builds). Fails when an answer is an error.
#include "../process_cpu.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_history_headless: %s\n", what.c_str());
  std::exit(1);
}

// The process's user + system time so far (its threads', ended ones too),
// in seconds.
double cpu_seconds(pid_t pid) {
  const double seconds = belmo_bench::process_cpu_seconds(pid);
  if (seconds < 0) fail("cannot read the CPU time of " + std::to_string(pid));
  return seconds;
}

class Till {
 public:
  pid_t pid() const { return pid_; }
  Till(const std::string& program, const std::string& log) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string self = program, mode = "--headless";
    char* argv[] = {self.data(), mode.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) fail("spawn " + program);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Till() {
    close(to_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(from_);
  }

  void send(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = write(to_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("write to the till");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next output line that is an answer (events are skipped), into
  // `line`. The output is read straight into a buffer that keeps its room
  // from one answer to the next, and an answer that ends what was read
  // changes places with `line` instead of being copied: a reply of tens of
  // megabytes costs the timing its reading only.
  void answer(std::string& line) {
    for (;;) {
      next_line(line);
      if (line.starts_with("{\"id\":")) return;
    }
  }

 private:
  void next_line(std::string& line) {
    constexpr std::size_t kChunk = 1 << 16;
    for (;;) {
      if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        scanned_ = 0;
        if (end + 1 == buffer_.size()) {
          buffer_.pop_back();
          line.swap(buffer_);
          buffer_.clear();
        } else {
          line.assign(buffer_, 0, end);
          buffer_.erase(0, end + 1);
        }
        return;
      }
      scanned_ = buffer_.size();
      const std::size_t had = buffer_.size();
      if (buffer_.capacity() < had + kChunk) buffer_.reserve(std::max(2 * buffer_.capacity(), had + kChunk));
      ssize_t n = 0;
      buffer_.resize_and_overwrite(had + kChunk, [&](char* data, std::size_t) {
        n = read(from_, data + had, kChunk);
        return had + static_cast<std::size_t>(n > 0 ? n : 0);
      });
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("the till closed its output");
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s BELMO COMMAND DATE CALLS WARMUP [REPLY [LOG]]\n", argv[0]);
    return 2;
  }
  const std::string command = argv[2], date = argv[3];
  const int calls = std::atoi(argv[4]), warmup = std::atoi(argv[5]);
  const std::string reply_file = argc > 6 ? argv[6] : "";
  const std::string log = argc > 7 ? argv[7] : "/dev/null";
  if (calls <= 0 || warmup < 0) fail("bad counts");
  signal(SIGPIPE, SIG_IGN);

  Till till(argv[1], log);
  double cpu_before = 0;
  std::vector<double> ms;
  std::string last;
  for (int i = 0; i < warmup + calls; ++i) {
    const std::string request = "{\"id\":" + std::to_string(i + 1) + ",\"cmd\":\"" + command +
                                "\",\"args\":{\"date\":\"" + date + "\"}}\n";
    if (i == warmup) cpu_before = cpu_seconds(till.pid());
    const auto start = Clock::now();
    till.send(request);
    till.answer(last);
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const std::string ok_prefix = "{\"id\":" + std::to_string(i + 1) + ",\"ok\":";
    if (!last.starts_with(ok_prefix)) fail("unexpected answer: " + last.substr(0, 300));
    if (i >= warmup) ms.push_back(took);
  }
  const double cpu_ms = (cpu_seconds(till.pid()) - cpu_before) * 1e3;
  std::sort(ms.begin(), ms.end());
  const double p50 = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  if (!reply_file.empty()) std::ofstream(reply_file) << last << '\n';
  std::printf("calls=%zu p50_ms=%.3f min_ms=%.3f max_ms=%.3f reply_bytes=%zu cpu_ms_per_call=%.4f\n", ms.size(), p50,
              ms.front(), ms.back(), last.size(), cpu_ms / static_cast<double>(ms.size()));
  return 0;
}
