#pragma once
// The signals that ask the program to end (SIGTERM at logout, SIGHUP when its terminal closes,
// SIGINT from Ctrl+C): taken as a request to close, with a bound on how long the close may take.
//
// Contract:
// - InstallTerminationSignals (once per process, before other threads exist, so that none of
//   them blocks these signals) installs handlers for SIGTERM, SIGHUP and SIGINT and starts the
//   watch thread. The handlers are async-signal-safe: they note the first signal's number and
//   write it to a self-pipe; errno is kept. SA_RESTART, so no other call sees EINTR.
// - The watch thread reads that pipe. On the first signal it makes TerminationNoticeFd()
//   readable (the GUI thread watches it) and starts the bound. A further signal of any of the
//   three ends the process at once, and so does the bound when it runs out: _exit with 128 +
//   the signal (the further signal's own number; the first one's when the bound ran out),
//   after one line on standard error. Nothing else ends the process here: a close that
//   finishes in time leaves the exit status to the program.
// - The watch thread is detached and touches only atomics and descriptors, so it may still run
//   while the process exits. The crash handler's signals are not touched.
// - TerminationSignalReceived: 0, or the first signal's number; any thread, also before the
//   notice has been read.

#include <chrono>

namespace Vel::Platform {

inline constexpr std::chrono::milliseconds kTerminationBound{5000};

// The bound: TRAILSTARTER_TERMINATION_BOUND_MS when it holds a whole number of milliseconds
// from 100 to 600000 (tests on a loaded machine give the close more time than a player's
// 5 s, or a bound of their own), else kTerminationBound.
std::chrono::milliseconds TerminationBoundFromEnvironment();

// False when the handlers or the thread could not be set up (the signals then keep their
// default action). A second call does nothing and returns the first one's result.
bool InstallTerminationSignals(std::chrono::milliseconds bound = kTerminationBound);

// Readable (one byte: the signal number) once the first signal has come; -1 before Install.
int TerminationNoticeFd();

int TerminationSignalReceived();

}  // namespace Vel::Platform
