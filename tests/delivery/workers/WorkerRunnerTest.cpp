// ctest: threading
#include "delivery/workers/WorkerRunner.h"

#include "foundation/core/Exception.h"
#include "foundation/text/LocalizedStrings.h"
#include "foundation/threads/WaitCancel.h"
#include "platform/LastError.h"
#include "tests/support/FakeWorkers.h"
#include "tests/support/WaitFor.h"

#include "tests/support/IsolatedSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

namespace Vel {
namespace {

using Test::FakeWorker;

// Collects the runner's notifications as strings under a mutex, because the completed and failed
// callbacks can fire on a job thread while the test thread reads the log.
struct Events {
    std::mutex mutex;
    std::vector<std::string> log;
    void Add(std::string s) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(s));
    }
    // Returns a copy taken under the lock, so the caller compares a snapshot that later Add calls
    // cannot change.
    std::vector<std::string> Log() {
        std::lock_guard lock(mutex);
        return log;
    }
};

class WorkerRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each callback appends a fixed-form entry ("started X", "completed X", "failed" or
        // "failed close"), so a test can assert the exact order of notifications by comparing the
        // whole log.
        runner.SetStartedCallback([this](const auto& w) { events.Add("started " + w->GetTitle()); });
        runner.SetCompletedCallback([this](const auto& w) { events.Add("completed " + w->GetTitle()); });
        runner.SetFailedCallback([this](bool close) { events.Add(close ? "failed close" : "failed"); });
    }
    // The priority goes straight to the fake; these tests give downloads -1 and updates and
    // compactions 0, and that ordering decides which worker displaces which.
    std::shared_ptr<FakeWorker> Worker(WorkerType type, int priority, const std::string& title) {
        return std::make_shared<FakeWorker>(type, priority, title);
    }

    WorkerRunner runner;
    Events events;
};

// The sections share one runner, so each one starts from the slots the previous section left
// behind.
TEST_F(WorkerRunnerTest, RunWorkerPriorityTable) {
    // An update against a running download with a compaction pending: the compaction is
    // dropped, the download aborted, the update started.
    auto download = Worker(kDownloadPlanetDataWorker, -1, "download");
    runner.StartWorker(download);
    runner.SetPendingWorker(Worker(kCompactPlanetDataWorker, 0, "compact"));
    // Taken before RunWorker replaces the download, because after that the test reaches the
    // aborted job only through this pointer.
    auto downloadJob = download->GetJob();
    auto update = Worker(kUpdateWorker, 0, "update");
    // The update (0) outranks the running download (-1), so RunWorker aborts the download, makes
    // the update current and clears the pending compaction rather than keeping it queued.
    runner.RunWorker(update);
    EXPECT_TRUE(downloadJob->IsAborted());
    EXPECT_EQ(runner.GetCurrentWorker(), update);
    EXPECT_EQ(runner.GetPendingWorker(), nullptr);

    // A download during the update waits; a second download replaces the first.
    auto first = Worker(kDownloadPlanetDataWorker, -1, "first");
    auto second = Worker(kDownloadPlanetDataWorker, -1, "second");
    // Lower than the current update, so the download is only parked in the pending slot and the
    // update keeps running.
    runner.RunWorker(first);
    EXPECT_EQ(runner.GetPendingWorker(), first);
    // A pending worker of equal priority is replaced by the newer one.
    runner.RunWorker(second);
    EXPECT_EQ(runner.GetPendingWorker(), second);
    EXPECT_EQ(runner.GetCurrentWorker(), update);
    EXPECT_FALSE(update->GetJob()->IsAborted());

    // Below a higher-priority pending worker, SetPendingWorker throws and the pending one stays.
    auto pendingUpdate = Worker(kUpdateWorker, 0, "pending update");
    // Priority 0 is above the pending download's -1, so this replacement succeeds.
    runner.SetPendingWorker(pendingUpdate);
    EXPECT_THROW(runner.SetPendingWorker(Worker(kDownloadPlanetDataWorker, -1, "late")), Exception);
    EXPECT_EQ(runner.GetPendingWorker(), pendingUpdate);

    // Pre-empting a worker that refuses to abort throws and leaves it current.
    update->agreesToAbort = false;
    EXPECT_THROW(runner.RunWorker(Worker(kUpdateWorker, 0, "another")), Exception);
    EXPECT_EQ(runner.GetCurrentWorker(), update);
}

TEST_F(WorkerRunnerTest, JoblessStartGivesOnlyTheCompletedCallback) {
    auto worker = Worker(kDownloadPlanetDataWorker, -1, "nothing");
    // A start that returns no job means nothing runs: the worker is finished at once, exactly
    // once, and only the completed callback fires, with no "started" entry.
    worker->onStart = [] { return nullptr; };
    runner.StartWorker(worker);
    EXPECT_EQ(worker->finishes, 1);
    EXPECT_EQ(events.Log(), std::vector<std::string>{"completed nothing"});
    EXPECT_FALSE(runner.IsWorkerRunning());
}

TEST_F(WorkerRunnerTest, FailedStartIsRetriedWhileTheUserSaysRetry) {
    int questions = 0;
    std::string message;
    // The callback's return value answers the retry question: true starts the worker again, false
    // ends it. Here the first answer retries and the second refuses, so Start runs twice and two
    // questions are asked.
    runner.SetErrorCallback([&](const std::string& text) {
        message = text;
        return ++questions == 1;  // retry, then no
    });
    auto worker = Worker(kUpdateWorker, 0, "update");
    // The flag reaches the failed callback, which is why the log shows "failed close".
    worker->closeOnFailure = true;
    worker->onStart = []() -> std::shared_ptr<ThreadJob> { throw FileException("client_files.xml", false); };
    runner.StartWorker(worker);
    EXPECT_EQ(worker->starts, 2);
    EXPECT_EQ(questions, 2);
    // rfind(prefix, 0) == 0 holds only when the message starts with the prefix, so whatever text
    // follows the blank line is not pinned.
    EXPECT_EQ(message.rfind("Couldn't access file: client_files.xml\n\n", 0), 0u) << message;
    EXPECT_EQ(events.Log(), std::vector<std::string>{"failed close"});
    EXPECT_FALSE(runner.IsWorkerRunning());
}

TEST_F(WorkerRunnerTest, NetworkFailureMessage) {
    std::string message;
    runner.SetErrorCallback([&](const std::string& text) {
        message = text;
        return false;
    });
    auto worker = Worker(kUpdateWorker, 0, "update");
    worker->onStart = []() -> std::shared_ptr<ThreadJob> {
        // The URL and the reason are framed as "Failed downloading <url>", then the reason with a
        // trailing period, then a fixed hint.
        throw NetworkException("http://host/list.xml", "Timed out");
    };
    runner.StartWorker(worker);
    EXPECT_EQ(message.rfind("Failed downloading http://host/list.xml\n\nTimed out.\n\nThis error is likely", 0), 0u)
        << message;
}

// The system's part of the retry question is in the player's language: a network failure's
// description comes from the string table, a file failure's from the system; the frame around
// it is the fixed English one.
TEST_F(WorkerRunnerTest, TheFailuresDescriptionIsInTheThreadsLanguage) {
    std::string message;
    runner.SetErrorCallback([&](const std::string& text) {
        message = text;
        return false;
    });
    const struct {
        std::uint32_t lcid;
        bool network;
        unsigned code;
        const char* text;
    } cases[] = {
        {1033, true, 12030,
         "Failed downloading http://host/a.pak\n\nThe connection with the server was terminated "
         "abnormally (error code 12030).\n\nThis error is likely"},
        {1031, true, 12030,
         "Failed downloading http://host/a.pak\n\nDie Verbindung mit dem Server wurde unerwartet "
         "beendet (error code 12030).\n\nThis error is likely"},
        {1036, true, 12029,
         "Failed downloading http://host/a.pak\n\nImpossible d'établir une connexion avec le "
         "serveur (error code 12029).\n\nThis error is likely"},
        {1034, false, EACCES, "Couldn't access file: a.pak\n\nPermission denied (error code 13)"},
    };
    // StartWorker calls Start on this thread, so the locale set here is the one in effect when the
    // message is built.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        SetThreadLocale(c.lcid);
        // Cleared so that a case whose callback is never called fails, instead of matching the
        // previous case's text.
        message.clear();
        auto worker = Worker(kDownloadPlanetDataWorker, 0, "download");
        // c is captured by reference; this is sound because the lambda runs only inside
        // StartWorker during this same iteration.
        worker->onStart = [&c]() -> std::shared_ptr<ThreadJob> {
            // The network case throws with an empty reason, and the expected text still carries a
            // description plus "(error code N)", so the description comes from the error code set
            // just before the throw.
            Platform::SetLastError(c.code);
            if (c.network) throw NetworkException("http://host/a.pak", "");
            throw FileException("a.pak");
        };
        runner.StartWorker(worker);
        EXPECT_EQ(message.rfind(c.text, 0), 0u) << message;
        EXPECT_FALSE(runner.IsWorkerRunning());
    }
    // Resets to the first case's locale so that later tests on this thread do not inherit the last
    // case's.
    SetThreadLocale(1033);
}

TEST_F(WorkerRunnerTest, StartFailuresOutsideTheFamilyNeverKeepTheSlot) {
    // A std::filesystem_error, or a family exception that is no network or file failure,
    // ends the worker through the failure handler.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<ThreadJob>()> start;
    } cases[] = {
        {"filesystem",
         []() -> std::shared_ptr<ThreadJob> {
             throw std::filesystem::filesystem_error("boom", std::make_error_code(std::errc::io_error));
         }},
        {"plain", []() -> std::shared_ptr<ThreadJob> { throw Exception("plain"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each exception is tried both with no error callback and with one that always answers
        // retry.
        for (bool withErrorCallback : {false, true}) {
            // An empty ErrorCallback covers the path where nobody can be asked.
            runner.SetErrorCallback(withErrorCallback
                                        ? WorkerRunner::ErrorCallback([](const std::string&) { return true; })
                                        : WorkerRunner::ErrorCallback());
            auto worker = Worker(kUpdateWorker, 0, "update");
            worker->onStart = c.start;
            EXPECT_NO_THROW(runner.StartWorker(worker));
            EXPECT_FALSE(runner.IsWorkerRunning());
            // One start even when the callback would say retry: these failures are not offered for
            // retry, and the worker is simply ended.
            EXPECT_EQ(worker->starts, 1);
        }
    }
}

TEST_F(WorkerRunnerTest, StartPendingWorkerLeavesItPendingWhileAnotherIsCurrent) {
    auto update = Worker(kUpdateWorker, 0, "update");
    runner.StartWorker(update);
    auto download = Worker(kDownloadPlanetDataWorker, -1, "download");
    runner.SetPendingWorker(download);
    // With another worker current, StartPendingWorker returns false and neither starts the pending
    // worker nor removes it.
    EXPECT_FALSE(runner.StartPendingWorker());
    EXPECT_EQ(runner.GetPendingWorker(), download);
    EXPECT_EQ(download->starts, 0);

    // Completing the job on this thread frees the current slot before Complete returns, which is
    // why the next call can start the pending download at once.
    update->GetJob()->Complete();
    EXPECT_TRUE(runner.StartPendingWorker());
    EXPECT_EQ(runner.GetCurrentWorker(), download);
    EXPECT_FALSE(runner.StartPendingWorker());  // nothing waits any more
}

TEST_F(WorkerRunnerTest, AbortWithoutJobFailsAndKeepsTheWorker) {
    auto worker = Worker(kUpdateWorker, 0, "update");
    runner.StartWorker(worker);
    // With the job removed, the abort has nothing to act on, so it reports false and keeps the
    // worker current instead of dropping it.
    worker->SetJob(nullptr);
    EXPECT_FALSE(runner.AbortCurrentWorker());
    EXPECT_EQ(runner.GetCurrentWorker(), worker);
}

TEST_F(WorkerRunnerTest, ChainedWorkerBelowPendingOneIsDroppedOnTheJobThread) {
    auto pendingUpdate = Worker(kUpdateWorker, 0, "pending update");
    auto download = Worker(kDownloadPlanetDataWorker, -1, "download");
    // onFinished runs on the job thread when the download completes. The chained download (-1)
    // ranks below the pending update (0), which makes SetPendingWorker refuse it there. The test
    // checks that this refusal leaves the update pending and the download's completion still
    // reported.
    download->onFinished = [&] {
        runner.SetPendingWorker(std::make_shared<FakeWorker>(kDownloadPlanetDataWorker, -1, "chained"));
    };
    runner.StartWorker(download);
    runner.SetPendingWorker(pendingUpdate);
    auto job = download->GetJob();
    TestSupport::BoundedThread jobThread([job] { job->Complete(); });
    // Join's result is asserted, so a job thread that hangs fails the test instead of blocking it.
    ASSERT_TRUE(jobThread.Join());
    EXPECT_EQ(runner.GetPendingWorker(), pendingUpdate);
    EXPECT_EQ(events.Log().back(), "completed download");
}

TEST_F(WorkerRunnerTest, JobFailureOnItsThreadAsksAndRetriesOrEnds) {
    int questions = 0;
    // The first question is answered with retry and the second with no.
    runner.SetErrorCallback([&](const std::string&) { return ++questions == 1; });
    auto worker = Worker(kDownloadPlanetDataWorker, -1, "download");
    runner.StartWorker(worker);
    auto job = worker->GetJob();
    std::vector<bool> handled;
    TestSupport::BoundedThread jobThread([&] {
        for (int i = 0; i < 2; ++i) {
            try {
                throw NetworkException("http://content/a.pak", "Refused");
            } catch (...) {
                // Fail runs inside the catch block while the network exception is active. Its
                // result follows the answer: true after the retry, false after the refusal, which
                // ends the worker with the "failed" notification.
                handled.push_back(job->Fail());
            }
        }
    });
    ASSERT_TRUE(jobThread.Join());
    EXPECT_EQ(handled, (std::vector<bool>{true, false}));
    EXPECT_FALSE(runner.IsWorkerRunning());
    EXPECT_EQ(events.Log().back(), "failed");
}

TEST_F(WorkerRunnerTest, ErrorCallbackWaitIsCancelledByTheJobsAbort) {
    // The GUI aborts the worker while its job thread waits for the player's answer.
    std::atomic<bool> asking{false};
    // This callback runs on the job thread and blocks, polling IsWaitCancelled, until the GUI-side
    // abort cancels the wait.
    runner.SetErrorCallback([&](const std::string&) {
        asking = true;
        // Within the job's 10 s join limit, so that a wait never cancelled fails here.
        EXPECT_TRUE(TestSupport::WaitFor([] { return IsWaitCancelled(); }, std::chrono::seconds(5)));
        return true;  // would retry, but the job is aborted
    });
    auto worker = Worker(kDownloadPlanetDataWorker, -1, "download");
    runner.StartWorker(worker);
    auto job = worker->GetJob();
    Vel::Test::StartJobThread(job, [](ThreadJob& job) {
        try {
            throw NetworkException("http://content/a.pak", "Refused");
        } catch (...) {
            job.Fail();
        }
    });
    // Waits until the job thread is inside the callback, so that the abort lands during the wait
    // rather than before Fail.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return asking.load(); })) << "the error callback was never called";
    // Even though the callback answers retry, the job was aborted, so the worker ends instead of
    // being started again.
    EXPECT_TRUE(runner.AbortCurrentWorker());  // joins the job thread
    EXPECT_FALSE(runner.IsWorkerRunning());
}

// A's job completes only after A was aborted and B started (the job has no thread, so the abort
// does not wait for it; its completion comes from a thread of the test, joined before the
// checks): B stays current, and A's end is not reported, nor is B's.
TEST_F(WorkerRunnerTest, CompletionAfterAbortAndANewStartLeavesTheNewWorkerCurrent) {
    auto a = Worker(kDownloadPlanetDataWorker, -1, "a");
    runner.StartWorker(a);
    auto jobA = a->GetJob();
    ASSERT_TRUE(jobA);
    // The abort frees the slot without waiting for A's job, so B can start while that job is still
    // open.
    ASSERT_TRUE(runner.AbortCurrentWorker());
    EXPECT_TRUE(jobA->IsAborted());
    EXPECT_EQ(runner.GetCurrentWorker(), nullptr);

    auto b = Worker(kUpdateWorker, 0, "b");
    runner.StartWorker(b);
    ASSERT_EQ(runner.GetCurrentWorker(), b);

    std::atomic<bool> completedA{false};
    // Registered so the test can confirm that Complete really ran, before checking that the runner
    // ignored it.
    jobA->AddCompletionCallback([&] { completedA = true; });
    std::thread jobThread([&] { jobA->Complete(); });
    jobThread.join();
    ASSERT_TRUE(completedA.load()) << "A's job never completed";

    EXPECT_EQ(runner.GetCurrentWorker(), b);
    EXPECT_EQ(runner.GetCurrentWorkerType(), kUpdateWorker);
    // A's late completion belongs to a worker that is no longer current, so it neither finishes A
    // nor touches B.
    EXPECT_EQ(a->finishes, 0);
    EXPECT_EQ(b->finishes, 0);
    EXPECT_EQ(events.Log(), (std::vector<std::string>{"started a", "started b"}));

    // B's own completion is still reported, once.
    b->GetJob()->Complete();
    EXPECT_EQ(b->finishes, 1);
    EXPECT_EQ(runner.GetCurrentWorker(), nullptr);
    EXPECT_EQ(events.Log(), (std::vector<std::string>{"started a", "started b", "completed b"}));
}

// The slots are read from any thread while the GUI thread starts and ends workers.
TEST_F(WorkerRunnerTest, CurrentWorkerReadsWhileWorkersComeAndGo) {
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    // The writer alternates worker types; every third round the job is completed and the other
    // rounds abort it, so the slots keep filling and emptying under the reader.
    std::thread writer([&] {
        for (int round = 0; round < kRounds; ++round) {
            auto worker = Worker(round % 2 ? kUpdateWorker : kDownloadPlanetDataWorker, 0, "w");
            runner.StartWorker(worker);
            if (round % 3 == 0) {
                worker->GetJob()->Complete();
            } else {
                runner.AbortCurrentWorker();
            }
        }
        done = true;
    });
    // A do-while loop guarantees at least one read even if the writer finishes first;
    // IsWorkerRunning is called only to race it against the writer.
    do {
        const auto current = runner.GetCurrentWorker();
        EXPECT_TRUE(!current || current->GetTitle() == "w");
        const WorkerType type = runner.GetCurrentWorkerType();
        EXPECT_TRUE(type == kNoWorker || type == kUpdateWorker || type == kDownloadPlanetDataWorker) << type;
        (void)runner.IsWorkerRunning();
    } while (!done.load());
    writer.join();
    // The last round (299, where 299 % 3 == 2) aborts its worker, and in any case every round ends
    // the worker it started, so the slot ends empty.
    EXPECT_EQ(runner.GetCurrentWorker(), nullptr);
}

}  // namespace
}  // namespace Vel
