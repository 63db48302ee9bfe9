// A few megabytes of address space held back from the start, so that the code
// that runs once an allocation has found no memory still finds some: above
// all the destructors that run while the stack unwinds from std::bad_alloc,
// which cannot fail without ending the process (a JSON value frees its
// members with a small stack of its own, and a destructor is noexcept).
//
// The reserve is given out by the new-handler, one block per failed
// allocation; the allocation then tries again. The last block is kept for a
// thread whose stack is unwinding, so a request that finds no memory is still
// answered with an error. Blocks given out are taken back once memory is free
// again (at the end of each task). Any thread.
#pragma once

namespace belmo::util {

// Maps the reserve and installs the new-handler. Once, at the start of the
// process, before any other thread; does nothing when the address space has
// no room for it (the start then fails on its own, as it would without it).
void install_memory_reserve() noexcept;

// Maps again the blocks given out, as far as memory allows. Cheap when the
// reserve is whole: one atomic load.
void refill_memory_reserve() noexcept;

}  // namespace belmo::util
