// The front end as the runtime reaches it: whether there is one yet, and the
// notices without a payload that the runtime sends it ("sync-queue-changed").
// The shell installs it when set-up installs the app handle (shell/globals.hpp
// calls `install_front_end`) and the tests' reset of the globals removes it
// again, so the runtime needs nothing from the shell itself: before set-up
// there is nobody to tell, and the work that needs a front end is skipped.
//
// Any thread. The notice is shared out under a short lock (no copy of the
// function, no allocation) and called without it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace belmo::runtime {

// Sends `event` with a null payload; the error text of a refused send.
using FrontEndNotice = std::function<std::expected<void, std::string>(std::string_view event)>;

void install_front_end(FrontEndNotice notice);
bool has_front_end();
// The installed notice, shared; null while none is installed.
std::shared_ptr<const FrontEndNotice> front_end_notice();

namespace testing {
// Removes the front end; only with the shell's reset of its globals.
void remove_front_end();
}  // namespace testing

}  // namespace belmo::runtime
