#pragma once
// Gives the heap's free memory back to the system once a long piece of work has let it go
// (glibc's malloc keeps freed pages in its arenas otherwise).
//
// Contract:
// - ReturnFreeMemoryToSystem may be called on any thread, at any time, as often as wanted; it
//   frees nothing the program still holds and never fails.
// - Where the C library has no such call, or where a sanitizer's allocator serves malloc in
//   place of the C library's (AddressSanitizer, ThreadSanitizer), it does nothing: glibc's own
//   heap then holds none of the program's memory, and its trim, run on a thread other than the
//   one that set that heap up, reads an arena that was never made (a crash, at random).

namespace Vel {

void ReturnFreeMemoryToSystem() noexcept;

}  // namespace Vel
