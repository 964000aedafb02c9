// ctest: threading
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "foundation/threads/Event.h"
#include "foundation/core/FatalError.h"
#include "foundation/threads/Mutex.h"
#include "foundation/threads/Semaphore.h"
#include "tests/support/WaitFor.h"

using TestSupport::BoundedThread;
using TestSupport::WaitFor;

namespace {

// Cut to 32 bits this would become a 1 ms wait, so the tests use it to show the full value is
// honoured.
constexpr std::int64_t kBeyond32Bits = (std::int64_t{1} << 32) + 1;  // low 32 bits: 1 ms

// Each pass locks the same mutex twice on one thread, which only works if it is recursive. Four
// threads incrementing a plain int only reach 4000 if the lock excludes them from each other.
TEST(VelMutex, IsRecursiveAndExcludesOthers) {
    VelMutex mutex("Zip Mutex");
    int counter = 0;
    std::vector<BoundedThread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                VelMutex::ScopedLock outer(mutex);
                VelMutex::ScopedLock inner(mutex);
                ++counter;
            }
        });
    // Join returns false when the thread did not finish within its bound, so a hang fails the test
    // instead of stalling it.
    for (auto& t : threads) ASSERT_TRUE(t.Join());
    EXPECT_EQ(counter, 4000);
}

// The mutex is built in local storage and destroyed by hand, so its memory is still there. Any
// later Lock or Unlock must end the process with the crash report and an empty CrashInfo.
TEST(VelMutexDeathTest, UseAfterDestructionIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alignas(VelMutex) unsigned char storage[sizeof(VelMutex)];
    auto* mutex = new (storage) VelMutex;
    mutex->~VelMutex();
    const auto fatal = ::testing::ExitedWithCode(Vel::kFatalExitCode);
    EXPECT_EXIT(mutex->Lock(), fatal, "Application has crashed. ExceptionAddr: [0-9]+\nCrashInfo=\r\n");
    EXPECT_EXIT(mutex->Unlock(), fatal, "Application has crashed. ExceptionAddr: [0-9]+\nCrashInfo=\r\n");
}

TEST(VelSemaphore, TimeOutLimits) {
    // A negative limit becomes 0. Values up to 0xFFFFFFFF milliseconds are kept, and from 2^32
    // upwards there is no limit, which is nullopt.
    EXPECT_EQ(VelSemaphore::WaitLimit(-5), std::chrono::milliseconds(0));
    EXPECT_EQ(VelSemaphore::WaitLimit(0xFFFFFFFFll), std::chrono::milliseconds(0xFFFFFFFFll));
    EXPECT_EQ(VelSemaphore::WaitLimit(std::int64_t{1} << 32), std::nullopt);

    VelSemaphore semaphore("Download queue", 1);
    // With a count of 1, the first wait takes it. A limit of −1 becomes 0 ms, so the second wait
    // fails at once.
    EXPECT_TRUE(semaphore.TimedWait(-1));
    EXPECT_FALSE(semaphore.TimedWait(-1));  // returns at once
    EXPECT_FALSE(semaphore.TimedWait(5));

    // Beyond 32 bits the wait has no limit (not the low bits' 1 ms).
    std::atomic<int> result{-1};
    BoundedThread waiter([&] { result = semaphore.TimedWait(kBeyond32Bits) ? 1 : 0; });
    // Releasing only after the waiter is counted as waiting proves it was still blocked and had
    // not given up after 1 ms.
    ASSERT_TRUE(WaitFor([&] { return semaphore.GetWaitingCount() == 1; }));
    semaphore.Release();
    ASSERT_TRUE(waiter.Join()) << "the waiter was never released";
    EXPECT_EQ(result, 1);
}

// The count starts at 0, so all three waiters block. Two releases wake exactly two of them, and a
// zero-length wait then finds nothing left over.
TEST(VelSemaphore, EachReleaseSatisfiesOneWait) {
    VelSemaphore semaphore("jobs", 0);
    std::atomic<int> taken{0};
    std::vector<BoundedThread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            semaphore.Wait();
            ++taken;
        });
    ASSERT_TRUE(WaitFor([&] { return semaphore.GetWaitingCount() == 3; }));
    semaphore.Release();
    semaphore.Release();
    ASSERT_TRUE(WaitFor([&] { return taken == 2; }));
    EXPECT_FALSE(semaphore.TimedWait(0));
    semaphore.Release();
    for (auto& w : waiters) ASSERT_TRUE(w.Join()) << "a waiter was never released";
    EXPECT_EQ(taken, 3);
}

// Set followed at once by Reset still releases all three waiters already waiting on a manual-reset
// event.
TEST(VelEvent, ManualResetPulseReleasesEveryCurrentWaiter) {
    VelEvent event(true);
    std::atomic<int> released{0};
    std::vector<BoundedThread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            event.Wait();
            ++released;
        });
    ASSERT_TRUE(WaitFor([&] { return event.GetWaitingCount() == 3; }));
    event.Set();
    event.Reset();
    for (auto& w : waiters) ASSERT_TRUE(w.Join()) << "a waiter was never released";
    EXPECT_EQ(released, 3);
    // A default VelDuration is a zero-length wait, which just polls the state.
    EXPECT_FALSE(event.TimedWait(VelDuration()));  // the pulse left it reset

    event.Set();
    EXPECT_TRUE(event.TimedWait(VelDuration()));
    EXPECT_TRUE(event.TimedWait(VelDuration()));  // stays set
}

// On an auto-reset event, one Set releases one waiter, and the Reset does not take that release
// back.
TEST(VelEvent, AutoResetPulseReleasesOneWaiter) {
    VelEvent event(false);
    std::atomic<int> released{0};
    std::vector<BoundedThread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            event.Wait();
            ++released;
        });
    ASSERT_TRUE(WaitFor([&] { return event.GetWaitingCount() == 2; }));
    event.Set();
    event.Reset();
    // The check waits until the released thread has counted and the other is still waiting, so the
    // next Set has exactly one waiter to go to.
    ASSERT_TRUE(WaitFor([&] { return released == 1 && event.GetWaitingCount() == 1; }));
    event.Set();  // goes to the remaining waiter, so nothing is left signalled
    for (auto& w : waiters) ASSERT_TRUE(w.Join()) << "a waiter was never released";
    EXPECT_EQ(released, 2);
    EXPECT_FALSE(event.TimedWait(VelDuration()));

    // With no waiter, the signal is kept for one wait and cleared by that wait.
    event.Set();  // no waiter: stays signalled for exactly one wait
    EXPECT_TRUE(event.TimedWait(VelDuration()));
    EXPECT_FALSE(event.TimedWait(VelDuration()));
}

TEST(VelEvent, TimeOutLimits) {
    VelEvent event(true);
    // −5 seconds is clamped to a zero wait, so it fails at once rather than waiting.
    EXPECT_FALSE(event.TimedWait(VelDuration(-5, VelTimePrecision::Second)));  // waits 0
    EXPECT_FALSE(event.TimedWait(VelDuration(5, VelTimePrecision::Millisecond)));

    std::atomic<int> result{-1};
    BoundedThread waiter(
        [&] { result = event.TimedWait(VelDuration(kBeyond32Bits, VelTimePrecision::Millisecond)) ? 1 : 0; });
    ASSERT_TRUE(WaitFor([&] { return event.GetWaitingCount() == 1; }));
    event.Set();
    ASSERT_TRUE(waiter.Join()) << "the waiter was never released";
    EXPECT_EQ(result, 1);
}

}  // namespace
