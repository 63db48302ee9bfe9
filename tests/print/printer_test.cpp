// Printer access, the spooler job and its confirmation, and the drawer, on
// the directory spooler of a temporary folder.
#include "spool_fixture.hpp"

#include "print/confirmation.hpp"
#include "print/directory_spooler.hpp"
#include "print/printer.hpp"
#include "print/printers.hpp"
#include "print/spooler.hpp"
#include "support/captured_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <thread>

namespace belmo::print {
namespace {

using Json = nlohmann::json;
using support::CapturedOutput;
using test::bytes;
using test::hex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::Contains;

std::vector<std::string> err_lines(const CapturedOutput& out) { return out.plain_lines(CapturedOutput::Stream::Err); }

// True when `expected` appear in `lines` in this order (others may lie
// between them).
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // next counts the expected lines found so far. A line can match only the one expected entry
  // whose turn it is, so a text listed twice needs two separate lines, and an empty `expected` is
  // met at once.
  std::size_t next = 0;
  for (const std::string& line : lines) {
    // The bound is tested first because next stays at expected.size() once all are found, while
    // the remaining lines still pass through here.
    if (next < expected.size() && line == expected[next]) ++next;
  }
  return next == expected.size();
}

// Puts a newline after each line; the result serves as failure text and as the one string that a
// substring search runs over.
std::string dump(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

TEST(PrinterErrorTest, DisplayAndJsonForms) {
  struct Case {
    PrinterError error;
    std::string display;
    Json json;
  };
  // A pair in double braces becomes a JSON object with one key, while SystemError is a bare JSON
  // string. With an empty name the display text keeps its trailing space, and 4294967295 is the
  // largest 32-bit value, which would show as -1 if it passed through a signed type.
  const std::vector<Case> cases = {
      {PrinterError::printer_not_found("Caja 1"), "Printer not found: Caja 1", {{"PrinterNotFound", "Caja 1"}}},
      {PrinterError::printer_not_found(""), "Printer not found: ", {{"PrinterNotFound", ""}}},
      {PrinterError::access_denied("Caja"), "Access denied to printer: Caja", {{"AccessDenied", "Caja"}}},
      {PrinterError::invalid_printer_name("Caja"), "Invalid printer name: Caja", {{"InvalidPrinterName", "Caja"}}},
      {PrinterError::unknown_error(5), "Unknown printer error: 5", {{"UnknownError", 5}}},
      {PrinterError::unknown_error(4294967295u), "Unknown printer error: 4294967295", {{"UnknownError", 4294967295u}}},
      {PrinterError::system_error(), "System error", "SystemError"},
      {PrinterError::job_failed("Sin papel"), "Sin papel", {{"JobFailed", "Sin papel"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printer_error_display(c.error), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(printer_error_to_json(c.error), c.json) << c.display;
  }
  // Equal JSON values do not fix the written text, so both shapes are also compared as text.
  EXPECT_EQ(printer_error_to_json(PrinterError::system_error()).dump(), R"("SystemError")");
  EXPECT_EQ(printer_error_to_json(PrinterError::unknown_error(5)).dump(), R"({"UnknownError":5})");
}

TEST(ConfirmationTest, SnapshotsBecomeTheJobStatusWord) {
  struct Case {
    int state;
    std::vector<std::string> job_reasons;
    std::vector<std::string> printer_reasons;
    std::uint32_t word;
  };
  // The state gives a base word and the reasons of the job and the printer add their bits by OR:
  // state 5 gives 0x10 and offline-report adds 0x20, hence 0x30; toner-empty-error adds 0x2, hence
  // 0x12. The media reason counts even as a warning, whereas toner-low-warning, cover-open-report
  // and "none" add nothing.
  const std::vector<Case> cases = {
      {3, {}, {"none"}, 0x0},
      {4, {"job-hold-until-specified"}, {}, 0x1},
      {5, {"job-printing"}, {}, 0x10},
      {6, {}, {}, 0x200},
      {7, {}, {}, 0x100},
      {8, {}, {}, 0x2},
      {9, {"job-completed-successfully"}, {}, 0x80},
      {5, {}, {"offline-report"}, 0x30},
      {3, {}, {"media-empty-error"}, 0x40},
      {3, {}, {"media-needed-warning"}, 0x40},
      {5, {"printer-stopped"}, {}, 0x210},
      {3, {}, {"paused"}, 0x200},
      {5, {}, {"toner-empty-error"}, 0x12},
      {5, {}, {"toner-low-warning", "cover-open-report"}, 0x10},
      {5, {"job-fetchable-error"}, {}, 0x12},
      // A job that has ended is judged by its state alone.
      {9, {}, {"media-empty-error", "offline-report"}, 0x80},
      {7, {}, {"paused"}, 0x100},
  };
  for (const Case& c : cases) {
    JobSnapshot s;
    s.job_state = c.state;
    s.job_reasons = c.job_reasons;
    s.printer_reasons = c.printer_reasons;
    EXPECT_EQ(status_word(s), c.word) << "state " << c.state << " " << ::testing::PrintToString(c.printer_reasons)
                                      << ::testing::PrintToString(c.job_reasons);
  }
}

TEST(ConfirmationTest, TheFirstMatchingRowOfTheTableDecides) {
  struct Case {
    std::uint32_t status;
    std::string text;
    std::optional<PrintOutcome> outcome;
  };
  const auto failed = [](std::string r) { return std::optional(PrintOutcome::failed(std::move(r))); };
  // Rows with several bits set pin the order of the checks: 0x82 fails on 0x2 although 0x80 is
  // set, 0x60 reports 0x20 before 0x40, 0x240 reports 0x40 before 0x200, and 0x280 reports 0x200
  // before 0x80. The text counts only after these bits: 0x80 confirms despite "Printer Offline",
  // while 0x10 with the same text fails. Upper and lower case match alike in the text, and nullopt
  // means there is no verdict yet.
  const std::vector<Case> cases = {
      {0x82, "", failed("Error de impresora reportado")},
      {0x62, "", failed("Error de impresora reportado")},
      {0x60, "", failed("Impresora fuera de línea")},
      {0x240, "", failed("Sin papel")},
      {0x280, "", failed("Cola de dispositivo bloqueada")},
      {0x100, "", failed("Trabajo cancelado o eliminado")},
      {0x4, "", failed("Trabajo cancelado o eliminado")},
      {0x80, "Printer Offline", PrintOutcome::confirmed()},
      {0x10, "Printer Offline", failed("Estado: Printer Offline")},
      {0x0, "Paper ERROR", failed("Estado: Paper ERROR")},
      {0x10, "Impresora FUERA DE servicio", failed("Estado: Impresora FUERA DE servicio")},
      {0x10, "Off Line", failed("Estado: Off Line")},
      {0x10, "Printing", std::nullopt},
      {0x8, "", std::nullopt},
      {0x0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_verdict(c.status, c.text), c.outcome) << fmt::format("0x{:X} '{}'", c.status, c.text);
  }
}

// Googletest builds a new fixture for each test, so each starts with an empty spool folder and a
// pause count of zero; cases looped within one test share both.
class SpoolTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the capture ends before the folder is removed and
  // the environment is put back.
  test::SpoolFolder spool;
  CapturedOutput out;
};

// Each case scripts the answers in states.json, one per poll, and the last one repeats while polls
// go on: a single busy entry lasts for ten polls. One pause goes with each poll, so the pause
// count equals the number of the deciding poll, and it is 0 when the query cannot be opened.
TEST_F(SpoolTest, ConfirmationFollowsTheSnapshotSequence) {
  const auto st = [](Json state) { return Json{{"jobState", std::move(state)}}; };
  const Json zero = st(3);
  const Json busy = st(5);
  struct Case {
    std::string name;
    Json states;  // null: no states.json
    bool query_fails;
    PrintOutcome outcome;
    int pauses;
    std::vector<std::string> lines;  // in this order, among the others
  };
  // Where a non-zero status restarts the count, polls 1 to 4 give zero, poll 5 gives 0x10 and
  // clears the count, and polls 6 to 10 bring it to 5. Poll 10 is also the last one allowed, so
  // the verdict of no response wins over the timeout. For paper out, state 3 adds nothing,
  // media-empty-error 0x40 and paused 0x200, hence 0x240, and the paper check comes first.
  const std::vector<Case> cases = {
      {"gone at poll 1", Json::array({st("gone")}), false, PrintOutcome::confirmed(), 1,
       {"  [intento 1] Trabajo 7 completado y eliminado del spooler", "✅ Impresión confirmada exitosamente"}},
      {"no states: completed", nullptr, false, PrintOutcome::confirmed(), 1,
       {"  [intento 1] Estado 0x00000080 | \"\"", "✅ Impresión confirmada exitosamente"}},
      {"printed after spooling", Json::array({busy, busy, st(9)}), false, PrintOutcome::confirmed(), 3,
       {"  [intento 1] Estado 0x00000010 | \"\"", "  [intento 3] Estado 0x00000080 | \"\""}},
      {"offline text while processing", Json::array({{{"jobState", 5}, {"message", "Printer Offline"}}}), false,
       PrintOutcome::failed("Estado: Printer Offline"), 1,
       {"  [intento 1] Estado 0x00000010 | \"Printer Offline\"", "❌ Error de impresora: Estado: Printer Offline"}},
      {"paper out", Json::array({busy, {{"jobState", 3}, {"printerReasons", {"media-empty-error", "paused"}}}}), false,
       PrintOutcome::failed("Sin papel"), 2,
       {"  [intento 2] Estado 0x00000240 | \"\"", "❌ Error de impresora: Sin papel"}},
      {"five zeros", Json::array({zero}), false,
       PrintOutcome::failed("La impresora no responde (posiblemente apagada o desconectada)"), 5,
       {"  [intento 1] Estado 0x00000000 | \"\"", "  ⚠ Status 0x0 consecutivo 1/5 (impresora posiblemente apagada)",
        "  ⚠ Status 0x0 consecutivo 5/5 (impresora posiblemente apagada)",
        "❌ Error de impresora: La impresora no responde (posiblemente apagada o desconectada)"}},
      {"a non-zero status restarts the count", Json::array({zero, zero, zero, zero, busy, zero}), false,
       PrintOutcome::failed("La impresora no responde (posiblemente apagada o desconectada)"), 10,
       {"  ⚠ Status 0x0 consecutivo 4/5 (impresora posiblemente apagada)", "  [intento 5] Estado 0x00000010 | \"\"",
        "  ⚠ Status 0x0 consecutivo 1/5 (impresora posiblemente apagada)",
        "  ⚠ Status 0x0 consecutivo 5/5 (impresora posiblemente apagada)"}},
      {"ten polls processing", Json::array({busy}), false, PrintOutcome::unknown(), 10,
       {"  [intento 10] Estado 0x00000010 | \"\"", "⏱ Timeout esperando confirmación de impresión",
        "⚠ Estado de impresión desconocido"}},
      {"an unreadable answer counts as gone", Json::array({busy, st("printing")}), false, PrintOutcome::confirmed(),
       2, {"  [intento 2] Trabajo 7 completado y eliminado del spooler"}},
      {"query fails", Json::array({busy}), true, PrintOutcome::confirmed(), 0,
       {"⚠ No se pudo abrir handle de consulta; asumiendo éxito", "✅ Impresión confirmada exitosamente"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case, taken from its address in the vector, names a printer of its own,
    // such as "P 0", so no case reads the files of an earlier one. This works only while the loop
    // takes the cases by reference.
    const std::string printer = "P " + std::to_string(&c - cases.data());
    spool.add_printer(printer);
    if (!c.states.is_null()) spool.write(printer, "states.json", c.states.dump());
    if (c.query_fails) spool.write(printer, "fail", "query\n");
    out.clear();
    // The counter goes back to zero only when a SpoolFolder is built, so each case measures a
    // difference.
    const int before = spool.pauses();
    DirectorySpooler spooler(spool.root());
    // No job 7 was created here: the number appears in the messages, and the answers come from
    // states.json or, without that file, count as completed.
    EXPECT_EQ(confirm_job(spooler, printer, 7), c.outcome);
    EXPECT_EQ(spool.pauses() - before, c.pauses);
    EXPECT_TRUE(in_order(err_lines(out), c.lines)) << dump(err_lines(out));
  }
}

TEST_F(SpoolTest, AJobHoldsExactlyTheStreamWithDrawerFeedCutAndBuzzer) {
  spool.add_printer("Caja");
  auto handle = open_printer("Caja");
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(handle->name, "Caja");
  // The handle is moved in, so the next job has to open the printer again. The arguments true and
  // 3 ask for the drawer pulse and the buzzer.
  const auto result = print_spooler_job(std::move(*handle), "# A\n**B**\nc", true, 3);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, PrintOutcome::confirmed());
  // The text stream alone: three start bytes, "A" between 1B 21 30 and 1B 21 00, "B" between 1B 45
  // 01 and 1B 45 00, then "c", with 0A after each line. That makes 21 bytes, the figure in the log
  // line below, so the pulse, feed, cut and buzzer are not counted there.
  const std::string stream = "1D 7C 04 1B 21 30 41 1B 21 00 0A 1B 45 01 42 1B 45 00 0A 63 0A";
  // The five pulse bytes go ahead of the stream; after it come one more 0A, the cut 1D 56 00 and
  // the buzzer 1B 42 03 04, whose third byte is the 3 passed in. With no job file, or more than
  // one, value_or turns the missing result into a plain mismatch.
  EXPECT_EQ(hex(spool.only_job("Caja").value_or("")), "1B 70 00 19 FA " + stream + " 0A 1D 56 00 1B 42 03 04");
  EXPECT_TRUE(in_order(err_lines(out), {"📄 Trabajo de impresión iniciado con ID: 1", "✓ Contenido escrito (21 bytes)",
                                        "✓ Documento finalizado, verificando estado...",
                                        "  [intento 1] Estado 0x00000080 | \"\"", "✅ Impresión confirmada exitosamente"}))
      << dump(err_lines(out));
  EXPECT_FALSE(spool.has_unfinished_job("Caja"));

  // An empty ticket is the stream start alone: no feed, no cut, no buzzer; the
  // next job gets the next number.
  out.clear();
  ASSERT_TRUE(print_spooler_job(*open_printer("Caja"), "", false, 0));
  // The first job's file is still in the folder, so the new one stands at index 1.
  ASSERT_EQ(spool.jobs("Caja").size(), 2u);
  EXPECT_EQ(hex(test::read_file(spool.jobs("Caja")[1])), "1D 7C 04");
  EXPECT_THAT(err_lines(out), Contains("📄 Trabajo de impresión iniciado con ID: 2"));
  EXPECT_THAT(err_lines(out), Contains("✅ Impresión confirmada exitosamente"));
}

TEST_F(SpoolTest, APrinterOutOfPaperFailsTheJobWithSinPapel) {
  spool.add_printer("Caja");
  // The first poll reads 0x10 and decides nothing; the second reads 0x40 and fails the job.
  spool.write("Caja", "states.json", R"([{"jobState": 5}, {"jobState": 3, "printerReasons": ["media-empty-error"]}])");
  const auto result = print_spooler_job(*open_printer("Caja"), "Hola", false, 0);
  // The result holds a value although the print failed: the error side is for a refused step of
  // the job, while a failure found by polling is an outcome. job_result folds both into one error.
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PrintOutcome::failed("Sin papel"));
  const auto printed = job_result(result);
  ASSERT_FALSE(printed);
  EXPECT_EQ(printer_error_to_json(printed.error()), (Json{{"JobFailed", "Sin papel"}}));
  // The bytes did reach the spooler.
  EXPECT_EQ(spool.only_job("Caja"), bytes("1D 7C 04") + "Hola\n\n" + bytes("1D 56 00"));
}

TEST_F(SpoolTest, WhatCallersMakeOfAJobResult) {
  // An unknown outcome passes as success, so a timeout while waiting for confirmation does not
  // reach callers as an error. A failed outcome becomes JobFailed with its reason, and an existing
  // error goes through unchanged.
  EXPECT_TRUE(job_result(PrintOutcome::confirmed()));
  EXPECT_TRUE(job_result(PrintOutcome::unknown()));
  EXPECT_EQ(job_result(PrintOutcome::failed("x")).error(), PrinterError::job_failed("x"));
  EXPECT_EQ(job_result(std::unexpected(PrinterError::system_error())).error(), PrinterError::system_error());
}

// A refused write still ends the document with what reached the spooler
// (here nothing); the other refusals leave no job at all.
TEST_F(SpoolTest, ARefusedStepAbortsTheJobWithSystemError) {
  struct Case {
    std::string step;
    std::vector<std::string> lines;
    std::vector<std::string> jobs;
  };
  // In the write case the pulse is refused first, which only warns, and then the content, which
  // ends the job with an error; the document is still finished, hence one job file of zero bytes.
  // In the finish-document case 8 bytes are logged as written (3 start bytes, "Hola" and a
  // newline), yet no finished file appears.
  const std::vector<Case> cases = {
      {"create-job", {"❌ Error al iniciar documento: código 1"}, {}},
      {"start-document", {"📄 Trabajo de impresión iniciado con ID: 1", "❌ Error al iniciar página: código 1"}, {}},
      {"write", {"⚠ Advertencia: Error al abrir gaveta", "❌ Error al escribir contenido: código 1"}, {""}},
      {"finish-document", {"✓ Contenido escrito (8 bytes)", "❌ Error al finalizar documento: código 1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The printer bears the name of the step, so each case has its own folder and its own fail
    // file.
    spool.add_printer(c.step);
    spool.write(c.step, "fail", c.step + "\n");
    out.clear();
    const auto result = print_spooler_job(*open_printer(c.step), "Hola", true, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PrinterError::system_error());
    EXPECT_TRUE(in_order(err_lines(out), c.lines)) << dump(err_lines(out));
    // No poll line here, and no pause at the end of the test: a job that is refused at a step does
    // not enter confirmation.
    EXPECT_THAT(dump(err_lines(out)), Not(HasSubstr("[intento")));
    std::vector<std::string> jobs;
    for (const auto& file : spool.jobs(c.step)) jobs.push_back(test::read_file(file));
    EXPECT_EQ(jobs, c.jobs);
    // No .part file may stay behind, whichever step was refused.
    EXPECT_FALSE(spool.has_unfinished_job(c.step));
  }
  EXPECT_EQ(spool.pauses(), 0);
}

TEST_F(SpoolTest, TheDrawerIsOneDocumentOfExactlyThePulse) {
  spool.add_printer("Caja");
  spool.write("Caja", "states.json", R"([{"jobState": 5}])");  // never asked: the drawer is not confirmed
  ASSERT_TRUE(open_drawer_on_printer(*open_printer("Caja")));
  EXPECT_EQ(hex(spool.only_job("Caja").value_or("")), "1B 70 00 19 FA");
  EXPECT_EQ(err_lines(out), (std::vector<std::string>{"📌 Abriendo gaveta de caja en: Caja", "✅ Gaveta abierta exitosamente"}));
  // A job that stays at state 5 would take ten polls, so a count of zero shows that no
  // confirmation ran.
  EXPECT_EQ(spool.pauses(), 0);

  // A pulse that cannot be started, written or finished never reaches the
  // drawer: SystemError, and no success line.
  for (const std::string step : {"create-job", "start-document", "write", "finish-document"}) {
    SCOPED_TRACE(step);
    spool.add_printer(step);
    spool.write(step, "fail", step);
    out.clear();
    const auto opened = open_drawer_on_printer(*open_printer(step));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), PrinterError::system_error());
    // The whole error output is compared, so a success line or an extra warning fails the test.
    EXPECT_EQ(err_lines(out), (std::vector<std::string>{"📌 Abriendo gaveta de caja en: " + step}));
    EXPECT_EQ(spool.jobs(step).size(), step == "write" ? 1u : 0u) << "only a refused write ends a document";
    EXPECT_FALSE(spool.has_unfinished_job(step));
  }
}

// Several threads on two spoolers of one folder, as two tills sharing it:
// every job keeps a number and a file of its own, byte for byte.
TEST_F(SpoolTest, JobsPrintedAtOnceEachGetTheirOwnNumber) {
  spool.add_printer("Caja");
  constexpr int kThreads = 8;
  constexpr int kJobsEach = 40;
  // With two spooler objects on one folder, numbers have to stay unique across the objects as well
  // as across threads. t % 2 puts four threads on each.
  const std::array<std::shared_ptr<Spooler>, 2> spoolers{std::make_shared<DirectorySpooler>(spool.root()),
                                                         std::make_shared<DirectorySpooler>(spool.root())};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; everything else is
    // taken by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobsEach; ++i) {
        auto handle = open_printer(spoolers[t % 2], "Caja");
        const std::string content = "ticket " + std::to_string(t) + "-" + std::to_string(i);
        // Threads only add to an atomic counter; the check on it runs after the join.
        if (!handle || !print_spooler_job(std::move(*handle), content, false, 0)) ++failures;
      }
    });
  }
  // Destroying a thread that was not joined would end the program, and the job files are complete
  // only once all threads are done.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kJobsEach; ++i) {
      // Each ticket has a different text, so the set holds 8 * 40 = 320 entries; a job that is
      // lost, doubled or mixed with another shows up in the comparison below.
      expected.insert(bytes("1D 7C 04") + "ticket " + std::to_string(t) + "-" + std::to_string(i) + "\n\n" +
                      bytes("1D 56 00"));
    }
  }
  const auto files = spool.jobs("Caja");
  ASSERT_EQ(files.size(), expected.size());
  std::set<std::string> printed;
  for (std::size_t n = 0; n < files.size(); ++n) {
    // jobs() sorts by number, so entry n must be job n + 1: the numbers run from 1 to 320 without
    // a gap.
    EXPECT_EQ(files[n].filename(), "job-" + std::to_string(n + 1) + ".prn");
    printed.insert(test::read_file(files[n]));
  }
  EXPECT_EQ(printed, expected);
  EXPECT_FALSE(spool.has_unfinished_job("Caja"));
}

// A finished file that appears under a job's number while it is written
// (another writer on a shared folder) stays as it is; the job takes the next
// free number.
TEST_F(SpoolTest, AFinishedJobFileIsNeverReplaced) {
  spool.add_printer("Caja");
  DirectorySpooler spooler(spool.root());
  auto job = spooler.create_job("Caja");
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)->id(), 1);
  ASSERT_TRUE((*job)->start_document());
  // The span covers the four letters and leaves out the terminating zero of the literal.
  ASSERT_TRUE((*job)->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("mine"), 4)));
  spool.write("Caja", "job-1.prn", "theirs");
  ASSERT_TRUE((*job)->finish_document());
  // Finishing found job-1.prn taken and moved on to 2, so an id read before finish_document can be
  // out of date.
  EXPECT_EQ((*job)->id(), 2);
  ASSERT_TRUE((*job)->close());
  const auto files = spool.jobs("Caja");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(test::read_file(files[0]), "theirs");
  EXPECT_EQ(test::read_file(files[1]), "mine");
  EXPECT_FALSE(spool.has_unfinished_job("Caja"));
}

TEST_F(SpoolTest, OnlyAnExactlyListedNameOpensAPrinter) {
  spool.add_printer("Caja");
  std::ofstream(spool.root() / "notes.txt") << "not a printer";
  // This path leaves the spool folder and comes back into it, so the file system would resolve it
  // to the real Caja folder, as it would "./Caja" and "Caja/". A mere check that the path exists
  // would accept all three.
  const std::string around = "../" + spool.root().filename().string() + "/Caja";
  for (const std::string& name : {std::string(), std::string("caja"), std::string("CAJA"), std::string(" Caja"),
                                  std::string("Caja "), std::string("./Caja"), std::string("Caja/"), around,
                                  std::string("notes.txt"), std::string(".")}) {
    const auto handle = open_printer(name);
    ASSERT_FALSE(handle) << "'" << name << "'";
    // The error carries the name exactly as asked for, with its blanks and even when empty.
    EXPECT_EQ(handle.error(), PrinterError::printer_not_found(name));
  }
  EXPECT_TRUE(err_lines(out).empty()) << "a printer not found is not logged";
  // Nor does the job reach past the listed folders when handed a path.
  DirectorySpooler spooler(spool.root());
  EXPECT_FALSE(spooler.create_job("../" + spool.root().filename().string() + "/Caja"));
  // Joining an absolute path to a root with std::filesystem drops the root, so this text would
  // lead to the real folder if it were merely appended.
  EXPECT_FALSE(spooler.create_job(spool.root().string() + "/Caja"));
  EXPECT_TRUE(spool.jobs("Caja").empty());
}

TEST_F(SpoolTest, PrintersAreTheFoldersInByteOrderWithTheirDescriptions) {
  spool.add_printer("b-cocina");
  spool.add_printer("POS-80 USB",
                    R"({"driver": "ESC/POS 80", "location": "Barra", "shared": true, "default": true})");
  spool.add_printer("a-barra", "not json");
  // A plain file beside the printer folders must not be listed as a printer.
  std::ofstream(spool.root() / "states.json") << "[]";
  const std::vector<PrinterInfo> printers = list_printers();
  ASSERT_EQ(printers.size(), 3u);
  // Byte order puts capitals before small letters: P is 0x50, a is 0x61 and b is 0x62.
  EXPECT_EQ(printers[0], (PrinterInfo{"POS-80 USB", "POS-80 USB", "ESC/POS 80", "", "Barra", true, true}));
  // A description that is not JSON does not hide the printer; its text fields stay empty and its
  // flags false.
  EXPECT_EQ(printers[1], (PrinterInfo{"a-barra", "a-barra", "", "", "", false, false}));
  EXPECT_EQ(printers[2].name, "b-cocina");
  EXPECT_EQ(printer_names(), (std::vector<std::string>{"POS-80 USB", "a-barra", "b-cocina"}));
  ASSERT_TRUE(find_printer("a-barra"));
  EXPECT_FALSE(find_printer("A-BARRA"));
}

TEST_F(SpoolTest, AMissingOrEmptySpoolFolderListsNothing) {
  EXPECT_TRUE(printer_names().empty());
  // The new value takes effect at once, so the variable is read again after the first listing. The
  // destructor of SpoolFolder puts back the value from before the test, so this change does not
  // reach the next one.
  setenv("BELMO_PRINT_SPOOL_DIR", (spool.root() / "missing").c_str(), 1);
  EXPECT_TRUE(printer_names().empty());
  EXPECT_EQ(open_printer("x").error(), PrinterError::printer_not_found("x"));
}

TEST_F(SpoolTest, NamesThatAreNotUtf8AreListedWithReplacementCharacters) {
  // The literal is split because a hex escape takes in all hex digits that follow it, so the 1
  // would otherwise become part of the escape.
  spool.add_printer("Caja\xFF" "1");
  // The lone byte FF is not valid UTF-8 and is listed as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(printer_names(), (std::vector<std::string>{"Caja\xEF\xBF\xBD" "1"}));
  // The listed name opens it and prints into that folder.
  ASSERT_TRUE(open_drawer_on_printer(*open_printer("Caja\xEF\xBF\xBD" "1")));
  EXPECT_EQ(hex(spool.only_job("Caja\xFF" "1").value_or("")), "1B 70 00 19 FA");
}

}  // namespace
}  // namespace belmo::print
