// SERVER_CLOCK_OFFSET: the server's clock minus the local clock, in signed
// milliseconds, as the trusted-time service last estimated it. Empty at
// start (never loaded from the settings) until the first server time of the
// process is recorded; the last writer wins. Any thread; the value sits
// behind one short lock held only for the copy.
#pragma once

#include <cstdint>
#include <optional>

namespace belmo::util {

std::optional<std::int64_t> server_clock_offset_ms();

// Written by the trusted-time service on every recorded reply; an empty
// value forgets the estimate (tests).
void set_server_clock_offset_ms(std::optional<std::int64_t> offset_ms);

}  // namespace belmo::util
