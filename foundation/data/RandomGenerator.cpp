/*
 * A linear congruential generator whose state advances atomically, a table of jump maps built on
 * first use, and one process-wide instance seeded from clock readings. JumpEntry builds the table
 * once and returns the affine map for k steps. NextDouble applies the one-step map in a
 * compare-and-swap loop and turns the new state into a double in [0, 1). NextUInt32 and the index
 * generator scale that double.
 */
#include "foundation/data/RandomGenerator.h"

#include <array>
#include <bit>
#include <chrono>
#include <ctime>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

// Entry k is the map x -> m*x + i that equals k single steps; entry 0 is the identity.
std::array<RandomGenerator::Jump, 256> g_jumps;
std::once_flag g_jumpsBuilt;

void BuildJumps() {
    std::uint64_t multiplier = 1;
    std::uint64_t increment = 0;
    for (auto& entry : g_jumps) {
        entry = {multiplier, increment};
        // One more step: x -> a*x + c applied after (m*x + i) gives (a*m)*x + (a*i + c).
        increment = RandomGenerator::kMultiplier * increment + RandomGenerator::kIncrement;
        multiplier *= RandomGenerator::kMultiplier;
    }
}

std::uint64_t StartSeed() {
    std::uint64_t counter;
#if defined(__x86_64__) || defined(__i386__)
    counter = __rdtsc();
#else
    counter = static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
#endif
    const auto sinceBoot =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const auto seconds = static_cast<std::uint64_t>(std::time(nullptr));
    // The low 16 bits of the cycle counter, the millisecond clock and the wall-clock seconds fill
    // bits 0-15, 16-31 and 32-47.
    return (counter & 0xFFFF) | ((static_cast<std::uint64_t>(sinceBoot) & 0xFFFF) << 16) | ((seconds & 0xFFFF) << 32);
}

}  // namespace

void InitRandomTables() { std::call_once(g_jumpsBuilt, BuildJumps); }

const RandomGenerator::Jump& RandomGenerator::JumpEntry(unsigned k) {
    InitRandomTables();
    return g_jumps[k & 0xFF];
}

RandomGenerator::RandomGenerator(std::uint64_t state48) : state_(state48 & kMask) {}

void RandomGenerator::SetState(std::uint64_t state48) noexcept {
    state_.store(state48 & kMask, std::memory_order_relaxed);
}

double RandomGenerator::NextDouble() {
    const Jump& step = JumpEntry(1);
    std::uint64_t old = state_.load(std::memory_order_relaxed);
    std::uint64_t next;
    // Retried until no other thread changed the state in between, so each successful caller
    // advances from the value it read.
    do {
        next = (step.multiplier * old + step.increment) & kMask;
    } while (!state_.compare_exchange_weak(old, next, std::memory_order_relaxed));
    // The state shifted up by 4 becomes the mantissa under the exponent of 1.0, giving a value in
    // [1, 2); subtracting 1 yields [0, 1).
    const std::uint64_t bits = (std::uint64_t{1023} << 52) | (next << 4);
    return std::bit_cast<double>(bits) - 1.0;
}

std::uint32_t RandomGenerator::NextUInt32() { return static_cast<std::uint32_t>(NextDouble() * 4294967295.0); }

std::function<std::uint32_t(std::uint32_t)> RandomGenerator::MakeIndexGenerator() {
    // An n of 0 gives 0 instead of dividing by zero; the lambda holds this, so the generator must
    // outlive it.
    return [this](std::uint32_t n) { return n == 0 ? 0 : NextUInt32() % n; };
}

RandomGenerator& GetRandomGenerator() {
    static RandomGenerator generator(StartSeed());
    return generator;
}

namespace {
// Seed before main, as the rest of the program expects a ready generator.
[[maybe_unused]] const bool g_seeded = (GetRandomGenerator(), true);
}  // namespace
