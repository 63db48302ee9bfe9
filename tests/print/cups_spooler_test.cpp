// The CUPS spooler against a private cupsd of the test's own: a daemon on a
// socket in a temporary folder, raw queues whose small `capture` backend
// copies each job to a file (or, when a `.paper-out` file lies beside it,
// reports an empty paper tray and stops the queue).
#include "spool_fixture.hpp"

#include "print/cups_spooler.hpp"
#include "print/printer.hpp"
#include "print/printers.hpp"
#include "print/spooler.hpp"
#include "support/captured_output.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace belmo::print {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kLpadmin = "/usr/sbin/lpadmin";
constexpr const char* kCupsExec = "/usr/lib/cups/daemon/cups-exec";

// Runs a program to its end with output to `log`; its exit status.
int run(const std::vector<std::string>& argv, const fs::path& log) {
  // The child ends in execv or _exit and does not return into the test program, so the parent's
  // exit handlers and buffered output do not run twice.
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    // execv wants pointers to non-const char but does not change the strings; argv keeps them
    // alive until the program is replaced.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed; 127 is the shell's status for a command that could not be
    // found.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and gives -1, which callers comparing with 0
  // treat as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns the daemon process, its folder and the changed environment variables. The constructor puts
// its reason in failure when a step does not work out, and the destructor undoes what was done up
// to that point.
class PrivateCups {
 public:
  // Why the daemon could not be started; empty once it runs.
  std::string failure;

  PrivateCups() {
    if (geteuid() != 0) {
      failure = "the private cupsd runs its capture backend as root, and the tests do not run as root";
      return;
    }
    for (const char* tool : {kCupsd, kLpadmin, kCupsExec}) {
      if (access(tool, X_OK) != 0) {
        failure = std::string(tool) + " is missing (scripts/install-deps installs cups-daemon and cups-client)";
        return;
      }
    }
    // mkdtemp writes the chosen name over the X's in place. dir_ is set only after it succeeds, so
    // an empty dir_ tells the destructor that there is no folder to remove and no environment to
    // restore.
    std::string pattern = (fs::temp_directory_path() / "belmo-cups-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      failure = "no temporary folder";
      return;
    }
    dir_ = pattern;
    for (const char* sub : {"spool", "cache", "state", "tmp", "log", "ppd", "bin/backend"}) fs::create_directories(dir_ / sub);
    // ServerBin points at the private bin folder so that cupsd finds the capture backend there;
    // the system's helper programs, cups-exec among them, are reached through this link.
    fs::create_directory_symlink(fs::path(kCupsExec).parent_path(), dir_ / "bin" / "daemon");
    const std::string d = dir_.string();
    // The daemon listens on the socket in its folder alone, and asks for no login, so lpadmin can
    // add queues unattended. Each file is closed at the end of its statement, before the daemon is
    // started to read it.
    std::ofstream(dir_ / "cupsd.conf") << "Listen " << d << "/cups.sock\n"
                                       << "LogLevel info\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                                       << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                       << "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n"
                                       << "  </Limit>\n</Policy>\n";
    std::ofstream(dir_ / "cups-files.conf") << "ServerRoot " << d << "\nRequestRoot " << d << "/spool\nCacheDir " << d
                                            << "/cache\nStateDir " << d << "/state\nTempDir " << d
                                            << "/tmp\nAccessLog " << d << "/log/access_log\nErrorLog " << d
                                            << "/log/error_log\nPageLog " << d << "/log/page_log\nPrintcap " << d
                                            << "/printcap\nServerBin " << d
                                            << "/bin\nFileDevice Yes\nSystemGroup root\n";
    const fs::path backend = dir_ / "bin" / "backend" / "capture";
    // Without arguments the script lists its device, as CUPS expects of a backend. With six the
    // job is in the file named last, otherwise on standard input. The job is written to a .tmp
    // file and then moved, so a test waiting for the capture never reads half a job. Exit status 4
    // tells CUPS to stop the queue.
    std::ofstream(backend) << "#!/bin/sh\n"
                              "if [ $# -eq 0 ]; then echo 'direct capture \"Unknown\" \"Capture\"'; exit 0; fi\n"
                              "target=\"${DEVICE_URI#capture:}\"\n"
                              "if [ -e \"$target.paper-out\" ]; then echo 'STATE: +media-empty-error' >&2; exit 4; fi\n"
                              "if [ $# -ge 6 ]; then cat \"$6\" > \"$target.tmp\"; else cat > \"$target.tmp\"; fi\n"
                              "mv \"$target.tmp\" \"$target\"\n";
    // Run as root only when the owner alone may run it.
    fs::permissions(backend, fs::perms::owner_all, fs::perm_options::replace);

    pid_ = fork();
    if (pid_ == 0) {
      const std::string log = d + "/log/cupsd.out";
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      const std::string conf = d + "/cupsd.conf";
      const std::string files = d + "/cups-files.conf";
      // The -f keeps cupsd in the foreground, so pid_ stays the daemon's own and can be signalled
      // and waited for.
      execl(kCupsd, kCupsd, "-f", "-c", conf.c_str(), "-s", files.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The old values are copied before the environment changes, as the pointers from getenv may
    // not survive that.
    if (const char* old = std::getenv("CUPS_SERVER")) previous_server_ = old;
    if (const char* old = std::getenv("BELMO_PRINT_SPOOL_DIR")) previous_spool_ = old;
    unsetenv("BELMO_PRINT_SPOOL_DIR");
    setenv("CUPS_SERVER", socket().c_str(), 1);
    CupsSpooler probe;
    // A socket file alone does not prove that the daemon answers, so the wait ends when lpadmin
    // has added the "probe" queue. If the daemon has already exited, the wait ends at once: pid_
    // becomes -1, which marks the failure below and keeps the destructor from signalling a process
    // that is gone.
    const bool up = support::eventually(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          return fs::exists(socket()) && run({kLpadmin, "-p", "probe", "-E", "-v", "capture:" + d + "/probe", "-m", "raw"},
                                             dir_ / "log" / "lpadmin.out") == 0;
        },
        std::chrono::seconds(20));
    if (!up || pid_ < 0) failure = "cupsd did not start: " + test::read_file(dir_ / "log" / "cupsd.out") + test::read_file(dir_ / "log" / "error_log");
  }

  ~PrivateCups() {
    // The daemon is waited for before its folder is removed, since it may still write there while
    // it shuts down.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      if (previous_server_) setenv("CUPS_SERVER", previous_server_->c_str(), 1);
      else unsetenv("CUPS_SERVER");
      if (previous_spool_) setenv("BELMO_PRINT_SPOOL_DIR", previous_spool_->c_str(), 1);
      // The error_code overload reports a failed removal without throwing, which in a destructor
      // would end the program.
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  std::string socket() const { return (dir_ / "cups.sock").string(); }
  fs::path capture(const std::string& queue) const { return dir_ / ("capture-" + queue); }

  // A raw queue copying its jobs to `capture(queue)`.
  bool add_queue(const std::string& queue) {
    // After -p, the -E enables the queue and lets it accept jobs; "raw" leaves the job's bytes
    // unfiltered.
    return run({kLpadmin, "-p", queue, "-E", "-v", "capture:" + capture(queue).string(), "-m", "raw"},
               dir_ / "log" / "lpadmin.out") == 0;
  }
  std::string log() const { return test::read_file(dir_ / "log" / "error_log") + test::read_file(dir_ / "log" / "lpadmin.out"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<std::string> previous_server_;
  std::optional<std::string> previous_spool_;
};

class CupsSpoolerTest : public ::testing::Test {
 protected:
  // One daemon serves the whole suite, so queues stay from one test to the next, and the tests use
  // different queue names.
  static void SetUpTestSuite() { cups_ = new PrivateCups(); }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on a running
    // daemon.
    if (!cups_->failure.empty()) GTEST_SKIP() << "no private cupsd: " << cups_->failure;
  }
  static PrivateCups* cups_;
};

PrivateCups* CupsSpoolerTest::cups_ = nullptr;

TEST_F(CupsSpoolerTest, TheQueuesAreListed) {
  ASSERT_TRUE(cups_->add_queue("Caja")) << cups_->log();
  ASSERT_TRUE(cups_->add_queue("Cocina")) << cups_->log();
  const std::vector<PrinterInfo> printers = list_printers();
  std::vector<std::string> names;
  for (const auto& p : printers) names.push_back(p.name);
  // The list is exact: "probe" comes from the daemon's start, and tests that add further queues
  // have to run after this one.
  EXPECT_EQ(names, (std::vector<std::string>{"Caja", "Cocina", "probe"}));
  for (const auto& p : printers) {
    EXPECT_EQ(p.system_name, p.name);
    EXPECT_EQ(p.uri, "");
    EXPECT_FALSE(p.is_default) << "the private daemon has no default printer";
  }
  EXPECT_EQ(printer_names(), names);
  EXPECT_TRUE(find_printer("Caja"));
  // Names are matched with their case, so "caja" is not "Caja".
  EXPECT_FALSE(find_printer("caja"));
}

TEST_F(CupsSpoolerTest, ATicketsBytesReachThePrinterUnchanged) {
  ASSERT_TRUE(cups_->add_queue("Recetas")) << cups_->log();
  const std::string ticket = "# Panadería\n**Total: 12.000 €**\n<ñ>\r\n";
  support::CapturedOutput out;
  auto handle = open_printer("Recetas");
  ASSERT_TRUE(handle) << handle.error();
  const auto result = print_spooler_job(std::move(*handle), ticket, false, 2);
  ASSERT_TRUE(result) << result.error() << out.err();
  EXPECT_TRUE(job_result(result)) << out.err();
  // The job's result can be known before the file is seen here, so the capture is waited for.
  ASSERT_TRUE(support::eventually([&] { return fs::exists(cups_->capture("Recetas")); }, std::chrono::seconds(20)))
      << cups_->log();
  // The "# " line is framed by 1B 21 30 and 1B 21 00, the bold text by 1B 45 01 and 1B 45 00. Each
  // accented letter and the euro sign become one Windows-1252 byte (ED, 80, F1), and the carriage
  // return before the last line feed is gone.
  const std::string expected = test::bytes("1D 7C 04 1B 21 30") + "Panader" + test::bytes("ED") + "a" +
                               test::bytes("1B 21 00 0A 1B 45 01") + "Total: 12.000 " +
                               test::bytes("80 1B 45 00 0A") + "<" + test::bytes("F1") + ">" +
                               test::bytes("0A 0A 1D 56 00 1B 42 02 04");
  EXPECT_EQ(test::read_file(cups_->capture("Recetas")), expected);
}

TEST_F(CupsSpoolerTest, APrinterOutOfPaperGivesJobFailedSinPapel) {
  ASSERT_TRUE(cups_->add_queue("SinPapel")) << cups_->log();
  // Has to lie beside the capture before the job is sent, because the backend looks for it as it
  // starts. The queue is stopped afterwards, so no other test prints to it.
  std::ofstream(cups_->capture("SinPapel").string() + ".paper-out") << "";
  support::CapturedOutput out;
  const auto printed = job_result(print_spooler_job(*open_printer("SinPapel"), "Hola", false, 0));
  ASSERT_FALSE(printed) << out.err();
  EXPECT_EQ(printer_error_to_json(printed.error()), (Json{{"JobFailed", "Sin papel"}})) << out.err();
}

TEST_F(CupsSpoolerTest, TheDrawerPulseIsOneJobOfFiveBytes) {
  ASSERT_TRUE(cups_->add_queue("Gaveta")) << cups_->log();
  ASSERT_TRUE(open_drawer_on_printer(*open_printer("Gaveta")));
  ASSERT_TRUE(support::eventually([&] { return fs::exists(cups_->capture("Gaveta")); }, std::chrono::seconds(20)));
  // The comparison covers the whole job, so a ticket's opening bytes 1D 7C 04 or a cut after the
  // pulse would fail it.
  EXPECT_EQ(test::hex(test::read_file(cups_->capture("Gaveta"))), "1B 70 00 19 FA");
}

// Stands outside the fixture, so it also runs where the private daemon cannot be started.
TEST(CupsSpoolerWithoutDaemonTest, AMissingSocketListsNoPrinters) {
  const std::optional<std::string> previous =
      std::getenv("CUPS_SERVER") ? std::optional<std::string>(std::getenv("CUPS_SERVER")) : std::nullopt;
  // The folder in this path is not created here, so there is no socket to connect to.
  setenv("CUPS_SERVER", (fs::temp_directory_path() / "belmo-no-cupsd" / "cups.sock").c_str(), 1);
  CupsSpooler spooler;
  EXPECT_TRUE(spooler.list_printers().empty());
  EXPECT_TRUE(printer_names(spooler).empty());
  EXPECT_FALSE(spooler.create_job("Caja"));
  EXPECT_FALSE(spooler.open_query("Caja"));
  // The empty query of an unreachable daemon reaches the caller as "printer not found", with the
  // name that was asked for.
  EXPECT_EQ(open_printer(std::make_shared<CupsSpooler>(), "Caja").error(), PrinterError::printer_not_found("Caja"));
  if (previous) setenv("CUPS_SERVER", previous->c_str(), 1);
  else unsetenv("CUPS_SERVER");
}

}  // namespace
}  // namespace belmo::print
