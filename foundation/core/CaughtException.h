#pragma once
// Says on the standard error what a catch block caught and is about to drop or recover from, so
// that no failure goes unseen where the code goes on without it.
//
// Contract:
// - LogCaughtException(where) may be called only inside a catch block. It writes one line,
//   "Trailstarter: <where> failed: <text>" (the exception's text; "unknown exception" for one not
//   derived from std::exception; nothing after "failed" for an empty text), and returns.
// - It allocates nothing (the failure may be bad_alloc) and writes the line in one call, so the
//   lines of two threads never mix. Any thread.

namespace Vel {

void LogCaughtException(const char* where) noexcept;

}  // namespace Vel
