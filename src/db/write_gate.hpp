// The order of the write gate of a database file (see connection.hpp). A
// freed turn goes straight to a writer waiting for it, never to one that
// comes later: first to the writers of interactive work (the commands a
// person waits for, runtime/interactive.hpp) in order of arrival, then to the
// background writers in order of arrival. A waiting background writer lets
// at most INTERACTIVE_TURNS_AHEAD interactive turns go ahead of it, so that
// a steady stream of commands cannot hold the background work off for ever.
// The long runs of background writes give their turn back between chunks
// while anyone waits (Connection::writers_waiting, let_waiting_writers_in).
#pragma once

#include <cstddef>

namespace belmo::db {

class Connection;

inline constexpr int INTERACTIVE_TURNS_AHEAD = 4;

// How many threads of this process wait at the write gate of the file of
// `connection` now; 0 for a connection without a gate.
std::size_t waiting_writers(const Connection& connection);

}  // namespace belmo::db
