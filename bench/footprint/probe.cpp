// Runs one process and measures it from the outside, for the start-up,
// memory and list benchmarks. The process gets pipes on its three standard
// streams; its console (standard error) is read for a marker line, its
// replies (standard output) are counted, and closing its standard input asks
// it to end (SIGTERM, then SIGKILL, if it has not ended 10 s later).
//
//   probe startup [options] -- CMD ARGS...
//       time from the spawn to the marker line: "startup_ms <ms>", and the
//       process's CPU (user + system, every thread) at that line:
//       "startup_cpu_ms <ms>"
//   probe memory [options] [--settle S] [--top N] -- CMD ARGS...
//       S seconds (default 5) after the marker: "rss_kb", "hwm_kb", "pss_kb",
//       "anon_kb", "file_kb", then "group <name> <rss_kb> <pss_kb> <count>" per
//       kind of mapping and "map <rss_kb> <path>" for the N largest (default 15)
//   probe soak [options] --seconds D --sample S [--first LINE] [--every LINE]
//              [--rate R] [--at T:SHELL]... [--until SHELL] [--until-timeout U]
//              [--until-every E] [--latency FILE]
//       after the marker sends LINE once, then the --every line R times a
//       second (default 1; "{n}" replaced by a counter from 1000) for D
//       seconds, on a thread of its own so the samples keep their pace when
//       the process stops reading; prints "sample <s> <rss_kb> <threads>"
//       (VmRSS and Threads of /proc/PID/status) every S seconds from 0 on,
//       and runs each SHELL of --at (`sh -c`, its output on standard error)
//       T seconds in: "at <s> <exit status>". After D: "sent <n>"; then it
//       waits (up to U seconds, default 300) until every line sent has its
//       answer: "answered <s> <n>"; then runs the --until SHELL every E s
//       (default 2) until it succeeds: "until <s> ok" or "until <s> timeout"
//       (U seconds at most again), sampling all along; "final <s> <rss_kb>
//       <threads>" is the last sample, taken just before the input is
//       closed. "cpu <s> <seconds>", the process's CPU (user + system, every
//       thread), is printed at the start, just before each --at command and
//       beside "sent", "answered", "until" and "final". At the end
//       "replies_ok <n>", "replies_error <n>". With --latency, FILE gets a
//       line per --every line sent: "<id> <due s> <sent s> <answered s>
//       <ok>" (seconds from the start; due is when the line was to go, so a
//       process that stops reading its input is charged the wait; "-" and 0
//       for one never answered)
//   probe lists [options] [--idle I] [--settle S] [--rounds R] [--calls N]
//               [--call CMD]... [--floor-db FILE --floor-sql CMD:SQL...]
//       I seconds (default 5) after the marker "idle_rss_kb"; then R rounds
//       (default 20) of each CMD (default get_products and get_customers),
//       one request at a time, each answer awaited ("round <r> <rss_kb>"
//       after each), "lists_rss_kb" and "lists_hwm_kb" after the last,
//       "settled_rss_kb" S seconds (default 5) later; then per CMD one
//       warm-up call and N timed ones (default 10): "call <cmd> <wall_ms>
//       <bytes>" each, the wall time from writing the request line to
//       reading the whole answer line, and "cpu <cmd> <ms per call>" from the
//       process's utime + stime over the N calls. An error answer ends the
//       probe with its text. With a floor SQL for CMD, `sqlite3 -json FILE
//       SQL` runs after CMD's warm-up call (uncounted) and after each timed
//       call, so both see the machine in the same state: "floor <cmd>
//       <wall_ms> <cpu_ms> <bytes>" each (wall from the spawn to its end
//       with its output read, CPU its user + system time), the sqlite3 CPU
//       not counted in the till's.
//   options: --line TEXT (default "Aplicación iniciada correctamente"),
//            --timeout S (default 120) for the marker, --log FILE (the console),
//            --replies FILE (the reply lines, each written as it is read)
// Plain C++ with POSIX calls; no project library.
#include "../process_cpu.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_child = 0;

void on_signal(int sig) {
  if (g_child > 0) kill(g_child, SIGKILL);
  _exit(128 + sig);
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "probe: %s\n", text.c_str());
  if (g_child > 0) kill(g_child, SIGKILL);
  std::exit(1);
}

struct Options {
  std::string mode;
  std::string line = "Aplicación iniciada correctamente";
  double timeout = 120;
  double settle = 5;
  std::size_t top = 15;
  double seconds = 0;
  double sample = 60;
  std::string first;
  std::string every;
  double rate = 1;
  std::vector<std::pair<double, std::string>> at;  // by time, once parsed
  std::string until;
  double until_timeout = 300;
  double until_every = 2;
  std::string latency;
  std::string log;
  std::string replies;
  double idle = 5;
  long rounds = 20;
  long calls = 10;
  std::vector<std::string> list_commands;
  std::string floor_db;
  std::map<std::string, std::string> floor_sql;  // by list command
  std::vector<char*> command;
};

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2) die("usage: probe startup|memory|soak|lists [options] -- CMD ARGS...");
  o.mode = argv[1];
  int i = 2;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) die("missing value for " + std::string(a));
    const char* v = argv[++i];
    if (a == "--line") o.line = v;
    else if (a == "--timeout") o.timeout = std::atof(v);
    else if (a == "--settle") o.settle = std::atof(v);
    else if (a == "--top") o.top = static_cast<std::size_t>(std::atoi(v));
    else if (a == "--seconds") o.seconds = std::atof(v);
    else if (a == "--sample") o.sample = std::atof(v);
    else if (a == "--first") o.first = v;
    else if (a == "--every") o.every = v;
    else if (a == "--rate") o.rate = std::atof(v);
    else if (a == "--at") {
      const std::string_view text = v;
      const auto colon = text.find(':');
      if (colon == std::string_view::npos) die("--at takes SECONDS:COMMAND");
      o.at.emplace_back(std::atof(std::string(text.substr(0, colon)).c_str()), std::string(text.substr(colon + 1)));
    }
    else if (a == "--until") o.until = v;
    else if (a == "--until-timeout") o.until_timeout = std::atof(v);
    else if (a == "--until-every") o.until_every = std::atof(v);
    else if (a == "--latency") o.latency = v;
    else if (a == "--log") o.log = v;
    else if (a == "--replies") o.replies = v;
    else if (a == "--idle") o.idle = std::atof(v);
    else if (a == "--rounds") o.rounds = std::atol(v);
    else if (a == "--calls") o.calls = std::atol(v);
    else if (a == "--floor-db") o.floor_db = v;
    else if (a == "--floor-sql") {
      const std::string_view text = v;
      const auto colon = text.find(':');
      if (colon == std::string_view::npos) die("--floor-sql takes CMD:SQL");
      o.floor_sql[std::string(text.substr(0, colon))] = text.substr(colon + 1);
    }
    else if (a == "--call") o.list_commands.emplace_back(v);
    else die("unknown option " + std::string(a));
  }
  for (; i < argc; ++i) o.command.push_back(argv[i]);
  if (o.command.empty()) die("no command after --");
  if (o.rate <= 0) die("--rate must be above 0");
  std::stable_sort(o.at.begin(), o.at.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  o.command.push_back(nullptr);
  return o;
}

// An answer line as the reader saw it: when it had been read whole, its
// size, and its text when it is an error.
struct Answer {
  Clock::time_point read;
  std::size_t bytes = 0;
  bool ok = false;
  std::string error;
};

// The child and what its streams have shown so far.
struct Child {
  pid_t pid = -1;
  int in = -1;
  std::mutex mutex;
  std::condition_variable seen_cv;
  std::optional<Clock::time_point> seen;
  std::atomic<long> ok{0}, error{0};
  std::condition_variable answer_cv;
  std::map<long, Answer> answers;  // by numeric request id; kept only when `keep_answers`
  bool keep_answers = false;
  std::thread err_reader, out_reader;
};

// Reads `fd` to its end line by line, passing each line to `on_line`.
template <class F>
void read_lines(int fd, F on_line) {
  std::string pending;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the new bytes are searched: a line of megabytes arrives in many
    // reads, and searching it again from its start each time would cost the
    // reader more than the writer.
    const std::size_t searched = pending.size();
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl, from = searched; (nl = pending.find('\n', from)) != std::string::npos;
         start = from = nl + 1) {
      on_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) on_line(pending);
  close(fd);
}

void spawn(Child& child, const Options& o, Clock::time_point& started) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe failed");
  started = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvp(o.command[0], o.command.data());
    std::fprintf(stderr, "probe: cannot run %s: %s\n", o.command[0], std::strerror(errno));
    _exit(127);
  }
  child.pid = pid;
  g_child = pid;
  close(in[0]);
  close(out[1]);
  close(err[1]);
  child.in = in[1];
  const std::string marker = o.line;
  const std::string log_path = o.log;
  child.err_reader = std::thread([&child, fd = err[0], marker, log_path] {
    std::ofstream log;
    if (!log_path.empty()) log.open(log_path, std::ios::app);
    read_lines(fd, [&](std::string_view line) {
      if (log.is_open()) log << line << '\n';
      if (line.find(marker) != std::string_view::npos) {
        std::lock_guard lock(child.mutex);
        if (!child.seen) {
          child.seen = Clock::now();
          child.seen_cv.notify_all();
        }
      }
    });
  });
  const std::string replies_path = o.replies;
  child.out_reader = std::thread([&child, fd = out[0], replies_path] {
    std::ofstream replies;
    if (!replies_path.empty()) replies.open(replies_path, std::ios::app);
    read_lines(fd, [&](std::string_view line) {
      const auto read = Clock::now();
      // Flushed at each line: a soak's --until command may count them meanwhile.
      if (replies.is_open()) replies << line << std::endl;
      // Answers start {"id":<id>,"ok": or {"id":<id>,"error":; events do not.
      constexpr std::string_view kId = "{\"id\":";
      if (!line.starts_with(kId)) return;
      const std::size_t id_end = line.find(',');
      if (id_end == std::string_view::npos) return;
      const bool ok = line.substr(id_end + 1).starts_with("\"ok\"");
      if (ok) ++child.ok;
      else ++child.error;
      if (!child.keep_answers) return;
      const std::string id_text(line.substr(kId.size(), id_end - kId.size()));
      char* end = nullptr;
      const long id = std::strtol(id_text.c_str(), &end, 10);
      if (end == id_text.c_str() || *end != '\0') return;
      Answer answer{read, line.size(), ok, ok ? std::string() : std::string(line.substr(0, 2000))};
      std::lock_guard lock(child.mutex);
      child.answers[id] = std::move(answer);
      child.answer_cv.notify_all();
    });
  });
}

Clock::time_point wait_for_marker(Child& child, const Options& o) {
  std::unique_lock lock(child.mutex);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
  if (!child.seen_cv.wait_until(lock, deadline, [&] { return child.seen.has_value(); })) {
    lock.unlock();
    die("no \"" + o.line + "\" on the console within the time-out");
  }
  return *child.seen;
}

void send(Child& child, std::string line) {
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(child.in, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("the process closed its input");
    done += static_cast<std::size_t>(n);
  }
}

int finish(Child& child) {
  close(child.in);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  bool ended = false;
  while (Clock::now() < deadline) {
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(child.pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (waitpid(child.pid, &status, WNOHANG) != child.pid) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
    }
  }
  g_child = 0;
  child.err_reader.join();
  child.out_reader.join();
  return status;
}

long status_kb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

long rollup_kb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

// The kind of a mapping, by its file name. "used by the headless till" is
// what the layers below the window need (SQLite, libcurl with its TLS and
// compression, ICU, libsodium, fmt, toml++, CUPS and theirs); "other shared
// libraries" is what is left, in practice what the window layer pulls in.
std::string group_of(const std::string& path, const std::string& exe) {
  if (path.empty() || path.front() == '[') return "heap, stacks, anonymous";
  if (path == exe) return "belmo executable";
  const std::string name = path.substr(path.rfind('/') + 1);
  auto any = [&](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) {
      if (name.starts_with(part)) return true;
    }
    return false;
  };
  if (any({"libwebkit2gtk", "libwebkitgtk"})) return "WebKitGTK";
  if (any({"libjavascriptcoregtk"})) return "JavaScriptCore";
  if (any({"libflite"})) return "speech synthesis voices (flite)";
  if (any({"libgtk-3", "libgdk-3", "libgdk_pixbuf", "libatk", "libatspi", "libpango", "libcairo", "libharfbuzz",
           "libfreetype", "libfontconfig", "libpixman", "libX", "libxcb", "libxkb", "libwayland", "libfribidi",
           "libthai", "libdatrie", "libgraphite2", "libepoxy"}))
    return "GTK, GDK, Pango, Cairo, fonts, X11";
  if (any({"libgst", "liborc", "librav1e", "libSvtAv1", "libaom", "libdav1d", "libyuv", "libavif", "libjxl",
           "libwebp", "libjpeg", "libpng", "libwoff", "liblcms", "libasound", "libopenjp", "libhwy", "libgav1"}))
    return "GStreamer, images and codecs";
  if (any({"libGL", "libEGL", "libgbm", "libdrm", "libwpe"})) return "GL, EGL, WPE";
  if (any({"libglib-2", "libgobject-2", "libgio-2", "libgmodule-2"})) return "GLib, GObject, GIO";
  if (any({"libicu"})) return "ICU";
  if (any({"libsqlite3", "libcurl", "libssl", "libcrypto", "libnghttp2", "libssh", "libkrb5", "libgssapi", "libk5crypto",
           "libkrb5support", "libcom_err", "libldap", "liblber", "libsasl2", "libpsl", "libidn2", "librtmp",
           "libbrotli", "libzstd", "libz.", "libsodium", "libfmt", "libtomlplusplus", "libcups", "libgnutls",
           "libnettle", "libhogweed", "libgmp", "libtasn1", "libunistring", "libp11-kit", "libffi", "libavahi",
           "libkeyutils", "libresolv", "libcrypt"}))
    return "used by the headless till (SQLite, curl, TLS, CUPS, ...)";
  if (any({"libstdc++", "libc.so", "libm.so", "libgcc_s", "ld-linux"})) return "C and C++ runtime";
  if (name.find(".so") != std::string::npos) return "other shared libraries";
  return "other mapped files";
}

void report_memory(pid_t pid, std::size_t top) {
  std::printf("rss_kb %ld\nhwm_kb %ld\n", status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM"));
  std::printf("pss_kb %ld\n", rollup_kb(pid, "Pss"));
  std::printf("anon_kb %ld\nfile_kb %ld\n", status_kb(pid, "RssAnon"), status_kb(pid, "RssFile"));
  char exe_buf[4096] = {0};
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe_buf, sizeof exe_buf - 1);
  const std::string exe = n > 0 ? std::string(exe_buf, static_cast<std::size_t>(n)) : std::string();

  struct Sum {
    long rss = 0, pss = 0;
  };
  std::map<std::string, Sum> by_path;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string current;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    const bool header = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                        line.find('-') < line.find(' ') && (colon == std::string::npos || colon > line.find(' '));
    if (header) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::string path;
      std::getline(fields >> std::ws, path);
      if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
      current = path;
      by_path[current];
    } else if (line.starts_with("Rss:")) {
      by_path[current].rss += std::atol(line.c_str() + 4);
    } else if (line.starts_with("Pss:")) {
      by_path[current].pss += std::atol(line.c_str() + 4);
    }
  }
  struct Group {
    long rss = 0, pss = 0, count = 0;
  };
  std::map<std::string, Group> groups;
  long libraries = 0;
  for (const auto& [path, sum] : by_path) {
    Group& g = groups[group_of(path, exe)];
    g.rss += sum.rss;
    g.pss += sum.pss;
    ++g.count;
    if (path.find(".so") != std::string::npos) ++libraries;
  }
  std::printf("libraries %ld\n", libraries);
  for (const auto& [name, g] : groups) std::printf("group %ld %ld %ld %s\n", g.rss, g.pss, g.count, name.c_str());
  std::vector<std::pair<long, std::string>> largest;
  for (const auto& [path, sum] : by_path) largest.emplace_back(sum.rss, path.empty() ? "[anonymous]" : path);
  std::sort(largest.rbegin(), largest.rend());
  for (std::size_t i = 0; i < largest.size() && i < top; ++i) {
    std::printf("map %ld %s\n", largest[i].first, largest[i].second.c_str());
  }
}

// The process's user + system time so far (its threads', ended ones too), in ms.
double cpu_ms(pid_t pid) {
  const double seconds = belmo_bench::process_cpu_seconds(pid);
  if (seconds < 0) die("cannot read the CPU time of " + std::to_string(pid));
  return seconds * 1000.0;
}

// Sends request `id` for command `cmd` and waits for its answer line; an
// error answer or none within `timeout` seconds ends the probe.
Answer call(Child& child, long id, const std::string& cmd, double timeout) {
  send(child, "{\"id\": " + std::to_string(id) + ", \"cmd\": \"" + cmd + "\"}");
  std::unique_lock lock(child.mutex);
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  if (!child.answer_cv.wait_until(lock, deadline, [&] { return child.answers.contains(id); })) {
    lock.unlock();
    die("no answer to " + cmd + " within the time-out");
  }
  Answer answer = std::move(child.answers[id]);
  child.answers.erase(id);
  if (!answer.ok) {
    lock.unlock();
    die(cmd + " answered an error: " + answer.error);
  }
  return answer;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One run of a floor program: wall and CPU time, bytes written.
struct Run {
  double wall_ms = 0, cpu_ms = 0;
  std::size_t bytes = 0;
};

Run run_once(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
  const auto started = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    dup2(out[1], 1);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "probe: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  close(out[1]);
  Run run;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(out[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.bytes += static_cast<std::size_t>(n);
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.wall_ms = ms_between(started, Clock::now());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  run.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return run;
}

void run_lists(Child& child, const Options& o) {
  const std::vector<std::string> commands =
      o.list_commands.empty() ? std::vector<std::string>{"get_products", "get_customers"} : o.list_commands;
  long id = 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idle));
  std::printf("idle_rss_kb %ld\n", status_kb(child.pid, "VmRSS"));
  std::fflush(stdout);
  for (long round = 1; round <= o.rounds; ++round) {
    for (const std::string& cmd : commands) call(child, id++, cmd, o.timeout);
    std::printf("round %ld %ld\n", round, status_kb(child.pid, "VmRSS"));
    std::fflush(stdout);
  }
  std::printf("lists_rss_kb %ld\nlists_hwm_kb %ld\n", status_kb(child.pid, "VmRSS"), status_kb(child.pid, "VmHWM"));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
  std::printf("settled_rss_kb %ld\n", status_kb(child.pid, "VmRSS"));
  std::fflush(stdout);
  for (const std::string& cmd : commands) {
    const auto sql = o.floor_sql.find(cmd);
    const auto run_floor = [&](bool counted) {
      if (sql == o.floor_sql.end()) return;
      const Run run = run_once({"sqlite3", "-json", o.floor_db, sql->second});
      if (counted) std::printf("floor %s %.3f %.3f %zu\n", cmd.c_str(), run.wall_ms, run.cpu_ms, run.bytes);
    };
    call(child, id++, cmd, o.timeout);
    run_floor(false);
    double cpu = 0;
    for (long n = 0; n < o.calls; ++n) {
      const double cpu_before = cpu_ms(child.pid);
      const auto sent = Clock::now();
      const Answer answer = call(child, id++, cmd, o.timeout);
      cpu += cpu_ms(child.pid) - cpu_before;
      std::printf("call %s %.3f %zu\n", cmd.c_str(), ms_between(sent, answer.read), answer.bytes + 1);
      run_floor(true);
    }
    std::printf("cpu %s %.3f\n", cmd.c_str(), o.calls > 0 ? cpu / static_cast<double>(o.calls) : 0.0);
    std::fflush(stdout);
  }
}

std::string replace_counter(std::string text, long n) {
  const auto at = text.find("{n}");
  if (at != std::string::npos) text.replace(at, 3, std::to_string(n));
  return text;
}

Clock::duration seconds_of(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Runs `sh -c command` with no input and its output on standard error;
// its exit status (128 + the signal when one ended it).
int run_shell(const std::string& command) {
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    dup2(2, 1);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void run_soak(Child& child, const Options& o) {
  if (!o.first.empty()) send(child, o.first);
  const auto begin = Clock::now();
  const auto end = begin + seconds_of(o.seconds);
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - begin).count(); };
  const auto threads = [&] { return status_kb(child.pid, "Threads"); };
  const auto print_cpu = [&] {
    std::printf("cpu %.1f %.3f\n", since(), cpu_ms(child.pid) / 1000.0);
    std::fflush(stdout);
  };
  print_cpu();

  std::atomic<long> sent{0};
  // When each --every line went, by its number; written by the sender only,
  // read once it has been joined.
  std::vector<Clock::time_point> sent_at(static_cast<std::size_t>(o.seconds * o.rate) + 2);
  std::thread sender;
  if (!o.every.empty()) {
    sender = std::thread([&] {
      // Each line's time from its number, so a late one does not delay the rest.
      for (long n = 0;; ++n) {
        const auto next = begin + seconds_of(static_cast<double>(n) / o.rate);
        if (next >= end || static_cast<std::size_t>(n) >= sent_at.size()) break;
        std::this_thread::sleep_until(next);
        send(child, replace_counter(o.every, 1000 + n));
        sent_at[static_cast<std::size_t>(n)] = Clock::now();
        sent.store(n + 1);
      }
    });
  }

  auto next_sample = begin;
  std::size_t next_at = 0;
  // Sleeps until `until` or the next sample or --at command, taking them when due.
  const auto tick = [&](Clock::time_point until) {
    auto wake = std::min(until, next_sample);
    if (next_at < o.at.size()) wake = std::min(wake, begin + seconds_of(o.at[next_at].first));
    std::this_thread::sleep_until(wake);
    const auto now = Clock::now();
    if (now >= next_sample) {
      std::printf("sample %.0f %ld %ld\n", since(), status_kb(child.pid, "VmRSS"), threads());
      std::fflush(stdout);
      next_sample += seconds_of(o.sample);
    }
    while (next_at < o.at.size() && now >= begin + seconds_of(o.at[next_at].first)) {
      print_cpu();
      const int status = run_shell(o.at[next_at].second);
      std::printf("at %.1f %d\n", since(), status);
      std::fflush(stdout);
      ++next_at;
    }
  };
  while (Clock::now() < end) tick(end);
  if (sender.joinable()) sender.join();
  std::printf("sent %ld\n", sent.load());
  print_cpu();

  const long expected = sent.load() + (o.first.empty() ? 0 : 1);
  const auto answers_deadline = Clock::now() + seconds_of(o.until_timeout);
  while (child.ok.load() + child.error.load() < expected && Clock::now() < answers_deadline) {
    tick(std::min(answers_deadline, Clock::now() + std::chrono::milliseconds(100)));
  }
  std::printf("answered %.1f %ld\n", since(), child.ok.load() + child.error.load());
  print_cpu();

  if (!o.until.empty()) {
    const auto until_deadline = Clock::now() + seconds_of(o.until_timeout);
    bool met = false;
    while (!(met = run_shell(o.until) == 0) && Clock::now() < until_deadline) {
      const auto retry = Clock::now() + seconds_of(o.until_every);
      while (Clock::now() < retry) tick(retry);
    }
    std::printf("until %.1f %s\n", since(), met ? "ok" : "timeout");
    print_cpu();
  }
  std::printf("final %.1f %ld %ld\n", since(), status_kb(child.pid, "VmRSS"), threads());
  print_cpu();

  if (!o.latency.empty()) {
    std::ofstream out(o.latency);
    const auto at = [&](Clock::time_point t) { return std::chrono::duration<double>(t - begin).count(); };
    std::lock_guard lock(child.mutex);
    for (long n = 0; n < sent.load(); ++n) {
      const auto due = begin + seconds_of(static_cast<double>(n) / o.rate);
      char line[160];
      const auto answer = child.answers.find(1000 + n);
      if (answer == child.answers.end()) {
        std::snprintf(line, sizeof line, "%ld %.6f %.6f - 0\n", 1000 + n, at(due), at(sent_at[static_cast<std::size_t>(n)]));
      } else {
        std::snprintf(line, sizeof line, "%ld %.6f %.6f %.6f %d\n", 1000 + n, at(due),
                      at(sent_at[static_cast<std::size_t>(n)]), at(answer->second.read), answer->second.ok ? 1 : 0);
      }
      out << line;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.mode != "startup" && o.mode != "memory" && o.mode != "soak" && o.mode != "lists") die("unknown mode " + o.mode);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGHUP, on_signal);
  signal(SIGPIPE, SIG_IGN);

  Child child;
  child.keep_answers = o.mode == "lists" || (o.mode == "soak" && !o.latency.empty());
  Clock::time_point started;
  spawn(child, o, started);
  const Clock::time_point seen = wait_for_marker(child, o);

  if (o.mode == "startup") {
    const double cpu = cpu_ms(child.pid);
    std::printf("startup_ms %.3f\nstartup_cpu_ms %.3f\n", std::chrono::duration<double, std::milli>(seen - started).count(),
                cpu);
  } else if (o.mode == "memory") {
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
    report_memory(child.pid, o.top);
  } else if (o.mode == "lists") {
    run_lists(child, o);
  } else {
    run_soak(child, o);
  }
  std::fflush(stdout);
  finish(child);
  if (o.mode == "soak") std::printf("replies_ok %ld\nreplies_error %ld\n", child.ok.load(), child.error.load());
  return 0;
}
