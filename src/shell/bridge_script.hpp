// The page side of the shell's bridge, injected at document start into the
// top frame of the main window: window.__BELMO__ with invoke (commands and
// shell operations), listen / listenAll (events) and the dispatch the shell
// calls to deliver events; plus the link and drag-region handling of an
// undecorated window. Constant text; any thread.
#pragma once

#include <string_view>

namespace belmo::shell {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "belmo";

std::string_view bridge_script();

}  // namespace belmo::shell
