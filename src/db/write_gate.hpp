// The order of the write gate of a database file (see connection.hpp). The
// writers of background work (runtime/background.hpp: the drain, the pull,
// the maintenance passes) give way to the others, called interactive here
// (a command's, or a job's such as a sale's own upload). When the turn comes
// free and interactive writers wait for it, it is kept for the first of
// them, in order of arrival, and no writer
// takes it first; otherwise it is kept for the background writers waiting,
// who take it as they find it. A free turn kept for nobody is taken by the
// first writer that comes. A waiting background writer lets at most
// INTERACTIVE_TURNS_AHEAD turns be kept for interactive writers before the
// next is its own, so that a steady stream of interactive writers cannot
// hold the background work off for ever. The long runs of background writes
// give their turn back between chunks while anyone waits
// (Connection::writers_waiting, let_waiting_writers_in).
//
// Checkpoints: a file with a pool has the log copied back by the pool's
// copier, on its own thread and connection, outside every turn (Pool, in
// pool.cpp). Without one, the connections of a file with a gate copy the
// log back into the database at SQLite's own mark, but not on a command's
// commit while work nobody awaits runs (a job or background work): that
// work does it, at a commit made while no command's writer waits, up to a
// bound past which any commit does it (checkpoint_on_commit in
// connection.cpp). A transaction's commit makes it just after giving its
// turn back (CheckpointAfterTurn), so that the writers waiting do not wait
// for it.
#pragma once

#include <cstddef>

namespace belmo::db {

class Connection;

inline constexpr int INTERACTIVE_TURNS_AHEAD = 4;

// How many threads of this process wait at the write gate of the file of
// `connection` now; 0 for a connection without a gate.
std::size_t waiting_writers(const Connection& connection);

}  // namespace belmo::db
