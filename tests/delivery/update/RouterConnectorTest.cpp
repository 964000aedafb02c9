// ctest: threading
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "delivery/update/RouterConnector.h"
#include "foundation/runtime/AppServices.h"
#include "foundation/threads/TimedJobs.h"
#include "foundation/runtime/NetAddress.h"
#include "foundation/data/RandomGenerator.h"
#include "tests/support/ManualRequestScheduler.h"
#include "tests/support/UdpPeer.h"

using namespace Vel;
using namespace Vel::RouterConnector;
using Vel::Test::UdpPeer;

namespace {

constexpr std::uint32_t Loopback(unsigned last) { return (127u << 24) | last; }

// Answers lookups from the answers map by appending the host's addresses to out, appending nothing
// for an unknown host; calls counts every lookup, so tests can tell whether the connector resolved
// again or reused its list.
class ScriptedResolver final : public IHostResolver {
public:
    std::map<std::string, std::vector<NetAddress>> answers;
    int calls = 0;
    void Resolve(const std::string& host, std::vector<NetAddress>& out) override {
        ++calls;
        auto it = answers.find(host);
        if (it != answers.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
};

// The reply to a request, padded with zero bytes to `size` when that is longer.
std::vector<std::uint8_t> ReplyTo(std::vector<std::uint8_t> request, const std::string& tag, std::uint32_t major,
                                  std::uint8_t maintenance, std::size_t size = 0) {
    // Unscrambles the request in place so that the reply can copy its plain first
    // kRouterHeaderSize bytes; the finished reply is scrambled again before it is returned.
    ScrambleRouterDatagram(request.data(), request.size());
    std::vector<std::uint8_t> reply(request.begin(), request.begin() + kRouterHeaderSize);
    reply.insert(reply.end(), tag.begin(), tag.end());
    // Each of the four version parts goes out least significant byte first; major 15 becomes 0F 00
    // 00 00, and the fixed 2, 3, 4 give VersionNumber(15, 2, 3, 4).
    for (std::uint32_t part : {major, 2u, 3u, 4u})
        for (int i = 0; i < 4; ++i) reply.push_back(static_cast<std::uint8_t>(part >> (8 * i)));
    reply.push_back(maintenance);
    // Padding only ever lengthens the reply; the default size of 0 leaves it as built.
    if (reply.size() < size) reply.resize(size, 0);
    ScrambleRouterDatagram(reply.data(), reply.size());
    return reply;
}

class RouterConnectorTest : public ::testing::Test {
protected:
    // The resolver is installed before Configure and Start. Every router is reached at first_'s
    // ephemeral port, since the resolver's answers carry port 0 and other router peers bind that
    // same port on other loopback addresses.
    void SetUp() override {
        SetHostResolver(&resolver_);
        Options options;
        options.scheduler = &scheduler_;
        options.clock = &clock_;
        options.random = &random_;
        options.host = "routers";
        port_ = first_.Local().GetPort();
        options.port = port_;
        Configure(options);
        Start();
    }
    // Configure(Options{}) resets the connector's configuration and the resolver is unhooked, so
    // the next test starts without this fixture's scheduler, clock or routers.
    void TearDown() override {
        Stop();
        Configure(Options{});
        SetHostResolver(nullptr);
    }

    void Request() {
        RequestVersion([this](const VersionInfo& info) { results_.push_back(info); });
    }

    FakeClock clock_;
    Vel::Test::ManualRequestScheduler scheduler_{clock_};
    // A fixed seed makes the order in which routers are tried repeatable between runs.
    RandomGenerator random_{2026};
    ScriptedResolver resolver_;
    UdpPeer first_{Loopback(2), 0};
    std::uint16_t port_ = 0;
    std::vector<VersionInfo> results_;
};

}  // namespace

TEST_F(RouterConnectorTest, FiveSendsRotateOverSilentRoutersThenFail) {
    UdpPeer second(Loopback(3), port_);
    UdpPeer third(Loopback(4), port_);
    UdpPeer* peers[] = {&first_, &second, &third};
    resolver_.answers["routers"] = {{Loopback(4), 0}, {Loopback(2), 0}, {Loopback(3), 0}, {Loopback(2), 0}};

    Request();
    std::vector<std::uint32_t> order;
    // Records which peer got the next request. It polls every peer without waiting first, then
    // falls back to a blocking wait of up to 1000 ms on each.
    auto collectOneSend = [&] {
        for (UdpPeer* peer : peers) {
            if (auto d = peer->Receive(0)) {
                EXPECT_EQ(d->bytes.size(), kVersionRequestSize);
                order.push_back(peer->Local().GetAddress());
                return;
            }
        }
        // The send is synchronous on loopback, but give the kernel a moment.
        for (UdpPeer* peer : peers)
            if (auto d = peer->Receive(1000)) {
                order.push_back(peer->Local().GetAddress());
                return;
            }
        ADD_FAILURE() << "no request arrived";
    };

    // RunReady runs the step queued by RequestVersion, which sends the first request.
    scheduler_.RunReady();
    collectOneSend();
    for (int send = 2; send <= 5; ++send) {
        // Nothing may happen at 1999 ms; the final millisecond reaches the 2 s time-out that sends
        // again. Sends therefore go out at 0, 2, 4, 6 and 8 s.
        scheduler_.Advance(std::chrono::milliseconds(1999));
        EXPECT_TRUE(results_.empty());
        scheduler_.Advance(std::chrono::milliseconds(1));
        collectOneSend();
    }
    ASSERT_EQ(order.size(), 5u);
    // The first three sends go to three different routers, and sends four and five start the cycle
    // over.
    EXPECT_EQ(std::set<std::uint32_t>(order.begin(), order.begin() + 3).size(), 3u);  // three different routers
    EXPECT_EQ(order[3], order[0]);
    EXPECT_EQ(order[4], order[1]);

    scheduler_.Advance(std::chrono::milliseconds(1999));
    EXPECT_TRUE(results_.empty());
    // The fifth send's time-out ends the request with Failed, and no delayed job is left behind.
    scheduler_.Advance(std::chrono::milliseconds(1));  // 10 s after the request
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0], VersionInfo::Failed());
    EXPECT_EQ(scheduler_.DelayedCount(), 0u);

    // The rotation continues across requests: the next request asks the third router in turn.
    const std::uint32_t thirdInTurn = order[2];
    Request();
    scheduler_.RunReady();
    order.clear();
    collectOneSend();
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(order[0], thirdInTurn);
    // The second request reused the list resolved for the first one.
    EXPECT_EQ(resolver_.calls, 1);
    // Lets the second request run through all of its time-outs.
    scheduler_.Advance(std::chrono::seconds(10));
}

TEST_F(RouterConnectorTest, AnswerCallsBackOnceAndStrayRepliesAreDropped) {
    resolver_.answers["routers"] = {{Loopback(2), 0}};
    UdpPeer stranger(Loopback(5), 0);

    Request();
    scheduler_.RunReady();
    auto request = first_.Receive();
    ASSERT_TRUE(request);
    // The request's source address is the connector's own socket, which every reply below is sent
    // to.
    const NetAddress launcher = request->from;

    // From an endpoint with no pending request, and with another tag: nothing.
    stranger.SendTo(launcher, ReplyTo(request->bytes, "PSRV", 9, 0));
    first_.SendTo(launcher, ReplyTo(request->bytes, "XXXX", 9, 0));
    // The answer, then the same datagram again (UDP may duplicate it).
    const auto reply = ReplyTo(request->bytes, "PSRV", 15, 1);
    first_.SendTo(launcher, reply);
    first_.SendTo(launcher, reply);

    // Net2 hands over every well-formed datagram, the stranger's too; wait for all four.
    int dispatched = 0;
    while (dispatched < 4 && scheduler_.WaitForJob()) dispatched += scheduler_.RunReady();
    ASSERT_EQ(dispatched, 4);
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0], (VersionInfo{VersionNumber(15, 2, 3, 4), 1, 0}));

    // The time-out only removes the entry: no resend, no second callback, and a late reply is dropped.
    scheduler_.Advance(std::chrono::seconds(2));
    EXPECT_FALSE(first_.Receive(50));
    first_.SendTo(launcher, reply);
    ASSERT_TRUE(scheduler_.WaitForJob());
    // The late reply is still dispatched as one job, yet it adds no result.
    EXPECT_EQ(scheduler_.RunReady(), 1);
    EXPECT_EQ(results_.size(), 1u);
    EXPECT_EQ(scheduler_.DelayedCount(), 0u);
}

TEST_F(RouterConnectorTest, ADatagramLongerThan1500BytesIsDroppedWhole) {
    resolver_.answers["routers"] = {{Loopback(2), 0}};
    Request();
    scheduler_.RunReady();
    auto request = first_.Receive();
    ASSERT_TRUE(request);
    const NetAddress launcher = request->from;

    // A reply one byte too long, whose first 1,500 bytes would read as a good one; then a good
    // reply of exactly 1,500 bytes.
    first_.SendTo(launcher, ReplyTo(request->bytes, "PSRV", 20, 0, 1501));
    first_.SendTo(launcher, ReplyTo(request->bytes, "PSRV", 15, 0, 1500));
    ASSERT_TRUE(scheduler_.WaitForJob());
    // Of the two datagrams only the 1500-byte reply produces a job and a result.
    EXPECT_EQ(scheduler_.RunReady(), 1);
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0], (VersionInfo{VersionNumber(15, 2, 3, 4), 0, 0}));
    scheduler_.Advance(std::chrono::seconds(2));
}

// With no addresses the request fails from the queued step, and the empty list is not kept.
TEST_F(RouterConnectorTest, NoRouterFailsAtOnceAndResolvesAgain) {
    Request();
    EXPECT_TRUE(results_.empty());  // never inside RequestVersion
    scheduler_.RunReady();
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0], VersionInfo::Failed());

    resolver_.answers["routers"] = {{Loopback(2), 0}};
    Request();
    scheduler_.RunReady();
    // A second lookup proves the empty answer was not cached.
    EXPECT_EQ(resolver_.calls, 2);
    EXPECT_TRUE(first_.Receive());
    // Ten seconds cover five silent sends, so the second request also ends with Failed.
    scheduler_.Advance(std::chrono::seconds(10));
    EXPECT_EQ(results_.size(), 2u);
}

TEST_F(RouterConnectorTest, RouterListIsResolvedAgainAfterThirtyMinutes) {
    resolver_.answers["routers"] = {{Loopback(2), 0}};
    Request();
    scheduler_.Advance(std::chrono::seconds(10));
    // After 29 minutes the cached list is still used, which is why the call count stays at 1.
    clock_.Advance(std::chrono::minutes(29));
    Request();
    scheduler_.Advance(std::chrono::seconds(10));
    EXPECT_EQ(resolver_.calls, 1);
    // Another 31 minutes takes the list past thirty minutes old, so the next request looks the
    // routers up again.
    clock_.Advance(std::chrono::minutes(31));
    Request();
    scheduler_.Advance(std::chrono::seconds(10));
    EXPECT_EQ(resolver_.calls, 2);
    EXPECT_EQ(results_.size(), 3u);
}

// The program's own path: request steps on the application thread pool, time-outs through the
// timed-job service, pumped here as the main window's timer would.
TEST(RouterConnectorOnAppPool, TimeOutsRunThroughTheTimedJobs) {
    FakeClock clock;
    // The timed-job service gets the fake clock before the application services are created.
    GetTimedJobService().SetClock(clock);
    CreateAppServices();
    ScriptedResolver resolver;
    UdpPeer router(Loopback(2), 0);
    resolver.answers["routers"] = {{Loopback(2), 0}};
    SetHostResolver(&resolver);
    Options options;  // default scheduler: the application pool
    options.clock = &clock;
    options.host = "routers";
    options.port = router.Local().GetPort();
    Configure(options);
    Start();

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<VersionInfo> result;
    bool onPoolThread = false;
    // The callback runs on a pool thread, so it records the result and its thread under the mutex
    // and wakes the waiting test thread.
    RequestVersion([&](const VersionInfo& info) {
        std::lock_guard lock(mutex);
        result = info;
        onPoolThread = GetAppThreadPool()->OwnsThread(VelThread::GetCurrent());
        changed.notify_all();
    });

    for (unsigned send = 1; send <= kMaxSends; ++send) {
        ASSERT_TRUE(router.Receive()) << send;  // the send ran on the pool
        // Let the pool schedule the send's time-out before the clock moves.
        for (int i = 0; i < 10000 && GetTimedJobService().GetCount() == 0; ++i) VelThread::Sleep(1);
        ASSERT_EQ(GetTimedJobService().GetCount(), 1u);
        // Two seconds make the time-out due; RunDueTimedJobs runs it on this thread, and that
        // leads to the next send or, after the last one, to the failure.
        clock.Advance(std::chrono::seconds(2));
        RunDueTimedJobs();
    }
    {
        std::unique_lock lock(mutex);
        // Waits up to 10 s for the failure callback from the pool.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return result.has_value(); }));
        EXPECT_EQ(*result, VersionInfo::Failed());
        EXPECT_TRUE(onPoolThread);
    }

    // Setup is undone in reverse order, and the real clock is restored only after the services are
    // destroyed.
    Stop();
    Configure(Options{});
    SetHostResolver(nullptr);
    DestroyAppServices();
    GetTimedJobService().SetClock(DefaultClock());
}
