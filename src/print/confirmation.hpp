// The watch over one sent job: the spooler's snapshots polled until the job
// is printed, fails or ten polls pass. Used by `print_spooler_job`; exposed
// for tests. Runs on the calling thread and blocks it between polls.
#pragma once

#include "print/printer.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace belmo::print {

struct JobSnapshot;

// The job status word of a snapshot: the job state's bit, and while the job
// has not ended the bits its own and its printer's reasons stand for
// (0x20 offline, 0x40 media empty or needed, 0x200 paused or stopped,
// 0x2 any other error).
std::uint32_t status_word(const JobSnapshot& snapshot);

// The verdict of one poll's status word and status text, first match wins:
// an error, offline, out of paper, a blocked queue, a cancelled job, printed,
// then a status text that speaks of an error or of being off line. None when
// the poll decides nothing.
std::optional<PrintOutcome> status_verdict(std::uint32_t status, std::string_view text);

// Polls job `job_id` of `printer` on `spooler` and logs the verdict.
PrintOutcome confirm_job(Spooler& spooler, std::string_view printer, std::int64_t job_id);

}  // namespace belmo::print
