// ctest: threading
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/threads/Event.h"
#include "foundation/core/Exception.h"
#include "foundation/core/FatalError.h"
#include "foundation/threads/ThreadPool.h"
#include "foundation/threads/TimedJobs.h"
#include "tests/support/WaitFor.h"

using TestSupport::BoundedThread;
using TestSupport::WaitFor;

namespace {

// The pool has one thread. A PostAndWait made from inside one of the pool's own jobs runs at once
// on that thread. If it were queued, it would sit behind the job that is waiting for it.
TEST(VelThreadPool, PostAndWaitFromItsOwnJobRunsInline) {
    VelThreadPool pool("", 1, VelThread::kKindWorker);
    std::vector<int> order;
    BoundedThread caller([&] {
        pool.PostAndWait([&] {
            EXPECT_TRUE(pool.OwnsThread(VelThread::GetCurrent()));
            pool.PostAndWait([&] { order.push_back(1); });  // would deadlock if queued
            order.push_back(2);
        });
    });
    ASSERT_TRUE(caller.Join()) << "the inner PostAndWait was queued behind its own job";
    // 1 before 2 shows the inner job finished before the outer one went on.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(pool.OwnsThread(VelThread::GetCurrent()));
    EXPECT_FALSE(pool.OwnsThread(nullptr));
}

// An exception from a posted job with no waiter is dropped. PostAndWait rethrows to its caller
// with the exception's own type, so FileException keeps its file name.
TEST(VelThreadPool, ThrowingJobsLeaveTheWorkerAliveAndReachTheWaiter) {
    VelThreadPool pool("", 1, VelThread::kKindWorker);
    pool.Post([] { throw Vel::Exception("dropped"); });
    try {
        pool.PostAndWait([] { throw Vel::FileException("a.pak", false); });
        FAIL() << "no exception";
    } catch (const Vel::FileException& e) {
        EXPECT_EQ(e.GetFileName(), "a.pak");
    }
    EXPECT_THROW(pool.PostAndWait([] { throw std::runtime_error("other"); }), std::runtime_error);
    bool ran = false;
    // This job runs, so the worker survived all three exceptions.
    pool.PostAndWait([&] { ran = true; });  // the same worker still serves
    EXPECT_TRUE(ran);
}

TEST(VelThreadPool, QueuedJobsRunInOrderBeforeShutdownStopsIt) {
    VelThreadPool pool("", 1, VelThread::kKindWorker);
    VelEvent gate(true);
    std::vector<int> order;
    // The gate holds the single worker, so the five jobs after it stay queued. The count of 5 does
    // not include the running gate job.
    pool.Post([&] { gate.Wait(); });
    ASSERT_TRUE(WaitFor([&] { return gate.GetWaitingCount() == 1; }));
    for (int i = 1; i <= 5; ++i) pool.Post([&order, i] { order.push_back(i); });
    EXPECT_EQ(pool.GetPendingCount(), 5);
    gate.Set();
    // Shutdown runs every queued job in posting order before stopping, and it reports true within
    // 20000 ms.
    EXPECT_TRUE(pool.Shutdown(20000));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(pool.GetPendingCount(), 0);

    // After the shutdown, jobs are dropped and waiters are told so at once.
    bool ran = false;
    // After shutdown, Post drops the job silently, while PostAndWait throws AbortException at once
    // instead of waiting forever.
    pool.Post([&] { ran = true; });
    EXPECT_THROW(pool.PostAndWait([&] { ran = true; }), Vel::AbortException);
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.GetPendingCount(), 0);
}

TEST(VelThreadPool, ClearJobsReleasesTheirWaiters) {
    VelThreadPool pool("", 1, VelThread::kKindWorker);
    VelEvent gate(true);
    pool.Post([&] { gate.Wait(); });
    ASSERT_TRUE(WaitFor([&] { return gate.GetWaitingCount() == 1; }));
    std::atomic<bool> ran{false}, aborted{false};
    BoundedThread waiter([&] {
        try {
            pool.PostAndWait([&] { ran = true; });
        } catch (const Vel::AbortException&) {
            aborted = true;
        }
    });
    ASSERT_TRUE(WaitFor([&] { return pool.GetPendingCount() == 1; }));
    // ClearJobs removes the queued job and wakes its waiter with AbortException, even though the
    // worker is still busy.
    pool.ClearJobs();
    ASSERT_TRUE(waiter.Join()) << "the waiter of a cleared job was never released";
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(ran);
    // Opening the gate lets the blocked worker finish before the pool is destroyed at the end of
    // scope.
    gate.Set();
}

TEST(VelThreadPool, DestructionReleasesWaitersOfJobsNeverRun) {
    auto pool = std::make_unique<VelThreadPool>("", 1, VelThread::kKindWorker);
    VelEvent gate(true);
    pool->Post([&] { gate.Wait(); });
    ASSERT_TRUE(WaitFor([&] { return gate.GetWaitingCount() == 1; }));
    std::atomic<bool> ran{false}, aborted{false};
    // The raw pointer is captured so that this thread never reads the unique_ptr that another
    // thread resets.
    BoundedThread waiter([&, p = pool.get()] {
        try {
            p->PostAndWait([&] { ran = true; });
        } catch (const Vel::AbortException&) {
            aborted = true;
        }
    });
    ASSERT_TRUE(WaitFor([&] { return pool->GetPendingCount() == 1; }));
    // The pool is reset on its own thread because destruction waits for the worker, and the worker
    // is held by the gate until the next line opens it.
    BoundedThread destroyer([&] { pool.reset(); });
    gate.Set();
    ASSERT_TRUE(destroyer.Join());
    // Returned whether the job ran before the stop markers or not, and knows which.
    ASSERT_TRUE(waiter.Join()) << "the waiter was never released";
    // Whichever way the race goes, exactly one of ran and aborted is true.
    EXPECT_NE(ran.load(), aborted.load());
}

TEST(VelThreadPool, SeveralThreadsServeAndInvalidCountsThrow) {
    VelThreadPool pool("pool", 3, VelThread::kKindWorker);
    EXPECT_EQ(pool.GetName(), "pool");
    // The pool was built with 3 threads, so 4 active threads is refused, while lowering to 1 and
    // raising back to 3 is allowed.
    EXPECT_THROW(pool.SetActiveThreadCount(4), Vel::Exception);
    pool.SetActiveThreadCount(1);
    pool.SetActiveThreadCount(3);
    std::atomic<int> count{0};
    for (int i = 0; i < 50; ++i) pool.Post([&] { ++count; });
    pool.Post(std::unique_ptr<VelRunnable>());  // a null runnable queues nothing
    // All 50 jobs run before Shutdown returns, and the null runnable adds nothing to the queue.
    EXPECT_TRUE(pool.Shutdown(20000));
    EXPECT_EQ(count, 50);
}

TEST(VelThreadPoolDeathTest, AJobThatOutlivesTheJoinLimitIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The 50 ms join limit is set inside the death-test statement, so it applies only in the child
    // process. There the pool's destructor cannot join a worker blocked forever, and the process
    // ends as a fatal error.
    EXPECT_EXIT(
        {
            VelThread::SetJoinLimitForTesting(std::chrono::milliseconds(50));
            VelEvent never(true);
            VelThreadPool pool("", 1, VelThread::kKindWorker);
            pool.Post([&] { never.Wait(); });
        },
        ::testing::ExitedWithCode(Vel::kFatalExitCode),
        "Application has crashed. ExceptionAddr: [0-9]+\nCrashInfo=\r\n");
}

}  // namespace
