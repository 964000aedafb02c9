#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "delivery/content/FailurePolicy.h"
#include "foundation/core/Exception.h"

using namespace Vel;
using namespace Vel::ContentDownload;

namespace {

// The queue around the policy, scripted: what it has queued, how many servers are left and the
// content job's answer; every action is logged in order.
class ScriptedActions : public IFailureActions {
public:
    bool queued = false;
    int serversLeft = 0;
    bool answer = false;
    std::vector<std::string> log;
    std::string askedAbout;

    bool HasQueuedWork() const override { return queued; }
    bool NextServer() override {
        log.push_back("next server");
        return serversLeft-- > 0;
    }
    void ResetServers() override { log.push_back("reset servers"); }
    void Requeue(const std::vector<DownloadItem>& items) override {
        std::string names;
        for (const auto& item : items) names += " " + item.descriptor->first;
        log.push_back("requeue" + names);
    }
    void WriteFetched() override { log.push_back("write fetched"); }
    bool AskContentJob(const std::exception_ptr& error) override {
        log.push_back("ask");
        try {
            std::rethrow_exception(error);
        } catch (const NetworkException& e) {
            askedAbout = e.GetUrl();
        } catch (...) {
        }
        return answer;
    }
    void AbortContent() override { log.push_back("abort content"); }
};

const FileDescriptorMap kFiles = {{"p/a/one", ContentFileInfo{}}, {"p/a/two", ContentFileInfo{}}};

DownloadItem Failed(const std::string& name, std::uint32_t type, std::vector<std::string>* completions = nullptr) {
    DownloadItem item;
    item.descriptor = DescriptorRef(std::shared_ptr<const FileDescriptorMap>(), &*kFiles.find(name));
    item.type = type;
    item.error = std::make_shared<NetworkException>("http://server/" + name, "Invalid response code: 500");
    if (completions)
        item.completion = [completions, name](bool ok) {
            completions->push_back(name + (ok ? " written" : " failed"));
        };
    return item;
}

// Threads as the download threads leave them: `count` started, `busy` of them with an item,
// `stuck` of those waiting after a failure.
void Threads(FailurePolicy& policy, int count, int busy, int stuck, std::vector<std::uint64_t>* generations = nullptr) {
    policy.AddThreads(count);
    for (int i = 0; i < busy; ++i) policy.BeginWork();
    for (int i = 0; i < stuck; ++i) {
        const std::uint64_t generation = policy.LeaveForError();
        if (generations) generations->push_back(generation);
    }
}

}  // namespace

// Whether a failure is retried on the same server depends on whether some thread can still make
// progress: a busy one, or an idle one with work queued. Otherwise the next server is tried and
// the stuck threads are released.
TEST(FailurePolicy, AFailureStaysOnTheServerOnlyWhileSomeThreadCanProgress) {
    struct Case {
        const char* what;
        int threads, busy, stuck;
        bool queued;
        std::vector<std::string> log;
        bool pulsed;
    };
    const Case cases[] = {
        {"another thread busy", 3, 2, 1, false, {"requeue p/a/one"}, false},
        {"an idle thread with work queued", 3, 1, 1, true, {"requeue p/a/one"}, false},
        {"idle threads with nothing queued", 3, 1, 1, false, {"next server", "requeue p/a/one"}, true},
        {"every thread stuck, work queued", 2, 2, 2, true, {"next server", "requeue p/a/one"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> stopping{false};
        FailurePolicy policy(stopping);
        Threads(policy, c.threads, c.busy, c.stuck);
        ScriptedActions actions;
        actions.queued = c.queued;
        actions.serversLeft = 1;
        policy.OnNetworkFailures({Failed("p/a/one", kTypeContent)}, actions);
        EXPECT_EQ(actions.log, c.log);
        // A pulse counts the stuck threads active at once; without one they stay waiting.
        EXPECT_EQ(policy.GetErrorWaitingCount(), c.pulsed ? 0 : c.stuck);
        EXPECT_EQ(policy.GetActiveCount(), c.pulsed ? c.threads : c.threads - c.stuck);
    }
}

// After the last server: back to the first, urgent items fail through their completion, the
// files already fetched are written, then the content items go to the content job with the
// first one's error; its retry queues them again, its no empties the content type. Either way
// the stuck threads are released.
TEST(FailurePolicy, AfterTheLastServerTheContentJobDecides) {
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry ? "retry" : "no");
        std::atomic<bool> stopping{false};
        FailurePolicy policy(stopping);
        Threads(policy, 2, 2, 2);
        ScriptedActions actions;
        actions.answer = retry;
        std::vector<std::string> completions;
        policy.OnNetworkFailures({Failed("p/a/two", kTypeUrgent, &completions), Failed("p/a/one", kTypeContent),
                                  Failed("p/a/two", kTypeContent)},
                                 actions);
        const std::vector<std::string> log = {"next server", "reset servers", "write fetched", "ask",
                                              retry ? "requeue p/a/one p/a/two" : "abort content"};
        EXPECT_EQ(actions.log, log);
        EXPECT_EQ(actions.askedAbout, "http://server/p/a/one");
        EXPECT_EQ(completions, std::vector<std::string>{"p/a/two failed"});
        EXPECT_EQ(policy.GetErrorWaitingCount(), 0);
        EXPECT_EQ(policy.GetActiveCount(), 2);
    }
}

// Two threads fail on the first server, but the writer sees one failure before the other: the
// first moves both to the next server. The second, seen after both threads have finished the
// rest on that server, is from before the move: it is tried again, and the threads idle with
// nothing queued are not taken for stuck ones (which would have moved past the last server and
// asked the content job).
TEST(FailurePolicy, AFailureFromBeforeTheLastPulseIsTriedAgainAndDecidesNothing) {
    std::atomic<bool> stopping{false};
    FailurePolicy policy(stopping);
    std::vector<std::uint64_t> generations;
    Threads(policy, 2, 2, 2, &generations);
    ScriptedActions actions;
    actions.serversLeft = 1;
    DownloadItem one = Failed("p/a/one", kTypeContent);
    one.failureGeneration = generations[0];
    policy.OnNetworkFailures({one}, actions);
    ASSERT_EQ(actions.log, (std::vector<std::string>{"next server", "requeue p/a/one"}));
    for (const std::uint64_t generation : generations) policy.WaitForPulse(generation);  // released
    policy.EndWork();
    policy.EndWork();

    DownloadItem two = Failed("p/a/two", kTypeContent);
    two.failureGeneration = generations[1];
    policy.OnNetworkFailures({two}, actions);
    EXPECT_EQ(actions.log, (std::vector<std::string>{"next server", "requeue p/a/one", "requeue p/a/two"}));
    EXPECT_EQ(policy.GetActiveCount(), 2);
    EXPECT_EQ(policy.GetErrorWaitingCount(), 0);
}

TEST(FailurePolicy, NoFailureDecidesNothing) {
    std::atomic<bool> stopping{false};
    FailurePolicy policy(stopping);
    Threads(policy, 1, 1, 1);
    ScriptedActions actions;
    policy.OnNetworkFailures({}, actions);
    EXPECT_TRUE(actions.log.empty());
    EXPECT_EQ(policy.GetErrorWaitingCount(), 1);
}

// A thread that left the active count before a pulse sees that pulse even when it comes before
// the thread waits, and is counted active once only; a later failure waits for the next pulse.
TEST(FailurePolicy, APulseBeforeTheWaitIsNotLostAndCountsTheThreadOnce) {
    std::atomic<bool> stopping{false};
    FailurePolicy policy(stopping);
    std::vector<std::uint64_t> generations;
    Threads(policy, 2, 2, 2, &generations);
    policy.Pulse();
    for (const std::uint64_t generation : generations) policy.WaitForPulse(generation);  // returns at once
    EXPECT_EQ(policy.GetActiveCount(), 2);
    EXPECT_EQ(policy.GetErrorWaitingCount(), 0);

    // Stopping ends a wait no pulse ended, and counts the thread active again.
    const std::uint64_t generation = policy.LeaveForError();
    stopping = true;
    policy.WaitForPulse(generation);
    EXPECT_EQ(policy.GetActiveCount(), 2);
    EXPECT_EQ(policy.GetErrorWaitingCount(), 0);
}
