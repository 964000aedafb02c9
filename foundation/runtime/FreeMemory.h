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

// Fixes the heap's two thresholds, which glibc otherwise raises to the size of the largest
// mapped block freed so far (up to 32 MiB, and twice that for the trim): a block of at least
// 4 MiB is a mapping of its own, which goes back to the system as it is freed, and a thread
// arena gives back its free top once that is over 2 MiB. Without it, one freed list of 60,000
// entries left every download thread's arena keeping up to 64 MiB of free top, which no
// ReturnFreeMemoryToSystem reaches (glibc's trim gives back the main heap's top and the free
// blocks inside the arenas, never a thread arena's top).
// Call at process start, before any thread. Returns false where it does nothing: another C
// library, or a sanitizer's allocator serving malloc.
bool FixHeapThresholds() noexcept;

}  // namespace Vel
