// ctest: threading
#include "launcher/dialogs/GuiDialogService.h"

#include "foundation/threads/WaitCancel.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/WaitFor.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Vel {
namespace {

// A function-local static makes the application once, on first use, and keeps it for the whole
// executable. argc and argv are static because QCoreApplication requires them to stay valid for as
// long as the application object lives.
QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "GuiDialogServiceTest";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

using Vel::Test::PumpUntil;

class GuiDialogServiceTest : public ::testing::Test {
protected:
    void SetUp() override { App(); }
    QObject anchor;
    // Each test gets a new service parented to anchor. Members are destroyed in reverse order, so
    // the service goes before the object it is tied to.
    std::shared_ptr<GuiDialogService> service = std::make_shared<GuiDialogService>(&anchor);
};

TEST_F(GuiDialogServiceTest, GuiThreadRunsAtOnceOtherThreadsThroughTheEventLoop) {
    // Called on the GUI thread, the function runs at once and its value is returned without
    // pumping. The second argument is what Call returns when it gives up, as the next test shows.
    EXPECT_EQ(service->Call([] { return 7; }, 2), 7);

    std::atomic<int> result{-1};
    std::thread::id ranOn;
    TestSupport::BoundedThread worker([&] {
        result = service->Call(
            [&] {
                ranOn = std::this_thread::get_id();
                return 4;
            },
            2);
    });
    // The worker's call only runs when the GUI thread pumps events, so this loop has to run before
    // the join; joining first would leave the worker waiting.
    EXPECT_TRUE(PumpUntil([&] { return result.load() >= 0; }));
    ASSERT_TRUE(worker.Join());
    EXPECT_EQ(result.load(), 4);
    // The function ran on the main thread, not on the worker.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(GuiDialogServiceTest, WaiterGivesUpWhenCancelledOrShutDownAndTheDialogNeverShows) {
    struct Case {
        const char* name;
        // shutdown and aborted are two routes to the same outcome: the waiter returns the fallback
        // value.
        bool shutdown;  // else: the waiter's own cancel scope fires
    } cases[] = {{"job aborted", false}, {"launcher shutting down", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto svc = std::make_shared<GuiDialogService>(&anchor);
        std::atomic<bool> aborted{false};
        std::atomic<bool> shown{false};
        std::atomic<int> result{-1};
        TestSupport::BoundedThread worker([&] {
            CancelScope scope([&] { return aborted.load(); });
            result = svc->Call(
                [&] {
                    shown = true;
                    return 4;
                },
                2);
        });
        // The GUI thread is busy elsewhere (say, joining this worker) and never pumps.
        if (c.shutdown)
            svc->Shutdown();
        else
            aborted = true;
        ASSERT_TRUE(worker.Join()) << "the waiter never gave up";
        // The waiter returns 2, the fallback passed to Call, instead of the function's 4.
        EXPECT_EQ(result.load(), 2);
        // Pumping after the join would run a call that had been left queued, so shown stays false
        // only if the given-up call was dropped.
        QCoreApplication::processEvents();
        EXPECT_FALSE(shown.load());
    }
    // After shutdown, other threads get Cancel at once.
    service->Shutdown();
    // Service here is the fixture's, shut down just before; no pumping is needed because the call
    // returns 2 at once.
    std::atomic<int> late{-1};
    EXPECT_TRUE(TestSupport::BoundedThread([&] { late = service->Call([] { return 4; }, 2); }).Join());
    EXPECT_EQ(late.load(), 2);
}

}  // namespace
}  // namespace Vel
