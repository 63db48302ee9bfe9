#include "live/event_source.hpp"

namespace belmo::live {

void restart_event_source() {}
void stop_event_source() {}

}  // namespace belmo::live
