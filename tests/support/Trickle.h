#pragma once
// A stand-in server that trickles, the small low-speed floor that cuts it within a second, and a
// call bounded by releasing the server: the tests of every request that must not be held by a
// server that sends a byte now and then (each of which restarts the idle limit).

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "delivery/net/HttpClient.h"
#include "tests/support/WaitFor.h"
#include "tools/standin-server/StandinServer.h"

namespace Vel::Test {

// 64 bytes per 250 ms on average: TrickleFault moves at most a twelfth of it, whatever the pace
// of the threads (its server waits at least its interval between two bytes).
inline constexpr HttpLowSpeedFloor kTestLowSpeedFloor{64, std::chrono::milliseconds(250)};

// The HTTP client's floor for the transfers that start in this scope; the program's own again
// at its end.
class ScopedLowSpeedFloor {
public:
    explicit ScopedLowSpeedFloor(HttpLowSpeedFloor floor = kTestLowSpeedFloor) {
        SetHttpLowSpeedFloorForTesting(floor);
    }
    ~ScopedLowSpeedFloor() { SetHttpLowSpeedFloorForTesting(kHttpLowSpeedFloor); }
    ScopedLowSpeedFloor(const ScopedLowSpeedFloor&) = delete;
    ScopedLowSpeedFloor& operator=(const ScopedLowSpeedFloor&) = delete;
};

// A byte every 50 ms until the server stops: only the low-speed floor (or an abort) ends a
// transfer of it; the idle limit never does.
inline Standin::Fault TrickleFault() {
    Standin::Fault fault;
    fault.kind = Standin::FaultKind::kTrickle;
    fault.chunk = 1;
    fault.intervalMs = 50;
    return fault;
}

// Runs body on a thread of its own. Ends waits up to a limit for its end; when it has not ended
// by then, release (a server's Stop) must end it, and Ends is false. Whatever way the test
// leaves, the thread is released and joined.
class BoundedCall {
public:
    BoundedCall(std::function<void()> body, std::function<void()> release)
        : release_(std::move(release)), thread_([this, body = std::move(body)] {
              body();
              ended_.store(true);
          }) {}
    ~BoundedCall() { (void)Ends(std::chrono::seconds(20)); }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    bool Ends(std::chrono::milliseconds limit) {
        if (!thread_.joinable()) return inTime_;
        inTime_ = TestSupport::WaitFor([this] { return ended_.load(); }, limit);
        if (!inTime_) release_();
        thread_.join();
        return inTime_;
    }

private:
    std::function<void()> release_;
    std::atomic<bool> ended_{false};
    bool inTime_ = false;
    std::thread thread_;
};

// BoundedCall's Ends at once.
inline bool EndsWithin(std::chrono::milliseconds limit, std::function<void()> body, std::function<void()> release) {
    BoundedCall call(std::move(body), std::move(release));
    return call.Ends(limit);
}

}  // namespace Vel::Test
