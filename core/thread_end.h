// The end of a thread, as far as the library needs to know it: a thread that
// has taken something of the library's for itself (its GetErr() buffer)
// gives it back when it ends. Implemented per platform (core/posix/...,
// core/win/...). Neither call blocks, allocates or fails the caller.
#pragma once

namespace devcmd {

// Asks to have ThreadEnded() run on the calling thread when it ends. Where
// that cannot be arranged, it does not run, and what the thread took stays
// its own.
void WatchThreadEnd();

// Gives back what the calling thread took (core/state.cpp); the back-end
// calls it as the thread ends. Nothing to do for a thread that took nothing.
void ThreadEnded();

}  // namespace devcmd
